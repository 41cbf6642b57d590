/*
 * Keeps a time as a whole number of ticks plus a tick rate, so it stays exact until seconds()
 * divides. An unusable timescale yields a value that isValid() rejects and seconds() reports as
 * NAN.
 */
#pragma once
#include <cmath>
#include <cstdint>

namespace Platform::Video {

// A rational media time (value / timescale seconds) with a validity flag.
struct MediaTime {
    static constexpr std::uint32_t validFlag = 1;

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        return {value, timescale, timescale > 0 ? validFlag : 0u, 0};
    }
    // Rounds to the nearest tick: 0.0333 s at timescale 600 is 19.98, stored as 20.
    static MediaTime fromSeconds(double seconds, std::int32_t timescale) {
        if (!std::isfinite(seconds) || timescale <= 0) return invalid();
        return make(static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale);
    }
    constexpr bool isValid() const { return (flags & validFlag) != 0 && timescale > 0; }
    double seconds() const { return isValid() ? static_cast<double>(value) / timescale : NAN; }

    // Compares fields, not durations: 1/2 and 2/4 differ.
    bool operator==(const MediaTime&) const = default;
};

} // namespace Platform::Video
