// Each statistics report of the session's peer: published, passed on as the
// sender's timing to a viewer that wants it, and, while capture runs, fed to
// the encoder's frame-rate limiter and the bit-rate ladder, whose decision
// goes to the stream.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"

namespace Kaldrevian {

namespace {

SenderVideoTiming senderTiming(const NativePeer& peer, const StreamMetrics& m) {
    SenderVideoTiming t;
    t.trackID = peer.videoTrackID();
    t.encodeMS = m.encodeMS;
    t.sendQueueMS = m.sendQueueMS;
    t.captureAgeMS = m.captureAgeMS;
    t.captureFPS = m.captureFPS;
    t.staleCaptureDrops = m.staleCaptureDrops;
    t.sourceSubmitMS = m.sourceSubmitMS;
    t.averageQP = m.averageQP;
    t.encoderImplementation = m.encoderImplementation;
    t.qualityLimitationReason = m.qualityLimitationReason;
    t.configuredFPS = m.configuredFPS;
    t.bitrateCeilingBps = m.bitrateCeilingBps;
    t.encoderTargetBitrateBps = m.encoderTargetBitrateBps;
    return t;
}

} // namespace

Platform::ThermalState AgentModel::thermalState() {
    if (auto state = Platform::readThermalState(thermalZones)) return *state;
    if (!thermalUnavailableSaid) {
        thermalUnavailableSaid = true;
        Platform::Log("com.telvorani.kaldrevian.agent", "StreamQuality")
            .notice("thermal_state_unavailable", {Platform::Log::pub("state", std::string("unsupported here")),
                                                  Platform::Log::pub("assumed", std::string("nominal"))});
    }
    return Platform::ThermalState::nominal;
}

// The installer has checked that the peer is the session's.
void AgentModel::onPeerMetrics(const std::shared_ptr<NativePeer>& peer, const StreamMetrics& sample) {
    // 1.
    if (endingSessionID) return;
    // 2.
    metrics = sample;
    sendFileSessionStatus();
    // 3.
    if (session->filesOnly) return;
    // 4.
    if (viewerAcceptsVideoTiming)
        peer->sendControl(ControlMessage{ControlMessage::VideoTiming{senderTiming(*peer, sample)}}, "control-reliable");
    // 5.
    if (!captureActive.get()) return;
    // 6. Fixed video is never adapted.
    const QualityDecision ceiling = currentQualityDecision();
    if (ceiling.fixedVideo) return;
    // 7, 8. The limiter, then the ladder, then the decision.
    const auto input = AdaptiveQualitySample::from(sample, thermalState(), capture->sourceWidth, capture->sourceHeight);
    adaptive.observe(input, ceiling, encoderCadence);
    applyQualityToStream(plainDecision(adaptive.decision()), peer);
}

} // namespace Kaldrevian
