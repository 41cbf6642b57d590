#pragma once
#include <cstdint>
#include <deque>
#include <optional>

namespace Kaldrevian {

// Sent video bytes against the viewer's acknowledged position. Times are
// seconds of system uptime; owned by the stream engine on its network queue.
struct ZorvikStreamDeliveryWindow {
    struct Entry {
        std::uint64_t end = 0;
        double time = 0;
        bool operator==(const Entry&) const = default;
    };
    static constexpr std::size_t maximumEntries = 1024;

    std::uint64_t sent = 0;
    std::uint64_t acknowledged = 0;
    std::deque<Entry> entries; // ascending by end

    void recordSent(std::uint64_t bytes, double time);
    // False, changing nothing, when the position lies outside acknowledged...sent.
    bool acknowledge(std::uint64_t position);

    std::uint64_t unacknowledgedBytes() const { return sent - acknowledged; }
    double oldestUnacknowledgedAge(double now) const; // 0 without an entry, never negative
};

// The delivered bit rate from the viewer's growing delivered-byte count.
struct ZorvikStreamDeliveredRate {
    struct Baseline {
        std::uint64_t bytes = 0;
        double time = 0;
        bool operator==(const Baseline&) const = default;
    };
    struct Measurement {
        double bps = 0;
        double time = 0;
        bool operator==(const Measurement&) const = default;
    };

    std::optional<Baseline> baseline;
    std::optional<Measurement> latest;

    void update(std::uint64_t deliveredBytes, double now);
    std::optional<double> current(double now) const;
};

// Sent frames not yet accounted for.
struct ZorvikStreamVideoBacklog {
    struct Entry {
        std::int64_t id = 0;
        std::int64_t bytes = 0;
        bool keyframe = false;
        double time = 0;
        bool operator==(const Entry&) const = default;
    };

    std::deque<Entry> entries; // oldest first
    std::int64_t nextID = 0;   // the last id handed out
    std::int64_t bytes = 0;
    std::int64_t keyframeBytes = 0;

    std::int64_t append(std::int64_t bytes, bool keyframe, double time);
    void remove(std::int64_t id);
    // remoteRoute: the stream's route is not the local network.
    bool isStalled(bool remoteRoute, double now, double connectedAt) const;
    double oldestFrameAge(double now) const; // 0 without an entry, never negative
};

} // namespace Kaldrevian
