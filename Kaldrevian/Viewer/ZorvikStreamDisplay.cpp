#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <atomic>

namespace Kaldrevian {

namespace {
const Platform::Log logger{"com.telvorani.kaldrevian.agent", "ZorvikStreamDisplay"};
void unsupportedOnce() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) logger.notice("zorvik_stream_pacing_unsupported", {Platform::Log::pub("reason", "unsupported here")});
}
double uptime() { return Platform::uptimeSeconds(); }
} // namespace

bool ZorvikStreamDecoderRecovery::allowsAttempt(double at) {
    std::erase_if(attempts, [at](double a) { return at - a >= 30; });
    if (attempts.size() >= 2) return false;
    attempts.push_back(at);
    return true;
}

std::shared_ptr<ZorvikStreamDisplay> ZorvikStreamDisplay::make(std::shared_ptr<SampleBufferLayer> layer) {
    std::shared_ptr<ZorvikStreamDisplay> display(new ZorvikStreamDisplay(layer ? std::move(layer) : SampleBufferLayer::make()));
    // The layer's readiness only schedules the announcement.
    std::weak_ptr<ZorvikStreamDisplay> weak = display;
    display->layer->onReadyForDisplayChanged = [weak] {
        Platform::MainActor::post([weak] {
            if (auto self = weak.lock()) self->announceIfReady();
        });
    };
    return display;
}

ZorvikStreamDisplay::ZorvikStreamDisplay(std::shared_ptr<SampleBufferLayer> l) : layer(std::move(l)) {
    layer->videoGravity = SampleBufferLayer::Gravity::resizeAspect;
}

ZorvikStreamDisplay::~ZorvikStreamDisplay() = default;

bool ZorvikStreamDisplay::keyframeRequestDue() {
    const double now = uptime();
    if (now - lastKeyframeRequest < keyframeRequestSpacing) return false;
    lastKeyframeRequest = now;
    return true;
}

void ZorvikStreamDisplay::enqueue(const ZorvikStreamVideoFrame& frame, const std::string& trackID) {
    std::unique_lock guard(lock);
    auto askKeyframe = [&] {
        const bool due = keyframeRequestDue();
        guard.unlock();
        if (due && onNeedsKeyframe) onNeedsKeyframe();
    };
    // 1.
    if (!track || *track != trackID) return;
    // 2.
    if (!pacer && layer->status() == SampleBufferLayer::Status::failed) {
        traceFailure("layer_failed", layer->errorCode());
        if (reportChromaFailure()) return;
        layer->flush();
        waitingForKeyframe = true;
        return askKeyframe();
    }
    // 3.
    if (frame.parameters && (!parameters || parameters->nalUnitHeaderLength != frame.parameters->nalUnitHeaderLength ||
                             parameters->sets != frame.parameters->sets)) {
        if (!frame.keyframe) {
            traceFailure("parameters_without_keyframe");
            waitingForKeyframe = true;
            return askKeyframe();
        }
        auto made = makeHEVCFormatDescription(frame.parameters->nalUnitHeaderLength, frame.parameters->sets);
        if (!made) {
            traceFailure("format_failed");
            waitingForKeyframe = true;
            return askKeyframe();
        }
        if (made->width < 1 || made->height < 1) {
            waitingForKeyframe = true;
            return askKeyframe();
        }
        const bool hadFormat = format != nullptr;
        format = made;
        parameters = frame.parameters;
        width = made->width;
        height = made->height;
        announced = false;
        waitingForKeyframe = true;
        if (hadFormat) layer->flushAndRemoveImage();
    }
    // 4.
    if (!format) {
        traceFailure("missing_format");
        return askKeyframe();
    }
    // 5.
    if (waitingForKeyframe && !frame.keyframe) {
        traceFailure("waiting_keyframe");
        return askKeyframe();
    }
    // 6.
    auto sample = makeImmediateSampleBuffer(frame.bytes, format);
    if (!sample) {
        traceFailure("sample_failed");
        waitingForKeyframe = true;
        return askKeyframe();
    }
    // 7. A keyframe taken: the next need asks at once again.
    waitingForKeyframe = false;
    if (frame.keyframe) lastKeyframeRequest = -std::numeric_limits<double>::infinity();
    // 8. (the paced display comes with its own work; until then every mode shows through the layer)
    // 9.
    layer->enqueue(sample);
    if (!announced && !announcementQueued && layer->isReadyForDisplay()) {
        announcementQueued = true;
        guard.unlock();
        std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
        Platform::MainActor::post([weak] {
            if (auto self = weak.lock()) self->announceIfReady();
        });
    }
}

void ZorvikStreamDisplay::announceIfReady() {
    std::unique_lock guard(lock);
    announcementQueued = false;
    if (announced || !track || !layer->isReadyForDisplay() || width <= 0) return;
    announced = true;
    const UUID noted = epoch;
    const std::string id = *track;
    const int w = width, h = height;
    const bool paced = pacer != nullptr;
    guard.unlock();
    guard.lock();
    const bool same = epoch == noted;
    guard.unlock();
    if (!same) return;
    if (onFrame) onFrame(id, w, h);
    if (paced && onPacingStatus) onPacingStatus(pacingReadyText);
}

bool ZorvikStreamDisplay::reportChromaFailure() {
    if (!parameters || Chroma::fromParameterSets(parameters->sets) != VideoChroma::yuv444) return false;
    if (!chromaFailureReported) {
        chromaFailureReported = true;
        std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
        Platform::MainActor::post([weak, bound = epoch] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock);
                if (self->epoch != bound) return;
            }
            if (self->onFailure) self->onFailure(chromaFailureText);
        });
    }
    return true;
}

void ZorvikStreamDisplay::traceFailure(const std::string& reason, std::int64_t errorCode) {
    unreportedFailures[reason] += 1;
    const double now = uptime();
    if (now - lastFailureTrace < 1) return;
    lastFailureTrace = now;
    auto count = [&](const char* r) {
        auto it = unreportedFailures.find(r);
        return it == unreportedFailures.end() ? std::int64_t(0) : it->second;
    };
    using Platform::Log;
    logger.notice("stutter_display",
                  {Log::pub("reason", reason), Log::pub("error_code", errorCode), Log::pub("layer_failed", count("layer_failed")),
                   Log::pub("format_failed", count("format_failed")),
                   Log::pub("parameters_without_keyframe", count("parameters_without_keyframe")),
                   Log::pub("missing_format", count("missing_format")), Log::pub("waiting_keyframe", count("waiting_keyframe")),
                   Log::pub("sample_failed", count("sample_failed"))});
    unreportedFailures.clear();
}

void ZorvikStreamDisplay::reset() {
    std::shared_ptr<ZorvikStreamPacedDisplay> taken;
    {
        std::lock_guard guard(lock);
        epoch = UUID::random();
        track.reset();
        format.reset();
        parameters.reset();
        decoderRecovery.attempts.clear();
        awaitingRecoveryPicture.reset();
        chromaFailureReported = false;
        lastFailureTrace = -std::numeric_limits<double>::infinity();
        lastKeyframeRequest = -std::numeric_limits<double>::infinity();
        unreportedFailures.clear();
        width = height = 0;
        waitingForKeyframe = true;
        announced = announcementQueued = false;
        taken = std::move(pacer);
        pacing_ = false;
    }
    layer->controlTimebase.reset();
    layer->flushAndRemoveImage();
}

void ZorvikStreamDisplay::startPacing(const std::shared_ptr<Platform::UI::VideoSurface>&, int, const std::string&) {
    pacing_ = true;
    unsupportedOnce();
}

bool ZorvikStreamDisplay::recoverDecoder(const std::string&, const std::shared_ptr<Platform::UI::VideoSurface>&, int) {
    return false;
}

} // namespace Kaldrevian
