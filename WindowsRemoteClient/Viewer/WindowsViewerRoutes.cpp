/*
 * Opens a viewer connection by three routes: a LAN pairing, an account device or a code. They
 * share one shape: stop what runs, clear the failure, test whether connecting is possible, restore
 * and check the video mode, then build an authenticated session and a channel that carries its
 * messages. Weak callbacks tie the two to the viewer, and the generation read after the stop marks
 * which attempt they belong to. The channel is started only once those callbacks are in place.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "WindowsRemoteClient/Protocol/Errors.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

constexpr const char* kBusy = "현재 연결이나 파일 작업을 마친 뒤 연결해 주세요.";
constexpr const char* kFilesOnlyMode = "파일만 연결하려면 최고화질 목표 모드를 선택해 주세요.";
constexpr const char* kCannotConnect = "연결할 수 없습니다";
constexpr const char* kConnecting = "컴퓨터 연결 중…";
constexpr const char* kAccountCheck = WindowsViewerText::accountCheck;

std::string windowsViewerRoutesDescribe(const std::exception& e) {
    if (auto* p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

} // namespace

void WindowsViewer::refuse(const std::string& text) { setFailure(Platform::localized(text)); }

void WindowsViewer::refuseWithError(const std::exception& error) { refuse(failureText(windowsViewerRoutesDescribe(error))); }

// Must follow restoreVideoMode, as it judges the current videoMode. A files-only start is accepted
// just in a stream mode. A refusal sets its own text here, so callers add none.
bool WindowsViewer::checkFilesOnlyMode() {
    if (!initialFilesOnly) return true;
    if (isStreamVideoMode(*videoMode)) return true;
    refuse(kFilesOnlyMode);
    return false;
}

// Ends the previous attempt before asking canConnect, so the answer concerns the state after the
// stop. The old failure is cleared first, which leaves the busy text standing when the result is
// false.
bool WindowsViewer::beginPairingAttempt() {
    stop("requested");
    setFailure(std::nullopt);
    startSupportRecord("lan");
    connectionName = Platform::localized(WindowsViewerText::defaultName);
    if (canConnect()) return true;
    refuse(kBusy);
    return false;
}

// The earlier connection is stopped before the link is parsed, so even an unreadable link ends it.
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
    // The parameters hold their own copy of the key; this one is wiped.
    std::fill(pairing->key.begin(), pairing->key.end(), '\0');
}

void WindowsViewer::connectPairing(const WindowsPairing& pairing) {
    if (beginPairingAttempt()) continuePairing(pairing);
}

// Expects beginPairingAttempt to have succeeded just before. session and transport are assigned
// only after the transport has been built, so a failure there stores neither half of the new
// attempt.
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

    // Captured by value in the callbacks: a late one still carries its own attempt's generation,
    // which can be compared with the viewer's current one.
    const UUID current = generation;
    // Weak references avoid a cycle: the session's transmit reaches the connection and the
    // connection's onMessage reaches the session, so shared pointers would keep both alive after
    // the viewer let them go.
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    std::weak_ptr<AuthenticatedSession> weakSession = made;
    std::weak_ptr<SignalConnection> weakConnection = connection;
    // A copy, since pairing is only a reference and messages can arrive after this method has
    // returned.
    const Bytes pcKey = pairing.publicKey;
    made->transmit = [weakConnection](const SignalMessage& m) {
        if (auto c = weakConnection.lock()) c->send(m);
    };
    made->onFailure = [weak, current](const std::string& text) {
        if (auto v = weak.lock()) v->fail(text, current, false, WindowsRemoteOutcome::unknown, 980);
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
        if (auto v = weak.lock()) v->fail(reason, current, false, WindowsRemoteOutcome::unknown, 1025);
    };
    connection->start();
    startTimer();
}

void WindowsViewer::connectAccount(const WindowsAccountAccess& access, const WindowsAccountDevice& device) {
    // 1. The device the running account session already serves: nothing to do.
    if (cloud && *accountDevice && (*accountDevice)->id == device.id && access.valid && access.valid() && canConnect()) return;
    stop("account_connect");
    setFailure(std::nullopt);
    startSupportRecord("account");
    // Runs after the stop, so a refused account or device still ends the previous connection. An
    // unset valid callback counts as no access and is tested first so that it is not called.
    if (!canConnect() || !access.valid || !access.valid() || !device.isValid()) {
        refuse(kAccountCheck);
        return;
    }
    accountDevice = std::make_shared<const WindowsAccountDevice>(device);
    accountDeviceKey = device.publicKey;
    connectionName = device.name;
    restoreVideoMode();
    if (!checkFilesOnlyMode()) return;
    applyRequestedVideoMode();
    // 5.-6. A session dropped unstarted when the identity fails.
    auto made = environment_.accountTrust
                    ? WindowsCloudSession::make(access, device, initialFilesOnly, environment_.accountServiceHost, *environment_.accountTrust)
                    : WindowsCloudSession::make(access, device, initialFilesOnly, environment_.accountServiceHost);
    std::optional<DeviceIdentity> identity;
    try {
        identity.emplace(access.publicKey, access.signer);
    } catch (const std::exception& e) {
        stop("requested");
        refuseWithError(e);
        return;
    }
    // 7.-8.
    auto signed_ = AuthenticatedSession::make(*identity, made->id(), environment_.peerFactory);
    signed_->filesOnly = initialFilesOnly;
    // cloud and session are filled together once the identity exists, so the early return above
    // stores no new channel in the viewer.
    cloud = made;
    session = signed_;
    supportTag = signed_->tag();
    status = Platform::localized("계정으로 컴퓨터 연결 중…");
    // The new session has to learn of a background state that began before it existed.
    made->setBackgrounded(backgrounded);
    // 9.
    const UUID current = generation;
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    std::weak_ptr<AuthenticatedSession> weakSession = signed_;
    std::weak_ptr<WindowsCloudSession> weakCloud = made;
    signed_->transmit = [weakCloud](const SignalMessage& m) {
        if (auto c = weakCloud.lock()) c->send(m);
    };
    signed_->onFailure = [weak, current](const std::string& text) {
        if (auto v = weak.lock()) v->fail(text, current, false, WindowsRemoteOutcome::unknown, 1056);
    };
    signed_->onPeer = [weak, current](const std::shared_ptr<WindowsSessionPeer>& peer) {
        if (auto v = weak.lock()) v->attachPeer(peer, current);
    };
    // This handler writes fields directly, so it checks the generation itself, while the failure
    // handlers pass it on to fail. A new status also drops the hint shown beside the previous one.
    made->onStatus = [weak, current](const std::string& text) {
        auto v = weak.lock();
        if (!v || v->generation != current) return;
        v->connectionHint = std::nullopt;
        v->status = text;
    };
    made->onConnectionHint = [weak, current](const std::optional<std::string>& text) {
        auto v = weak.lock();
        if (v && v->generation == current) v->connectionHint = text;
    };
    made->onFailure = [weak, current](const std::string& text) {
        if (auto v = weak.lock()) v->fail(text, current, false, WindowsRemoteOutcome::unknown, 1065);
    };
    made->onCanRecoverSignal = [weak, current] {
        auto v = weak.lock();
        return v && v->canRecoverSignal(current);
    };
    // The device is captured by value because the hello goes out later, when the ICE servers are
    // known and the caller's reference may be gone.
    made->onReady = [weak, current, weakSession, weakCloud, device](const std::vector<WindowsICEServer>& ice) {
        if (auto v = weak.lock()) v->sendAccountHello(ice, current, weakSession, weakCloud, device);
    };
    // 10.
    made->start();
}

// The coroutine takes its route by value, so the copy lives in its own frame. A reference, or a
// capture in this local lambda, could dangle once releaseRoom has returned while the deletion is
// still running. The caller does not wait for the result.
void WindowsViewer::releaseRoom(const WindowsCodeRoute& route) {
    auto release = [](WindowsCodeRoute r) -> Platform::Task<void> { co_await r.deleteRoom(); };
    WindowsCodeRoute copy = route;
    Platform::spawn(release(std::move(copy)));
}

// The route comes with a room, so each early return here has to release it: when busy, when the
// mode is refused and when the identity fails. Past that point the route is passed to the code
// session, and no release is made here.
void WindowsViewer::connectCode(const WindowsCodeRoute& route) {
    stop("code_connect");
    setFailure(std::nullopt);
    startSupportRecord("code");
    connectionName = Platform::localized(WindowsViewerText::defaultName);
    if (!canConnect()) {
        releaseRoom(route);
        refuse(kBusy);
        return;
    }
    anonymousPublicKey = route.hostKey();
    restoreVideoMode();
    if (!checkFilesOnlyMode()) {
        releaseRoom(route);
        return;
    }
    applyRequestedVideoMode();
    auto made = WindowsCodeSession::make(route);
    std::optional<DeviceIdentity> identity;
    try {
        identity.emplace(route.viewerKey(), route.signer());
    } catch (const std::exception& e) {
        // stop comes before refuseWithError, so the failure text is written last.
        stop("requested");
        releaseRoom(route);
        refuseWithError(e);
        return;
    }
    // The session takes the route's own ID, where pairing makes a random one and the account path
    // uses the cloud session's.
    auto signed_ = AuthenticatedSession::make(*identity, route.sessionID(), environment_.peerFactory);
    signed_->filesOnly = initialFilesOnly;
    codeCloud = made;
    session = signed_;
    supportTag = signed_->tag();
    status = Platform::localized("컴퓨터에서 연결을 허용해 주세요");
    const UUID current = generation;
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    std::weak_ptr<AuthenticatedSession> weakSession = signed_;
    std::weak_ptr<WindowsCodeSession> weakCode = made;
    signed_->transmit = [weakCode](const SignalMessage& m) {
        if (auto c = weakCode.lock()) c->send(m);
    };
    signed_->onFailure = [weak, current](const std::string& text) {
        if (auto v = weak.lock()) v->fail(text, current, false, WindowsRemoteOutcome::unknown, 1134);
    };
    signed_->onPeer = [weak, current](const std::shared_ptr<WindowsSessionPeer>& peer) {
        if (auto v = weak.lock()) v->attachPeer(peer, current);
    };
    made->onStatus = [weak, current](const std::string& text) {
        auto v = weak.lock();
        if (v && v->generation == current) v->status = text;
    };
    made->onFailure = [weak, current](const std::string& text) {
        if (auto v = weak.lock()) v->fail(text, current, false, WindowsRemoteOutcome::unknown, 1137);
    };
    made->onReady = [weak, current, weakSession, weakCode, route](const std::vector<WindowsICEServer>& ice) {
        if (auto v = weak.lock()) v->sendCodeHello(ice, current, weakSession, weakCode, route);
    };
    made->start();
}

// Runs tick once a second with the generation it was started for, so a tick from an earlier
// attempt can be told apart. The weak pointer keeps the timer from holding the viewer alive.
void WindowsViewer::startTimer() {
    const UUID current = generation;
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    timer = Platform::MainActor::loop().every(Platform::seconds(1), [weak, current] {
        if (auto v = weak.lock()) v->tick(current);
    });
}

} // namespace WindowsRemoteClient
