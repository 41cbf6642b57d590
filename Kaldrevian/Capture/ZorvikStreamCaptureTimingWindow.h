#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// Statistics of the capture engine's sample buffers over one window: status
// counts, arrival and presentation-time gaps, and the first notable samples.
struct ZorvikStreamCaptureTimingWindow {
    struct Event {
        double host = 0;
        double pts = 0; // -1 when not finite
        double arrivalGapMS = 0;
        double ptsGapMS = 0;
        double clockDeltaMS = 0;
        bool operator==(const Event&) const = default;
    };
    static constexpr int maximumEvents = 16;
    static constexpr double windowSeconds = 5;

    std::optional<double> previousArrival;
    std::optional<double> previousPTS;
    std::optional<double> windowStart;
    std::array<std::int64_t, 7> statuses{};
    std::int64_t invalidPTS = 0;
    std::int64_t discontinuities = 0;
    std::int64_t futurePTS = 0;
    double arrivalMaximumMS = 0;
    double ptsMaximumMS = 0;
    double clockDeltaMaximumMS = 0;
    std::vector<Event> events;
    std::int64_t omitted = 0;

    // Returns whether the window is due to be logged.
    bool record(std::int64_t status, double arrival, double presentationTime);
    void reset(double at);
    std::string summary() const;

    bool operator==(const ZorvikStreamCaptureTimingWindow&) const = default;
};

} // namespace Kaldrevian
