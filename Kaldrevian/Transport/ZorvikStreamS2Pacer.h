#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Kaldrevian {

// Token bucket of both data-channel senders. Rates are bytes per second,
// times system uptime in seconds. A plain value owned by its sender's queue.
struct ZorvikStreamS2Pacer {
    double rate = 0; // 0: pacing off
    double tokens = 0;
    std::optional<double> at;

    static constexpr double shortestWait = 0.0001;

    // 20 ms of traffic, at least 16 KiB.
    double burst() const;
    void configure(std::optional<std::int64_t> bitsPerSecond, double now);
    // Seconds to wait before a message of `length` bytes may go; only while rate > 0.
    double refill(std::size_t length, double now);
    void spend(std::size_t length);
    bool operator==(const ZorvikStreamS2Pacer&) const = default;
};

} // namespace Kaldrevian
