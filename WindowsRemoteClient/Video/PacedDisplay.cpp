/*
 * Takes compressed HEVC samples, decodes them on a queue and hands the pictures to an output at
 * the ticks of a display link. submit() fills the compressed queue, decodeLoop() empties it into
 * the picture buffer through takePicture(), and handleTick() picks from that buffer. The lock
 * guards the state these stages share, while decoding and the callbacks run outside it. Every
 * flush draws a new generation, by which later stages recognise and drop work begun before it.
 * close() and fail() are final: afterwards samples, pictures and ticks are ignored.
 */
#include "WindowsRemoteClient/Video/PacedDisplay.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Video/HEVCDecoder.h"
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include <chrono>
#include <cmath>
#include <limits>

namespace WindowsRemoteClient {

namespace {
const Platform::Log pacedDisplayLogger{"com.telvorani.kaldrevian.windows", "ZorvikStreamPacing"};
} // namespace

double ZorvikStreamPacedDisplay::mediaTime() { return Platform::uptimeSeconds(); }

// The queue is the one the Kaldrevian display uses, so work of both displays goes through it.
Platform::DispatchQueue& ZorvikStreamPacedDisplay::decodeQueue() { return Kaldrevian::ZorvikStreamPacedDisplay::decodeQueue(); }

ZorvikStreamPacedDisplay::LinkMaker ZorvikStreamPacedDisplay::surfaceLinks() {
    return Kaldrevian::ZorvikStreamPacedDisplay::surfaceLinks();
}

ZorvikStreamPacedDisplay::ZorvikStreamPacedDisplay(int fps) {
    pictures.maximumPictures = 2;
    pictures.fps = ZorvikStreamPacingBuffer<Picture>::limitedRate(fps);
}

ZorvikStreamPacedDisplay::~ZorvikStreamPacedDisplay() = default;

// Never returns null. Without a link maker, or when the maker gives no link, the display comes
// back already closed and the failure callback is posted to the main actor. The callbacks are set
// before the link is made, so that a first tick finds them in place.
std::shared_ptr<ZorvikStreamPacedDisplay> ZorvikStreamPacedDisplay::make(const Platform::UI::VideoSurface* surface, int fps,
                                                                         Output output, Ready ready, Keyframe keyframe,
                                                                         Failure failure, LinkMaker makeLink) {
    std::shared_ptr<ZorvikStreamPacedDisplay> d(new ZorvikStreamPacedDisplay(fps));
    d->output = std::move(output);
    d->ready = std::move(ready);
    d->keyframe = std::move(keyframe);
    d->failure = std::move(failure);
    // The link holds the display weakly.
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = d;
    auto link = makeLink ? makeLink(surface,
                                    [weak](const Platform::UI::DisplayLink::Tick& t) {
                                        if (auto self = weak.lock()) self->handleTick(t);
                                    })
                         : nullptr;
    if (!link) {
        d->fail(linkFailureText, std::nullopt);
        return d;
    }
    // The monitor keeps its rate; the buffer's schedule gives the stream's cadence.
    link->setPreferredFrameRate(double(d->pictures.fps));
    // From here on ticks may already arrive on the link, and the other methods read this pointer
    // under the lock.
    std::lock_guard guard(d->lock);
    d->link = std::move(link);
    return d;
}

// The caller must hold the lock. The new generation disowns a sample that is being decoded right
// now, which clearing the queues cannot reach. Decoding then resumes only at a keyframe, and
// feedbackRead() gives nothing until a tick brings a fresh period. The running flag stays, since a
// loop may still be active.
void ZorvikStreamPacedDisplay::flushLocked() {
    generation = UUID::random();
    feedbackDecodeUS = 0;
    feedbackDecodeCount = 0;
    feedbackPeriodUS.reset();
    feedbackTickAt = 0;
    compressed.clear();
    compressedBytes = 0;
    pictures.flush();
    probe.flush();
    awaitingKeyframe = true;
}

// Posts a copy of the callback, so the request does not depend on this display staying alive.
void ZorvikStreamPacedDisplay::requestKeyframe() {
    auto ask = keyframe;
    Platform::MainActor::post([ask] {
        if (ask) ask();
    });
}

void ZorvikStreamPacedDisplay::scheduleLoop() {
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) self->decodeLoop();
    });
}

void ZorvikStreamPacedDisplay::submit(SampleRef sample, const HEVCFormat& format, bool isKeyframe,
                                      std::optional<double> receivedAt, std::shared_ptr<const S1FrameTiming> frameTiming) {
    if (!sample) return;
    const std::int64_t bytes = std::int64_t(sample->totalSampleSize());
    std::unique_lock guard(lock);
    if (closed || suspended) return;
    // A sample of another format cannot continue the old stream, so everything queued is dropped
    // and the sample itself has to be a keyframe to get in.
    if (!incomingFormat || !Kaldrevian::sameFormat(incomingFormat, format)) {
        flushLocked();
        incomingFormat = format;
    }
    bool overflowed = false;
    // The limits hold with the new sample counted in. On overflow the whole queue goes, not just
    // one sample, because later frames may refer to the one left out.
    if (!(compressed.size() <= maximumCompressed - 1 && compressedBytes + bytes <= maximumCompressedBytes)) {
        flushLocked();
        ++overflows;
        overflowed = true;
        // A sample above the byte limit would not fit an empty queue either, so it is dropped even
        // if it is a keyframe.
        if (bytes > maximumCompressedBytes) {
            guard.unlock();
            requestKeyframe();
            return;
        }
    }
    if (awaitingKeyframe && !isKeyframe) {
        guard.unlock();
        if (overflowed) requestKeyframe();
        return;
    }
    awaitingKeyframe = false;
    const double now = mediaTime();
    // A receipt time that is not finite, lies in the future or is 60 s old or more is forgotten,
    // but the sample is still taken. With now at 100 and receipt at 99.9, the probe gets 100 ms.
    if (receivedAt && !(std::isfinite(*receivedAt) && *receivedAt <= now && now - *receivedAt < 60)) receivedAt.reset();
    if (receivedAt) probe.recordValue("수신→디코더 큐 최대", (now - *receivedAt) * 1000, now);
    compressed.push_back(Compressed{std::move(sample), format, generation, bytes, receivedAt, std::move(frameTiming), now});
    compressedBytes += bytes;
    // Read and set under one hold of the lock, so that two submits cannot both schedule a loop.
    const bool wasRunning = running;
    running = true;
    guard.unlock();
    if (overflowed && !isKeyframe) requestKeyframe();
    if (!wasRunning) scheduleLoop();
}

// Every pass starts with the lock held. Each branch that releases it for slow work or for fail()
// must take it again before going on.
void ZorvikStreamPacedDisplay::decodeLoop() {
    using Kind = Platform::Video::HEVCDecoderSession::Result::Kind;
    std::unique_lock guard(lock);
    while (!closed) {
        if (suspended || compressed.empty()) break;
        Compressed c = std::move(compressed.front());
        compressed.pop_front();
        compressedBytes -= c.bytes;
        if (closed || suspended || c.generation != generation) continue;
        guard.unlock();
        // A new generation gets a new decoder, so no reference pictures carry over from before the
        // flush. The old stamps go as well, since their pictures will not come out any more.
        if (decoderGeneration != c.generation) {
            decoder.reset();
            decoderGeneration.reset();
            {
                std::lock_guard g(lock);
                decodeStamps.clear();
            }
            const bool bgra = c.format && Kaldrevian::Chroma::fromFormatDescription(c.format.get()) ==
                                              Kaldrevian::VideoChroma::yuv444;
            int status = 0;
            decoder = c.format ? makeWindowsDecoderSession(*c.format, bgra, &status) : nullptr;
            if (!decoder) {
                pacedDisplayLogger.error("stutter_pacing", {Platform::Log::pub("decoder_create_error", status)});
                // fail() takes the lock itself, so it is called without it. If a flush has made
                // this generation stale, the failure is ignored and the loop goes on to the next
                // sample, which tries to create a decoder again.
                fail(decoderCreateFailureText, c.generation);
                guard.lock();
                continue;
            }
            decoderGeneration = c.generation;
            // libavcodec knows its device at once: the query cannot fail.
            pacedDisplayLogger.notice("stutter_pacing decoder_created",
                          {Platform::Log::pub("actual_hardware", decoder->hardware() ? "true" : "false"),
                           Platform::Log::pub("hardware_query_status", 0)});
        }
        decodingGeneration = c.generation;
        std::uint64_t serial = 0;
        guard.lock();
        if (!closed && c.generation == generation) {
            const double now = mediaTime();
            probe.recordValue("디코더 앞 대기 최대", (now - c.enqueuedAt) * 1000, now);
        }
        // Serials wrap to 1, so 0 is never given to a sample.
        decodeSerial = decodeSerial == std::numeric_limits<std::uint64_t>::max() ? 1 : decodeSerial + 1;
        serial = decodeSerial;
        // Keeps the map at 256 entries at most, even if pictures never come back for their
        // serials. A picture whose stamp was cleared is judged by decodingGeneration instead.
        if (decodeStamps.size() > 255) decodeStamps.clear();
        decodeStamps[serial] = DecodeStamp{c.generation, c.receivedAt, c.frameTiming};
        guard.unlock();
        // Decode time is work done: the steady clock, also under a virtual media clock.
        const auto t0 = std::chrono::steady_clock::now();
        auto result = decoder->decode(Platform::ByteView(c.sample->bytes.data(), c.sample->bytes.size()), serial);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (afterDecodeForTesting) afterDecodeForTesting();
        guard.lock();
        maximumDecodeMS = std::max(maximumDecodeMS, ms);
        if (result.kind == Kind::error) {
            decodeStamps.erase(serial);
            guard.unlock();
            pacedDisplayLogger.error("stutter_pacing", {Platform::Log::pub("decoder_error", result.status)});
            fail(decodeFailureText, c.generation);
            guard.lock();
            continue;
        }
        // Only decodes of the current generation count. Capping each at 1 s and their number at
        // 10,000 bounds the sum at 10,000,000,000 µs.
        if (!closed && !suspended && c.generation == generation && std::isfinite(ms) && feedbackDecodeCount < 10000) {
            feedbackDecodeUS += std::min(ms * 1000, 1'000'000.0);
            ++feedbackDecodeCount;
        }
        std::optional<DecodeStamp> stamp;
        // The stamp is looked up by the serial the result carries, not by the one just submitted,
        // so times stay with their own picture if the decoder returns another.
        if (auto it = decodeStamps.find(result.serial); it != decodeStamps.end()) {
            stamp = it->second;
            decodeStamps.erase(it);
        }
        if (result.kind == Kind::dropped) {
            ++decoderDrops;
            continue;
        }
        guard.unlock();
        // A decoded format this path cannot show (10-bit) has no buffer.
        if (!result.picture) fail(formatFailureText, decodingGeneration);
        else takePicture(std::move(result.picture), c.format, stamp);
        guard.lock();
    }
    // Cleared under the same hold of the lock that found the queue empty. A submit therefore
    // either comes before that check and is picked up, or sees false and schedules a new loop.
    running = false;
}

// Must be called without the lock. A flush may have happened during the decode, so the generation
// is checked again here and a stale picture is silently dropped.
void ZorvikStreamPacedDisplay::takePicture(Platform::Video::PixelBufferRef image, const HEVCFormat& format,
                                           std::optional<DecodeStamp> stamp) {
    std::lock_guard guard(lock);
    const UUID& belongs = stamp ? stamp->generation : decodingGeneration;
    if (closed || suspended || belongs != generation) return;
    const double now = mediaTime();
    probe.sampleMotion(*image, now);
    Picture p;
    p.image = std::move(image);
    p.format = format;
    if (stamp) {
        p.receivedAt = stamp->receivedAt;
        p.frameTiming = stamp->frame;
    }
    p.decodedAt = now;
    pictures.push(std::move(p), now);
    ++decoded;
    decodeCadence.record(0, false, now, 0);
}

void ZorvikStreamPacedDisplay::handleTick(const Platform::UI::DisplayLink::Tick& tick) {
    // Asked before the lock is taken, so the callback may call back into this display.
    const bool ok = ready && ready();
    const double now = mediaTime();
    const double target = Platform::toSeconds(tick.targetTimestamp), stamp = Platform::toSeconds(tick.timestamp);
    std::unique_lock guard(lock);
    if (closed || suspended) return;
    const double period = target - stamp;
    // Accepts periods of 4 to 100 ms, that is 250 to 10 Hz, and keeps the last good value
    // otherwise. At 60 Hz the period is stored as 16,667 µs.
    if (std::isfinite(period) && period >= 0.004 && period <= 0.1) {
        feedbackPeriodUS = int(std::lround(period * 1'000'000));
        feedbackTickAt = now;
    }
    tickCadence.record(0, false, now, 0);
    if (lastTick) maximumTickGapMS = std::max(maximumTickGapMS, (now - *lastTick) * 1000);
    lastTick = now;
    std::optional<std::pair<Picture, double>> chosen;
    if (ok) {
        // The buffer is asked only when the output is ready, so a blocked tick uses up no picture.
        // The second value is the picture's age in seconds. An empty answer counts as an underrun.
        chosen = pictures.next(now, target);
        if (chosen) maximumAgeMS = std::max(maximumAgeMS, chosen->second * 1000);
        else ++underruns;
    } else {
        ++blockedTicks;
    }
    if (now - lastReport >= 5)
        writeReport(pacedDisplayLogger, now, 1 / std::max(period, 0.001), pictures.dropped, pictures.pictures.size());
    // The output runs without the lock, so a flush can slip in. The copy tells the output which
    // generation the picture is from and is compared again afterwards.
    const UUID tickGeneration = generation;
    guard.unlock();
    if (!chosen) return;
    const Picture& p = chosen->first;
    if (!p.image) return fail(sampleFailureText, std::nullopt);
    auto sample = std::make_shared<Kaldrevian::ImmediateSample>();
    sample->picture = p.image;
    sample->format = p.format;
    // The sample is timed for the tick's target rather than shown on arrival.
    sample->displayImmediately = false;
    sample->presentationTime = tick.targetTimestamp;
    const bool took = output && output(sample, tickGeneration);
    guard.lock();
    // Figures are kept only for a picture the output took, with no flush in between and while the
    // probe's lease is active.
    if (took && tickGeneration == generation && probe.leaseActive(now) && p.decodedAt <= now) {
        if (p.frameTiming) probe.trace = S1FrameTrace{*p.frameTiming, p.receivedAt, p.decodedAt, now, target};
        else probe.trace.reset();
        if (p.receivedAt && *p.receivedAt <= p.decodedAt)
            probe.recordValue("수신→표시 제출 최대", (now - *p.receivedAt) * 1000, now);
        probe.recordValue("디코딩 후 대기 최대", (now - p.decodedAt) * 1000, now);
        // The interval has to be recorded before lastSubmission is overwritten on the next line.
        if (probe.lastSubmission) probe.recordValue("표시 제출 간격 최대", (now - *probe.lastSubmission) * 1000, now);
        probe.lastSubmission = now;
        probe.recordSubmission(now);
        probe.recordValue("표시 예약 여유 최대", std::max(target - now, 0.0) * 1000, now);
    }
    ++submitted;
}

// Flushes on suspending and on resuming, so the first sample after a pause must be a keyframe.
// Setting the same state again does nothing.
void ZorvikStreamPacedDisplay::setSuspended(bool flag) {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock);
        if (closed || suspended == flag) return;
        suspended = flag;
        flushLocked();
        // Otherwise the whole pause would count as the longest tick gap.
        lastTick.reset();
        l = link;
    }
    if (!l) return;
    // The link is touched on the main actor only: directly when already there, else by a post.
    if (Platform::MainActor::isCurrent()) l->setPaused(flag);
    else Platform::MainActor::post([l, flag] { l->setPaused(flag); });
}

// Closes without a failure report. The link is invalidated on the main actor, and the decoder is
// released on the decode queue because decodeLoop() uses it there without the lock.
void ZorvikStreamPacedDisplay::close() {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock);
        closed = true;
        flushLocked();
        l = link;
    }
    Platform::MainActor::post([l] {
        if (l) l->invalidate();
    });
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) {
            self->decoder.reset();
            self->decoderGeneration.reset();
        }
    });
}

// Reports at most once, as the first call to get through sets closed. With a generation given, the
// failure counts only while that generation is current and the display is not suspended; with none
// it always applies.
void ZorvikStreamPacedDisplay::fail(const std::string& text, std::optional<UUID> forGeneration) {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock);
        if (closed) return;
        if (forGeneration && (suspended || *forGeneration != generation)) return;
        closed = true;
        compressed.clear();
        compressedBytes = 0;
        pictures.flush();
        probe.flush();
        l = link;
    }
    auto report = failure;
    Platform::MainActor::post([l, report, text] {
        if (l) l->invalidate();
        if (report) report(text);
    });
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) {
            self->decoder.reset();
            self->decoderGeneration.reset();
        }
    });
}

std::map<std::string, double> ZorvikStreamPacedDisplay::statisticsRows(double now) {
    // Ticks and decoding write to the probe too, so reading it needs the lock.
    std::lock_guard guard(lock);
    return probe.statisticsRows(now);
}

// Returns nothing while closed or suspended, or without a good tick period from the last 2 s; the
// decode sum is then kept. A successful read resets it, so each average covers the time since the
// last read or flush: decodes of 4,000 and 6,000 µs give 5,000, and no decodes give 0.
std::optional<ZorvikStreamFeedback> ZorvikStreamPacedDisplay::feedbackRead() {
    std::lock_guard guard(lock);
    const double now = mediaTime();
    if (closed || suspended || !feedbackPeriodUS || !(now - feedbackTickAt <= 2)) return std::nullopt;
    const double average = feedbackDecodeCount > 0 ? std::round(feedbackDecodeUS / feedbackDecodeCount) : 0;
    feedbackDecodeUS = 0;
    feedbackDecodeCount = 0;
    return ZorvikStreamFeedback{int(std::clamp(average, 0.0, 1'000'000.0)), *feedbackPeriodUS};
}

void ZorvikStreamPacedDisplay::setMaximumPictures(int n) {
    std::lock_guard guard(lock);
    if (closed) return;
    pictures.setMaximumPictures(n);
}

} // namespace WindowsRemoteClient
