#pragma once
// Frame-timing probes shared with the Windows client's input clock and viewer:
// standard library only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// The host sent a frame at a local time within [earliestSent, latestSent];
// `id` is the bit pattern of the frame's remote send timestamp.
struct S1FrameTiming {
    std::uint64_t id = 0;
    double earliestSent = 0;
    double latestSent = 0;
    bool operator==(const S1FrameTiming&) const = default;
};

// Bounds on remote clock − local clock (seconds) from ping exchanges.
struct S1RemoteClock {
    std::optional<double> lower;
    std::optional<double> upper;
    double anchor = 0;

    // t0 local send of the ping, t1/t2 the host's receive and send, t3 local receive of the reply.
    void update(double t0, double t1, double t2, double t3);
    // The same estimate for a local clock that reads d seconds more.
    S1RemoteClock shifted(double d) const;
    std::optional<S1FrameTiming> localInterval(double remoteTimestamp, double now) const;
    bool operator==(const S1RemoteClock&) const = default;
};

// Stage times of one frame on the viewer.
struct S1FrameTrace {
    S1FrameTiming frame;
    std::optional<double> received;
    double decoded = 0;
    double submitted = 0;
    double scheduled = 0;
    bool operator==(const S1FrameTrace&) const = default;
};

// Records each received frame's life while a diagnostic lease runs.
struct S1FrameLifecycleProbe {
    struct Entry {
        std::string id;
        std::optional<double> received;
        double complete = 0;
        std::optional<double> began;
        std::optional<double> decoded;
        std::optional<double> ended;
        std::optional<double> scheduled;
        std::string outcome = "?";
        bool operator==(const Entry&) const = default;
    };
    static constexpr size_t maximumFinished = 240;
    static constexpr double finishedLifetime = 1.5;

    double leaseUntil = 0;
    std::map<std::uint64_t, Entry> pending;
    std::vector<Entry> finished;

    void finish(std::uint64_t serial, const std::string& outcome, std::optional<double> scheduled, double now);
};

} // namespace Kaldrevian
