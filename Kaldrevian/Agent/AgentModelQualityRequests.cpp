// The viewer's choice of quality: a preset profile, or complete settings
// checked against what its hello announced.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/QualityProfile.h"

#include <utility>

namespace Kaldrevian {

namespace {

// A quality request ends any fixed-video request of the session.
void clearFixedVideo(AgentModel& model, NativePeer& peer) {
    model.fixedVideoOperationID.reset();
    peer.setFixedHEVCRequestID(std::nullopt);
    peer.onFixedHEVCConfiguration = nullptr;
}

bool on(const std::optional<bool>& flag) { return flag.value_or(false); }

// Every feature the settings use was announced by the viewer.
bool announced(const QualitySettings& s, const NativePeer& peer) {
    using T = ZorvikStreamStutterTest;
    if (on(s.gameMode) && !peer.supportsGameMode) return false;
    if (s.automaticBitrate && !peer.supportsBitrateAutoOnly) return false;
    if (const T test = s.stutterTest.value_or(T::off); test != T::off) {
        if (!peer.supportsStutterTest) return false;
        if (StutterTest::needsDisplayPacingSupport(test) && !peer.supportsDisplayPacingTest) return false;
        if (test == T::s2 && !peer.supportsS2) return false;
        if (test == T::pacedBacklog && !peer.supportsPacedBacklogTest) return false;
    }
    return s.zorvikStreamTransport != ZorvikStreamTransport::udp || peer.supportsDirectUDPVideo;
}

} // namespace

void AgentModel::handleQualityProfile(QualityProfile profile, const std::shared_ptr<NativePeer>& peer) {
    // 1, 2. Settings and the own stream come only as complete settings.
    if (profile == QualityProfile::custom || QualityProfiles::streamTransport(profile)) return;
    // 3. Held input is released before the own stream's mode changes.
    if (peer->zorvikStreamMode()) input->releaseAll(false);
    // 4.
    clearFixedVideo(*this, *peer);
    // 5.
    quality = QualityProfiles::canonical(profile);
    customQuality.reset();
    // 6.
    if (auto current = currentPeer()) {
        applyQualityDecision(current);
        updateAudioCapture();
    }
}

void AgentModel::handleQualitySettings(const QualitySettings& settings, const std::shared_ptr<NativePeer>& peer) {
    // 1-5.
    if (!settings.isValid() || !announced(settings, *peer)) return;
    // A peer whose session did not start on the own stream's direct route
    // ends the session for a stream mode it cannot enter: such settings are dropped.
    if (on(settings.zorvikStreamMode) && !peer->zorvikStreamDirectConnection()) {
        static bool said = false;
        if (!std::exchange(said, true))
            Platform::Log("com.telvorani.kaldrevian.agent", "ControlMessages")
                .notice("own_stream_settings_unsupported", {Platform::Log::pub("state", std::string("unsupported here"))});
        return;
    }
    // The viewer sends its settings again with each ready record; applying the
    // same ones again restarts the own stream, whose start sends the record
    // that brings them once more, so the same settings leave it as it runs.
    const bool same = quality == QualityProfile::custom && customQuality && *customQuality == settings &&
                      !fixedVideoOperationID;
    // 6.
    clearFixedVideo(*this, *peer);
    // 7. Held input is released ahead of a change of the own stream's mode or settings.
    const bool before = peer->zorvikStreamMode();
    bool release;
    if (!settings.zorvikStreamMode) release = before;
    else if (*settings.zorvikStreamMode != before) release = true;
    else release = before && !(customQuality && *customQuality == settings);
    if (release) input->releaseAll(false);
    if (on(settings.zorvikStreamMode) && settings.zorvikStreamClientFingerprint)
        peer->setZorvikStreamClient(*settings.zorvikStreamClientFingerprint,
                                    settings.zorvikStreamTransport.value_or(ZorvikStreamTransport::tcp));
    // 8. Game mode abandons a running focused-text query.
    if (on(settings.gameMode)) {
        focusHintGeneration = UUID::random();
        focusQueryRunning = false;
        focusRefreshPending = false;
        peer->sendControl(ControlMessage{ControlMessage::FocusedTextRegion{std::nullopt}}, "control-reliable");
    }
    // 9.
    quality = QualityProfile::custom;
    customQuality = settings;
    // 10.
    if (same) return;
    if (auto current = currentPeer()) {
        applyQualityDecision(current);
        updateAudioCapture();
    }
}

} // namespace Kaldrevian
