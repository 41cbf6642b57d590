#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// Frame-to-frame gaps of one pipeline stage: a histogram and the first 16 notable frames.
struct ZorvikStreamCadenceWindow {
    struct Event {
        double at = 0;
        double gap = 0; // ms
        std::int64_t bytes = 0;
        bool key = false;
        double stamp = 0;
        bool operator==(const Event&) const = default;
    };
    static constexpr std::size_t maximumEvents = 16;

    std::optional<double> previous;
    std::int64_t count = 0;
    double maximumGapMS = 0;
    std::vector<Event> events;
    std::int64_t omittedEvents = 0;
    std::array<std::int64_t, 5> buckets{}; // <=20, <=25, <=34, <=50 ms, more

    void record(std::int64_t bytes, bool keyframe, double time, double stamp);
    // Starts a new report: counts, gaps, events and buckets zero; the previous
    // time stays, so the next interval spans the report.
    void clear();
    std::string summary() const;
};

} // namespace Kaldrevian
