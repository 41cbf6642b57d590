/*
 * Keeps runs of received bytes with their arrival times, so that consuming a message yields the
 * time of its first byte. Bytes must be consumed in the order they were recorded. The byte total
 * is kept even when times are lost, which tells when tracking can resume.
 */
#include "Kaldrevian/Transport/ZorvikStreamArrivalLedger.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

void ZorvikStreamArrivalLedger::record(std::int64_t n, double time) {
    if (n <= 0) return;
    bytes += n;
    if (unknown) return;
    if (!std::isfinite(time) || spans.size() >= maximumSpans) {
        spans.clear();
        unknown = true;
        return;
    }
    spans.push_back({n, time});
}

std::optional<double> ZorvikStreamArrivalLedger::consume(std::int64_t n) {
    if (n <= 0 || n > bytes) {
        *this = {};
        return std::nullopt;
    }
    if (unknown) {
        // Untimed bytes may still precede newer ones, so timing returns only at zero.
        bytes -= n;
        if (bytes == 0) *this = {};
        return std::nullopt;
    }
    std::optional<double> first;
    if (!spans.empty()) first = spans.front().time;
    bytes -= n;
    while (n > 0 && !spans.empty()) {
        std::int64_t c = std::min(spans.front().count, n);
        spans.front().count -= c;
        if (spans.front().count == 0) spans.pop_front();
        n -= c;
    }
    return first;
}

} // namespace Kaldrevian
