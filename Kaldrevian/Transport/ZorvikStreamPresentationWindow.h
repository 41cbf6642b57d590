#pragma once
#include <cstdint>
#include <optional>

namespace Kaldrevian {

// Turns display-link ticks into presentation targets so that content of one
// frame rate is shown at a steady cadence on a display of another rate.
// Times are media-clock seconds. A plain value used under its owner's lock.
struct ZorvikStreamPresentationWindow {
    std::optional<double> target;
    std::optional<double> displayPeriod;
    std::optional<double> nextTarget;
    std::optional<double> reserved;
    double period = 1.0 / 60;

    explicit ZorvikStreamPresentationWindow(std::int64_t fps);

    void reset();
    // Called on every tick with the media time, the link's target timestamp and
    // target minus timestamp.
    void update(double now, double targetTime, double period);
    std::optional<double> next(double now);
};

} // namespace Kaldrevian
