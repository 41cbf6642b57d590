/*
 * Decodes a compressed HEVC stream and hands its pictures to a pacing buffer for presentation.
 * Samples enter through enqueue, wait in a bounded queue, and are decoded by one loop on a
 * process-wide queue; each picture then joins the buffer and asks the main actor for an early
 * presentation. The lock guards the queues and counters, while the decoder and its format belong
 * to the decode queue. A generation id marks every sample, so work from before a flush or format
 * change is recognised and thrown away. Closing and failing are final: later calls return without
 * effect.
 */
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Video/HEVCDecoder.h"
#include <cmath>

namespace Kaldrevian {

namespace {
const Platform::Log zorvikStreamPacedDisplayLogger{"com.telvorani.kaldrevian.agent", "ZorvikStreamPacing"};
using Platform::Duration;
// The cast cuts off fractions of the clock's unit, so the result can be slightly shorter than
// asked for.
Duration secondsOf(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
} // namespace

// The one clock for receive times, hold limits and decode timings; values from another clock could
// not be compared with them.
double ZorvikStreamPacedDisplay::mediaTime() { return Platform::uptimeSeconds(); }

// Decoders are created, used and invalidated on this queue, which is why the decoder fields are
// used without the lock. A long decode for one display also delays the others.
Platform::DispatchQueue& ZorvikStreamPacedDisplay::decodeQueue() {
    // One for the process, never torn down (work on it may outlive any display).
    static auto* queue = [] {
        auto* q = new Platform::DispatchQueue("Zorvik.zorvikStream.paced-decode");
        // User-interactive before its first picture: a decode that waits behind other work is a late picture.
        q->async([] { Platform::runAsUserInteractive(); });
        return q;
    }();
    return *queue;
}

ZorvikStreamPacedDisplay::LinkMaker ZorvikStreamPacedDisplay::surfaceLinks() {
    return [](const Platform::UI::VideoSurface* surface, Platform::UI::DisplayLink::Handler handler) {
        // No surface at all (a viewer without a window): the pictures are paced
        // by a steady timer at a display's usual rate, on the stream's own clock.
        if (!surface) return Platform::UI::DisplayLink::makeVirtual(60, std::move(handler));
        return Platform::UI::DisplayLink::make(*surface, std::move(handler));
    };
}

ZorvikStreamPacedDisplay::ZorvikStreamPacedDisplay(int fps)
    : presentationWindow(ZorvikStreamPacingBuffer<Picture>::limitedRate(fps)),
      pictures(ZorvikStreamPacingBuffer<Picture>::limitedRate(fps)),
      motionWorker(std::make_shared<Platform::DispatchQueue>("Zorvik.s1.motion-sample")) {
    // The lifecycle probe starts switched off: any time is later than minus infinity, so
    // openLifecycle returns at once until a lease is set.
    lifecycle.leaseUntil = -std::numeric_limits<double>::infinity();
}

// The link's handler holds the display weakly, so the link does not keep it alive and a tick that
// comes after its end does nothing.
void ZorvikStreamPacedDisplay::TickTarget::tick(const Platform::UI::DisplayLink::Tick& t) const {
    if (auto display = owner.lock()) display->handleTick(t);
}

// The hooks are stored before the link is made, since both a failure and a first tick may need
// them. The result is never null: without a link it is a display that has already failed, with the
// message posted to the main actor and not reported during this call.
std::shared_ptr<ZorvikStreamPacedDisplay> ZorvikStreamPacedDisplay::make(const Platform::UI::VideoSurface* surface, int fps,
                                                                         Output output, Ready ready, Keyframe keyframe,
                                                                         Failure failure, LinkMaker makeLink) {
    // 1.–2.
    std::shared_ptr<ZorvikStreamPacedDisplay> d(new ZorvikStreamPacedDisplay(fps));
    d->output = std::move(output);
    d->ready = std::move(ready);
    d->keyframe = std::move(keyframe);
    d->failure = std::move(failure);
    // 3.
    TickTarget target{d};
    auto link = makeLink ? makeLink(surface, [target](const Platform::UI::DisplayLink::Tick& t) { target.tick(t); })
                         : nullptr;
    if (!link) {
        d->fail(linkFailureText, false);
        return d;
    }
    // Uses the rate as limited by the pacing buffer, not the raw fps argument, so link and buffer
    // work at the same pace.
    link->setPreferredFrameRate(double(d->pictures.fps));
    std::lock_guard guard(d->lock);
    d->link = std::move(link);
    return d;
}

ZorvikStreamPacedDisplay::~ZorvikStreamPacedDisplay() = default;

// Lock held. Empties everything waiting, but leaves the decoder alone: with a new generation,
// decodeLoop replaces it at the next sample. It does not set awaitingKeyframe either; enqueue does
// that after each flush.
void ZorvikStreamPacedDisplay::resetQueues(bool newGeneration) {
    if (newGeneration) generation = UUID::random();
    // Clearing the tokens disarms wakes already posted: when a decode wake fires it compares its
    // token and finds no match.
    decodeWake.reset();
    presentationWake.reset();
    presentationWindow.target.reset();
    presentationWindow.displayPeriod.reset();
    presentationWindow.nextTarget.reset();
    presentationWindow.reserved.reset();
    compressed.clear();
    compressedBytes = 0;
    pictures.reset();
    probe.reset();
    lifecycle.pending.clear();
    lifecycle.finished.clear();
}

void ZorvikStreamPacedDisplay::dropped(const Picture& p, const char* outcome, double now) {
    // A picture that came out without a decode stamp has no serial, and so no lifecycle entry to
    // finish.
    if (p.serial) lifecycle.finish(*p.serial, outcome, std::nullopt, now);
}

void ZorvikStreamPacedDisplay::openLifecycle(const Compressed& c, double now) {
    if (now > lifecycle.leaseUntil) return;
    // At the limit all open entries are given up at once, which bounds the map when frames never
    // finish. The later lookups by serial accept a missing entry.
    if (lifecycle.pending.size() >= maximumOpenLifecycles) lifecycle.pending.clear();
    S1FrameLifecycleProbe::Entry e;
    // The sender's id in hex when there is one, otherwise the local serial after an "l": id 255
    // gives "ff", serial 7 gives "l7". As "l" is no hex digit, the two kinds cannot collide.
    e.id = c.frameTiming ? fmt::format("{:x}", c.frameTiming->id) : "l" + std::to_string(c.serial);
    e.received = c.receivedAt;
    e.complete = now;
    lifecycle.pending[c.serial] = std::move(e);
}

void ZorvikStreamPacedDisplay::setMaximumPictures(int n) {
    std::lock_guard guard(lock);
    if (closed) return;
    const double now = mediaTime();
    pictures.setMaximumPictures(n, [&](Picture&& p) { dropped(p, "cap", now); });
    // A higher limit can end the reason a sample is being held, so the loop gets another look now
    // and need not wait for its wake.
    startDecodeLoop();
}

void ZorvikStreamPacedDisplay::startDecodeLoop() {
    if (closed || running || compressed.empty()) return;
    // Set before the work is posted and under the lock, so further samples arriving before the
    // loop starts do not post a second one.
    running = true;
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) self->decodeLoop();
    });
}

// Any one sample goes through the format check, the room check and the keyframe gate in that
// order. A flush in either of the first two closes the gate, so only a keyframe can be the first
// sample of a new generation.
void ZorvikStreamPacedDisplay::enqueue(SampleRef sample, const HEVCFormat& format, bool isKeyframe,
                                       std::optional<double> receivedAt, std::shared_ptr<const S1FrameTiming> frameTiming) {
    if (!sample) return;
    std::unique_lock guard(lock);
    // 1.
    const std::int64_t bytes = std::int64_t(sample->totalSampleSize());
    if (closed) return;
    // 2.
    if (!incomingFormat || !sameFormat(incomingFormat, format)) {
        // Samples of the old format cannot go to the new decoder, so they go, and the new
        // generation id makes decodeLoop build a decoder for this format.
        resetQueues(true);
        awaitingKeyframe = true;
        incomingFormat = format;
    }
    // 3.
    bool flushed = false;
    // With eight samples waiting, the ninth flushes them all; so does one that would take the
    // total past 33554432 bytes. Dropping a single sample would not do, as later HEVC frames may
    // refer to it. A keyframe that causes the flush is kept and starts the new queue.
    if (compressed.size() > maximumCompressed - 1 || compressedBytes + bytes > maximumCompressedBytes) {
        resetQueues(true);
        awaitingKeyframe = true;
        ++overflows;
        flushed = true;
        // Too big even for an empty queue, so it is dropped though it may be a keyframe, and
        // another one is asked for.
        if (bytes > maximumCompressedBytes) {
            guard.unlock();
            auto ask = keyframe;
            Platform::MainActor::post([ask] { if (ask) ask(); });
            return;
        }
    }
    // 4.
    if (awaitingKeyframe && !isKeyframe) {
        // Just the call that flushed asks; the non-keyframes that follow are dropped silently, so
        // one overflow does not bring a request per frame.
        if (flushed) {
            guard.unlock();
            auto ask = keyframe;
            Platform::MainActor::post([ask] { if (ask) ask(); });
        }
        return;
    }
    // 5. A receive time only counts when it is finite, not ahead of now and under a minute old.
    awaitingKeyframe = false;
    const double now = mediaTime();
    if (receivedAt && !(std::isfinite(*receivedAt) && *receivedAt <= now && now - *receivedAt < 60)) receivedAt.reset();
    if (receivedAt) probe.recordValue("수신→디코더 큐 최대", (now - *receivedAt) * 1000, now);
    // 6.–7.
    ++frameSerial;
    Compressed c;
    c.sample = std::move(sample);
    c.format = format;
    // The generation is fixed at entry. After a flush the value no longer matches, which is how a
    // sample already taken by the decode loop is found to be stale.
    c.generation = generation;
    c.bytes = bytes;
    c.receivedAt = receivedAt;
    c.frameTiming = std::move(frameTiming);
    c.enqueuedAt = now;
    c.serial = frameSerial;
    c.keyframe = isKeyframe;
    openLifecycle(c, now);
    compressed.push_back(std::move(c));
    compressedBytes += bytes;
    // 8.
    startDecodeLoop();
}

// Tells whether the oldest sample should wait because the picture buffer is full; decoding it now
// would push out a picture not yet shown. The wait ends after three frame periods or 50 ms,
// whichever is shorter: 25 ms at a rate of 120, 50 ms at 30.
bool ZorvikStreamPacedDisplay::holds(double now, double enqueuedAt, std::int64_t fps, std::int64_t maximumPictures,
                                     std::size_t buffered, bool reservedAhead, std::size_t compressedCount,
                                     std::int64_t compressedBytesNow) {
    const double period = 1.0 / double(ZorvikStreamPacingBuffer<Picture>::limitedRate(fps));
    const std::int64_t n = std::int64_t(buffered), r = reservedAhead ? 1 : 0;
    // A reserved picture counts towards the limit only from two up: with a limit of 2, one
    // buffered and one reserved is full, while with a limit of 1 a buffered picture is needed.
    const bool full = n >= maximumPictures || (maximumPictures >= 2 && n + r >= maximumPictures);
    // Each further test lets decoding go on: unusable times, so that an odd clock cannot stall it,
    // and a queue of more than five samples or too many bytes, which would otherwise grow towards
    // the flush.
    return std::isfinite(now) && std::isfinite(enqueuedAt) && enqueuedAt <= now && maximumPictures >= 1 && full &&
           compressedCount <= 5 && compressedBytesNow < holdBytes && now < enqueuedAt + std::min(3 * period, 0.05);
}

// The caller has already set running, and this loop clears it when it stops. The two failure exits
// leave it set, which makes no difference because the display is closed by then.
void ZorvikStreamPacedDisplay::decodeLoop() {
    std::unique_lock guard(lock);
    // 1.
    if (closed) {
        running = false;
        return;
    }
    while (!compressed.empty()) {
        // 2.
        const double now = mediaTime();
        // A reference into the queue, good only until the sample is moved out and popped below.
        const Compressed& h = compressed.front();
        // A reservation counts as ahead while its target is more than half a millisecond away;
        // nearer than that, its picture is treated as gone.
        const bool reservedAhead = presentationWindow.reserved && *presentationWindow.reserved - 0.0005 > now;
        if (holds(now, h.enqueuedAt, pictures.fps, pictures.maximumPictures, pictures.pictures.size(), reservedAhead,
                  compressed.size(), compressedBytes)) {
            // 3.
            running = false;
            // One wake at a time. As running is already false, a new sample or a changed limit can
            // restart the loop earlier; it then finds this wake still pending and adds no other.
            if (!decodeWake) {
                const UUID token = UUID::random();
                decodeWake = token;
                // A microsecond past the hold's end: the timer counts whole
                // nanoseconds (rounded down), and a wake that lands a hair
                // before the end finds the sample still held.
                const double delay =
                    std::max(h.enqueuedAt + std::min(3.0 / double(pictures.fps), 0.05) - now, 0.0) + 1e-6;
                std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
                const UUID gen = generation;
                Platform::MainActor::after(secondsOf(delay), [weak, token, gen] {
                    decodeQueue().async([weak, token, gen] {
                        auto self = weak.lock();
                        if (!self) return;
                        std::unique_lock g(self->lock);
                        // A flush clears the token and changes the generation, so a timer set
                        // before it ends here and cannot start a loop for the new queue.
                        if (self->decodeWake != token || self->generation != gen) return;
                        self->decodeWake.reset();
                        if (self->closed || self->running || self->compressed.empty()) return;
                        // Running is claimed under the lock, which is then released because
                        // decodeLoop takes it itself.
                        self->running = true;
                        g.unlock();
                        self->decodeLoop();
                    });
                });
            }
            return;
        }
        // 4.
        Compressed taken = std::move(compressed.front());
        compressed.pop_front();
        compressedBytes -= taken.bytes;
        // A short gap lets a waiting enqueue or close in; the check that follows then sees what
        // they changed.
        guard.unlock();
        guard.lock();
        if (!closed && taken.generation == generation) {
            guard.unlock();
            // 5.
            if (!decoder || decoderGeneration != taken.generation) {
                // Done without the lock, since invalidateDecoder takes it. A new generation begins
                // with a keyframe, so a fresh decoder lacks no earlier picture.
                invalidateDecoder();
                if (!createDecoder(taken)) return;
            }
            // Used by acceptPicture for a picture whose stamp cannot be found.
            decodingGeneration = taken.generation;
            std::uint64_t serial;
            {
                std::lock_guard g(lock);
                if (!closed && taken.generation == generation) {
                    const double began = mediaTime();
                    probe.recordValue("디코더 앞 대기 최대", (began - taken.enqueuedAt) * 1000, began);
                    if (auto it = lifecycle.pending.find(taken.serial); it != lifecycle.pending.end()) it->second.began = began;
                }
            }
            {
                std::lock_guard g(lock);
                // Runs from 1 and returns to 1 at the top of its range, skipping 0, which
                // decoderOutput reads as no serial.
                if (decodeSerial == 0 || decodeSerial == std::numeric_limits<std::uint64_t>::max()) decodeSerial = 1;
                else decodeSerial += 1;
                // Bounds the stamps of samples that gave no picture. A picture whose stamp is lost
                // here is still shown, without its timings.
                if (decodeStamps.size() >= 256) decodeStamps.clear();
                decodeStamps[decodeSerial] = DecodeStamp{taken.generation, taken.receivedAt, taken.frameTiming, taken.serial,
                                                         taken.enqueuedAt};
                serial = decodeSerial;
            }
            const double t0 = mediaTime();
            // Decoding runs without the lock, so samples can be queued and the display closed
            // meanwhile.
            auto result = decoder->decode(Platform::ByteView(taken.sample->bytes.data(), taken.sample->bytes.size()), serial);
            const double t1 = mediaTime();
            using Kind = Platform::Video::HEVCDecoderSession::Result::Kind;
            {
                std::lock_guard g(lock);
                if (auto it = decodeStamps.find(serial); it != decodeStamps.end()) {
                    it->second.decodeBegan = t0;
                    it->second.decodeEnded = t1;
                }
                maximumDecodeMS = std::max(maximumDecodeMS, (t1 - t0) * 1000);
                probe.recordValue("디코딩 구간 최대", (t1 - t0) * 1000, t1);
                if (result.kind == Kind::error) decodeStamps.erase(serial);
            }
            if (result.kind == Kind::error) {
                zorvikStreamPacedDisplayLogger.error("stutter_pacing", {Platform::Log::pub("decoder_error", result.status)});
                fail(decodeFailureText, true);
                return;
            }
            // Passes on the serial the decoder returned, which can differ from the one just handed
            // in when pictures come out later than their samples.
            decoderOutput(int(result.kind), result.status, result.serial, result.picture, result.width, result.height,
                          result.pixelFormat);
            // Taken again before the loop condition reads the queue.
            guard.lock();
        }
        // 6.
        if (closed) {
            running = false;
            return;
        }
    }
    // Cleared under the same lock that saw the queue empty, so a sample added right after finds no
    // loop running and starts one.
    running = false;
}

// Call on the decode queue without the lock, because fail takes it. On false the display has
// already failed and the caller just returns. A missing format takes the same path as a decoder
// that could not be made.
bool ZorvikStreamPacedDisplay::createDecoder(const Compressed& h) {
    Platform::Video::HEVCDecoderSession::Options options;
    options.bgra = Chroma::fromFormatDescription(h.format.get()) == VideoChroma::yuv444;
    int status = 0;
    decoder = h.format ? Platform::Video::HEVCDecoderSession::create(*h.format, options, &status) : nullptr;
    if (!decoder) {
        zorvikStreamPacedDisplayLogger.error("stutter_pacing", {Platform::Log::pub("decoder_create_error", status)});
        fail(decoderCreateFailureText, true);
        return false;
    }
    decoderGeneration = h.generation;
    // libavcodec says which device it runs on at once: the query cannot fail.
    zorvikStreamPacedDisplayLogger.notice("stutter_pacing decoder_created", {Platform::Log::pub("actual_hardware", decoder->hardware() ? "true" : "false"),
                                                     Platform::Log::pub("hardware_query_status", 0)});
    return true;
}

// Call without the lock, on the decode queue. The stamps go too, since no picture will come from
// the old decoder to claim them.
void ZorvikStreamPacedDisplay::invalidateDecoder() {
    decoder.reset();
    decoderGeneration.reset();
    outputFormat.reset();
    std::lock_guard guard(lock);
    decodeStamps.clear();
}

void ZorvikStreamPacedDisplay::decoderOutput(int kind, int, std::uint64_t serial, Platform::Video::PixelBufferRef image,
                                             int width, int height, const std::string& pixelFormat) {
    using Kind = Platform::Video::HEVCDecoderSession::Result::Kind;
    // 1.
    std::optional<DecodeStamp> stamp;
    if (serial != 0) {
        std::lock_guard guard(lock);
        if (auto it = decodeStamps.find(serial); it != decodeStamps.end()) {
            stamp = it->second;
            decodeStamps.erase(it);
        }
    }
    // 2.
    if (Kind(kind) == Kind::dropped) {
        std::lock_guard guard(lock);
        ++decoderDrops;
        const double now = mediaTime();
        // The decoder consumed the sample without giving a picture, so its lifecycle ends here and
        // nothing reaches the pacing buffer.
        if (stamp) lifecycle.finish(stamp->serial, "decoder", std::nullopt, now);
        probe.recordEvent("디코더 폐기", 1, now);
        return;
    }
    // 3. A picture of a format the surface cannot take fails below; 4. an error came earlier.
    ImageFormat f{width, height, pixelFormat};
    // Successive pictures share one format object until the size or pixel format changes.
    if (!outputFormat || !(*outputFormat == f)) outputFormat = std::make_shared<const ImageFormat>(f);
    if (!image) {
        fail(formatFailureText, false);
        return;
    }
    acceptPicture(std::move(image), outputFormat, stamp);
}

void ZorvikStreamPacedDisplay::acceptPicture(Platform::Video::PixelBufferRef image, std::shared_ptr<const ImageFormat> format,
                                             std::optional<DecodeStamp> stamp) {
    std::lock_guard guard(lock);
    // 2.
    const UUID& belongs = stamp ? stamp->generation : decodingGeneration;
    // The display may have been flushed or closed while the picture was being decoded; such a
    // picture must not enter the new generation's buffer.
    if (closed || belongs != generation) return;
    // 3.
    const double now = mediaTime();
    // Has to come before the image is moved into the picture below.
    motionSample(image, now);
    // 4.
    if (stamp)
        if (auto it = lifecycle.pending.find(stamp->serial); it != lifecycle.pending.end()) it->second.decoded = now;
    // 5.
    Picture p;
    p.image = std::move(image);
    p.format = std::move(format);
    if (stamp) {
        p.receivedAt = stamp->receivedAt;
        p.frameTiming = stamp->frame;
        p.serial = stamp->serial;
        p.enqueuedAt = stamp->enqueuedAt;
        p.decodeBegan = stamp->decodeBegan;
        p.decodeEnded = stamp->decodeEnded;
    }
    p.decodedAt = now;
    // The buffer keeps a running total, so the difference after the append is what this picture
    // displaced: 5 before and 6 after records one.
    const std::int64_t before = pictures.dropped;
    pictures.append(std::move(p), now, [&](Picture&& old) { dropped(old, "replace", now); });
    // 6.
    ++decoded;
    probe.recordEvent("디코딩 FPS", 1, now);
    probe.recordEvent("표시 전 화면 교체", pictures.dropped - before, now);
    decodeCadence.record(0, false, mediaTime(), 0);
    // 7.
    requestPresentation();
}

void ZorvikStreamPacedDisplay::requestPresentation() {
    // Several pictures decoded before the main actor runs share one request.
    if (presentationWake || closed) return;
    const UUID token = UUID::random();
    presentationWake = token;
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    Platform::MainActor::post([weak, token, gen = generation] {
        if (auto self = weak.lock()) self->earlyPresentation(token, gen);
    });
}

// Closed is set first, under the lock, so nothing new starts. The link is then stopped on the main
// actor and the decoder dropped on its own queue, after any decode in progress.
void ZorvikStreamPacedDisplay::close() {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock);
        closed = true;
        resetQueues(true);
        l = link;
    }
    Platform::MainActor::post([l] {
        if (l) l->invalidate();
    });
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) self->invalidateDecoder();
    });
}

void ZorvikStreamPacedDisplay::fail(const std::string& message, bool decoderFailure) {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock);
        // The first failure wins: later ones, and any after close, are not reported.
        if (closed) return;
        closed = true;
        resetQueues(false);
        l = link;
    }
    // Hook and link are copied into the posted work, so the message arrives even if the display is
    // gone by then. The link is stopped before the message is delivered.
    auto report = failure;
    Platform::MainActor::post([l, report, message, decoderFailure] {
        if (l) l->invalidate();
        if (report) report(message, decoderFailure);
    });
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) self->invalidateDecoder();
    });
}

} // namespace Kaldrevian
