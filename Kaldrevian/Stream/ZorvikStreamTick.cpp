// The stream's clock: the 30 ms tick (keep-alives, pings, acknowledgements,
// adaptive quality, stalls, keyframe re-requests), the recovery trace and the
// once-a-second statistics report and status line.
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <fmt/format.h>

namespace Kaldrevian {

using Platform::Log;
using ST = ZorvikStreamStutterTest;

// run is the generation the clock was started for. After a reset the generation differs, so a late
// tick does nothing. Steps below can fail or reset the stream, hence the repeated checks before
// going on.
void ZorvikStreamStream::tick(UUID run) {
    if (run != generation || !ready) return;
    const double now = Platform::uptimeSeconds();
    bool allowed;
    {
        // Copied once under the lock, so the whole tick works with one value and holds no lock
        // while it sends.
        std::lock_guard guard(lock);
        allowed = captureAllowed;
    }

    // 2. A stalled S2 delivery: the host renews its video offer once per plan start.
    if (host && !s2DeadlineActive() && !renewedStalledVideo && hostPlan && hostPlan->stutterTest == ST::s2 &&
        hostPlan->transport == ZorvikStreamTransport::webRTC && (!viewerBackgroundUntil || !(*viewerBackgroundUntil > now)) &&
        !delivery.entries.empty() && now - delivery.entries.front().time >= 8 && now - std::max(connectedAt, deliveryProgressAt) >= 8 &&
        allowed) {
        // Set before reset, which leaves it alone, so the new offer can't trigger another renewal
        // under the same plan. Both the oldest unacknowledged entry and the last progress must be
        // 8 s back: an entry 9 s old with progress 7.9 s ago renews nothing.
        renewedStalledVideo = true;
        logger.notice("s2_recovery", {Log::pub("reason", "stalled_delivery"), Log::pub("renew_video_offer", "true")});
        // The tuning and the plan are copied by value first, because the originals belong to the
        // run that reset ends. The S2 state, by contrast, starts afresh from the plan's bitrate.
        const auto tuning = advancedQueue;
        const auto plan = *hostPlan;
        reset();
        advancedQueue = tuning;
        s2 = {};
        s2.configure(plan.bitrate, true);
        applyPlanRates(plan);
        bindDataChannels(plan);
        // The generation has changed, so the remaining steps would work for a run that is over.
        return;
    }
    // 3. The viewer asks for S2 recovery after 5 s without (new) video.
    if (!host && s2DeadlineActive() && now - std::max(connectedAt, lastVideoReceivedAt) >= 5 &&
        (lastVideoReceivedAt == 0 || s2Reassembly.lost > s2LostAtLastVideo))
        requestS2Recovery(now);
    // 4-6: the UDP steps before the keep-alive.
    if (mode == ZorvikStreamTransport::udp && !tickUDP(now)) return;

    // 8. Hardware re-check and keep-alive.
    if (host) {
        scheduleHardwareRecheck(now);
        // Exactly 30 ms of silence is enough, 29 ms is not. The S2 test gets no keep-alives.
        if (allowed && stutterTest != ST::s2 && now - lastSentAt >= 0.03) sendKeepAlive();
    }
    // 9. Pings.
    if (now - lastPing >= 0.25) {
        lastPing = now;
        Bytes payload;
        if (!host && offer && offer->frameTimingVersion == 1) {
            // A ping exactly 2 s old stays. At one per 0.25 s that window could hold nine times,
            // from 0 to 2.0 s, so the cap below keeps the newest eight.
            std::erase_if(timingPings, [&](double t) { return now - t > 2; });
            timingPings.push_back(now);
            if (timingPings.size() > 8) timingPings.erase(timingPings.begin(), timingPings.end() - 8);
            payload.assign(ZorvikStreamPayload::frameTimingPing.begin(), ZorvikStreamPayload::frameTimingPing.end());
        }
        // Stamped with this side's uptime, the same value just stored in timingPings; keep-alives
        // and acknowledgements carry wall time instead.
        sendMessage(ZorvikStreamMessage::encode(ZorvikStreamKind::ping, now, false, payload), false, false, nullptr, nullptr);
    }
    if (!ready || run != generation) return; // a send may have failed the stream
    // 10. The UDP silence check.
    if (mode == ZorvikStreamTransport::udp && !checkUDPSilence(now)) return;

    // 11. Rate control and adaptive quality.
    if (host && allowed) {
        // The S2 test has its own rate control and skips the adaptive quality below.
        if (stutterTest == ST::s2) updateS2Rate(now);
        bool changing;
        {
            std::lock_guard guard(lock);
            changing = changingEncoderPolicy;
        }
        // No new decision while the encoder is still changing to the last one, and none for a plan
        // with fixed video.
        if (stutterTest != ST::s2 && !changing && !(hostPlan && hostPlan->fixedVideo)) {
            // The counters are unsigned. With 100 sent and 120 acknowledged a plain subtraction
            // would wrap to a huge backlog; this gives 0.
            const auto unacknowledged = delivery.sent >= delivery.acknowledged ? delivery.sent - delivery.acknowledged : 0;
            // baselineRTT is infinite until a round trip is known. The call below then gets 0 for
            // it and is told that there is no usable feedback.
            const bool finite = std::isfinite(baselineRTT);
            const bool progressing = deliveryProgressAt > 0 && now - deliveryProgressAt < 2;
            // Capped before the cast, since a value above INT64_MAX would not fit the signed
            // parameter.
            if (adaptiveQuality.updateForBacklog(std::int64_t(std::min<std::uint64_t>(unacknowledged, std::uint64_t(INT64_MAX))),
                                                 finite && deliveryFeedback, progressing, deliveredRate.current(now),
                                                 advancedQueue, now, connectedAt, delivery.oldestUnacknowledgedAge(now),
                                                 finite ? baselineRTT : 0, videoBacklog.oldestFrameAge(now)))
                applyEncoderPolicy(software);
        }
    }
    // 12. Stall failure.
    if (host && stutterTest != ST::s2 && videoBacklog.isStalled(remoteRoute, now, connectedAt)) {
        // The stream is over after this, so the tick ends here. connectedAt is part of the test,
        // which spares a young connection even if its oldest frame has waited long.
        fail("영상 수신이 멈췄어요.", std::nullopt);
        return;
    }
    // 13. Keyframe re-request. A request the encoder never answered is asked
    // again: the sender drops every delta until a keyframe comes.
    if (host && (keyframeWanted || needsKeyframe) && (s2DeadlineActive() || videoBacklog.entries.empty())) {
        // Two seconds holds for a remote route without a known RTT. With one, an answer gets a
        // round trip plus 0.25 s: RTT 0.1 s gives 0.35 s, and 1.9 s gives 2.15 s, clamped to 2.0.
        double interval = 2.0;
        if (!remoteRoute || gameMode || mode == ZorvikStreamTransport::udp) interval = 0.25;
        else if (std::isfinite(baselineRTT) && baselineRTT >= 0) interval = std::clamp(baselineRTT + 0.25, 0.25, 2.0);
        if (now - lastKeyframeRequest >= interval) {
            // Only keyframeWanted is cleared. needsKeyframe stays, which is what brings the
            // request back after the next interval.
            lastKeyframeRequest = now;
            keyframeWanted = false;
            // The copied pointer keeps the encoder alive if another thread replaces it, and lets
            // the request go out without holding the lock.
            std::shared_ptr<ZorvikStreamHEVCEncoder> current;
            {
                std::lock_guard guard(lock);
                current = encoder;
            }
            if (current) current->requestKeyframe();
        }
    }
    // 14. The viewer's acknowledgements.
    if (!host && !acknowledgementsHeld && offer && offer->deliveryFeedback == true) {
        const bool s2Test = stutterTest == ST::s2;
        const double interval = s2Test ? 0.1 : 0.25;
        // The S2 test reports even when nothing new came; otherwise an idle stream sends no
        // acknowledgements.
        if ((s2Test || receivedVideoBytes != lastAcknowledgedVideoBytes) && now - lastDeliveryReport >= interval) {
            lastDeliveryReport = now;
            lastAcknowledgedVideoBytes = receivedVideoBytes;
            const double wall = Platform::wallSecondsSince1970();
            if (s2DeadlineActive()) {
                // Drained before the acknowledgement is built, since that carries s2Retired and
                // s2Received. Delivering may end the run, so that is checked before sending.
                deliverS2Outputs(s2Reassembly.drain(now));
                if (!ready || run != generation) return;
                sendMessage(ZorvikStreamMessage::encode(ZorvikStreamKind::s2Acknowledgement, wall, false,
                                                        ZorvikStreamPayload::s2Acknowledgement({s2Retired, s2Received})),
                            false, false, nullptr, nullptr);
            } else {
                // Carries the running total and not the increase, so a later acknowledgement makes
                // up for a lost one.
                auto ack = ZorvikStreamMessage::encode(ZorvikStreamKind::byteAcknowledgement, wall, false,
                                                       ZorvikStreamPayload::byteAcknowledgement(std::uint64_t(receivedVideoBytes)));
                if (s2ReliableRecovery && receivedVideoBytes != 0 && !alternateAckPending && now - lastAlternateAck >= 1) {
                    // In reliable recovery the same acknowledgement also takes the alternate path,
                    // at most once a second, never two at a time and not before the first video
                    // byte. It must go before the send below, which moves the message away.
                    lastAlternateAck = now;
                    sendAlternateAcknowledgement(ack);
                }
                sendMessage(std::move(ack), false, false, nullptr, nullptr);
            }
        }
    }
    if (!ready || run != generation) return;
    // 15-16. Peaks, cadence and the report.
    recordVideoPeaks(now);
    reportCadence(now);
    if (now - lastReport >= (gameMode ? 5.0 : 1.0)) report(now);
}

void ZorvikStreamStream::sendKeepAlive() {
    auto message = std::make_shared<const Bytes>(
        ZorvikStreamMessage::encode(ZorvikStreamKind::keepAlive, Platform::wallSecondsSince1970(), false, {}));
    // Counts as sent whatever becomes of the write, so a failing or missing connection is tried
    // again only after another 30 ms.
    lastSentAt = Platform::uptimeSeconds();
    if (mode == ZorvikStreamTransport::tcp) {
        if (connection) connection->send(message, [](std::optional<ZorvikStreamWriteError>) {});
        return;
    }
    // Anything but TCP ends up here, UDP mode included.
    rtc->send(message, [](std::optional<ZorvikStreamRTCTransport::Error>) {});
}

void ZorvikStreamStream::traceStutterRecovery(const std::string& reason, double now, double waitMS) {
    // One limit for all reasons together: a resume within 0.25 s of a traced age event isn't
    // logged. A skipped call leaves lastRecoveryTrace alone, so it doesn't extend the wait.
    if (now - lastRecoveryTrace < 0.25) return;
    lastRecoveryTrace = now;
    logger.notice("stutter_recovery",
                  {Log::pub("reason", reason), Log::pub("test", std::int64_t(stutterTest)), Log::pub("remote", remoteRoute),
                   Log::pub("frames", std::int64_t(videoBacklog.entries.size())), Log::pub("bytes", videoBacklog.bytes),
                   Log::pub("age_ms", videoBacklog.oldestFrameAge(now) * 1000), Log::pub("wait_ms", waitMS)});
}

void ZorvikStreamStream::report(double now) {
    // Kept because the viewer's rates below cover the time since the previous report, which the
    // next line overwrites.
    const double previous = lastReport;
    lastReport = now;
    if (host) {
        ZorvikStreamConfigurationReport r;
        r.configuration = encoderDescription;
        r.encoderMS = encodeMS;
        if (appliedStutterTest) {
            r.stutterTest = std::int64_t(*appliedStutterTest);
            r.shortBacklogTestActive = StutterTest::includesTransport(*appliedStutterTest) && !remoteRoute && !gameMode;
        }
        if (mode == ZorvikStreamTransport::udp) {
            // A UDP rate older than 3 s, or stamped later than now, is left out of the report
            // instead of being shown as current.
            if (udpDeliveredRate && now - udpDeliveredRate->time >= 0 && now - udpDeliveredRate->time <= 3)
                r.observedDeliveredBPS = udpDeliveredRate->bitsPerSecond;
        } else {
            r.observedDeliveredBPS = deliveredRate.current(now);
        }
        if (hostPlan && !hostPlan->fixedVideo) r.automaticTargetBPS = encoderOutput(*hostPlan).bitrate;
        std::shared_ptr<ZorvikStreamHEVCEncoder> current;
        {
            std::lock_guard guard(lock);
            current = encoder;
        }
        std::map<std::string, double> pipeline;
        if (current) pipeline = current->pipelineStatistics(now);
        if (stutterTest == ST::s2) addS2Pipeline(pipeline, current.get(), now);
        pipeline["전송 대기"] = videoBacklog.oldestFrameAge(now) * 1000;
        pipeline["호스트 복구 횟수"] = double(s1RecoveryCount);
        // The count covers one report interval, so it starts again once read.
        s1RecoveryCount = 0;
        r.pipeline = std::move(pipeline);
        Bytes json;
        try {
            // A report that can't be encoded is dropped. lastReport has already moved, so the next
            // attempt waits a whole interval.
            json = r.encode();
        } catch (const Wire::EncodingError&) {
            return;
        }
        sendMessage(ZorvikStreamMessage::encode(ZorvikStreamKind::configurationReport, Platform::wallSecondsSince1970(), false, json),
                    false, false, nullptr, nullptr);
        return;
    }
    // Time before the connection doesn't count. Connected 5 s ago and last reported 1.5 s ago,
    // elapsed is 1.5: 45 frames give 30 fps, and 3,000,000 bytes give 16.0 Mbps.
    const double elapsed = std::max(now - std::max(previous, connectedAt), 1.0);
    auto rttText = rttMS ? fmt::format("{:.1f} ms", *rttMS) : std::string("측정 중");
    std::string line = route + " · " + configurationReport + " · 수신 " + std::to_string(std::int64_t(double(receivedFrames) / elapsed)) +
                       " fps · " + fmt::format("{:.1f}", double(receivedBytes) * 8 / elapsed / 1'000'000) + " Mbps";
    if (stutterTest == ST::s2) {
        const char* how = s2DeadlineActive() ? "기한 전송" : s2ReliableRecovery ? "연속 전송 복구" : "호환 전송";
        // A round trip measured more than 6 s ago is shown as not measured.
        auto iceText = iceRTT && now - iceRTT->time <= 6 ? fmt::format("{:.1f} ms", iceRTT->milliseconds) : std::string("미측정");
        line += std::string(" · S2 ") + how + " · ICE 왕복 " + iceText + " · 제어 왕복 " + rttText;
    } else {
        line += " · RTT " + rttText;
    }
    line += " · 수신→표시 큐 " + (receiveToEnqueueMS ? fmt::format("{:.2f} ms", *receiveToEnqueueMS) : std::string("—"));
    if (mode == ZorvikStreamTransport::udp)
        line += " · UDP 복구 " + std::to_string(udpReassembly.recovered) + "조각 · 손실 " + std::to_string(udpReassembly.lost) + "건";
    // Frames and bytes start over for the next line, while the UDP counts above are left to run on
    // as totals.
    receivedFrames = 0;
    receivedBytes = 0;
    deliverStatus(line);
}

// Adds to the caller's map. Values not known yet, such as the baseline round trip, are left out so
// they can't be mistaken for a measured 0. current may be null and then gives a target of 0.
void ZorvikStreamStream::addS2Pipeline(std::map<std::string, double>& p, ZorvikStreamHEVCEncoder* current, double now) const {
    p["S2 목표 Mbps"] = current ? double(current->bitrate()) / 1'000'000 : 0;
    p["S2 실시간 변경"] = double(s2LiveUpdates);
    p["S2 변경 실패"] = double(s2UpdateFailures);
    p["S2 원본 대기"] = s2AdmissionPaused ? 1 : 0;
    const bool finite = std::isfinite(baselineRTT);
    if (finite) p["S2 기준 왕복"] = baselineRTT * 1000;
    const double age = delivery.oldestUnacknowledgedAge(now);
    p["S2 미확인 영상 나이"] = age * 1000;
    // The wait beyond one round trip and 100 ms of slack: an age of 0.35 s with a 0.05 s baseline
    // gives 200 ms, and anything within the allowance gives 0.
    p["S2 초과 대기"] = finite ? std::max(0.0, age - baselineRTT - 0.1) * 1000 : 0;
    // Left out until the first progress and capped at one minute.
    if (deliveryProgressAt > 0) p["S2 수신 확인 나이"] = std::min((now - deliveryProgressAt) * 1000, 60'000.0);
    p["S2 원본 정지 시간"] = s2Admission.paused && s2Admission.pausedSince ? std::max(0.0, (now - *s2Admission.pausedSince) * 1000) : 0;
    p["S2 원본 정지 최대"] = s2Admission.maximumPause * 1000;
    p["S2 기한 전송"] = s2DeadlineActive() ? 1 : 0;
    p["S2 연속 전송 복구"] = s2ReliableRecovery ? 1 : 0;
    p["S2 송신 기한 폐기"] = double(s2LocalExpired);
    if (iceRTT && now - iceRTT->time <= 6) p["S2 호스트 ICE 왕복"] = iceRTT->milliseconds;
}

} // namespace Kaldrevian
