#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// State of the S2 target-rate controller; the step that moves the target is
// the stream engine's. Times are system uptime seconds.
struct ZorvikStreamS2Controller {
    std::int64_t target = 10000000;
    std::string reason = "시작 전송량";
    std::int64_t ceiling = 30000000;
    double sampled = -std::numeric_limits<double>::infinity();
    double changed = -std::numeric_limits<double>::infinity();
    std::optional<double> healthySince;
    std::optional<double> pressureSince;
    std::optional<std::uint64_t> lastReducedProgress;
    bool reducedThisEpisode = false;

    // The plan's bit rate; reset starts afresh at 3…10 Mbit/s under a 3…30 Mbit/s ceiling.
    void configure(std::int64_t bitrate, bool reset);
    // A new path or carrier: its memory of the old one goes, target and ceiling stay.
    void restartEpisode(double now);
    bool operator==(const ZorvikStreamS2Controller&) const = default;
};

// Pause of new frames under pressure.
struct ZorvikStreamS2Admission {
    std::optional<double> pressureSince;
    std::optional<double> pausedSince;
    double resumeAt = 0;
    bool paused = false;
    double maximumPause = 0;
    bool operator==(const ZorvikStreamS2Admission&) const = default;
};

// Round-trip baseline of one network path: samples of the last 30 s, at most 128.
struct ZorvikStreamS2Baseline {
    struct Sample {
        double at = 0;
        double value = 0;
        bool operator==(const Sample&) const = default;
    };
    static constexpr double windowSeconds = 30;
    static constexpr std::size_t maximumSamples = 128;

    std::vector<Sample> samples;
    std::optional<std::string> path;
    std::optional<double> reference;

    void record(bool trusted, double value, double now);
    static std::optional<double> minimum(const std::vector<Sample>& samples, double now);
    bool operator==(const ZorvikStreamS2Baseline&) const = default;
};

} // namespace Kaldrevian
