#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

namespace {

constexpr const char* kBusy = "현재 연결이나 파일 작업을 마친 뒤 연결해 주세요.";
constexpr const char* kFilesOnlyMode = "파일만 연결하려면 최고화질 목표 모드를 선택해 주세요.";
constexpr const char* kCannotConnect = "연결할 수 없습니다";
constexpr const char* kConnecting = "컴퓨터 연결 중…";

std::string describe(const std::exception& e) {
    if (auto* p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

} // namespace

void WindowsViewer::refuse(const std::string& text) { setFailure(Platform::localized(text)); }

void WindowsViewer::refuseWithError(const std::exception& error) { refuse(failureText(describe(error))); }

bool WindowsViewer::checkFilesOnlyMode() {
    if (!initialFilesOnly) return true;
    if (isStreamVideoMode(*videoMode)) return true;
    refuse(kFilesOnlyMode);
    return false;
}

bool WindowsViewer::beginPairingAttempt() {
    stop("requested");
    setFailure(std::nullopt);
    startSupportRecord("lan");
    connectionName = Platform::localized(WindowsViewerText::defaultName);
    if (canConnect()) return true;
    refuse(kBusy);
    return false;
}

void WindowsViewer::connectPairingLink(const std::string& link) {
    if (!beginPairingAttempt()) return;
    std::optional<WindowsPairing> pairing;
    try {
        pairing.emplace(WindowsPairing::parse(link));
    } catch (const std::exception& e) {
        refuseWithError(e);
        status = Platform::localized(kCannotConnect);
        return;
    }
    continuePairing(*pairing);
}

void WindowsViewer::connectPairing(const WindowsPairing& pairing) {
    if (beginPairingAttempt()) continuePairing(pairing);
}

void WindowsViewer::continuePairing(const WindowsPairing& pairing) {
    anonymousPublicKey = pairing.publicKey;
    restoreVideoMode();
    if (!checkFilesOnlyMode()) return;
    applyRequestedVideoMode();
    // A fresh key per attempt: two attempts with the same link show different keys.
    auto made = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(), environment_.peerFactory);
    made->filesOnly = initialFilesOnly;
    std::shared_ptr<SignalConnection> connection;
    try {
        // The parameters take the key and wipe it; nothing here keeps the link or its key.
        connection = SignalConnection::make(makeLANSignalTransport(pairing.address, pairing.port, makeLANSignalingParameters(pairing.key)));
    } catch (const std::exception& e) {
        refuseWithError(e);
        status = Platform::localized(kCannotConnect);
        return;
    }
    session = made;
    transport = connection;
    supportTag = made->tag();
    started = environment_.wall();
    status = Platform::localized(kConnecting);

    const UUID current = generation;
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    std::weak_ptr<AuthenticatedSession> weakSession = made;
    std::weak_ptr<SignalConnection> weakConnection = connection;
    const Bytes pcKey = pairing.publicKey;
    made->transmit = [weakConnection](const SignalMessage& m) {
        if (auto c = weakConnection.lock()) c->send(m);
    };
    made->onFailure = [weak, current](const std::string& text) {
        if (auto v = weak.lock()) v->failEarly(text, current, 980);
    };
    made->onPeer = [weak, current](const std::shared_ptr<WindowsSessionPeer>& peer) {
        if (auto v = weak.lock()) v->attachPeer(peer, current);
    };
    connection->onReady = [weak, current, weakSession, weakConnection] {
        if (auto v = weak.lock()) v->sendLocalHello(current, weakSession, weakConnection);
    };
    connection->onMessage = [weak, current, weakSession, pcKey](const SignalMessage& m) {
        if (auto v = weak.lock()) v->receiveLocalSignal(m, current, weakSession, pcKey);
    };
    connection->onEnd = [weak, current](const std::string& reason) {
        if (auto v = weak.lock()) v->failEarly(reason, current, 1025);
    };
    connection->start();
    startTimer();
}

void WindowsViewer::startTimer() {
    const UUID current = generation;
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    timer = Platform::MainActor::loop().every(Platform::seconds(1), [weak, current] {
        auto v = weak.lock();
        if (!v || v->generation != current) return;
        // The tick's duties (picture time-outs, heartbeats, answer waits)
        // come with the one-second tick of the first-frame series.
    });
}

} // namespace WindowsRemoteClient
