/*
 * Moves decoded video frames from a track's callback to a surface, keeping just the newest. The
 * sink copies a frame, enqueue() stores it under the lock, and a single posted delivery hands it
 * to redraw() on the main actor. Detaching and resetting replace the UUIDs that queued work
 * carries, so stale frames and reports drop out by comparison. The waiting frame and the decode
 * counters are shared between threads and sit behind the lock; the drawing state is used without
 * it. attachStream() is a second path that leaves the picture to zorvikStreamDisplay.
 */
#include "Kaldrevian/Viewer/MacAssistanceRenderer.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/VideoSurface.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace Kaldrevian {

using Platform::Log;
using Platform::UUID;
using Platform::Video::PixelBuffer;
using Platform::Video::PixelFormat;

namespace {
double now() { return Platform::uptimeSeconds(); }
// Packs four characters into one number, first character highest: "BGRA" becomes 0x42475241. The
// uint8_t casts keep a negative char from spreading its sign into the higher bytes, and the array
// length of 5 counts the closing zero.
constexpr std::uint32_t fourCC(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}
const char* boolText(bool b) { return b ? "true" : "false"; }
std::string tenths(double v) { return fmt::format("{:.1f}", v); }
} // namespace

// ---- low-latency presentation ----

void MacExperimentalPresentation::apply(const std::shared_ptr<Platform::UI::VideoSurface>& v) {
    if (!v) return;
    // The original settings are saved just when the surface changes. Saving them on a repeated
    // call would record the values set below as the originals, and restore() would then bring back
    // nothing.
    if (view.lock() != v) {
        restore();
        view = v;
        previous = Previous{v->displaySync(), v->maximumDrawableCount()};
    }
    if (v->displaySync()) v->setDisplaySync(false);
    if (v->maximumDrawableCount() != 2) v->setMaximumDrawableCount(2);
}

void MacExperimentalPresentation::restore() {
    // A surface that no longer exists is skipped. The saved state is cleared either way, so a
    // second restore() does nothing.
    if (auto v = view.lock(); v && previous) {
        v->setDisplaySync(previous->sync);
        v->setMaximumDrawableCount(previous->count);
    }
    view.reset();
    previous.reset();
}

// ---- the sink ----

void MacAssistanceRenderer::Sink::renderFrame(const Platform::WebRTC::VideoFrameView& view) {
    auto renderer = owner.lock();
    // A zero size passes this check and becomes a frame without a buffer: it counts as decoded,
    // but redraw() does not draw it.
    if (!renderer || view.width < 0 || view.height < 0) return;
    Frame frame;
    frame.width = view.width;
    frame.height = view.height;
    frame.timestampNS = view.timestampNS;
    // The view is valid only during this call: copy the pixels out.
    if (view.data && view.width > 0 && view.height > 0) {
        bool nv12 = view.format == Platform::WebRTC::FrameFormat::nv12;
        auto buffer = PixelBuffer::create(nv12 ? PixelFormat::nv12 : PixelFormat::bgra, view.width, view.height);
        if (buffer) {
            auto copy = [](std::uint8_t* dst, int dstStride, const std::uint8_t* src, int srcStride, int rowBytes, int rows) {
                // Copies row by row because the two strides may differ. Widening y first keeps the
                // offset of a large picture from overflowing int.
                for (int y = 0; y < rows; ++y) std::memcpy(dst + std::size_t(y) * dstStride, src + std::size_t(y) * srcStride, rowBytes);
            };
            if (nv12) {
                // An nv12 frame without its chroma plane is dropped here, before it is counted or
                // stored.
                if (!view.chroma) return;
                copy(buffer->plane(0), buffer->stride(0), view.data, view.stride, view.width, view.height);
                // Chroma is stored as interleaved pairs at half width, rounded up: a width of 5
                // needs (5 + 1) / 2 * 2 = 6 bytes a row.
                copy(buffer->plane(1), buffer->stride(1), view.chroma, view.chromaStride, (view.width + 1) / 2 * 2,
                     buffer->planeHeight(1));
                buffer->setRange(view.fullRange ? Platform::Video::ColorRange::full : Platform::Video::ColorRange::video);
            } else {
                copy(buffer->plane(0), buffer->stride(0), view.data, view.stride, view.width * 4, view.height);
            }
            frame.buffer = std::move(buffer);
        }
    }
    renderer->enqueue(std::move(frame), generation);
}

// ---- creation ----

std::shared_ptr<MacAssistanceRenderer> MacAssistanceRenderer::make() {
    std::shared_ptr<MacAssistanceRenderer> r(new MacAssistanceRenderer());
    // bindSurface() calls weak_from_this(), which is empty until a shared_ptr owns the object, so
    // this cannot move into the constructor.
    if (Platform::UI::Application::current()) r->bindSurface();
    return r;
}

MacAssistanceRenderer::~MacAssistanceRenderer() {
    if (sink && track) track->setFrameHandler({});
}

std::shared_ptr<Platform::UI::VideoSurface> MacAssistanceRenderer::surface() {
    // Catches up when make() ran before the application existed. With no application the result is
    // null, and callers have to expect that.
    if (!video && Platform::UI::Application::current()) bindSurface();
    return video;
}

void MacAssistanceRenderer::bindSurface() {
    video = Platform::UI::VideoSurface::make();
    video->setHidden(true);
    video->setEnabled(false);
    // The renderer owns the surface and the surface owns this callback, so a strong pointer here
    // would keep both alive for good.
    std::weak_ptr<MacAssistanceRenderer> weak = weak_from_this();
    video->onShown = [weak](std::uint64_t stamp, Platform::Duration) {
        if (auto self = weak.lock()) self->surfaceShown(stamp);
    };
}

// ---- hand-off ----

void MacAssistanceRenderer::enqueue(Frame frame, const UUID& sinkGeneration) {
    UUID gen, tok;
    double at;
    {
        std::unique_lock guard(lock);
        // A frame from a sink of an earlier attachment ends here, before it changes a counter.
        if (sinkGeneration != generation) return;
        decodedCount += 1;
        // A frame still waiting is overwritten. If three arrive before the main actor runs,
        // decodedCount grows by 3, replacedCount by 2, and one delivery takes the third.
        if (latest) replacedCount += 1;
        latest = std::move(frame);
        latestEnqueuedAt = now();
        lastDecodedAt = latestEnqueuedAt;
        // The delivery already queued will take the frame just stored, so a slow main actor does
        // not build up a backlog.
        if (scheduled) return;
        scheduled = true;
        token = UUID::random();
        gen = generation;
        tok = token;
        at = latestEnqueuedAt;
    }
    scheduleDelivery(gen, tok, at);
}

void MacAssistanceRenderer::scheduleDelivery(const UUID& gen, const UUID& tok, double enqueuedAt) {
    std::weak_ptr<MacAssistanceRenderer> weak = weak_from_this();
    Platform::MainActor::post([weak, gen, tok, enqueuedAt] {
        if (auto self = weak.lock()) self->deliver(gen, tok, enqueuedAt);
    });
}

void MacAssistanceRenderer::deliver(const UUID& gen, const UUID& tok, double enqueuedAt) {
    std::optional<Frame> frame;
    double frameEnqueuedAt;
    std::optional<std::string> shownWithoutSurface;
    {
        std::lock_guard guard(lock);
        // A mismatch means that a detach or reset came after posting. The scheduled flag then
        // belongs to newer work and must be left as it is.
        if (generation != gen || token != tok) return;
        frame = std::move(latest);
        latest.reset();
        frameEnqueuedAt = latestEnqueuedAt;
    }
    if (frame && track) {
        deliveredCount += 1;
        double t = now();
        // The wait runs from the frame that caused the scheduling, latest_age_ms from the newest
        // one. Frames at 0 and 200 ms delivered at 260 ms give 260 and 60.
        double waitMS = std::max(0.0, t - enqueuedAt) * 1000;
        queueMaxMS = std::max(queueMaxMS, waitMS);
        if (waitMS >= 250 && t - lastSlowDeliveryLog >= 5) {
            lastSlowDeliveryLog = t;
            logger.info("slow_frame_delivery", {Log::pub("wait_ms", fmt::format("{:f}", waitMS)),
                                                Log::pub("latest_age_ms", fmt::format("{:f}", std::max(0.0, t - frameEnqueuedAt) * 1000))});
        }
        // Has to be read before restamp(), which may replace a zero.
        bool zeroStamp = frame->timestampNS == 0;
        displayedFrame = restamp(*frame);
        if (!decodedLogged) {
            decodedLogged = true;
            logger.notice("first_decoded_frame", {Log::pub("width", frame->width), Log::pub("height", frame->height),
                                                  Log::pub("pixel_format", pixelFormatCode(*frame)),
                                                  Log::pub("zero_timestamp", boolText(zeroStamp))});
        }
        if (video) video->setHidden(false);
        redraw(false);
        // No surface means no window system (a headless viewer): nothing is drawn, so
        // the delivered frame is the shown one, reported once per presentation as a
        // drawable's is; else the first-frame deadline ends a session that has a picture.
        if (!video && !presentedLogged) {
            presentedLogged = true;
            shownWithoutSurface = track->trackID();
            logger.info("first_frame_without_surface", {Log::pub("width", frame->width), Log::pub("height", frame->height)});
        }
    }
    finishDelivery(gen, tok);
    // Called last, with the delivery state settled and the lock free, since a handler may call
    // detach() or attach(), which take the lock.
    if (shownWithoutSurface && onFrame) onFrame(*shownWithoutSurface);
}

void MacAssistanceRenderer::finishDelivery(const UUID& gen, const UUID& tok) {
    UUID next;
    double at;
    {
        std::lock_guard guard(lock);
        if (generation != gen || token != tok) return;
        // The flag is cleared under the same lock in which enqueue() tests it. A frame arriving
        // now is either seen here or schedules its own delivery, so none is left waiting.
        if (!latest) {
            scheduled = false;
            return;
        }
        // A frame came in during the delivery. It is posted anew instead of handled in a loop, so
        // other main-actor work can run in between.
        token = UUID::random();
        next = token;
        at = latestEnqueuedAt;
    }
    scheduleDelivery(gen, next, at);
}

MacAssistanceRenderer::Frame MacAssistanceRenderer::restamp(const Frame& frame) {
    // Stamps must rise strictly, because redraw() takes an equal stamp for a frame already
    // submitted. With displayTimestamp at 100, a frame stamped 90 becomes 101 and one stamped 150
    // keeps its value. resetPresentation() leaves displayTimestamp alone, so the order also holds
    // across attachments.
    std::int64_t stamp = std::max(frame.timestampNS, displayTimestamp + 1);
    displayTimestamp = stamp;
    if (stamp == frame.timestampNS) return frame;
    Frame copy = frame;
    copy.timestampNS = stamp;
    return copy;
}

// ---- drawing ----

MacAssistanceRenderer::Drawable MacAssistanceRenderer::drawableSize(double frameWidth, double frameHeight, double viewWidth,
                                                                    double viewHeight, double scale) {
    // Fits the frame into the view with its shape kept and without enlarging it. A 3200 x 1800
    // frame in an 800 x 600 view at scale 2 gives min(1200 / 1800, 1600 / 3200, 1) = 0.5, so 1600
    // x 900 pixels or 800 x 450 points. The frame's sides must not be zero, which redraw() checks
    // beforehand.
    scale = std::max(scale, 1.0);
    double factor = std::min({scale * viewHeight / frameHeight, scale * viewWidth / frameWidth, 1.0});
    Size pixels{std::max(std::floor(factor * frameWidth), 1.0), std::max(std::floor(factor * frameHeight), 1.0)};
    return {pixels, {pixels.width / scale, pixels.height / scale}};
}

std::uint32_t MacAssistanceRenderer::pixelFormatCode(const Frame& frame) {
    if (!frame.buffer) return 0;
    switch (frame.buffer->format()) {
    case PixelFormat::bgra: return fourCC("BGRA");
    case PixelFormat::nv12: return frame.buffer->range() == Platform::Video::ColorRange::full ? fourCC("420f") : fourCC("420v");
    case PixelFormat::i420: return fourCC("y420");
    case PixelFormat::i444: return fourCC("y444");
    }
    return 0;
}

// Submits displayedFrame when it or the layout is new, or when force is set. Once drawing is true,
// each way out must pass through finishDraw(); otherwise the flag would stay set and later redraws
// would stop at step 1.
void MacAssistanceRenderer::redraw(bool force) {
    // 1.
    if (drawing || !displayedFrame || displayedFrame->width < 1 || displayedFrame->height < 1) return;
    if (!video || video->hidden() || !video->windowExposed()) return;
    auto bounds = video->bounds();
    if (bounds.width <= 0 || bounds.height <= 0) return;
    // 2.
    drawing = true;
    double start = now();
    // 3–6: the surface sits in an exposed window; it must be able to draw.
    if (!video->sceneGraphInitialized() || !displayedFrame->buffer) return finishDraw(start);
    // 7.
    if (!video->enabled()) video->setEnabled(true);
    if (experimentalLatency) experimentalPresentation.apply(video);
    // 8.
    auto drawable = drawableSize(displayedFrame->width, displayedFrame->height, bounds.width, bounds.height,
                                 video->devicePixelRatio());
    // 9.
    auto [drawableWidth, drawableHeight] = video->drawableSize();
    // Points are compared with the values last applied here, pixels with what the surface reports
    // now, so a change of pixel ratio alone is noticed too.
    bool layoutChanged = drawable.points != drawablePointSize || drawableWidth != drawable.pixels.width ||
                         drawableHeight != drawable.pixels.height;
    // 10.
    if (drawable.points != drawablePointSize) {
        drawablePointSize = drawable.points;
        video->setVideoSize(drawable.points.width, drawable.points.height);
    }
    // 11.
    if (!layoutChanged && !force && submittedTimestamp == displayedFrame->timestampNS) return finishDraw(start);
    // 12.
    Frame frame = *displayedFrame;
    // A forced or layout redraw of a frame already submitted gets a new stamp. With the old one,
    // step 14 could take it for a frame it has already armed and would not ask for a report.
    if (submittedTimestamp && *submittedTimestamp == frame.timestampNS) {
        frame = restamp(frame);
        displayedFrame = frame;
    }
    if (drawableWidth != drawable.pixels.width || drawableHeight != drawable.pixels.height)
        video->setDrawableSize(drawable.pixels.width, drawable.pixels.height);
    // 13.
    bool biPlanar = frame.buffer->format() == PixelFormat::nv12;
    // The first nv12 frame and the first frame of another format are each submitted twice, the
    // second time under a higher stamp. The set is kept across resets, so this is not repeated for
    // a new track, and the extra submission is not counted.
    if (!primedDestinations.count(biPlanar)) {
        video->submit(frame.buffer, std::uint64_t(frame.timestampNS));
        primedDestinations.insert(biPlanar);
        frame = restamp(frame);
        displayedFrame = frame;
    }
    // 14.
    if (!presentedLogged || force || layoutChanged) {
        // Arming requests one on-screen report. After the first presentation, an ordinary new
        // frame is no longer armed, so onFrame then follows just forced and layout redraws on this
        // path.
        if (!armedTimestamp || *armedTimestamp != frame.timestampNS) {
            if (track) {
                armedTimestamp = frame.timestampNS;
                UUID gen;
                {
                    std::lock_guard guard(lock);
                    gen = generation;
                }
                // Set before submit() below, so a report that comes back at once finds it.
                armed_ = Armed{frame.timestampNS, track, presentationEpoch, gen, frame.width, frame.height};
            }
        }
    }
    // 15.
    submittedTimestamp = frame.timestampNS;
    submittedCount += 1;
    video->submit(frame.buffer, std::uint64_t(frame.timestampNS));
    // 16.
    if (!submittedLogged) {
        submittedLogged = true;
        logger.notice("first_draw_submitted", {Log::pub("view_width", fmt::format("{:f}", bounds.width)),
                                               Log::pub("view_height", fmt::format("{:f}", bounds.height)),
                                               Log::pub("pixel_width", fmt::format("{:f}", drawable.pixels.width)),
                                               Log::pub("pixel_height", fmt::format("{:f}", drawable.pixels.height))});
    }
    finishDraw(start);
}

void MacAssistanceRenderer::finishDraw(double start) {
    drawing = false;
    double t = now();
    double ms = std::max(0.0, t - start) * 1000;
    drawMaxMS = std::max(drawMaxMS, ms);
    if (ms >= 100 && t - lastSlowDrawLog >= 5) {
        lastSlowDrawLog = t;
        logger.info("slow_frame_submission", {Log::pub("cpu_ms", fmt::format("{:f}", ms))});
    }
}

// The surface's on-screen report stands for the drawable's presented handler:
// the armed frame, or a newer one that replaced it before it was drawn.
void MacAssistanceRenderer::surfaceShown(std::uint64_t stamp) {
    if (!armed_ || std::int64_t(stamp) < armed_->stamp) return;
    Armed a = *armed_;
    // Cleared before the report goes out: one arming gives one report, and a new arming made from
    // within onFrame is not wiped.
    armed_.reset();
    drawablePresented(a.track, a.epoch, a.generation, a.width, a.height);
}

void MacAssistanceRenderer::drawablePresented(const std::weak_ptr<VideoTrack>& weakTrack, const UUID& epoch,
                                              const UUID& gen, int width, int height) {
    auto t = weakTrack.lock();
    // The report may arrive after a detach, a reset or a new track. The track, epoch and
    // generation captured at arming must all still be current, or onFrame would announce a picture
    // that is gone.
    if (!t || t != track || epoch != presentationEpoch || !displayedFrame) return;
    if (!video || video->hidden()) return;
    {
        std::lock_guard guard(lock);
        if (gen != generation) return;
    }
    if (!presentedLogged) {
        presentedLogged = true;
        logger.notice("first_drawable_presented", {Log::pub("width", width), Log::pub("height", height)});
    }
    if (onFrame) onFrame(t->trackID());
}

void MacAssistanceRenderer::setExperimentalLatency(bool on) {
    if (on == experimentalLatency) return;
    experimentalLatency = on;
    if (!on) experimentalPresentation.restore();
    logger.notice("experimental_presentation", {Log::pub("enabled", boolText(on))});
    // Forced, because the frame is usually submitted already and step 11 would return. When
    // switching on, step 7 of this redraw applies the new settings.
    redraw(true);
}

void MacAssistanceRenderer::detach() {
    // Detaching also ends low-latency mode. attach() saves the flag around this call, while
    // attachStream() lets it go.
    experimentalLatency = false;
    if (sink && track) track->setFrameHandler({});
    track.reset();
    sink.reset();
    {
        std::lock_guard guard(lock);
        // A sink callback still running on another thread carries the old value, so enqueue()
        // refuses its frame from here on.
        generation = UUID::random();
        latest.reset();
        scheduled = false;
    }
    resetPresentation();
}

// Returns the presentation to its state before the first frame but keeps track, sink and
// generation, so a track still attached goes on delivering. The new token cancels a queued
// delivery, and the new epoch cancels on-screen reports still on their way.
void MacAssistanceRenderer::resetPresentation() {
    // 1.
    zorvikStreamActive = false;
    zorvikStreamDisplay->reset();
    zorvikStreamDisplay->layer->removeFromSurface();
    // 2.
    experimentalPresentation.restore();
    // 3.
    {
        std::lock_guard guard(lock);
        latest.reset();
        scheduled = false;
        token = UUID::random();
        decodedCount = 0;
        replacedCount = 0;
        lastDecodedAt.reset();
    }
    // 4.
    deliveredCount = 0;
    submittedCount = 0;
    queueMaxMS = 0;
    drawMaxMS = 0;
    lastReceiveLog = minusInfinity;
    // 5.
    if (video) {
        video->setHidden(true);
        video->setEnabled(false);
        video->clear();
    }
    displayedFrame.reset();
    drawablePointSize = {};
    // 6.
    presentationEpoch = UUID::random();
    armedTimestamp.reset();
    armed_.reset();
    submittedTimestamp.reset();
    decodedLogged = submittedLogged = presentedLogged = false;
}

// ---- attach ----

void MacAssistanceRenderer::attach(const std::shared_ptr<VideoTrack>& newTrack) {
    bool keep = experimentalLatency;
    detach();
    experimentalLatency = keep;
    track = newTrack;
    UUID gen;
    {
        std::lock_guard guard(lock);
        // Read after detach(), which has just replaced it. A sink carrying the earlier value would
        // have its frames refused.
        gen = generation;
    }
    sink = std::make_shared<Sink>(weak_from_this(), gen);
    if (!track) return;
    // The renderer holds the sink and the handler just watches it, so dropping the sink in
    // detach() stops the frames as well.
    std::weak_ptr<Sink> weakSink = sink;
    track->setFrameHandler([weakSink](const Platform::WebRTC::VideoFrameView& view) {
        if (auto s = weakSink.lock()) s->renderFrame(view);
    });
}

void MacAssistanceRenderer::attachStream(const std::string& trackID, bool paced, int fps) {
    // 1.
    detach();
    // 2.
    zorvikStreamActive = true;
    // Called for its side effect of creating the surface if there is none. Without an application
    // video stays null, hence the check below.
    surface();
    if (video) {
        video->setHidden(false);
        video->setEnabled(false);
    }
    // 3.
    zorvikStreamDisplay->layer->setSurface(video);
    // 4.
    std::weak_ptr<MacAssistanceRenderer> weak = weak_from_this();
    zorvikStreamDisplay->onFrame = [weak](const std::string& id, int, int) {
        auto self = weak.lock();
        // This callback stays installed after a detach, so the flag is tested at call time;
        // resetPresentation() clears it.
        if (self && self->zorvikStreamActive && self->onFrame) self->onFrame(id);
    };
    // 5.
    zorvikStreamDisplay->reset();
    // 6.–9.
    std::optional<std::string> failure;
    {
        std::lock_guard guard(zorvikStreamDisplay->lock);
        zorvikStreamDisplay->track = trackID;
        if (paced) {
            if (Platform::MainActor::isCurrent()) {
                auto timebase = std::make_shared<HostClockTimebase>();
                // Starting at host time with rate 1 makes the timebase advance together with the
                // host clock.
                timebase->setTime(HostClockTimebase::hostTime());
                timebase->setRate(1.0);
                zorvikStreamDisplay->layer->controlTimebase = timebase;
                zorvikStreamDisplay->startPacing(video, fps, trackID);
            } else {
                failure = "화면 표시 준비에 실패했어요. 다시 연결해 주세요.";
            }
        }
    }
    // Reported after the lock is released, so a handler that uses the display again does not block
    // on it.
    if (failure && zorvikStreamDisplay->onFailure) zorvikStreamDisplay->onFailure(*failure);
}

void MacAssistanceRenderer::logReceiveStages(std::optional<double> decodeMS, std::optional<double> bufferMS) {
    double t = now();
    if (t - lastReceiveLog < 5) return;
    // After a reset lastReceiveLog is minus infinity: the first call logs at once, and without
    // this check its interval would be infinite.
    double interval = std::isfinite(lastReceiveLog) ? t - lastReceiveLog : 0;
    lastReceiveLog = t;
    std::int64_t decoded, replaced;
    std::optional<double> lastDecoded;
    {
        std::lock_guard guard(lock);
        decoded = decodedCount;
        replaced = replacedCount;
        lastDecoded = lastDecodedAt;
        // Read and cleared under one lock, so a frame decoded in between is not lost from the
        // counts. lastDecodedAt is kept, which lets the logged age grow when decoding stops.
        decodedCount = 0;
        replacedCount = 0;
    }
    auto orUnknown = [](std::optional<double> v) { return v ? tenths(*v) : std::string("unknown"); };
    logger.info("mac_receive_stages",
                {Log::pub("experimental", boolText(experimentalLatency)), Log::pub("interval_s", tenths(interval)),
                 Log::pub("decoded_callbacks", decoded), Log::pub("coalesced", replaced),
                 Log::pub("main_deliveries", deliveredCount), Log::pub("draw_submissions", submittedCount),
                 Log::pub("last_decoded_age_ms", lastDecoded ? tenths(std::max(0.0, t - *lastDecoded) * 1000) : std::string("unknown")),
                 Log::pub("main_wait_max_ms", tenths(queueMaxMS)), Log::pub("submission_max_ms", tenths(drawMaxMS)),
                 Log::pub("decode_ms", orUnknown(decodeMS)), Log::pub("jitter_wait_ms", orUnknown(bufferMS))});
    // Cleared after logging, so each line covers the time since the one before it. Calls refused
    // by the 5-second limit leave the values to build up.
    deliveredCount = 0;
    submittedCount = 0;
    queueMaxMS = 0;
    drawMaxMS = 0;
}

} // namespace Kaldrevian
