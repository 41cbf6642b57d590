// The stream display's read side: statistics rows (the renderer's and the
// paced display's), the feedback sample and the screen thumbnail.
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/DispatchQueue.h"
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/ThumbnailDecoder.h"
#include <cmath>

namespace WindowsRemoteClient {

// Counters are cumulative, so one reading alone gives no rows; it only becomes the baseline that
// the next one is subtracted from.
std::map<std::string, double> ZorvikStreamDisplay::rendererRows(S1RendererProbe& probe, std::int64_t total,
                                                                std::int64_t dropped, double delay, double now) {
    std::map<std::string, double> rows;
    // An unusable reading also drops the baseline, so the next good one starts afresh and returns
    // no rows either.
    if (total < 0 || dropped < 0 || dropped > total || !std::isfinite(delay) || !std::isfinite(now)) {
        probe.last.reset();
        return rows;
    }
    const auto p = probe.last;
    probe.last = S1RendererProbe::Sample{total, dropped, delay, now};
    // The new sample is already stored, so after a gap above 3 s or a counter that ran backwards,
    // measuring resumes from this reading.
    if (!p || !(now > p->at) || now - p->at > 3 || total < p->total || dropped < p->dropped || delay < p->delay)
        return rows;
    // Total 100 to 160, dropped 2 to 5 and delay 1.0 to 1.57 s within one second give 60 frames, 3
    // lost and 57 shown: 10 ms average lateness, 5 % lost, 57 FPS.
    const std::int64_t frames = total - p->total, lost = dropped - p->dropped, shown = frames - lost;
    if (frames <= 0 || shown <= 0) return rows;
    const double lateness = (delay - p->delay) * 1000 / double(shown);
    if (!std::isfinite(lateness) || lateness > 60000) return rows;
    rows["예정 시각 초과 평균"] = lateness;
    rows["렌더러 누락률"] = double(lost) * 100 / double(frames);
    rows["렌더러 처리 FPS"] = double(shown) / (now - p->at);
    return rows;
}

std::map<std::string, double> ZorvikStreamDisplay::statisticsValues() {
    std::unique_lock guard(lock);
    const double now = mediaTime();
    if (!track) return {};
    std::map<std::string, double> rows;
    // These rows come from an earlier request; before the first answer the age is infinite and
    // nothing is copied.
    if (now - s1RendererAt >= 0 && now - s1RendererAt <= 2) rows = s1RendererValues;
    // Polls once a second, but an unanswered request gets 3 s before a new ID replaces it.
    const bool due = s1RequestID ? now - s1PollAt >= 3 : now - s1PollAt >= 1;
    std::optional<UUID> request;
    if (due) {
        s1PollAt = now;
        s1RequestID = UUID::random();
        request = s1RequestID;
    }
    if (pacer)
        for (auto& [name, value] : pacer->statisticsRows(now)) rows[name] = value;
    const UUID e = epoch;
    // The completion takes this same non-recursive lock, so the layer must be called without it.
    guard.unlock();
    if (request) {
        std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
        const UUID id = *request;
        layer->loadVideoPerformanceMetrics(
            [weak, e, id](std::optional<Kaldrevian::SampleBufferLayer::VideoPerformanceMetrics> metrics) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard g(self->lock);
                // An answer from before a reset, or to a replaced request, leaves the newer
                // request's ID and rows untouched.
                if (self->epoch != e || self->s1RequestID != id || !self->track) return;
                const double at = mediaTime();
                self->s1RequestID.reset();
                self->s1RendererValues =
                    metrics ? rendererRows(self->s1RendererProbe, metrics->totalNumberOfFrames,
                                           metrics->numberOfDroppedFrames, metrics->totalAccumulatedFrameDelay, at)
                            : std::map<std::string, double>{};
                // Stamped even without metrics, when the rows become empty and the probe keeps its
                // baseline.
                self->s1RendererAt = at;
            });
    }
    return rows;
}

std::optional<ZorvikStreamFeedback> ZorvikStreamDisplay::feedbackSample(const std::string& forTrack) {
    std::lock_guard guard(lock);
    if (!track || *track != forTrack || suspended) return std::nullopt;
    if (pacer) return pacer->feedbackRead();
    const double now = mediaTime();
    // Without a realtime decoder, a frame must have been admitted within the last 2 s; a zero
    // admission time counts as none.
    if (!realtimeDecoder && !(lastAdmission > 0 && now - lastAdmission <= 2)) return std::nullopt;
    if (!realtimeFeedbackClock) return std::nullopt;
    const auto period = realtimeFeedbackClock->period();
    if (!period) return std::nullopt;
    const auto decode = realtimeDecoder ? realtimeDecoder->averageDecodeMicroseconds() : std::nullopt;
    // A decode time of 0 means no average is available, as when no realtime decoder exists.
    return ZorvikStreamFeedback{decode.value_or(0), *period};
}

Platform::Video::PixelBufferRef ZorvikStreamDisplay::thumbnailImage(const std::string& forTrack) {
    std::lock_guard guard(lock);
    if (suspended || !track || *track != forTrack || !layerReady()) return nullptr;
    if ((pacer || realtimeDecoder) && thumbnailBuffer) return thumbnailBuffer;
    if (auto shown = displayedPicture ? displayedPicture() : layer->shownPicture()) return shown;
    // Moving the keyframe out and setting the ID keeps it to one decode at a time.
    if (!thumbnailDecodeID && thumbnailKeyframe) {
        auto keyframe = std::move(thumbnailKeyframe);
        thumbnailKeyframe.reset();
        const UUID id = UUID::random();
        thumbnailDecodeID = id;
        std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
        // Decoding runs on its own queue without the lock, and the weak pointer lets the display
        // go meanwhile.
        ZorvikStreamThumbnailDecoder::queue().async([weak, keyframe, e = epoch, id, t = *track] {
            auto image = ZorvikStreamThumbnailDecoder::decode(keyframe);
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard g(self->lock);
            if (self->epoch != e || !self->track || *self->track != t || self->suspended || self->thumbnailDecodeID != id)
                return;
            self->thumbnailDecodeID.reset();
            // After a failed decode the keyframe goes back for another try, unless a newer one has
            // arrived.
            if (image) self->thumbnailBuffer = std::move(image);
            else if (!self->thumbnailKeyframe) self->thumbnailKeyframe = keyframe;
        });
    }
    // Possibly null: a decode started above delivers its picture to a later call.
    return thumbnailBuffer;
}

} // namespace WindowsRemoteClient
