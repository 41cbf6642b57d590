// The paced display's display-link side: each refresh, at most one decoded
// picture due at the stream's cadence goes to the owner stamped with the
// host time of the refresh it is reserved for; the statistics of the ticks,
// the 5 s report (shared with the Windows client's paced display) and the
// screen-change sampling.
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <cmath>
#include <cstdlib>

namespace Kaldrevian {

namespace {
const Platform::Log zorvikStreamPacedPresentationLogger{"com.telvorani.kaldrevian.agent", "ZorvikStreamPacing"};
double zorvikStreamPacedPresentationSecondsOf(Platform::Duration d) { return std::chrono::duration<double>(d).count(); }
Platform::Duration durationOf(double s) {
    return std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(s));
}
std::string floating(double v) { return fmt::format("{:f}", v); }
} // namespace

// Takes the tick's readings under the lock and tries to present only after releasing it. The order
// matters: the window is updated before present() asks it for a refresh, and the report is written
// first, so a picture submitted by this tick counts in the next report.
void ZorvikStreamPacedDisplay::handleTick(const Platform::UI::DisplayLink::Tick& tick) {
    // 1.
    const bool ok = ready && ready();
    const double now = mediaTime();
    const double tt = zorvikStreamPacedPresentationSecondsOf(tick.targetTimestamp), ts = zorvikStreamPacedPresentationSecondsOf(tick.timestamp);
    // 2.
    std::unique_lock guard(lock);
    if (closed) return;
    // 3.
    const double rate = 1 / std::max(tt - ts, 0.001);
    tickCadence.record(0, false, now, 0);
    probe.recordEvent("표시 콜백 FPS", 1, now);
    // rate is the inverse of the tick's period, which is floored at 1 ms: it stays finite when
    // both timestamps coincide and cannot exceed 1000 Hz.
    probe.recordValue("표시 예정 주사율", rate, now);
    if (lastTick) maximumTickGapMS = std::max(maximumTickGapMS, (now - *lastTick) * 1000);
    lastTick = now;
    // 4.
    presentationWindow.update(now, tt, tt - ts);
    // 5. A reservation still ahead is a picture on its way, not a gap.
    if (ok) {
        const auto& reserved = presentationWindow.reserved;
        // With a refresh reserved at 100.016 s, an empty buffer at 100.005 s is no underrun; from
        // 100.0155 s on it is. The 0.5 ms lets a tick that lands slightly early still count.
        if (pictures.pictures.empty() && (!reserved || now >= *reserved - 0.0005)) {
            ++underruns;
            probe.recordEvent("화면 없음 틱", 1, now);
        }
    } else {
        ++blockedTicks;
        probe.recordEvent("렌더러 대기 틱", 1, now);
    }
    // 6.
    if (now - lastReport >= reportInterval)
        writeReport(zorvikStreamPacedPresentationLogger, now, rate, pictures.dropped, pictures.pictures.size());
    // 7.
    startDecodeLoop();
    guard.unlock();
    // 8.
    if (ok) present();
}

// Presents between ticks. Token and generation must still be current, so a wake that was replaced,
// already used or overtaken by a flush does nothing. The inner scope frees the lock before
// present() takes it.
void ZorvikStreamPacedDisplay::earlyPresentation(const UUID& token, const UUID& forGeneration) {
    {
        std::lock_guard guard(lock);
        if (presentationWake != token || generation != forGeneration || closed) return;
        presentationWake.reset();
    }
    present();
}

// Hands over at most one picture, for ticks and early wakes alike. ready(), output and onStages
// run without the lock, so the receive thread can flush during the hand-over; the generation
// copied beforehand shows afterwards whether it did.
void ZorvikStreamPacedDisplay::present() {
    // 1.
    if (!ready || !ready()) return;
    // 2.
    const double now = mediaTime();
    std::unique_lock guard(lock);
    if (closed || pictures.pictures.empty()) return;
    // 3.
    const auto t = presentationWindow.next(now);
    if (!t) return;
    // 4.
    const std::int64_t d0 = pictures.dropped;
    auto taken = pictures.take(now, [&](Picture&& stale) { dropped(stale, "stale", now); });
    if (!taken) return;
    Picture picture = std::move(taken->first);
    // 5.
    const UUID g = generation;
    // Counts the drops of this take() alone: dropped going from 5 to 7 is an event of 2.
    probe.recordEvent("표시 전 화면 교체", pictures.dropped - d0, now);
    maximumAgeMS = std::max(maximumAgeMS, taken->second * 1000);
    // 6. Taking a picture is what lets a held decode loop go on.
    startDecodeLoop();
    guard.unlock();
    // 7.
    SampleRef sample;
    if (picture.image) {
        auto made = std::make_shared<ImmediateSample>();
        made->picture = picture.image;
        made->displayImmediately = false;
        made->presentationTime = durationOf(*t);
        if (picture.frameTiming) made->sentAt = (picture.frameTiming->earliestSent + picture.frameTiming->latestSent) / 2;
        // UDP frames carry no arrival time of their own: they reach the pacer as their last datagram is taken in.
        made->receivedAt = picture.receivedAt ? picture.receivedAt : std::optional<double>(picture.enqueuedAt);
        made->decodedAt = picture.decodedAt;
        sample = std::move(made);
    }
    // The picture has already left the buffer here, so one without an image is reported as a
    // failure and not tried again.
    if (!sample) return fail(sampleFailureText, false);
    // 8.
    const bool accepted = output && output(sample, g);
    // 9. A flush meanwhile emptied the records this would finish.
    guard.lock();
    const bool same = generation == g;
    if (same && picture.serial) lifecycle.finish(*picture.serial, accepted ? "submit" : "reject", *t, mediaTime());
    // 10.
    if (accepted) {
        if (same) recordSubmission(picture, *t);
        // Counted even when a flush changed the generation, because the owner did accept the
        // picture; the probe's figures and the lifecycle record are skipped then.
        ++submitted;
        if (onStages) {
            auto report = onStages;
            guard.unlock();
            report(Stages{picture.enqueuedAt, picture.decodeBegan, picture.decodeEnded, picture.decodedAt, now, *t, picture.image});
        }
    } else {
        probe.recordEvent("표시 제출 거절", 1, mediaTime());
    }
}

// Called with the lock held. The test of decodedAt against now keeps the recorded waits from going
// negative.
void ZorvikStreamPacedDisplay::recordSubmission(const Picture& p, double scheduled) {
    const double now = mediaTime();
    if (probe.leaseOpen(now) && p.decodedAt <= now) {
        if (p.frameTiming) probe.trace = S1FrameTrace{*p.frameTiming, p.receivedAt, p.decodedAt, now, scheduled};
        else probe.trace.reset();
        if (p.receivedAt && *p.receivedAt <= p.decodedAt)
            probe.recordValue("수신→표시 제출 최대", (now - *p.receivedAt) * 1000, now);
        probe.recordValue("디코딩 후 대기 최대", (now - p.decodedAt) * 1000, now);
        if (probe.lastSubmission) probe.recordValue("표시 제출 간격 최대", (now - *probe.lastSubmission) * 1000, now);
        probe.lastSubmission = now;
        std::erase_if(probe.submissions, [&](double at) { return now - at > 1; });
        probe.submissions.push_back(now);
        if (probe.submissions.size() > S1FrameProbe::maximumSamples)
            probe.submissions.erase(probe.submissions.begin(), probe.submissions.end() - S1FrameProbe::maximumSamples);
    }
    // Outside the lease check because recordValue() makes its own. A refresh 12 ms ahead records
    // 12, one already past records 0.
    probe.recordValue("표시 예약 여유 최대", std::max(scheduled - now, 0.0) * 1000, now);
}

// droppedTotal belongs to the picture buffer and keeps running, while the counters, maxima and
// cadences here start again after each report. lastTick is kept, so the gap across a report enters
// the next one.
void ZorvikStreamPacingStatistics::writeReport(const Platform::Log& log, double now, double rate, std::int64_t droppedTotal,
                                               std::size_t queueFrames) {
    using Platform::Log;
    log.notice("stutter_pacing",
               {Log::pub("decoded", decoded), Log::pub("submit_attempts", submitted), Log::pub("decoder_drops", decoderDrops),
                Log::pub("decoded_drops_total", droppedTotal), Log::pub("empty_or_skipped_ticks", underruns),
                Log::pub("layer_blocked_ticks", blockedTicks), Log::pub("compressed_overflows", overflows),
                Log::pub("queue_frames", queueFrames), Log::pub("queue_age_max_ms", floating(maximumAgeMS)),
                Log::pub("decode_max_ms", floating(maximumDecodeMS)), Log::pub("tick_gap_max_ms", floating(maximumTickGapMS)),
                Log::pub("target_hz", floating(rate))});
    log.notice("stutter_intervals stage=decoded " + decodeCadence.summary());
    log.notice("stutter_intervals stage=display_tick " + tickCadence.summary());
    decodeCadence.clear();
    tickCadence.clear();
    lastReport = now;
    decoded = submitted = decoderDrops = underruns = overflows = blockedTicks = 0;
    maximumAgeMS = maximumDecodeMS = maximumTickGapMS = 0;
}

// Relies on the caller holding the lock. Formats the probe reads directly are measured in place;
// others are converted on motionWorker, one at a time.
void ZorvikStreamPacedDisplay::motionSample(Platform::Video::PixelBufferRef image, double now) {
    if (!image) return;
    const std::uint32_t code = pixelFormatCode(image->format());
    if (measuredDirectly(code)) return probe.measureMotion(*image, now);
    // Requests have a limit of their own beside the one on measured images, since a failed
    // conversion leaves lastImageAt where it was.
    if (!probe.leaseOpen(now) || now - probe.lastImageAt < 0.25 || motionInFlight || now - lastMotionRequest < 0.25) return;
    motionInFlight = true;
    lastMotionRequest = now;
    // A queued job does not keep the display alive. It holds its own image and sampler, so
    // replacing motionSampler does not touch it.
    std::weak_ptr<ZorvikStreamPacedDisplay> weak = weak_from_this();
    motionWorker->async([weak, image = std::move(image), code, noted = generation, sampler = motionSampler] {
        // Converted without the lock; the result counts only for the same generation.
        const auto converted = sampler->transfer(*image);
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock);
        // Cleared before the check for closing and generation; a discarded result would otherwise
        // block later requests.
        self->motionInFlight = false;
        if (self->closed || self->generation != noted) return;
        const double at = mediaTime();
        self->probe.recordValue("화면 변화 원본 픽셀 형식", double(code), at);
        if (converted.buffer) return self->probe.measureMotion(*converted.buffer, at);
        self->probe.recordValue("화면 변화 측정 실패 단계", 4, at);
        // The probe refuses negative values, so a status of -12 is recorded as 12.
        self->probe.recordValue("화면 변화 변환 오류", std::abs(double(converted.status)), at);
    });
}

} // namespace Kaldrevian
