// ZorvikStreamStream: the viewer's advanced-video requests (encoder speed and
// send-queue tuning) and the frame floor.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {

namespace {

MacAdvancedVideoResult answer(std::string_view status) {
    MacAdvancedVideoResult r;
    r.status = std::string(status);
    return r;
}

MacAdvancedVideoResult answer(std::string_view status, const ZorvikStreamHEVCEncoder::SpeedResult& readBack) {
    auto r = answer(status);
    r.prioritizeSpeed = readBack.prioritizeSpeed;
    r.speedModifiable = readBack.speedModifiable;
    r.keyframeInterval = readBack.keyframeInterval;
    r.hardware = readBack.hardware;
    return r;
}

} // namespace

std::int64_t ZorvikStreamStream::deliveryLimit() const {
    if (mode == ZorvikStreamTransport::udp) return 0;
    if (advancedQueue.frameLimit > 0) return advancedQueue.frameLimit;
    return hostPlan && hostPlan->stutterTest == ZorvikStreamStutterTest::s2 ? 8 : 0;
}

void ZorvikStreamStream::applyAdvancedVideo(std::optional<bool> prioritizeSpeed, std::optional<MacVideoQueueTuning> tuning,
                                            bool clearSpeedOverride, AdvancedVideoCompletion completion) {
    if (!host || !ready) return completion(answer(MacAdvancedVideoStatus::unavailable));
    auto refuse = [&](std::string_view status) {
        auto r = answer(status);
        r.queueTuning = advancedQueue;
        completion(std::move(r));
    };
    if (advancedVideoOperation) return refuse(MacAdvancedVideoStatus::rejected);
    if (tuning && !tuning->isValid()) return refuse(MacAdvancedVideoStatus::rejected);
    if (tuning && prioritizeSpeed) return refuse(MacAdvancedVideoStatus::rejected);
    if (clearSpeedOverride && !(prioritizeSpeed && !tuning)) return refuse(MacAdvancedVideoStatus::rejected);
    std::shared_ptr<ZorvikStreamHEVCEncoder> current;
    {
        std::lock_guard guard(lock);
        current = encoder;
    }
    if (!current) return refuse(MacAdvancedVideoStatus::unavailable);
    const UUID operation = UUID::random();
    advancedVideoOperation = operation;
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    std::weak_ptr<ZorvikStreamHEVCEncoder> from = current;
    current->applySpeedRequest(prioritizeSpeed, clearSpeedOverride,
                               [weak, from, run = generation, operation, prioritizeSpeed, clearSpeedOverride, tuning,
                                completion = std::move(completion)](ZorvikStreamHEVCEncoder::SpeedResult result) {
                                   // A stream released meanwhile drops the answer.
                                   if (auto self = weak.lock())
                                       self->hop([=](ZorvikStreamStream& s) {
                                           s.finishAdvancedVideo(result, from, run, operation, prioritizeSpeed,
                                                                 clearSpeedOverride, tuning, completion);
                                       });
                               });
}

void ZorvikStreamStream::finishAdvancedVideo(const ZorvikStreamHEVCEncoder::SpeedResult& result,
                                             const std::weak_ptr<ZorvikStreamHEVCEncoder>& from, UUID run, UUID operation,
                                             std::optional<bool> prioritizeSpeed, bool clearSpeedOverride,
                                             const std::optional<MacVideoQueueTuning>& tuning,
                                             const AdvancedVideoCompletion& completion) {
    bool sameEncoder;
    {
        std::lock_guard guard(lock);
        sameEncoder = encoder == from.lock();
    }
    if (!sameEncoder || run != generation || advancedVideoOperation != operation) {
        if (advancedVideoOperation == operation) advancedVideoOperation.reset();
        return completion(answer(MacAdvancedVideoStatus::unavailable));
    }
    if (result.status == MacAdvancedVideoStatus::applied && prioritizeSpeed)
        advancedSpeed = clearSpeedOverride ? std::nullopt : prioritizeSpeed;
    auto diagnostics = result.diagnostics;
    if (diagnostics) {
        diagnostics->speedOverride = advancedSpeed;
        diagnostics->supportsOverrideRestore = true;
    }
    auto reply = answer(result.status, result);
    reply.diagnostics = diagnostics;
    if (!tuning || result.status != MacAdvancedVideoStatus::current) {
        advancedVideoOperation.reset();
        reply.queueTuning = advancedQueue;
        return completion(std::move(reply));
    }
    if (tuning->chunkBytes == advancedQueue.chunkBytes) {
        applyAdvancedTuning(*tuning, from);
        advancedVideoOperation.reset();
        reply.status = MacAdvancedVideoStatus::applied;
        reply.queueTuning = advancedQueue;
        return completion(std::move(reply));
    }
    if (mode != ZorvikStreamTransport::webRTC || !offer) {
        advancedVideoOperation.reset();
        reply.status = MacAdvancedVideoStatus::unavailable;
        reply.queueTuning = advancedQueue;
        return completion(std::move(reply));
    }
    const UUID offerID = offer->id;
    const std::int64_t bytes = tuning->chunkBytes > 0 ? tuning->chunkBytes : 16348;
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    rtc->setPayloadSize(bytes, offerID, [weak, from, run, offerID, operation, tuning = *tuning, reply, completion](bool accepted) {
        if (auto self = weak.lock())
            self->hop([=](ZorvikStreamStream& s) { s.finishPayloadChange(accepted, from, run, offerID, operation, tuning, reply, completion); });
    });
}

void ZorvikStreamStream::applyAdvancedTuning(const MacVideoQueueTuning& tuning, const std::weak_ptr<ZorvikStreamHEVCEncoder>& from) {
    if (tuning != advancedQueue) {
        adaptiveQuality.bad = 0;
        adaptiveQuality.severe = 0;
        adaptiveQuality.healthy = 0;
    }
    advancedQueue = tuning;
    if (auto e = from.lock()) e->setDeliveryLimit(deliveryLimit());
}

void ZorvikStreamStream::finishPayloadChange(bool accepted, const std::weak_ptr<ZorvikStreamHEVCEncoder>& from, UUID run, UUID offerID,
                                             UUID operation, const MacVideoQueueTuning& tuning, MacAdvancedVideoResult reply,
                                             const AdvancedVideoCompletion& completion) {
    if (!accepted || run != generation || !offer || offer->id != offerID || advancedVideoOperation != operation) {
        if (advancedVideoOperation == operation) advancedVideoOperation.reset();
        return completion(answer(MacAdvancedVideoStatus::unavailable));
    }
    applyAdvancedTuning(tuning, from);
    advancedVideoOperation.reset();
    reply.status = MacAdvancedVideoStatus::applied;
    reply.queueTuning = advancedQueue;
    completion(std::move(reply));
}

Platform::Task<double> ZorvikStreamStream::frameFloor() {
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    // Named: g++ 12 copies a lambda written inside the co_await bit for bit and
    // destroys both, which released this stream's weak count once too often.
    auto reading = Platform::awaitCallback<double>([weak](Platform::Completion<double> done) {
        auto self = weak.lock();
        if (!self) return done.resolve(Platform::uptimeSeconds());
        self->queue->async([weak, done]() mutable {
            auto s = weak.lock();
            const double now = Platform::uptimeSeconds();
            done.resolve(s ? std::max(now, s->lastFrameStamp.last().value_or(0.0)) : now);
        });
    });
    co_return co_await reading;
}

} // namespace Kaldrevian
