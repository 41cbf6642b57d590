/*
 * Sets the starting and restart state of the rate controller and keeps the sliding window of
 * round-trip samples whose smallest value is the reference.
 */
#include "Kaldrevian/Transport/ZorvikStreamS2RateRecords.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

void ZorvikStreamS2Controller::configure(std::int64_t bitrate, bool reset) {
    auto b = std::max<std::int64_t>(bitrate, 3000000);
    ceiling = std::min<std::int64_t>(b, 30000000);
    if (!reset) {
        // Without a reset the target can only fall: under a ceiling of 5000000, 8000000 becomes
        // 5000000 and 4000000 stays.
        target = std::min(ceiling, target);
        return;
    }
    target = std::min<std::int64_t>(b, 10000000);
    // Minus infinity makes any interval since the last sample or change count as long enough.
    sampled = changed = -std::numeric_limits<double>::infinity();
    healthySince.reset();
    pressureSince.reset();
    lastReducedProgress.reset();
    reducedThisEpisode = false;
    reason = "시작 전송량";
}

void ZorvikStreamS2Controller::restartEpisode(double now) {
    healthySince.reset();
    pressureSince.reset();
    lastReducedProgress.reset();
    reducedThisEpisode = false;
    sampled = -std::numeric_limits<double>::infinity();
    changed = now;
    reason = "새 경로 수신 확인 중";
}

namespace {
// A sample exactly 30 s old still counts; one later than now does not.
bool inWindow(const ZorvikStreamS2Baseline::Sample& s, double now) {
    return s.at <= now && now - s.at <= ZorvikStreamS2Baseline::windowSeconds;
}
} // namespace

void ZorvikStreamS2Baseline::record(bool trusted, double value, double now) {
    // The negated range also turns away NaN, for which both comparisons are false.
    if (!std::isfinite(now) || !(value >= 0 && value < 30)) return;
    std::erase_if(samples, [&](const Sample& s) { return !inWindow(s, now); });
    // An untrusted sample may only lower an existing minimum, never start a baseline or equal it.
    if (!trusted) {
        if (samples.empty()) return;
        auto smallest = std::min_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.value < b.value; })->value;
        if (!(value < smallest)) return;
    }
    samples.push_back({now, value});
    if (samples.size() > maximumSamples) samples.erase(samples.begin(), samples.end() - maximumSamples);
    reference = std::min_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.value < b.value; })->value;
}

// Judges age at the given time without removing anything; empty when no sample is in the window.
std::optional<double> ZorvikStreamS2Baseline::minimum(const std::vector<Sample>& samples, double now) {
    std::optional<double> best;
    for (auto& s : samples)
        if (inWindow(s, now) && (!best || s.value < *best)) best = s.value;
    return best;
}

} // namespace Kaldrevian
