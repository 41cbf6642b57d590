#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/RunLoop.h"

namespace Kaldrevian {

using Platform::Log;
using ST = ZorvikStreamStutterTest;

namespace {
constexpr double tickInterval = 0.03;

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}
} // namespace

void ZorvikStreamStream::applyPlanRates(const Plan& plan) {
    auto paced = plan.fixedVideo ? plan.bitrate : s2.target;
    rtc->setRate(plan.stutterTest == ST::s2 ? std::optional<std::int64_t>(paced) : std::nullopt);
    s2Video->setRate(paced);
}

void ZorvikStreamStream::startOnQueue(const Settings& settings) {
    if (stopped) return;
    std::optional<Plan> plan;
    if (settings.enabled && settings.clientPin && settings.clientPin->size() == 32)
        plan = Plan{settings.track, settings.fps,        settings.bitrate,   *settings.clientPin,       settings.transport,
                    settings.gameMode, settings.stutterTest, settings.fixedVideo, settings.qualityRequestID, settings.chroma};

    if (plan == hostPlan) {
        if (settings.captureForwarding) {
            bool idle;
            {
                std::lock_guard guard(lock);
                idle = !encoder && !preparingEncoder;
            }
            if (idle) prepareEncoder();
        }
        return;
    }
    if (!plan || !hostPlan || plan->chroma != hostPlan->chroma) chromaFallback = false;

    if (plan && hostPlan && plan->transport == ZorvikStreamTransport::webRTC &&
        hostPlan->transport == ZorvikStreamTransport::webRTC && plan->track == hostPlan->track &&
        plan->clientPin == hostPlan->clientPin &&
        (!s2DeadlineSupported || (plan->stutterTest == ST::s2) == (hostPlan->stutterTest == ST::s2))) {
        auto old = *hostPlan;
        hostPlan = plan;
        reportedFixedRequest.reset();
        gameMode = plan->gameMode;
        stutterTest = plan->stutterTest;
        s2.configure(plan->bitrate, old.stutterTest != ST::s2);
        applyPlanRates(*plan);
        bool running = settings.captureForwarding && ready;
        if (old.stutterTest == ST::s2 && plan->stutterTest == ST::s2 && old.fps == plan->fps && old.gameMode == plan->gameMode) {
            if (running) {
                if (old.chroma == plan->chroma) updateS2Rate(Platform::uptimeSeconds());
                else applyEncoderPolicy(software);
            }
        } else if (running) {
            applyEncoderPolicy(software);
        }
        return;
    }

    {
        std::lock_guard guard(lock);
        auto chroma = software || chromaFallback || !plan ? VideoChroma::yuv420 : plan->chroma;
        if (chroma != captureChroma) changeCaptureChromaLocked(chroma);
    }
    reset();
    hostPlan = plan;
    reportedFixedRequest.reset();
    if (!plan) return;
    mode = plan->transport;
    gameMode = plan->gameMode;
    stutterTest = plan->stutterTest;
    s2 = {};
    s2.configure(plan->bitrate, true);
    applyPlanRates(*plan);
    if (plan->transport == ZorvikStreamTransport::webRTC) {
        renewedStalledVideo = false;
        bindDataChannels(*plan);
        startInitialProbe();
        return;
    }
    try {
        openDirectListener(*plan);
    } catch (const std::exception&) {
        fail("화면 수신 연결을 열지 못했어요.", std::nullopt);
    }
}

void ZorvikStreamStream::bindDataChannels(const Plan& plan) {
    ZorvikStreamOffer made;
    made.id = UUID::random();
    made.port = 1;
    made.serverFingerprint = plan.clientPin;
    made.trackID = plan.track;
    made.transport = ZorvikStreamTransport::webRTC;
    made.deliveryFeedback = true;
    made.directOnly = true;
    made.frameTimingVersion = 1;
    if (s2DeadlineSupported) made.s2DeadlineVersion = 1;
    offer = made;
    rtc->begin(made.id);
    s2Video->begin(made.id);
    if (advancedQueue.chunkBytes > 0) rtc->setPayloadSize(advancedQueue.chunkBytes, made.id, nullptr);
    publishOffer(made);
    checkDataChannelPath();
    armConnectTimeout(generation);
}

void ZorvikStreamStream::publishOffer(const ZorvikStreamOffer& published) {
    onMain(generation, [published](ZorvikStreamStream& s) {
        if (s.onOffer) s.onOffer(published);
    });
}

void ZorvikStreamStream::armConnectTimeout(UUID run) {
    double wait = mode == ZorvikStreamTransport::webRTC ? 150 : 25;
    queue->after(wait, [weak = weak_from_this(), run] {
        if (auto self = weak.lock()) self->connectTimedOut(run);
    });
}

void ZorvikStreamStream::connectTimedOut(UUID run) {
    if (run != generation || ready) return;
    std::string detail;
    if (mode == ZorvikStreamTransport::webRTC) {
        detail = "ICE/STUN 직접 경로가 연결되지 않았어요. NAT 또는 방화벽이 차단할 수 있어요.";
    } else {
        auto status = offer && offer->natStatus ? *offer->natStatus : ZorvikStreamNATStatus::unavailable;
        detail = message(status);
        if (mode == ZorvikStreamTransport::udp) detail = replaceAll(detail, "TCP", "UDP");
    }
    fail("직접 연결 시간 초과 · " + detail + " 중계나 다른 영상 모드로 전환하지 않습니다.", std::nullopt);
}

void ZorvikStreamStream::markReady() {
    ready = true;
    connectedAt = Platform::uptimeSeconds();
    logger.info("zorvikStream_ready", {Log::pub("host", host), Log::pub("mode", modeName(mode)), Log::pub("route", route)});
    {
        std::lock_guard guard(lock);
        inputReady = true;
    }
    // Mode and route are the queue's: the main-queue half gets copies.
    bool direct = mode != ZorvikStreamTransport::webRTC;
    bool remote = remoteRoute;
    Platform::MainActor::post([weak = weak_from_this(), run = generation, direct, remote] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            if (self->inputGeneration != run || !self->inputReady) return;
        }
        if (direct && self->onTCPRoute) self->onTCPRoute(remote);
        if (self->onReady) self->onReady();
    });
    if (watchdog) queue->cancel(*watchdog);
    watchdog = queue->every(tickInterval, tickInterval, [weak = weak_from_this(), run = generation] {
        if (auto self = weak.lock()) self->tick(run);
    });
    if (host) applyEncoderPolicy(software);
}

void ZorvikStreamStream::startInitialProbe() {
    if (initialProbeComplete || probing) return;
    probing = true;
    static Platform::DispatchQueue probeQueue("zorvikStream.probe");
    probeQueue.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runInitialProbe();
    });
}

void ZorvikStreamStream::reset() {
    advancedQueue = {};

    s2 = {};
    s2Updating = false;
    s2AdmissionPaused = false;
    s2UpdateFailures = 0;
    s2LiveUpdates = 0;
    s2RetryAfter = -infinity;
    s2LastAttempt = -infinity;
    s2Admission = initialAdmission();
    s2Baseline = {};

    icePathIdentity.reset();
    iceRTT.reset();
    iceUDP.reset();

    s2Reassembly = {};
    s2Sequence = 0;
    s2Retired = 0;
    s2Received = 0;
    s2RemoteReceived = 0;
    s2ReceiverNeedsKey = true;
    s2LocalExpired = 0;
    s2LastKeyRequest = -infinity;
    s2ReliableRecovery = false;
    lastVideoReceivedAt = 0;
    s2RecoveryRequestedAt = -infinity;
    s2LostAtLastVideo = 0;

    s2Video->reset();
    rtc->setRate(std::nullopt);

    {
        std::lock_guard guard(lock);
        s1Metrics.clear();
        s1MetricsAt = -infinity;
    }
    s1RecoveryCount = 0;

    advancedVideoOperation.reset();

    encoderPreparation().bumpRevision();

    encoderPolicyRevision = UUID::random();
    generation = UUID::random();

    ready = false;
    if (watchdog) queue->cancel(*watchdog);
    watchdog.reset();

    udpSequence = 0;
    udpReassembly = {};
    udpNeedsKeyframe = true;
    udpLastRequest = -infinity;
    udpBatches.clear();
    udpWriting = false;
    udpReceivedAt = 0;
    udpTokens = 4000;
    udpTokenAt = 0;
    udpHeartbeatAt = 0;
    udpFeedbackAt = 0;
    udpFeedbackFrames = 0;
    udpFeedbackVideoBytes = 0;
    udpDeliveredRate.reset();
    udpRepeatUntil = 0;
    udpFeedbackClean = true;
    udpVideoAt = 0;
    udpKeyWaitSince = 0;
    udpKeyWaitRequests = 0;
    udpViewerHeardAt = 0;
    udpQuietKeyframeAt = -infinity;
    udpFeedbackLost = 0;
    udpFeedbackRecovered = 0;

    if (listener) listener->cancel();
    listener.reset();
    for (auto& c : connections) {
        c->clearStateHandler();
        c->cancel();
    }
    connections.clear();
    connection.reset();
    attemptedCandidates.clear();
    connectionCandidates.clear();
    redialledCandidates.clear();
    handshakenConnections.clear();
    if (natMapping) natMapping->cancel();
    natMapping.reset();
    offer.reset();

    resetReceiveBuffer();
    frameClock = {};
    timingPings.clear();
    lastFrameStamp = {};
    parameters.reset();
    lastParameters.reset();

    needsKeyframe = true;
    firstKeyframe = true;
    keyframeWanted = false;
    appliedStutterTest.reset();
    recoveryBegan.reset();
    lastRecoveryTrace = -infinity;
    backlogAgeRecoveries = 0;
    backlogByteRecoveries = 0;
    backlogFrameRecoveries = 0;
    viewerKeyframeRequests = 0;
    maximumRecoveryWaitMS = 0;

    inflight = 0;
    pendingBytes = 0;
    videoBacklog = {};
    backlogFloor = 0;

    encodedCadence = {};
    receivedCadence = {};
    gameDroppedFrames = 0;
    gameRecoveries = 0;
    gameKeyframes = 0;
    maximumVideoFrames = 0;
    maximumVideoBytes = 0;
    maximumVideoAgeMS = 0;
    maximumKeyframeBytes = 0;
    maximumEncodeMS = 0;
    maximumEncodeHandoffMS = 0;
    maximumEnqueueMS = 0;
    lastGameReport = Platform::uptimeSeconds();
    lastKeyframeRequest = -infinity;

    receivedControls = 0;
    controlQueue.clear();
    drainingControls = false;
    readPending = false;
    readEnded = false;
    loggedControlBackpressure = false;
    receivedFrames = 0;
    receivedBytes = 0;

    healthRTTReportedAt = -infinity;
    rttMS.reset();
    receiveToEnqueueMS.reset();
    lastReport = 0;
    lastPing = 0;
    receivedVideoBytes = 0;
    lastAcknowledgedVideoBytes = 0;
    lastDeliveryReport = 0;
    alternateAckPending = false;
    lastAlternateAck = -infinity;
    delivery = {};
    deliveredRate = {};
    deliveryFeedback = false;
    deliveryProgressAt = 0;
    baselineRTT = infinity;

    adaptiveQuality = {};

    reconstructionProbe->setContext(std::nullopt);
    visualContext.reset();
    visualDecision = {};
    visualEdge = 0;
    visualFeedbackAt = 0;
    visualEncodeAt = 0;

    std::lock_guard guard(lock);
    referenceRevision = UUID::random();
    inputReady = false;
    inputBytes = 0;
    inputGeneration = generation;
    dropEncoderLocked();
    preparingEncoder = false;
    captureCadence = {};
    changingEncoderPolicy = false;
}

} // namespace Kaldrevian
