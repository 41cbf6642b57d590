// NativePeer: screen tracks, frame hand-off, quality application and the
// statistics report.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/PeerAudio.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

using Platform::Log;
using namespace Platform::WebRTC;

namespace {
double nativePeerMediaNow() { return Platform::uptimeSeconds(); }

// Copies no pixels: the view points into the sample's own buffers, so the sample must outlive the
// call that uses it. Without packed pixels or NV12 planes, data is null.
VideoFrameView view(const NativePeer::HostFrameSample& s) {
    VideoFrameView v;
    v.data = s.pixels ? s.pixels->data() : nullptr;
    v.width = s.width;
    v.height = s.height;
    v.stride = s.stride;
    // When a sample carries both forms, the NV12 planes win, because they overwrite the data and
    // stride set above. The owner handle travels with the plane pointers.
    if (s.nv12) {
        v.format = FrameFormat::nv12;
        v.data = s.nv12->luma;
        v.stride = s.nv12->lumaStride;
        v.chroma = s.nv12->chroma;
        v.chromaStride = s.nv12->chromaStride;
        v.fullRange = s.nv12->fullRange;
        v.owner = s.nv12->owner;
    }
    // Nanoseconds, rounded half away from zero.
    v.timestampNS = std::int64_t(std::llround(s.presentationTime * 1e9));
    return v;
}
} // namespace

// ---------------------------------------------------------------------------
// Switches

void NativePeer::setVideoEnabled(bool enabled) {
    // In own-stream mode the WebRTC track stays off even with video enabled, since the frames then
    // travel through the own stream.
    if (sender_) sender_->setTrackEnabled(enabled && !zorvikStreamMode_);
    if (enabled) {
        // With video on, the limit is a sixteenth of the one set when video is off (262144 against
        // 4194304).
        mediaBufferLimit_ = 262144;
        setCaptureForwarding(true);
    } else {
        // audioRequested_ keeps its value here, so the next setAudioTrackEnabled call works out
        // the track state from it again.
        if (audioTrack_) audioTrack_->setTrackEnabled(false);
        mediaBufferLimit_ = 4194304;
        setCaptureForwarding(false);
        statistics_.hostEncoderProgress.clearSamples();
    }
}

// captureForwarding_ records that an open host wants to forward frames, whichever path they take.
// In own-stream mode it can be true while the WebRTC delivery is inactive; syncHostStream then
// lets the own stream follow the change.
void NativePeer::setCaptureForwarding(bool on) {
    captureForwarding_ = on && host_ && !closed_;
    captureDelivery_->setActive(captureForwarding_ && !zorvikStreamMode_);
    syncHostStream();
}

void NativePeer::setAudioRequested(bool requested) {
    audioRequested_ = requested;
    setAudioTrackEnabled();
}

// Derives the track state afresh from the request, the mode, the transport and the closed flag, so
// it has to run after one of them changes. An own stream over TCP keeps the WebRTC audio track
// off; over UDP or the data channels it follows the request.
void NativePeer::setAudioTrackEnabled() {
    if (!audioTrack_) return;
    bool overTCP = zorvikStreamMode_ && zorvikStreamTransport_ == ZorvikStreamTransport::tcp;
    audioTrack_->setTrackEnabled(audioRequested_ && !overTCP && !closed_);
}

void NativePeer::remoteAudioTrackAdded(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track) {
    if (closed_ || host_) return;
    // Received audio plays through the playout device of this peer's kind.
    ViewerAudioStack::shared(receiveLatencyPolicy_)->addTrack(track);
    remoteAudioTracks_.push_back(track);
    if (onAudioTrack) onAudioTrack(track);
}

// ---------------------------------------------------------------------------
// Primary and extra tracks

void NativePeer::replaceScreenTrack() {
    // The last step creates an offer, which needs stable signaling, so the check comes before
    // anything is changed.
    if (!host_ || closed_ || !signalingStable()) throw TransportError::closed();
    // The new track first: when the stack refuses it, the current one stays.
    auto trackID = "screen-" + UUID::random().uuidString();
    auto fresh = pc_->addVideoTrack(trackID, {"desktop"});
    if (!fresh) throw TransportError::closed();
    if (sender_) {
        // The sender recorded as the bundle anchor stays in the connection and is merely disabled;
        // another old sender is removed.
        if (sender_->senderID() == bundleAnchorSenderID_) sender_->setTrackEnabled(false);
        else pc_->removeVideoSender(sender_);
    }
    {
        // submitHostFrame reads the endpoint and the generation under this same lock, so a frame
        // gets the old pair or the new pair, never a mix of the two.
        std::lock_guard lock(captureEndpointLock_);
        captureDelivery_->bumpGeneration();
        captureEndpoint_ = fresh;
    }
    videoTrackID_ = trackID;
    // Without this, an unchanged decision would match in applyQualityDecision and return early,
    // and the new sender would never get its bitrate and frame rate.
    lastQuality_.reset();
    sender_ = fresh;
    sender_->setTrackEnabled(!zorvikStreamMode_);
    syncHostStream();
    statistics_.resetBitrate();
    createOffer(false);
}

// True means the published set already equals the wanted one. A change returns false after making
// an offer, so the caller has to ask again. With 1 and 2 published and 2 and 3 wanted, 1 is
// removed, 3 is added and the result is false; the same call later, with signaling stable, returns
// true.
bool NativePeer::setExtraDisplays(const std::set<std::uint32_t>& ids) {
    if (!host_ || closed_ || creatingOffer_ || !signalingStable()) return false;
    std::set<std::uint32_t> published;
    for (auto& [id, d] : displaySenders_) published.insert(id);
    if (published == ids) return true;
    for (auto it = displaySenders_.begin(); it != displaySenders_.end();) {
        if (ids.count(it->first)) {
            ++it;
            continue;
        }
        it->second.sender->setTrackEnabled(false);
        pc_->removeVideoSender(it->second.sender);
        it = displaySenders_.erase(it);
    }
    for (auto id : ids) { // ascending
        if (displaySenders_.count(id)) continue;
        auto name = "zorvik-monitor-" + std::to_string(id);
        // The name serves as both track ID and stream ID, and remoteVideoTrackAdded searches both.
        // A refused track is left out of the map, so the next call finds the sets unequal and
        // tries again.
        if (auto sender = pc_->addVideoTrack(name, {name})) displaySenders_[id] = DisplaySender{sender};
    }
    createOffer(false);
    return false;
}

void NativePeer::deliverExtraDisplayFrame(const HostFrameSample& sample, const DisplaySender& display) {
    // Extra displays go straight to their sender, without the generation check, hand-off queue and
    // capture figures of the main screen.
    if (!sample.sendable() || !display.sender) return;
    display.sender->pushFrame(view(sample));
}

// ---------------------------------------------------------------------------
// Frame entry and delivery

void NativePeer::submitHostFrame(const HostFrameSample& sample) {
    std::shared_ptr<VideoSender> endpoint;
    bool streamCapture = false;
    std::uint64_t generation = 0;
    {
        // Endpoint, switch and generation are copied in one step, and the submit happens outside
        // the lock. The shared pointer keeps the sender alive if replaceScreenTrack swaps it
        // meanwhile.
        std::lock_guard lock(captureEndpointLock_);
        endpoint = captureEndpoint_;
        streamCapture = zorvikStreamCaptureEnabled_;
        generation = captureDelivery_->currentGeneration();
    }
    if (streamCapture) return; // the own stream takes its frames through deliverCapturedFrame
    if (!endpoint) return;
    captureDelivery_->submit(HostCaptureFrame{sample, endpoint}, generation);
}

void NativePeer::deliverHostFrame(HostCaptureFigures& figures, HostCaptureFrame frame, bool fromQueue) {
    if (!frame.sample.sendable() || !frame.source) return;
    double t = nativePeerMediaNow();
    double pts = frame.sample.presentationTime;
    // A frame the figures do not admit is dropped before a view is built. The two clock readings
    // around pushFrame let the figures see how long the push took.
    if (!figures.admit(pts, t, fromQueue)) return;
    // Only a frame the sender took counts toward the capture rate.
    if (frame.source->pushFrame(view(frame.sample))) figures.submitted(pts, t, nativePeerMediaNow());
}

void NativePeer::remoteVideoTrackAdded(const std::shared_ptr<RemoteVideoTrack>& track, const std::vector<std::string>& streamIDs) {
    std::vector<std::string> names{track->trackID()};
    names.insert(names.end(), streamIDs.begin(), streamIDs.end());
    bool unparsable = false;
    if (auto display = displayTrackID(names, &unparsable)) {
        if (!closed_ && onDisplayTrack) onDisplayTrack(*display, track);
        return;
    }
    // A name flagged as unparsable must not fall through, or its track would replace the main
    // screen.
    if (unparsable) return;
    statistics_.resetBitrate();
    // The track and its ID are stored even in own-stream mode, where onVideoTrack is not called; a
    // viewer's statistics use the ID to pick their track.
    remoteVideoTrack_ = track;
    metricsTrackID_ = track->trackID();
    if (!zorvikStreamMode_ && onVideoTrack) onVideoTrack(track);
}

// ---------------------------------------------------------------------------
// Quality

void NativePeer::applyQualityDecision(const QualityDecision& decision, int sourceWidth, int sourceHeight, bool smooth) {
    if (sourceWidth < 1 || sourceHeight < 1) return;
    bool wanted = decision.zorvikStreamMode;
    bool g = false;
    // A host whose client was never negotiated stops its WebRTC media before reporting the
    // failure. The missing direct connection below merely reports, and leaves mode and tracks as
    // they were.
    if (wanted && !zorvikStreamHostNegotiated_) {
        captureDelivery_->setActive(false);
        if (sender_) sender_->setTrackEnabled(false);
        if (audioTrack_) audioTrack_->setTrackEnabled(false);
        if (onFailure) onFailure(Platform::localized("화면 연결 인증이 완료되지 않았어요. 다시 연결해 주세요."));
        return;
    }
    if (wanted && !zorvikStreamDirectConnection_) {
        if (onFailure) onFailure(Platform::localized("추천 모드로 다시 연결해 주세요."));
        return;
    }
    zorvikStreamMode_ = wanted;
    zorvikStreamQuality_ = decision;
    // g stays false when the stream is not wanted, so game mode cannot outlast stream mode.
    if (wanted) g = decision.gameMode;
    gameMode_ = g;
    zorvikStream_->setGameMode(g);
    // Has to precede setAudioTrackEnabled, which reads the transport. A decision that names none
    // keeps the current one.
    if (decision.zorvikStreamTransport) zorvikStreamTransport_ = *decision.zorvikStreamTransport;
    {
        std::lock_guard lock(captureEndpointLock_);
        zorvikStreamCaptureEnabled_ = wanted;
    }
    captureDelivery_->setActive(captureForwarding_ && !wanted);
    if (sender_) sender_->setTrackEnabled(captureForwarding_ && !wanted);
    setAudioTrackEnabled();
    syncHostStream();
    // What follows tunes the WebRTC sender, which is disabled in own-stream mode.
    if (zorvikStreamMode_) return;
    captureDelivery_->setLowLatency(decision.prioritizesLatency);
    const auto p = decision.encoderParameters(sourceWidth, sourceHeight);
    LastQuality q{p.width, p.height, p.fps, p.bitrate, smooth};
    // A repeated decision is skipped, except on a host whose starting bitrate has not been
    // accepted yet; there it goes on so that setBitrate is tried again.
    if (lastQuality_ == q && !(host_ && !initialBandwidthBps_)) return;
    lastQuality_ = q;
    if (sender_) {
        auto parameters = sender_->parameters();
        parameters.maxBitrateBps = q.bitrate;
        parameters.maxFramerate = double(q.fps);
        parameters.degradationPreference = 2; // maintain resolution
        sender_->setParameters(parameters);
    }
    if (host_ && !initialBandwidthBps_) {
        // webrtcbin has no estimate to prime, so this is refused and tried again next time.
        if (pc_->setBitrate(std::nullopt, q.bitrate, std::nullopt)) {
            initialBandwidthBps_ = q.bitrate;
            pipelineLogger_.notice("host_encoder_primed", {Log::pub("bps", q.bitrate)});
        }
    }
}

bool NativePeer::senderLive() const {
    // The track is disabled in own-stream mode, so this is false there even on a connected
    // transport.
    return transportState_ == State::connected && signalingStable() && sender_ && sender_->trackEnabled();
}

void NativePeer::probeEncoderRecovery() {
    if (!host_ || closed_ || !senderLive() || !lastQuality_) return;
    // The probe never exceeds the configured bitrate: 4000000 gives 1000000, while 600000 stays
    // 600000.
    auto b = std::min<std::int64_t>(lastQuality_->bitrate, 1000000);
    bool accepted = pc_->setBitrate(std::nullopt, b, std::nullopt);
    pipelineLogger_.notice("host_encoder_recovery_probe", {Log::pub("bps", b), Log::pub("accepted", accepted)});
}

// ---------------------------------------------------------------------------
// Statistics

void NativePeer::probeICEEvidence(const StatisticsReport& report, int revision, double t) {
    // A report asked for under an earlier evidence revision must not overwrite the current
    // evidence.
    if (closed_ || revision != evidenceRevision_) return;
    std::vector<DirectICEEvidence::Entry> pairs, local, remote, transports;
    for (const auto& e : report.entries) {
        if (e.type == "candidate-pair") pairs.push_back(e.values);
        else if (e.type == "local-candidate") local.push_back(e.values);
        else if (e.type == "remote-candidate") remote.push_back(e.values);
        else if (e.type == "transport") transports.push_back(e.values);
    }
    iceEvidence_ = DirectICEEvidence::make(pairs, local, remote, transports, revision, t);
    // The evidence above is renewed on each accepted report; this holds back just the log line, to
    // one per five seconds.
    if (t - lastEvidenceLog_ < 5) return;
    lastEvidenceLog_ = t;
    // The summary holds counts only; no address, credential or fingerprint.
    iceLogger_.notice("ice_probe", {Log::pub("rtc", int(observedRTCState_)), Log::pub("ice", int(pc_->iceConnectionState())),
                                    Log::pub("control", isControlReady()), Log::pub("detail", directPathStatisticsText())});
}

void NativePeer::applyStatisticsReport(const StatisticsReport& report, int revision, double) {
    if (closed_ || zorvikStreamMode_) return;
    lastReport_ = report;
    double t = nativePeerMediaNow();
    probeICEEvidence(report, revision, t);
    PeerStatistics::Context c;
    c.host = host_;
    // A host measures the track it sends, a viewer the one remoteVideoTrackAdded stored last.
    c.trackID = host_ ? std::optional<std::string>(videoTrackID_) : metricsTrackID_;
    if (host_ && lastQuality_) {
        c.configuredFPS = double(lastQuality_->fps);
        c.bitrateCeilingBps = double(lastQuality_->bitrate);
    }
    c.transportEverConnected = transportEverConnected_;
    c.reliableChannelOpened = reliableChannelOpened_;
    c.senderLive = host_ && senderLive();
    c.policy = receiveLatencyPolicy_;
    c.capture = captureFigures_.get();
    if (host_) {
        // The callbacks capture the delivery object instead of this peer.
        auto delivery = captureDelivery_;
        c.handoff = [delivery] {
            auto s = delivery->takeStatistics();
            return PeerStatistics::HandoffStatistics{s.coalesced, s.delivered, s.averageWaitMS, s.maxWaitMS, s.pending};
        };
        c.deliveredFrames = [delivery] { return delivery->deliveredFrames(); };
    }
    c.now = t;
    auto outcome = statistics_.apply(report, c);
    // A relayed path ends the report here, so neither the path nor its metrics reach the owner.
    if (outcome.relayPair) return refuseIndirect();
    if (outcome.recoveryProbe) probeEncoderRecovery();
    if (onSelectedPath) onSelectedPath(outcome.metrics.connectionType);
    // closed_ is tested again because the onSelectedPath callback may have closed the peer.
    if (!closed_ && onMetrics) onMetrics(outcome.metrics);
}

} // namespace Kaldrevian
