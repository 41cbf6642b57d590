#include "Kaldrevian/Capture/ZorvikStreamCaptureTimingWindow.h"
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

namespace {
// The shortest text that reads back to the same double, always with a fraction or exponent.
std::string shortest(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
} // namespace

bool ZorvikStreamCaptureTimingWindow::record(std::int64_t s, double h, double p) {
    if (!std::isfinite(h)) return false;
    if (!windowStart) windowStart = h;
    statuses[size_t(s < 0 || s > 6 ? 6 : s)] += 1;
    if (s != 0) return h - *windowStart >= windowSeconds;

    const double a = previousArrival ? (h - *previousArrival) * 1000 : 0;
    double g = 0, d = 0;
    const bool finite = std::isfinite(p);
    if (!finite) {
        invalidPTS += 1;
        if (a < 0) discontinuities += 1;
    } else {
        g = previousPTS ? (p - *previousPTS) * 1000 : 0;
        d = (h - p) * 1000;
        if (a < 0 || (previousPTS && g <= 0)) discontinuities += 1;
        if (d < 0) futurePTS += 1;
    }
    arrivalMaximumMS = std::max(arrivalMaximumMS, a);
    ptsMaximumMS = std::max(ptsMaximumMS, g);
    clockDeltaMaximumMS = std::max(clockDeltaMaximumMS, d);
    if (a >= 25 || g >= 25 || std::abs(d) >= 25 || !finite || g < 0) {
        if (int(events.size()) >= maximumEvents) omitted += 1;
        else events.push_back(Event{h, finite ? p : -1, a, g, d});
    }
    previousArrival = h;
    previousPTS = finite ? std::optional<double>(p) : std::nullopt;
    return h - *windowStart >= windowSeconds;
}

void ZorvikStreamCaptureTimingWindow::reset(double at) {
    windowStart = at;
    statuses = {};
    invalidPTS = discontinuities = futurePTS = omitted = 0;
    arrivalMaximumMS = ptsMaximumMS = clockDeltaMaximumMS = 0;
    events.clear();
}

std::string ZorvikStreamCaptureTimingWindow::summary() const {
    std::string out = "status_complete_idle_blank_suspended_started_stopped_unknown=";
    for (size_t i = 0; i < statuses.size(); ++i) out += (i ? "," : "") + std::to_string(statuses[i]);
    out += fmt::format(" invalid_pts={} discontinuities={} future_pts={}", invalidPTS, discontinuities, futurePTS);
    out += " arrival_max_ms=" + shortest(arrivalMaximumMS);
    out += " pts_gap_max_ms=" + shortest(ptsMaximumMS);
    out += " pts_to_host_max_ms=" + shortest(clockDeltaMaximumMS);
    out += fmt::format(" omitted={}", omitted);
    out += " events_host/pts/arrival_gap_ms/pts_gap_ms/pts_to_host_ms=";
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        out += fmt::format("{}{:.6f}/{:.6f}/{:.3f}/{:.3f}/{:.3f}", i ? ";" : "", e.host, e.pts, e.arrivalGapMS,
                           e.ptsGapMS, e.clockDeltaMS);
    }
    return out;
}

} // namespace Kaldrevian
