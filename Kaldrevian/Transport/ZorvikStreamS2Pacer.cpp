#include "Kaldrevian/Transport/ZorvikStreamS2Pacer.h"
#include <algorithm>

namespace Kaldrevian {

double ZorvikStreamS2Pacer::burst() const { return std::max(rate * 0.02, 16384.0); }

void ZorvikStreamS2Pacer::configure(std::optional<std::int64_t> bitsPerSecond, double now) {
    double old = rate;
    // The clamped bit rate in bytes per second, plus 15 % headroom.
    rate = bitsPerSecond ? double(std::clamp<std::int64_t>(*bitsPerSecond, 500000, 30000000)) / 8 * 1.15 : 0;
    // A newly enabled pacer starts with a full bucket; lowering never adds tokens.
    tokens = old > 0 ? std::min(tokens, burst()) : burst();
    at = now;
}

double ZorvikStreamS2Pacer::refill(std::size_t length, double now) {
    double elapsed = std::max(now - at.value_or(now), 0.0);
    tokens = std::min(tokens + rate * elapsed, burst());
    at = now;
    return (double(length) - tokens) / rate;
}

void ZorvikStreamS2Pacer::spend(std::size_t length) { tokens = std::max(tokens - double(length), 0.0); }

} // namespace Kaldrevian
