// The viewer's fixed-video and advanced-video requests: accepted or refused
// at once; fixed settings are applied as a capture operation and answered
// once the own stream reports what its encoder took, or rolled back.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Stream/ZorvikStreamCompanions.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::Log;

namespace {

constexpr const char* reliable = "control-reliable";
constexpr const char* unavailableNotice = "현재 연결에서 고정 설정을 적용할 수 없어요.";

void sendResult(NativePeer& peer, FixedVideoResult result) {
    peer.sendControl(ControlMessage{ControlMessage::FixedVideoResult{std::move(result)}}, reliable);
}

// A refusal or failure: no applied values.
FixedVideoResult failure(const UUID& sessionID, const UUID& requestID, const UUID& requestEpoch, const UUID& epoch,
                         bool fixedVideo, std::string notice) {
    FixedVideoResult r;
    r.sessionID = sessionID;
    r.requestID = requestID;
    r.requestEpoch = requestEpoch;
    r.epoch = epoch;
    r.success = false;
    r.fixedVideo = fixedVideo;
    r.notice = std::move(notice);
    return r;
}

} // namespace

// ---- fixed video ----

void AgentModel::handleFixedVideoRequest(const QualitySettings& request, const std::shared_ptr<NativePeer>& peer) {
    // 1, 2.
    if (!session || !request.fixedRequestID || !request.fixedRequestEpoch) return;
    const UUID sessionID = session->sessionID;
    const UUID requestID = *request.fixedRequestID, requestEpoch = *request.fixedRequestEpoch;
    // 3.
    const auto& streamQuality = peer->zorvikStreamQuality();
    const bool acceptable =
        peer->supportsFixedVideo && peer->zorvikStreamMode() && streamQuality &&
        streamQuality->zorvikStreamTransport == ZorvikStreamTransport::webRTC &&
        request.zorvikStreamTransport == ZorvikStreamTransport::webRTC && request.isValid() && geometry &&
        geometry->epoch == requestEpoch && captureActive.get() && !displayChanging && sharing.get() && input->enabled &&
        screenLockState() != 1 && !endingSessionID;
    // 5.
    if (!acceptable) {
        sendResult(*peer, failure(sessionID, requestID, requestEpoch, geometry ? geometry->epoch : requestEpoch,
                                  currentQualityDecision().fixedVideo, unavailableNotice));
        return;
    }
    // 4.
    FixedVideoApplication application{sessionID,     requestID, capture->generation, requestEpoch,
                                      request,       customQuality, quality,         decisionInForce()};
    fixedVideoOperationID = requestID;
    customQuality = request;
    quality = QualityProfile::custom;
    input->releaseAll(false);
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, application](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        return applyFixedVideo(m, weakPeer, application);
    });
}

bool AgentModel::fixedVideoIsCurrent(const NativePeer* peer, const FixedVideoApplication& a) const {
    return session && session->sessionID == a.sessionID && isCurrentPeer(peer) && fixedVideoOperationID == a.requestID &&
           captureActive.get() && !endingSessionID && capture->generation == a.captureGeneration && geometry &&
           geometry->epoch == a.requestEpoch && sharing.get() && input->enabled && screenLockState() != 1 &&
           !displayChanging;
}

Platform::Task<void> AgentModel::applyFixedVideo(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                                 FixedVideoApplication a) {
    // 1: the chain awaited the previous operation.
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer) co_return;
    // An application that stops at a gate while it is still the current
    // request puts the previous settings back and says so: the fixed settings
    // left in place would hold every later adaptive decision off the stream.
    const auto abandon = [&a](AgentModel& model, NativePeer& p) {
        if (model.fixedVideoOperationID != a.requestID || !model.isCurrentPeer(&p) || model.endingSessionID) return;
        model.customQuality = a.previousCustomQuality;
        model.quality = a.previousQuality;
        sendResult(p, failure(a.sessionID, a.requestID, a.requestEpoch, model.geometry ? model.geometry->epoch : a.requestEpoch,
                              model.currentQualityDecision().fixedVideo, unavailableNotice));
    };
    // 2.
    if (!m->fixedVideoIsCurrent(peer.get(), a)) {
        abandon(*m, *peer);
        co_return;
    }
    // 3, 4.
    const QualityDecision d = QualityDecision::fromSettings(a.request);
    auto capture = m->capture;
    bool applied = true;
    {
        auto change = m->changeCaptureQuality(d);
        m.reset();
        peer.reset();
        try {
            co_await std::move(change);
        } catch (const std::exception& e) {
            applied = false;
            Log("com.telvorani.kaldrevian", "DisplayPreparation")
                .error("fixed_video_capture_failed", {Log::pub("reason", std::string(e.what()))});
        }
    }
    m = weak.lock();
    peer = weakPeer.lock();
    if (!m || !peer) co_return;
    if (applied) {
        // 5.
        if (!m->fixedVideoIsCurrent(peer.get(), a)) {
            abandon(*m, *peer);
            co_return;
        }
        const auto expected = d.encoderParameters(capture->sourceWidth, capture->sourceHeight);
        const bool exact = !d.fixedVideo || (capture->width == expected.width && capture->height == expected.height &&
                                              capture->frameRate == expected.fps);
        if (exact) {
            // 6. The answer comes with the stream's report of its encoder.
            peer->setFixedHEVCRequestID(a.requestID);
            peer->onFixedHEVCConfiguration = [weak, weakPeer, a, d](const ZorvikStreamFixedConfiguration& c) {
                auto model = weak.lock();
                auto p = weakPeer.lock();
                if (model && p) model->fixedVideoConfigured(p, a, d, c);
            };
            m->updateReferenceCapture(peer);
            peer->applyQualityDecision(d, capture->width, capture->height);
            co_return;
        }
    }
    // 7.
    if (m->fixedVideoOperationID != a.requestID || !m->isCurrentPeer(peer.get())) co_return;
    peer->setFixedHEVCRequestID(std::nullopt);
    peer->onFixedHEVCConfiguration = nullptr;
    m->customQuality = a.previousCustomQuality;
    m->quality = a.previousQuality;
    bool restored = true;
    {
        auto change = m->changeCaptureQuality(a.previousDecision);
        m.reset();
        peer.reset();
        try {
            co_await std::move(change);
        } catch (const std::exception& e) {
            restored = false;
            Log("com.telvorani.kaldrevian", "DisplayPreparation")
                .error("fixed_video_restore_failed", {Log::pub("reason", std::string(e.what()))});
        }
    }
    m = weak.lock();
    peer = weakPeer.lock();
    if (!m || !peer) co_return;
    if (restored) peer->applyQualityDecision(a.previousDecision, capture->width, capture->height);
    else m->status = std::string("영상 설정 복원을 확인하지 못했어요.");
    if (m->fixedVideoOperationID != a.requestID || !m->isCurrentPeer(peer.get())) co_return;
    if (m->geometry) {
        m->geometry->pixelWidth = capture->width;
        m->geometry->pixelHeight = capture->height;
    }
    m->sendSessionReady();
    const auto& streamQuality = peer->zorvikStreamQuality();
    sendResult(*peer, failure(a.sessionID, a.requestID, a.requestEpoch, m->geometry ? m->geometry->epoch : a.requestEpoch,
                              streamQuality && streamQuality->fixedVideo,
                              "고정 설정 적용 실패 · 이전 설정 복원을 시도했어요."));
}

void AgentModel::fixedVideoConfigured(const std::shared_ptr<NativePeer>& peer, const FixedVideoApplication& a,
                                      const QualityDecision& d, const ZorvikStreamFixedConfiguration& c) {
    // 1.
    if (c.requestID != a.requestID || !fixedVideoIsCurrent(peer.get(), a)) return;
    // 2.
    bool match = c.fixed == d.fixedVideo && c.width == capture->width && c.height == capture->height;
    if (d.fixedVideo) match = match && c.fps == d.fps && c.bitrate == d.bitrate;
    else match = match && c.fps >= 1 && c.fps <= d.fps && c.bitrate >= 1 && c.bitrate <= d.bitrate;
    // 3.
    geometry->pixelWidth = capture->width;
    geometry->pixelHeight = capture->height;
    sendSessionReady();
    // 4.
    FixedVideoResult r;
    r.sessionID = a.sessionID;
    r.requestID = a.requestID;
    r.requestEpoch = r.epoch = a.requestEpoch;
    r.success = match;
    r.fixedVideo = c.fixed;
    r.appliedLongEdge = std::max(c.width, c.height);
    r.appliedFPS = c.fps;
    r.appliedBitrate = c.bitrate;
    if (!match) r.notice = std::string("요청한 설정과 인코더 설정이 달라요.");
    sendResult(*peer, std::move(r));
}

// ---- advanced video ----

void AgentModel::handleAdvancedVideoRequest(const MacAdvancedVideoRequest& request, const std::shared_ptr<NativePeer>& peer) {
    // 1-3.
    if (!session || request.sessionID != session->sessionID) return;
    if (!geometry || request.epoch != geometry->epoch) return;
    if (!input->enabled || !sharing.get() || !captureActive.get() || screenLockState() == 1 || displayChanging) return;
    // 4, 5. The engine answers on its own queue (or at once): the reply runs on the main actor.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    auto completion = [weak, weakPeer, request](MacAdvancedVideoResult answer) {
        Platform::MainActor::post([weak, weakPeer, request, answer = std::move(answer)] {
            advancedVideoReply(weak, weakPeer, request, answer);
        });
    };
    const bool clear = request.clearSpeedOverride == true;
    if (advancedVideoChange) advancedVideoChange(*peer, request.prioritizeSpeed, request.queueTuning, clear, completion);
    else peer->applyAdvancedVideoRequest(request.prioritizeSpeed, request.queueTuning, clear, completion);
}

void AgentModel::advancedVideoReply(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                    const MacAdvancedVideoRequest& request, const MacAdvancedVideoResult& answer) {
    // 1, 2.
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer || !m->isCurrentPeer(peer.get())) return;
    if (request.sessionID != m->session->sessionID || !m->geometry || request.epoch != m->geometry->epoch) return;
    // 3.
    MacAdvancedVideoResult result;
    result.sessionID = request.sessionID;
    result.epoch = request.epoch;
    result.requestID = request.requestID;
    result.status = answer.status;
    result.prioritizeSpeed = answer.prioritizeSpeed;
    result.speedModifiable = answer.speedModifiable;
    result.keyframeInterval = answer.keyframeInterval;
    result.hardware = answer.hardware;
    result.queueTuning = answer.queueTuning;
    result.diagnostics = answer.diagnostics;
    MacVideoQueueDefaults defaults;
    defaults.frameLimit = 6;
    defaults.chunkBytes = 16348;
    defaults.congestionAgeMs = 200;
    defaults.congestionSamples = 3;
    defaults.recoverySamples = 2;
    defaults.supportsWANQueueTuning = true;
    result.queueDefaults = defaults;
    peer->sendControl(ControlMessage{ControlMessage::MacAdvancedVideoResult{std::move(result)}}, reliable);
    // 4. Whether the encoder's settings came back is not known: capture cannot be trusted.
    if (answer.status == MacAdvancedVideoStatus::unknown)
        m->endSession("인코더 설정 복구 여부를 확인하지 못했어요.", std::string("capture_failed"));
}

} // namespace Kaldrevian
