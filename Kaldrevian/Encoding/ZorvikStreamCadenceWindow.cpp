/*
 * Sorts the time between successive frames into buckets, keeps the first notable frames as events
 * and prints both as one line; the previous time links one record call to the next and outlives a
 * clear.
 */
#include "Kaldrevian/Encoding/ZorvikStreamCadenceWindow.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

void ZorvikStreamCadenceWindow::record(std::int64_t bytes, bool keyframe, double time, double stamp) {
    // A NaN or infinite time stored as previous would spoil the next gap, so it is dropped before
    // anything changes.
    if (!std::isfinite(time)) return;
    double gap = 0;
    if (previous) {
        // A backwards time counts as 0, but still becomes the previous time for the next gap.
        gap = std::max(time - *previous, 0.0) * 1000;
        maximumGapMS = std::max(maximumGapMS, gap);
        const std::size_t bucket = gap <= 20 ? 0 : gap <= 25 ? 1 : gap <= 34 ? 2 : gap <= 50 ? 3 : 4;
        buckets[bucket] += 1;
    }
    if (gap >= 25 || keyframe) {
        if (events.size() >= maximumEvents) omittedEvents += 1;
        else events.push_back({time, gap, bytes, keyframe, std::isfinite(stamp) ? stamp : 0});
    }
    previous = time;
    count += 1;
}

void ZorvikStreamCadenceWindow::clear() {
    count = 0;
    maximumGapMS = 0;
    events.clear();
    omittedEvents = 0;
    buckets = {};
}

std::string ZorvikStreamCadenceWindow::summary() const {
    std::string s = fmt::format("bins20,25,34,50,over={},{},{},{},{} omitted={} events_uptime/gap_ms/bytes/key/wire_stamp=",
                                buckets[0], buckets[1], buckets[2], buckets[3], buckets[4], omittedEvents);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) s += ';';
        const auto& e = events[i];
        s += fmt::format("{:.3f}/{:.1f}/{}/{}/{:.6f}", e.at, e.gap, e.bytes, e.key ? 1 : 0, e.stamp);
    }
    return s;
}

} // namespace Kaldrevian
