/*
 * Takes video samples, decodes the compressed ones on queue_ and hands pictures to a surface and
 * to callbacks. enqueue() sends a decoded picture to show() at once or by a main-actor timer,
 * while compressed samples reach show() after decoding. Each piece of work carries the generation_
 * it was enqueued under; both flushes raise that number, so older work is discarded when it comes
 * up. mutex_ guards the state shared between these threads, and surface calls and callbacks run
 * after it is released. A failure lasts until a flush.
 */
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/Video/HEVCDecoder.h"
#include <algorithm>

namespace Kaldrevian {

namespace {
// The code a failed layer reports for a decoded picture it cannot show (libavcodec's ENOSYS).
constexpr int unsupportedPicture = -38;
} // namespace

// Media time is a straight line from the last anchor: anchored at 10 s with a rate of 0.5, it
// reads 12 s after 4 s of host time.
Platform::Duration HostClockTimebase::time() const {
    std::lock_guard guard(mutex_);
    auto elapsed = hostTime() - anchorHost_;
    return anchorMedia_ + std::chrono::duration_cast<Platform::Duration>(elapsed * rate_);
}
double HostClockTimebase::rate() const {
    std::lock_guard guard(mutex_);
    return rate_;
}
// Both anchors move together, so the clock runs on from the new time at the unchanged rate.
void HostClockTimebase::setTime(Platform::Duration time) {
    std::lock_guard guard(mutex_);
    anchorMedia_ = time;
    anchorHost_ = hostTime();
}
void HostClockTimebase::setRate(double rate) {
    std::lock_guard guard(mutex_);
    const auto now = hostTime();
    // The time elapsed so far is added at the old rate before the switch. Anchored at 10 s and run
    // for 4 s at rate 1, a clock set to rate 0 stays at 14 s; without this step it would fall back
    // to 10 s.
    anchorMedia_ += std::chrono::duration_cast<Platform::Duration>((now - anchorHost_) * rate_);
    anchorHost_ = now;
    rate_ = rate;
}

std::shared_ptr<SampleBufferLayer> SampleBufferLayer::make() {
    std::shared_ptr<SampleBufferLayer> layer(new SampleBufferLayer());
    layer->queue_ = std::make_shared<Platform::DispatchQueue>("Zorvik.zorvikStream.layer-decode");
    return layer;
}

SampleBufferLayer::~SampleBufferLayer() = default;

void SampleBufferLayer::setSurface(const std::shared_ptr<Platform::UI::VideoSurface>& surface) {
    std::lock_guard guard(mutex_);
    surface_ = surface;
    // The metrics count from here.
    handed_ = 0;
    lateness_ = 0;
    // The surface's own counter is not zeroed, so its value now becomes the base: a base of 7 and
    // a later count of 10 report 3 dropped frames.
    replacedBase_ = surface ? std::int64_t(surface->replacedCount()) : 0;
}

void SampleBufferLayer::loadVideoPerformanceMetrics(std::function<void(std::optional<VideoPerformanceMetrics>)> completion) {
    std::weak_ptr<SampleBufferLayer> weak = weak_from_this();
    // Goes through queue_ like the decoding, so the completion runs there and not on the caller's
    // thread. It gets no metrics when the layer or its surface is gone.
    queue_->async([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        std::optional<VideoPerformanceMetrics> metrics;
        if (self) {
            std::lock_guard guard(self->mutex_);
            if (auto surface = self->surface_.lock()) {
                VideoPerformanceMetrics m;
                m.totalNumberOfFrames = self->handed_;
                m.numberOfDroppedFrames = std::int64_t(surface->replacedCount()) - self->replacedBase_;
                m.totalAccumulatedFrameDelay = self->lateness_;
                metrics = m;
            }
        }
        if (completion) completion(metrics);
    });
}
std::shared_ptr<Platform::UI::VideoSurface> SampleBufferLayer::surface() const {
    std::lock_guard guard(mutex_);
    return surface_.lock();
}

SampleBufferLayer::Status SampleBufferLayer::status() const {
    std::lock_guard guard(mutex_);
    return status_;
}
int SampleBufferLayer::errorCode() const {
    std::lock_guard guard(mutex_);
    return errorCode_;
}
bool SampleBufferLayer::isReadyForDisplay() const {
    std::lock_guard guard(mutex_);
    return readyForDisplay_;
}
bool SampleBufferLayer::isReadyForMoreMediaData() const {
    std::lock_guard guard(mutex_);
    // waiting_ counts compressed samples whose turn on queue_ has not come; decoded pictures never
    // add to it.
    return status_ != Status::failed && waiting_ < readyLimit;
}

void SampleBufferLayer::enqueue(SampleRef sample) {
    if (!sample) return;
    std::uint64_t generation;
    {
        std::lock_guard guard(mutex_);
        if (status_ == Status::failed) return;
        // Taken under the same lock as the failed check; a flush after this point makes the sample
        // stale.
        generation = generation_;
        if (!sample->picture) ++waiting_;
    }
    std::weak_ptr<SampleBufferLayer> weak = weak_from_this();
    if (sample->picture) {
        // A decoded picture: now, or when the control timebase reaches its time.
        auto timebase = controlTimebase;
        const PictureStages stages{sample->sentAt, sample->receivedAt, sample->decodedAt, 0};
        // With no presentation time or no timebase there is nothing to wait for, and the missing
        // due time makes the lateness count as 0.
        if (!sample->presentationTime || !timebase) return show(sample->picture, generation, std::nullopt, stages);
        const auto due = *sample->presentationTime;
        const auto lead = std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(handOverLead));
        // A picture due in 100 ms waits 100 ms less handOverLead. If that leaves zero or less, it
        // is shown at once on the calling thread.
        auto delay = due - timebase->time() - lead;
        if (delay <= Platform::Duration::zero()) return show(sample->picture, generation, due, stages);
        Platform::MainActor::after(delay, [weak, picture = sample->picture, generation, due, stages] {
            if (auto self = weak.lock()) self->show(picture, generation, due, stages);
        });
        return;
    }
    queue_->async([weak, sample, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->mutex_);
            // This check must precede the count: a flush has already set waiting_ to 0, so a stale
            // sample must not subtract from the samples enqueued since.
            if (generation != self->generation_) return;
            if (self->waiting_ > 0) --self->waiting_;
            // An earlier sample may have failed the layer while this one was queued.
            if (self->status_ == Status::failed) return;
        }
        // A flush starts the decoder again: what follows is a new keyframe.
        if (!self->decoder_ || self->decoderGeneration_ != generation || !sameFormat(self->decoderFormat_, sample->format)) {
            self->decoder_.reset();
            Platform::Video::HEVCDecoderSession::Options options;
            // 4:4:4 streams are decoded to BGRA; other chroma formats keep the decoder's default
            // output.
            options.bgra = Chroma::fromFormatDescription(sample->format.get()) == VideoChroma::yuv444;
            int status = 0;
            self->decoder_ = Platform::Video::HEVCDecoderSession::create(*sample->format, options, &status);
            // A failure that comes without a status gets unsupportedPicture, so errorCode() does
            // not read 0 on a failed layer.
            if (!self->decoder_) return self->failWith(status ? status : unsupportedPicture);
            self->decoderFormat_ = sample->format;
            self->decoderGeneration_ = generation;
            self->hardware_ = self->decoder_->hardware();
        }
        auto result = self->decoder_->decode(Platform::ByteView(sample->bytes.data(), sample->bytes.size()), generation);
        using Kind = Platform::Video::HEVCDecoderSession::Result::Kind;
        // A dropped sample shows nothing but is no failure; the decoder stays in use for the next
        // one.
        if (result.kind == Kind::dropped) return;
        if (result.kind == Kind::error) return self->failWith(result.status);
        if (!result.picture) return self->failWith(unsupportedPicture);
        ++self->decoded_;
        // Compressed samples are shown as soon as they are decoded: no due time is passed, so they
        // add nothing to the lateness.
        self->show(result.picture, generation, std::nullopt,
                   PictureStages{sample->sentAt, sample->receivedAt, Platform::uptimeSeconds(), 0});
    });
}

void SampleBufferLayer::show(const Platform::Video::PixelBufferRef& picture, std::uint64_t generation,
                             std::optional<Platform::Duration> due, PictureStages stages) {
    std::shared_ptr<Platform::UI::VideoSurface> surface;
    std::uint64_t stamp;
    const auto timebase = controlTimebase;
    // A picture handed over ahead of its time gives a negative difference, which is clamped to 0
    // so that early pictures do not offset late ones.
    const double late = due && timebase ? std::max(Platform::toSeconds(timebase->time() - *due), 0.0) : 0.0;
    {
        std::lock_guard guard(mutex_);
        // Checked again because a timer or a decode may end after a flush. Check and state change
        // share one lock, so no flush can come between them.
        if (generation != generation_ || status_ == Status::failed) return;
        status_ = Status::rendering;
        surface = surface_.lock();
        // Each shown picture gets a higher stamp, by which flushAndRemoveImage() can tell whether
        // a newer one has come since.
        stamp = ++stamp_;
        shownPicture_ = picture;
        shownStamp_ = stamp;
        // Without a surface the picture still reaches the callbacks and shownPicture(), but is
        // left out of the metrics.
        if (surface) {
            ++handed_;
            lateness_ += late;
        }
    }
    // From here on the lock is free, so a callback can use the layer's getters, which take mutex_
    // themselves.
    if (surface) surface->submit(picture, stamp);
    if (onPicture) onPicture(picture);
    if (onPictureStages) {
        // Taken after the submit and after onPicture has returned, so the time spent in both is
        // included.
        stages.presented = Platform::uptimeSeconds();
        onPictureStages(picture, stages);
    }
    ++shown_;
    setReady(true);
}

Platform::Video::PixelBufferRef SampleBufferLayer::shownPicture() const {
    std::lock_guard guard(mutex_);
    return shownPicture_;
}

std::uint64_t SampleBufferLayer::shownStamp() const {
    std::lock_guard guard(mutex_);
    return shownStamp_;
}

void SampleBufferLayer::setReady(bool ready) {
    {
        std::lock_guard guard(mutex_);
        // Only a real change is reported; repeated pictures do not call the callback again.
        if (readyForDisplay_ == ready) return;
        readyForDisplay_ = ready;
    }
    if (onReadyForDisplayChanged) onReadyForDisplayChanged();
}

void SampleBufferLayer::failWith(int code) {
    {
        std::lock_guard guard(mutex_);
        // While this status stands, enqueue() and show() refuse everything. The last shown picture
        // is kept.
        status_ = Status::failed;
        errorCode_ = code;
    }
    setReady(false);
}

void SampleBufferLayer::flush() {
    std::lock_guard guard(mutex_);
    // Work already queued or on a timer is not removed; it finds its generation outdated and
    // returns. The shown picture and the ready flag stay as they are.
    ++generation_;
    waiting_ = 0;
    if (status_ == Status::failed) status_ = Status::unknown;
    errorCode_ = 0;
}

void SampleBufferLayer::flushAndRemoveImage() {
    std::uint64_t stamp;
    {
        std::lock_guard guard(mutex_);
        ++generation_;
        waiting_ = 0;
        status_ = Status::unknown;
        errorCode_ = 0;
        // The stamp is read, not raised. If it is 5 here and a new picture takes 6 before the
        // posted block runs, the block sees the difference and leaves that picture on the surface.
        stamp = stamp_;
        shownPicture_.reset();
        shownStamp_ = 0;
    }
    ++removed_;
    setReady(false);
    // The surface is the main actor's: the picture goes there unless a newer one came first.
    std::weak_ptr<SampleBufferLayer> weak = weak_from_this();
    Platform::MainActor::post([weak, stamp] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Platform::UI::VideoSurface> surface;
        {
            std::lock_guard guard(self->mutex_);
            if (self->stamp_ != stamp) return;
            surface = self->surface_.lock();
        }
        if (surface) surface->clear();
    });
}

} // namespace Kaldrevian
