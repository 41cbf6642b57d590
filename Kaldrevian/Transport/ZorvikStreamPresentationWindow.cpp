#include "Kaldrevian/Transport/ZorvikStreamPresentationWindow.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

ZorvikStreamPresentationWindow::ZorvikStreamPresentationWindow(std::int64_t fps)
    : period(1.0 / double(std::clamp<std::int64_t>(fps, 15, 120))) {}

void ZorvikStreamPresentationWindow::reset() {
    target.reset();
    displayPeriod.reset();
    nextTarget.reset();
    reserved.reset();
}

void ZorvikStreamPresentationWindow::update(double now, double targetTime, double linkPeriod) {
    bool finite = std::isfinite(now) && std::isfinite(targetTime) && std::isfinite(linkPeriod);
    if (finite && now < targetTime && targetTime - now <= 0.1 && linkPeriod >= 0.001 && linkPeriod <= 0.1) {
        target = targetTime;
        displayPeriod = linkPeriod;
    } else {
        target.reset();
    }
}

std::optional<double> ZorvikStreamPresentationWindow::next(double now) {
    if (!std::isfinite(now) || !target || !displayPeriod) return std::nullopt;
    double t = *target;
    if (t <= now + 0.0005) return std::nullopt;
    if (reserved && now < *reserved - 0.0005) return std::nullopt;
    double c = nextTarget.value_or(t);
    double tolerance = std::min({*displayPeriod / 4, period / 4, 0.004});
    if (nextTarget && c > t + tolerance) return std::nullopt;
    reserved = t;
    double b = c + period;
    // After a stall, skip to the first cadence step past this tick, keeping the phase.
    nextTarget = b > t ? b : b + period * (std::floor((t - b) / period) + 1);
    return t;
}

} // namespace Kaldrevian
