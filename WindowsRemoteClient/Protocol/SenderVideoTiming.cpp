/*
 * Filters the PC's video measurements, keeps the last accepted report with its arrival time, and
 * turns it into display text. accept stores a report only after all its checks, and text shows it
 * for as long as track, epoch and age fit, so both need uptimes from the same clock.
 * MediaTimingAverage stands apart: it keeps the previous totals and turns the growth since then
 * into a per-frame time.
 */
#include "WindowsRemoteClient/Protocol/SenderVideoTiming.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace WindowsRemoteClient {

namespace {
// An absent value passes, since the fields are optional. Both bounds are included; NaN and
// infinity fail.
bool inRange(const std::optional<double>& v, double lo, double hi) { return !v || (std::isfinite(*v) && *v >= lo && *v <= hi); }
// The limit is in UTF-8 bytes: 33 Hangul syllables take 99 and fit, 34 take 102 and do not.
bool textFits(const std::optional<std::string>& t) { return !t || utf8Bytes(*t) <= 100; }
} // namespace

// Leaves the windows fields unchecked; accept tests those itself.
bool SenderVideoTiming::isValid() const {
    if (trackID.empty() || utf8Bytes(trackID) > 100) return false;
    if (!textFits(encoderImplementation) || !textFits(qualityLimitationReason)) return false;
    if (!inRange(configuredFPS, 1, 120)) return false;
    if (!inRange(bitrateCeilingBps, 0, 400'000'000) || !inRange(encoderTargetBitrateBps, 0, 400'000'000)) return false;
    for (const auto* v : {&encodeMS, &sendQueueMS, &captureAgeMS, &sourceSubmitMS, &averageQP, &captureFPS, &staleCaptureDrops})
        if (!inRange(*v, 0, 60'000)) return false;
    return true;
}

std::string SenderVideoTiming::statisticsText() const {
    struct Row {
        const std::optional<double>* value;
        const char* label;
        const char* unit;
        bool mbps;
    };
    const Row rows[] = {
        {&windowsTargetFPS, "목표 프레임", "FPS", false},
        {&windowsTargetBitrateBps, "목표 비트레이트", "Mbps", true},
        {&captureFPS, "PC 캡처", "FPS", false},
        {&windowsEncodedFPS, "PC 인코딩", "FPS", false},
        {&windowsSendFPS, "PC 전송", "FPS", false},
        {&windowsVideoBitrateBps, "PC 전송량", "Mbps", true},
        {&windowsReceivedVideoBitrateBps, "수신 영상", "Mbps", true},
        {&windowsReceivedProbeBitrateBps, "수신 탐색 (최근 구간)", "Mbps", true},
        {&windowsReceivedProbePackets, "수신 탐색 조각 (최근 구간)", "개", false},
        {&windowsDeliveredBitrateBps, "관측 전달량 (최근 구간)", "Mbps", true},
        {&encodeMS, "인코딩 처리", "ms", false},
        {&captureAgeMS, "캡처→인코딩 완료", "ms", false},
        {&sendQueueMS, "전송 대기", "ms", false},
    };
    std::string out;
    for (const auto& r : rows) {
        // A figure the PC did not send gets no row, rather than a zero. The closing note is added
        // in any case, so the text is never empty.
        if (!*r.value) continue;
        // The first star follows the row's pointer, the second opens the optional. 12,345,678
        // bit/s comes out as 12.3 Mbps.
        const double v = r.mbps ? **r.value / 1'000'000 : **r.value;
        out += fmt::format("{} {:.1f} {}\n", r.label, v, r.unit);
    }
    // This viewer shows the picture on a Mac.
    out += "PC 전송 수치는 PC 내부 측정값이에요. Mac 표시 프레임이나 전체 반응 지연을 뜻하지 않아요.";
    return out;
}

void WindowsVideoStatistics::accept(const SenderVideoTiming& r, std::optional<std::int64_t> version,
                                    const std::optional<std::string>& trackID, const std::optional<UUID>& epoch, double uptime) {
    // An empty version also differs from 1, so the report is dropped then too.
    if (version != 1 || !r.isValid()) return;
    if (!trackID || *trackID != r.trackID) return;
    // Both epochs must be present; two absent ones do not count as equal.
    if (!epoch || !r.windowsEpoch || *r.windowsEpoch != *epoch) return;
    if (!std::isfinite(uptime)) return;
    // Unlike the figures below, the sample length is required: above 0 and at most 60 s.
    if (!r.windowsSampleSeconds || !std::isfinite(*r.windowsSampleSeconds) || *r.windowsSampleSeconds <= 0 || *r.windowsSampleSeconds > 60)
        return;
    if (!inRange(r.windowsEncodedFPS, 0, 1000) || !inRange(r.windowsSendFPS, 0, 1000) || !inRange(r.windowsTargetFPS, 0, 1000)) return;
    for (const auto* v : {&r.windowsVideoBitrateBps, &r.windowsTargetBitrateBps, &r.windowsReceivedVideoBitrateBps,
                          &r.windowsReceivedProbeBitrateBps, &r.windowsDeliveredBitrateBps})
        if (!inRange(*v, 0, 1'000'000'000)) return;
    // Packets travel as a double but must be whole: 12.5 differs from its truncation 12, so that
    // report is dropped.
    if (const auto& p = r.windowsReceivedProbePackets; p && (!inRange(p, 0, 1'000'000) || *p != std::trunc(*p))) return;
    // Reached only when everything passed, so a bad report cannot replace part of a good one.
    latest = Latest{r, uptime};
}

std::optional<std::string> WindowsVideoStatistics::text(std::optional<std::int64_t> version,
                                                        const std::optional<std::string>& trackID,
                                                        const std::optional<UUID>& epoch, double uptime) const {
    // A report accepted at uptime 10 shows at 12.9 and no longer at 13. An uptime before 10 does
    // not show it either.
    if (latest && trackID && latest->report.trackID == *trackID && epoch && latest->report.windowsEpoch == *epoch &&
        uptime >= latest->acceptedAt && uptime - latest->acceptedAt < 3)
        return latest->report.statisticsText();
    if (version == 1) return std::string(waitingLine);
    return std::nullopt;
}

std::optional<double> MediaTimingAverage::update(const std::string& id, std::optional<double> seconds, std::optional<double> frames) {
    if (!seconds || !frames || !std::isfinite(*seconds) || !std::isfinite(*frames) || *seconds < 0 || *frames < 0) {
        // Forgets the old totals, so the next valid call only sets a new starting point and
        // returns none.
        previous.reset();
        return std::nullopt;
    }
    std::optional<double> result;
    // Frames must have grown, which also rules out a division by zero. Seconds may stand still,
    // giving 0 ms. Totals that fell, as after a restart, give none.
    if (previous && previous->id == id && previous->seconds <= *seconds && previous->frames < *frames) {
        // From 1.0 s and 100 frames to 1.6 s and 130 frames: 600 ms over 30 frames is 20 ms each.
        const double v = (*seconds - previous->seconds) * 1000 / (*frames - previous->frames);
        if (std::isfinite(v) && v >= 0) result = v;
    }
    // Stored even without a result, so a new id or restarted totals become the base of the next
    // call.
    previous = Previous{id, *seconds, *frames};
    return result;
}

} // namespace WindowsRemoteClient
