// NativePeer: the own stream engine it owns. Wiring of the engine's callbacks,
// the viewer's presentations and mode switches, the host's settings hand-over
// and the capture routing.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/HostFrameConversion.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"
#include "Platform/X11/ScreenCapture.h"
#include <atomic>
#include <mutex>

namespace Kaldrevian {

using Platform::Log;
namespace SC = Platform::ScreenCapture;

namespace {

const std::string waitingText = "연결됐어요. 첫 화면을 기다리고 있어요. 원하면 연결을 종료할 수 있어요.";
constexpr std::string_view directTimeoutPrefix = "직접 연결 시간 초과";

std::atomic<bool>& streamSessions() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

bool s2Test(const std::optional<QualityDecision>& quality) {
    return quality && quality->stutterTest == ZorvikStreamStutterTest::s2;
}

} // namespace

void setOwnStreamSessions(bool enabled) { streamSessions() = enabled; }
bool ownStreamSessions() { return streamSessions(); }

// ---------------------------------------------------------------------------
// Construction

void NativePeer::setUpZorvikStream(const SessionPeerConfiguration& c) {
    zorvikStreamQuality_ = QualityDecision::defaults(QualityProfile::zorvikStream);
    std::optional<QualitySettings> initial = c.initialZorvikStream;
    // Over TCP the viewer shows the stream unpaced; over the data channels and
    // UDP it would need the paced display.
    if (initial && !ownStreamSessions() &&
        initial->zorvikStreamTransport.value_or(ZorvikStreamTransport::tcp) != ZorvikStreamTransport::tcp) {
        static std::once_flag logged;
        std::call_once(logged, [this] {
            pipelineLogger_.notice("own_stream_sessions",
                                   {Log::pub("state", "unsupported here: no own-stream pictures over WebRTC or UDP yet")});
        });
        initial.reset();
    }
    zorvikStreamDirectConnection_ = initial.has_value();
    if (initial) {
        const auto& q = *initial;
        zorvikStreamMode_ = true;
        zorvikStreamTransport_ = q.zorvikStreamTransport.value_or(ZorvikStreamTransport::tcp);
        zorvikStreamQuality_ = QualityDecision::fromSettings(q);
        gameMode_ = q.gameMode.value_or(false);
        zorvikStreamHostNegotiated_ = host_;
        zorvikStreamClientFingerprint_ = q.zorvikStreamClientFingerprint;
    }
    zorvikStream_ = ZorvikStreamStream::create(host_);
    auto& s = *zorvikStream_;
    if (!host_ && initial) {
        std::optional<ZorvikStreamTLSIdentity> given;
        if (c.zorvikStreamIdentity) given = *c.zorvikStreamIdentity;
        if (!s.installClientIdentity(std::move(given))) throw TransportError::closed();
    }
    s.setGameMode(gameMode_);
    s.setS2DeadlineSupported(c.s2Deadline);
    s.setS2RecoverySupported(c.s2Recovery);
    s.setS2Test(s2Test(zorvikStreamQuality_));

    std::weak_ptr<NativePeer> weak = weak_from_this();
    s.onS2Feedback = [weak](const S2Feedback& feedback) {
        if (auto p = weak.lock(); p && !p->closed_) p->sendS2Feedback(feedback);
    };
    s.onOffer = [weak](const ZorvikStreamOffer& offer) {
        if (auto p = weak.lock()) p->publishZorvikStreamOffer(offer);
    };
    s.onFailure = [weak](const std::string& text) {
        if (auto p = weak.lock()) p->zorvikStreamFailed(text);
    };
    s.onTransportFailure = [weak](const std::string& text, PeerTransportLoss loss) {
        if (auto p = weak.lock(); p && !p->closed_ && p->zorvikStreamMode_) p->endTransport(text, loss);
    };
    s.onControl = [weak](const ControlMessage& message, bool viaPointerFast) {
        if (auto p = weak.lock()) p->zorvikStreamControlReceived(message, viaPointerFast);
    };
    s.onTCPRoute = [weak](bool) {
        if (auto p = weak.lock()) p->zorvikStreamDirectRoute();
    };
    s.onReady = [weak] {
        if (auto p = weak.lock()) p->zorvikStreamReady();
    };
    s.onFixedConfiguration = [weak](const ZorvikStreamFixedConfiguration& configuration) {
        if (auto p = weak.lock()) p->zorvikStreamFixedConfiguration(configuration);
    };
    s.onHostVideoUnavailable = [weak] {
        auto p = weak.lock();
        if (p && p->host_ && !p->closed_ && p->zorvikStreamMode_ && p->onHostVideoUnavailable) p->onHostVideoUnavailable();
    };
    s.onEncoderPolicy = [weak](bool software, const ZorvikStreamAdaptiveQuality::Output& output, std::function<void(bool)> done) {
        auto p = weak.lock();
        // The engine waits on the answer: a peer that cannot ask declines.
        if (!p || p->closed_ || !p->onZorvikStreamEncoderPolicy) {
            if (done) done(false);
            return;
        }
        p->onZorvikStreamEncoderPolicy(software, output, std::move(done));
    };
    s.onStatus = [weak](const std::string& text) {
        if (auto p = weak.lock(); p && p->onZorvikStreamStatus) p->onZorvikStreamStatus(text);
    };
    s.onHealthRTT = [weak](double ms, double at) {
        if (auto p = weak.lock(); p && !p->closed_) p->streamHealthRTT_ = TimedRTT{ms, at};
    };
    s.onVideo = [weak](const ZorvikStreamVideoFrame& frame, const std::string& track) {
        auto p = weak.lock(); // the last reference, if dropped here, is released on the main actor
        if (p && p->onZorvikStreamVideo) p->onZorvikStreamVideo(frame, track);
    };
    if (zorvikStreamMode_) {
        std::lock_guard lock(captureEndpointLock_);
        zorvikStreamCaptureEnabled_ = true;
    }
}

// ---------------------------------------------------------------------------
// Reactions to the engine

std::string NativePeer::streamModeWord() const { return std::string(ZorvikStreamStream::modeName(zorvikStreamTransport_)); }

void NativePeer::publishZorvikStreamOffer(const ZorvikStreamOffer& offer) {
    if (closed_ || !zorvikStreamMode_ || !host_ || !zorvikStreamHostNegotiated_ || offer.trackID != videoTrackID_) return;
    Bytes json;
    try {
        json = offer.encode();
    } catch (const Wire::EncodingError& e) {
        pipelineLogger_.error("zorvikStream_offer_unsent", {Log::pub("reason", e.what())});
        return;
    }
    if (onSignal) onSignal(std::string(SignalKind::zorvikStreamOffer), json);
}

void NativePeer::zorvikStreamFailed(const std::string& text) {
    if (closed_ || !zorvikStreamMode_) return;
    if (std::string_view(text).substr(0, directTimeoutPrefix.size()) == directTimeoutPrefix)
        pipelineLogger_.notice("connection_timeout", {Log::pub("host", host_), Log::pub("summary", connectionSummaryText())});
    recordConnectionAttempt("stream_failure");
    if (onFailure) onFailure(text);
}

void NativePeer::zorvikStreamControlReceived(const ControlMessage& message, bool viaPointerFast) {
    if (closed_ || !zorvikStreamMode_) return;
    if (!viaPointerFast) noteSessionEnd(message);
    if (onControl) onControl(message, viaPointerFast);
}

void NativePeer::zorvikStreamDirectRoute() {
    if (closed_ || !zorvikStreamMode_ || zorvikStreamTransport_ == ZorvikStreamTransport::webRTC) return;
    statistics_.selectedPath = "Direct";
    if (onSelectedPath) onSelectedPath("Direct");
}

void NativePeer::zorvikStreamReady() {
    if (closed_ || !zorvikStreamMode_) return;
    // During a WebRTC recovery the connected state runs this again.
    if (zorvikStreamTransport_ == ZorvikStreamTransport::webRTC && recoveringConnection_) return;
    transportEverConnected_ = true;
    transportState_ = State::connected;
    dropRecoveryTimer();
    if (isControlReady() && !initialControlReady_) {
        initialControlReady_ = true;
        appendLocalStage("control_ready");
    }
    if (onConnection) onConnection(State::connected);
    if (onChannelReady) onChannelReady();
    if (host_ || closed_) return;
    if (zorvikStreamPresentationPending_) awaitFirstZorvikStreamFrame();
    zorvikStream_->requestKeyframe();
}

void NativePeer::zorvikStreamFixedConfiguration(const ZorvikStreamFixedConfiguration& configuration) {
    if (closed_ || !fixedHEVCRequestID_ || *fixedHEVCRequestID_ != configuration.requestID) return;
    if (onFixedHEVCConfiguration) onFixedHEVCConfiguration(configuration);
}

// ---------------------------------------------------------------------------
// Viewer presentations

void NativePeer::acceptZorvikStreamOffer(const ZorvikStreamOffer& offer) {
    if (zorvikStreamViewerOfferID_ == offer.id) return; // the same offer by signal and by channel
    zorvikStreamViewerOfferID_ = offer.id;
    zorvikStreamViewerTrack_ = offer.trackID;
    pipelineLogger_.notice("zorvikStream_startup", {Log::pub("phase", "offer"), Log::pub("mode", streamModeWord())});
    zorvikStreamPresentationEpoch_ = UUID::random();
    zorvikStreamPresentationPending_ = true;
    if (onZorvikStreamStart) onZorvikStreamStart(offer.trackID);
}

void NativePeer::beginZorvikStreamPresentation(const std::string& trackID, bool skipWait) {
    zorvikStreamPresentationEpoch_ = UUID::random();
    zorvikStreamPresentationPending_ = true;
    if (onZorvikStreamStart) onZorvikStreamStart(trackID);
    if (skipWait) return;
    bool inputReady;
    {
        std::lock_guard guard(zorvikStream_->lock);
        inputReady = zorvikStream_->inputReady;
    }
    if (inputReady) awaitFirstZorvikStreamFrame();
}

void NativePeer::awaitFirstZorvikStreamFrame() {
    const UUID epoch = zorvikStreamPresentationEpoch_ = UUID::random();
    pipelineLogger_.notice("zorvikStream_startup", {Log::pub("phase", "await_frame"), Log::pub("mode", streamModeWord())});
    std::weak_ptr<NativePeer> weak = weak_from_this();
    auto waiting = [weak, epoch]() -> std::shared_ptr<NativePeer> {
        auto p = weak.lock();
        if (!p || p->closed_ || !p->zorvikStreamPresentationPending_ || p->zorvikStreamPresentationEpoch_ != epoch) return nullptr;
        return p;
    };
    // Handles are not kept: a newer presentation voids these checks through the epoch.
    Platform::MainActor::after(Platform::seconds(2.0), [waiting] {
        if (auto p = waiting()) p->zorvikStream_->requestKeyframe();
    });
    Platform::MainActor::after(Platform::seconds(15.0), [waiting] {
        auto p = waiting();
        if (!p || !p->zorvikStreamMode_) return;
        if (p->onZorvikStreamStatus) p->onZorvikStreamStatus(Platform::localized(waitingText));
        p->zorvikStream_->requestRecovery();
    });
}

// ---------------------------------------------------------------------------
// Mode switches

void NativePeer::setZorvikStreamMode(bool on, ZorvikStreamTransport transport) {
    if (!on) {
        gameMode_ = false;
        zorvikStream_->setGameMode(false);
    }
    if (host_ || closed_) return;
    if (zorvikStreamMode_ == on && (!on || zorvikStreamTransport_ == transport)) return;
    if (on && !zorvikStreamDirectConnection_) {
        if (onFailure) onFailure(Platform::localized("추천 모드로 다시 연결해 주세요."));
        return;
    }
    zorvikStream_->stopVideo();
    zorvikStreamTransport_ = transport;
    if (on && !zorvikStream_->installClientIdentity(std::nullopt)) { // a fresh identity, under the engine's lock
        if (onFailure) onFailure(Platform::localized("화면 연결 인증을 준비하지 못했어요."));
        return;
    }
    zorvikStreamMode_ = on;
    zorvikStreamViewerTrack_.reset();
    zorvikStreamViewerOfferID_.reset();
    zorvikStreamPresentationEpoch_ = UUID::random();
    zorvikStreamPresentationPending_ = on;
    if (onZorvikStreamEnd) onZorvikStreamEnd();
    if (!on && remoteVideoTrack_ && onVideoTrack) onVideoTrack(remoteVideoTrack_);
}

void NativePeer::noteRenderedFrame(const std::string& trackID) {
    if (!loggedFirstFrame_) {
        loggedFirstFrame_ = true;
        appendLocalStage("first_frame");
    }
    if (!zorvikStreamMode_ || zorvikStreamViewerTrack_ != trackID || !zorvikStreamPresentationPending_) return;
    pipelineLogger_.notice("zorvikStream_startup", {Log::pub("phase", "first_frame"), Log::pub("mode", streamModeWord())});
    zorvikStreamPresentationPending_ = false;
}

void NativePeer::setZorvikStreamClient(const Bytes& fingerprint, ZorvikStreamTransport transport) {
    zorvikStreamTransport_ = transport;
    if (!host_ || fingerprint.size() != 32) return;
    zorvikStreamHostNegotiated_ = true;
    zorvikStreamClientFingerprint_ = fingerprint;
}

void NativePeer::setViewerBackgroundUntil(std::optional<double> until) { zorvikStream_->setViewerBackgroundUntil(until); }

void NativePeer::applyAdvancedVideoRequest(std::optional<bool> prioritizeSpeed, std::optional<MacVideoQueueTuning> tuning,
                                           bool clearSpeedOverride, AdvancedVideoAnswer completion) {
    if (!completion) return;
    if (!host_ || closed_ || !zorvikStreamMode_) {
        MacAdvancedVideoResult result;
        result.status = std::string(MacAdvancedVideoStatus::unavailable);
        return completion(std::move(result));
    }
    std::weak_ptr<ZorvikStreamStream> weak = zorvikStream_;
    zorvikStream_->queue->async([weak, prioritizeSpeed, tuning, clearSpeedOverride, completion = std::move(completion)] {
        if (auto s = weak.lock()) return s->applyAdvancedVideo(prioritizeSpeed, tuning, clearSpeedOverride, completion);
        MacAdvancedVideoResult result;
        result.status = std::string(MacAdvancedVideoStatus::unavailable);
        completion(std::move(result));
    });
}

// ---------------------------------------------------------------------------
// Host settings and capture routing

void NativePeer::syncHostStream() {
    if (!host_) return;
    auto& s = *zorvikStream_;
    const bool enabled = zorvikStreamMode_ && !closed_;
    const bool allowed = enabled && captureForwarding_;
    std::shared_ptr<ZorvikStreamHEVCEncoder> dropped;
    {
        std::lock_guard guard(s.lock);
        s.captureAllowed = allowed;
        if (!allowed) {
            if (s.encoder) s.encoder->invalidate();
            dropped = std::move(s.encoder);
            s.encoder.reset();
            s.latestCapture.reset();
            s.lastSubmittedCapture.reset();
            s.referenceRevision = UUID::random();
        }
    }
    dropped.reset(); // outside the engine's lock
    if (!allowed) s.reconstructionProbe->setContext(std::nullopt);
    const auto& q = zorvikStreamQuality_ ? *zorvikStreamQuality_ : QualityDecision::defaults(QualityProfile::zorvikStream);
    ZorvikStreamStream::Settings settings;
    settings.enabled = enabled;
    settings.clientPin = zorvikStreamClientFingerprint_;
    settings.track = videoTrackID_;
    settings.fps = q.fps;
    settings.bitrate = q.bitrate;
    settings.transport = zorvikStreamTransport_;
    settings.gameMode = gameMode_;
    settings.stutterTest = q.stutterTest;
    settings.fixedVideo = q.fixedVideo;
    settings.qualityRequestID = fixedHEVCRequestID_;
    settings.chroma = q.chroma;
    settings.captureForwarding = captureForwarding_;
    s.start(std::move(settings));
}

void NativePeer::deliverCapturedFrame(const SC::SampleBuffer& sample) {
    if (!sample.imageBuffer) return;
    bool streamCapture;
    {
        std::lock_guard lock(captureEndpointLock_);
        streamCapture = zorvikStreamCaptureEnabled_;
    }
    if (!streamCapture) return submitHostFrame(hostFrameSample(sample));
    // The stream engine never changes after construction, so the capture thread may use it.
    if (sample.imageBuffer->format == SC::PixelFormat::bgra) zorvikStream_->acceptReferenceCapture(sample, sample.imageBuffer);
    else zorvikStream_->acceptCapture(sample, std::nullopt);
}

// ---------------------------------------------------------------------------
// Statistics in stream mode

void NativePeer::deliverStreamMetrics() {
    const double t = Platform::uptimeSeconds();
    auto metrics = StreamMetrics::initial();
    metrics.connectionType = statistics_.selectedPath;
    if (auto& ice = statistics_.streamICERTT; ice && ice->at <= t && t - ice->at <= 6) metrics.rttMS = ice->ms;
    metrics.connectionHealth.path = "stream-" + zorvikStreamViewerTrack_.value_or("");
    if (streamHealthRTT_ && streamHealthRTT_->at <= t && t - streamHealthRTT_->at <= 2)
        metrics.connectionHealth.rttMS = streamHealthRTT_->milliseconds;
    metrics.connectionHealth.applicationRTT = true;
    streamHealthRTT_.reset(); // each application sample is reported once
    if (onMetrics) onMetrics(metrics);
}

void NativePeer::applyStreamPathReport(const Platform::WebRTC::StatisticsReport& report, int revision, int network, double) {
    if (closed_ || !zorvikStreamMode_ || zorvikStreamTransport_ != ZorvikStreamTransport::webRTC) return;
    if (revision != evidenceRevision_ || network != networkRevision()) return;
    const double t = Platform::uptimeSeconds();
    probeICEEvidence(report, revision, t);
    if (!host_) statistics_.logReceiveAudio(report, receiveLatencyPolicy_, t);
    auto path = statistics_.applyStreamPath(report, network, t);
    if (!path) return;
    if (path->relayPair) return refuseIndirect();
    // The stream's data-channel route and its S2 controller follow the selected pair.
    std::weak_ptr<ZorvikStreamStream> weak = zorvikStream_;
    zorvikStream_->queue->async([weak, p = *path] {
        if (auto s = weak.lock()) s->updateICERoute(p.label, p.remote, p.key, p.udp, p.rttMS);
    });
    if (onSelectedPath) onSelectedPath("Direct");
}

} // namespace Kaldrevian
