// The user's video choices: stored per host and as the default, handed to a
// new connection, and sent to the host as its quality request.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"

#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/PowerProfile.h"
#include "Platform/X11/ScreenRefresh.h"
#include <algorithm>
#include <cmath>
#include <mutex>

namespace Kaldrevian {

using Platform::localized;

namespace {
constexpr const char* kReceiveChangedText = "수신 설정을 변경했어요. Mac에 다시 연결해 주세요.";

template <class List> bool listed(const List& list, std::int64_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}
std::string scaleRaw(DesktopUIScale s) { return Wire::rawValueText(s); }
DesktopUIScale scaleFrom(const std::optional<std::string>& raw) {
    if (raw == "recommended") return DesktopUIScale::recommended;
    if (raw == "compact") return DesktopUIScale::compact;
    return DesktopUIScale::large;
}
} // namespace

std::optional<std::string> MacAssistanceViewer::preferencePrefix() const {
    if (!preferenceHostID) return std::nullopt;
    return "viewer.display." + *preferenceHostID;
}

void MacAssistanceViewer::loadVideoPreferences(std::optional<std::string> hostID) {
    preferenceHostID = std::move(hostID);
    const auto P = preferencePrefix();
    auto& d = defaults();
    quality = pinnedQuality.value_or(RemoteVideoTuning::storedProfile(P, true, d));
    const auto t = RemoteVideoTuning::load(P, d);
    customLongEdge = int(t.longEdge);
    customFPS = int(t.fps);
    customBitrate = int(t.bitrate);
    stutterTest = QualityProfiles::stutterTest(quality);
    std::optional<std::string> mode = P ? d.string(*P + ".macModeV2") : std::nullopt;
    if (!mode) mode = d.string("viewer.macDisplayModeV2");
    const auto m = mode ? desktopDisplayMode(*mode) : std::nullopt;
    displayMode = m ? *m : DesktopDisplayMode::edgeFill;
    std::optional<std::string> scale = P ? d.string(*P + ".scale") : std::nullopt;
    if (!scale) scale = d.string("viewer.desktopScale.default");
    desktopScale = scaleFrom(scale);
}

void MacAssistanceViewer::saveVideoPreferences() {
    auto& d = defaults();
    if (windowsController) return saveWindowsDisplayMode();
    const auto P = preferencePrefix();
    const std::string mode(rawValue(displayMode));
    const std::string scale = scaleRaw(desktopScale);
    const auto stutter = Platform::Json::Value(std::int64_t(Wire::Codec<ZorvikStreamStutterTest>::encode(stutterTest).asInt64()));
    if (P) {
        RemoteVideoTuning::save(quality, *P, d);
        d.set(*P + ".macModeV2", mode);
        d.set(*P + ".scale", scale);
        d.set(*P + ".qualityLimitsV2", true);
    } else {
        d.set("viewer.qualityLimitsV2", true);
        RemoteVideoTuning::saveDefault(quality, d);
        d.set("viewer.customLongEdge", std::int64_t(customLongEdge));
        d.set("viewer.gameMode", false);
        d.set("viewer.stutterTest", stutter);
        d.set("viewer.customFPS", std::int64_t(customFPS));
        d.set("viewer.customBitrate", std::int64_t(customBitrate));
    }
    d.set("viewer.macDisplayModeV2", mode);
    d.set("viewer.desktopScale.default", scale);
    if (P) {
        d.set(*P + ".macModeV2", mode);
        RemoteVideoTuning::save(quality, *P, d);
        d.set(*P + ".fps", std::int64_t(customFPS));
        d.set(*P + ".pixels", std::int64_t(customLongEdge));
        d.set(*P + ".gameMode", false);
        d.set(*P + ".stutterTest", stutter);
        d.set(*P + ".bitrate", std::int64_t(customBitrate));
        d.set(*P + ".scale", scale);
    }
}

void MacAssistanceViewer::selectQuality(QualityProfile profile) {
    quality = QualityProfiles::selectable(profile);
    stutterTest = QualityProfiles::stutterTest(quality);
    const auto P = preferencePrefix();
    if (P) RemoteVideoTuning::save(quality, *P, defaults());
    else RemoteVideoTuning::saveDefault(quality, defaults());
    const auto t = RemoteVideoTuning::load(P, defaults());
    customLongEdge = int(t.longEdge);
    customFPS = int(t.fps);
    customBitrate = int(t.bitrate);
    saveVideoPreferences();
    sendQualitySettings();
}

void MacAssistanceViewer::selectLongEdge(int value) {
    if (!listed(longEdgeChoices(), value)) return;
    customLongEdge = value;
    saveVideoPreferences();
    sendQualitySettings();
}

void MacAssistanceViewer::selectFPS(int value) {
    if (!listed(RemoteVideoTuning::fpsOptions, value)) return;
    customFPS = value;
    saveVideoPreferences();
    sendQualitySettings();
}

void MacAssistanceViewer::selectBitrate(int value) {
    if (!listed(bitrateChoices(), value)) return;
    customBitrate = value;
    saveVideoPreferences();
    sendQualitySettings();
}

std::vector<std::int64_t> MacAssistanceViewer::longEdgeChoices() const {
    if (windowsController) return windowsLongEdgeChoices();
    return {RemoteVideoTuning::longEdgeOptions.begin(), RemoteVideoTuning::longEdgeOptions.end()};
}

std::vector<std::int64_t> MacAssistanceViewer::bitrateChoices() const {
    if (windowsController) return windowsBitrateChoices();
    return {RemoteVideoTuning::bitrateOptions.begin(), RemoteVideoTuning::bitrateOptions.end()};
}

std::optional<std::string> MacAssistanceViewer::videoSettingsNotice() const {
    if (windowsController) return windowsVideoSettingsNotice();
    auto peer = currentPeer();
    if (!peer) return std::nullopt;
    if (quality == QualityProfile::s2 && !peer->supportsS2)
        return localized("이 Mac은 일반 모드를 지원하지 않아 최고화질 모드로 연결했어요. Mac 앱을 업데이트하면 일반 모드를 사용할 수 있어요.");
    if (customBitrate < 5'000'000 && !peer->supportsVideoBitrateRange)
        return localized("이 Mac 버전의 최소 설정은 5Mbps예요. 3Mbps를 지정하려면 Mac 앱을 업데이트해 주세요.");
    return std::nullopt;
}

int MacAssistanceViewer::screenFrameRateLimit() const {
    const bool lowPower = services_.lowPowerMode ? services_.lowPowerMode() : Platform::Session::lowPowerMode();
    if (lowPower) return 60;
    const auto rate = services_.mainScreenRefresh ? services_.mainScreenRefresh() : Platform::X11::primaryRefreshRate();
    if (!rate || !std::isfinite(*rate) || *rate < 1) return 60;
    return int(std::lround(*rate));
}

void MacAssistanceViewer::sendQualitySettings() {
    // 1.
    if (windowsController) return sendWindowsVideoSettings();
    // 2.
    renderer->setExperimentalLatency(QualityProfiles::isExperimentalLatency(quality));
    // 3.
    auto peer = currentPeer();
    if (!session || !peer || !peer->isControlReady()) return;
    const auto t = QualityProfiles::streamTransport(quality);
    // 5 before 4: a host that cannot stream is refused, never reconnected.
    if (t && !peer->supportsZorvikStreamTransports) return finishSession(localized("추천 모드를 사용하려면 Mac 앱을 업데이트해 주세요."));
    // 4.
    if (!receivePathMatches(*peer, t)) {
        auto reconnect = reconnectForReceivePolicy;
        auto selection = desiredDisplayFit();
        if (!selection) selection = lastFit;
        const bool again = !receivePolicyReconnected;
        // The user's choice, not a failure: the host hears the end as one.
        peer->announceSessionEnd();
        finishSession(localized(kReceiveChangedText), false);
        if (again && reconnect) reconnect(ReceivePolicyWorkspace{selection});
        return;
    }
    // 6–8.
    if (!t) releaseRemoteInput();
    applyStreamMode(peer, t);
    if (audio) setRemoteAudioEnabled(!(peer->zorvikStreamMode() && peer->zorvikStreamTransport() == ZorvikStreamTransport::tcp) &&
                                     !screenLocked);
    // The hello's settings stand for a profile a viewer cannot store (the own
    // stream over TCP or UDP, or WebRTC video): the tuned request below always
    // takes a selectable profile, which would move the session to S2 on the
    // data channels.
    if (QualityProfiles::selectable(quality) != quality) return;
    // 9.
    if (!peer->supportsVideoTuning) return finishSession(localized("영상 설정을 적용하려면 Mac 앱을 업데이트해 주세요."));
    // 10–13.
    const Bytes fingerprint = streamFingerprint(peer);
    QualitySettings settings = makeStreamQualitySettings(quality, fingerprint, screenFrameRateLimit(), customLongEdge,
                                                         customFPS, customBitrate);
    if (settings.stutterTest == ZorvikStreamStutterTest::s2 && !peer->supportsS2)
        settings.stutterTest = ZorvikStreamStutterTest::pacedBacklog;
    if (!peer->supportsVideoBitrateRange && settings.bitrate < 5'000'000) settings.bitrate = 5'000'000;
    // 14.
    const auto test = settings.stutterTest.value_or(ZorvikStreamStutterTest::off);
    if (settings.zorvikStreamTransport == ZorvikStreamTransport::udp && !peer->supportsDirectUDPVideo)
        return finishSession(localized("UDP 전송을 사용하려면 상대 Mac 앱을 업데이트해 주세요."));
    if (test != ZorvikStreamStutterTest::off && !peer->supportsStutterTest)
        return finishSession(localized("선택한 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요."));
    if (test == ZorvikStreamStutterTest::pacedBacklog && !peer->supportsPacedBacklogTest)
        return finishSession(localized("기본 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요."));
    if ((test == ZorvikStreamStutterTest::displayPacing || test == ZorvikStreamStutterTest::pacedBacklog ||
         test == ZorvikStreamStutterTest::s2) &&
        !peer->supportsDisplayPacingTest)
        return finishSession(localized("화면 간격 맞춤을 사용하려면 상대 Mac 앱을 업데이트해 주세요."));
    // 15–16.
    clearStreamGameMode(peer);
    if (!peer->sendControl(ControlMessage{ControlMessage::QualitySettings{settings}}, "control-reliable"))
        return finishSession(localized("영상 설정을 전송하지 못했어요."));
}

bool MacAssistanceViewer::receivePathMatches(const NativePeer& peer, std::optional<ZorvikStreamTransport> t) const {
    const auto wanted = QualityProfiles::isExperimentalLatency(quality) ? ReceiveLatencyPolicy::experimental : ReceiveLatencyPolicy::standard;
    if (peer.receiveLatencyPolicy() != wanted) return false;
    // Where this viewer cannot show the own stream the peer stays on the
    // WebRTC track, whatever the profile's transport.
    if (t && !ownStreamReceiveSupported(t)) return !peer.zorvikStreamMode();
    if (!t) return !peer.zorvikStreamMode();
    return peer.zorvikStreamMode() && peer.zorvikStreamTransport() == *t;
}

bool MacAssistanceViewer::ownStreamReceiveSupported(std::optional<ZorvikStreamTransport> t) {
    return t == ZorvikStreamTransport::tcp || ownStreamSessions();
}

void MacAssistanceViewer::applyStreamMode(const std::shared_ptr<NativePeer>& peer, std::optional<ZorvikStreamTransport> t) {
    if (t && !ownStreamReceiveSupported(t)) {
        static std::once_flag once;
        std::call_once(once, [this] {
            connectionLogger.notice("own_stream_receive", {Platform::Log::pub("state", "unsupported here"),
                                                           Platform::Log::pub("transport", "webRTC or udp")});
        });
        return;
    }
    peer->setZorvikStreamMode(t.has_value(), t.value_or(ZorvikStreamTransport::tcp));
}

Bytes MacAssistanceViewer::streamFingerprint(const std::shared_ptr<NativePeer>&) const {
    // The own stream's TLS identity is the session's, made with its hello.
    if (session && session->zorvikStreamIdentity) return session->zorvikStreamIdentity->fingerprint;
    return {};
}

void MacAssistanceViewer::clearStreamGameMode(const std::shared_ptr<NativePeer>&) {}

} // namespace Kaldrevian
