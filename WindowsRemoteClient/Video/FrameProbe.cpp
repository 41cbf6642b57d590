/*
 * Collects display timings and turns them into named rows for a statistics reader. Reading drives
 * the recording: statisticsRows renews a lease, and recordValue and sampleMotion do nothing once
 * it has run out, while recordSubmission records regardless. The rows describe the last second
 * before the call. A flush empties the records and shows up in the next read within the lease.
 * Times are in seconds, the send estimates in milliseconds.
 */
#include "WindowsRemoteClient/Video/FrameProbe.h"
#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
struct Estimate {
    double lower, upper, estimate, error;
};
// Milliseconds from the send window to a local time; none when the window
// or the time makes no sense.
std::optional<Estimate> sendEstimate(double t, const Kaldrevian::S1FrameTiming& f) {
    const double e = f.earliestSent, l = f.latestSent;
    // A time up to 2 ms before the window still counts, and the max calls below turn its negative
    // span into 0. A time 60 s or more after the window is refused.
    if (!std::isfinite(t) || !std::isfinite(e) || !std::isfinite(l) || e > l || t < e - 0.002 || !(t - l < 60))
        return std::nullopt;
    // For a window of 100.000 to 100.004 and a time of 100.010 the bounds are 6 and 10 ms, the
    // estimate 8 and the error 2, half the window's width.
    Estimate r;
    r.lower = std::max(t - l, 0.0) * 1000;
    r.upper = std::max(t - e, 0.0) * 1000;
    r.estimate = (r.lower + r.upper) / 2;
    r.error = (l - e) * 500;
    return r;
}
} // namespace

void S1FrameProbe::recordValue(const std::string& name, double value, double at) {
    if (!leaseActive(at) || !std::isfinite(value) || value < 0) return;
    auto& list = values[name];
    // Samples later than the new one go too, so a time that steps back leaves no entries from the
    // future.
    std::erase_if(list, [&](const std::pair<double, double>& s) { return at - s.first > 1 || at - s.first < 0; });
    list.emplace_back(at, value);
    if (list.size() > maximumSamples) list.erase(list.begin(), list.end() - maximumSamples);
}

void S1FrameProbe::recordSubmission(double now) {
    std::erase_if(submissions, [&](double t) { return now - t > 1; });
    submissions.push_back(now);
    if (submissions.size() > maximumSamples) submissions.erase(submissions.begin(), submissions.end() - maximumSamples);
}

void S1FrameProbe::flush() {
    values.clear();
    submissions.clear();
    lastGrid.reset();
    lastSubmission.reset();
    trace.reset();
    // The next picture can be sampled at once, but with no earlier grid it only sets the baseline.
    lastImageAt = -std::numeric_limits<double>::infinity();
    recoveryPending = true;
}

void S1FrameProbe::sampleMotion(const Platform::Video::PixelBuffer& image, double now) {
    if (!leaseActive(now) || now - lastImageAt < 0.25) return;
    using F = Platform::Video::PixelFormat;
    // NV12, and the software decoder's I420 and I444, all start with the luma plane.
    const bool bgra = image.format() == F::bgra;
    const int w = image.width(), h = image.height();
    // These sizes keep the 144 sample points distinct: height 9 gives rows 0 to 8, width 16 gives
    // columns 0 to 15.
    if (w <= 15 || h <= 8 || image.planeCount() < 1 || !image.plane(0)) return;
    const std::uint8_t* base = image.plane(0);
    const std::size_t rowBytes = std::size_t(image.stride(0));
    std::vector<double> grid;
    grid.reserve(144);
    for (int i = 0; i < 9; ++i) {
        // The middle of each ninth of the height: 1080 gives 60, 180 and so on to 1020.
        const std::size_t y = std::size_t(h) * std::size_t(2 * i + 1) / 18;
        const std::uint8_t* row = base + y * rowBytes;
        for (int j = 1; j < 32; j += 2) {
            const std::size_t x = std::size_t(w) * std::size_t(j) / 32;
            if (bgra) {
                const std::uint8_t* p = row + 4 * x;
                grid.push_back(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
            } else {
                grid.push_back(row[x]);
            }
        }
    }
    // A grid more than 1 s old is replaced without a comparison. If 36 of the 144 points moved by
    // 10 or more, the value is 25.
    if (lastGrid && lastGrid->size() == grid.size() && now - lastImageAt <= 1) {
        int changed = 0;
        for (std::size_t k = 0; k < grid.size(); ++k) changed += std::fabs(grid[k] - (*lastGrid)[k]) >= 10;
        recordValue("화면 변화율", 100.0 * changed / 144.0, now);
    }
    lastGrid = std::move(grid);
    lastImageAt = now;
}

std::map<std::string, double> S1FrameProbe::statisticsRows(double now) {
    // The first call comes here too, as leaseUntil starts at minus infinity. The test must precede
    // the renewal below, or records from before a gap would survive. Only this branch moves
    // leaseStart: reads at 0, 4 and 8 s share one lease.
    if (now > leaseUntil) {
        values.clear();
        submissions.clear();
        lastGrid.reset();
        lastSubmission.reset();
        trace.reset();
        recoveryPending = false;
        leaseStart = now;
    }
    leaseUntil = now + leaseSeconds;
    std::map<std::string, double> rows;
    for (const auto& [name, series] : values) {
        const bool mean = name == "화면 변화율";
        double best = 0, sum = 0;
        int n = 0;
        for (const auto& [at, v] : series) {
            // Filtered again here because a series is pruned only when its own name gets a new
            // value.
            if (!(now - at >= 0 && now - at <= 1)) continue;
            best = n == 0 ? v : std::max(best, v);
            sum += v;
            ++n;
        }
        if (n > 0) rows[name] = mean ? sum / n : best;
    }
    if (trace && now - trace->submitted >= 0 && now - trace->submitted <= 1) {
        const auto submitted = sendEstimate(trace->submitted, trace->frame);
        const auto scheduled = sendEstimate(trace->scheduled, trace->frame);
        if (submitted && scheduled) {
            rows["송신→표시 제출 추정"] = submitted->estimate;
            rows["송신→표시 예약 추정"] = scheduled->estimate;
            rows["송신→표시 제출 하한"] = submitted->lower;
            rows["송신→표시 제출 상한"] = submitted->upper;
            rows["시계 오차 ±"] = submitted->error;
            if (trace->received)
                if (auto r = sendEstimate(*trace->received, trace->frame)) rows["송신→수신 추정"] = r->estimate;
            if (auto d = sendEstimate(trace->decoded, trace->frame)) rows["송신→디코딩 완료 추정"] = d->estimate;
            // A double holds integers exactly only up to 53 bits, so the 64-bit id goes out as two
            // halves.
            rows["frameIDHigh"] = double(trace->frame.id >> 32);
            rows["frameIDLow"] = double(trace->frame.id & 0xffffffffu);
        }
    }
    // Earlier in the lease the count would cover less than a full second and read too low.
    if (now - leaseStart >= 1)
        rows["표시 제출 FPS"] = double(std::count_if(submissions.begin(), submissions.end(),
                                                      [&](double t) { return now - t >= 0 && now - t <= 1; }));
    rows["복구 감지"] = recoveryPending ? 1 : 0;
    recoveryPending = false;
    return rows;
}

} // namespace WindowsRemoteClient
