/*
 * Tracks sent video in three independent ways: byte positions against acknowledgements, the rate
 * at which delivered bytes grow, and the frames still outstanding. Callers supply the times, and
 * ages are measured from the front entry of a queue kept in send order.
 */
#include "Kaldrevian/Encoding/ZorvikStreamDeliveryAccounting.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

void ZorvikStreamDeliveryWindow::recordSent(std::uint64_t bytes, double time) {
    sent += bytes;
    if (entries.size() >= maximumEntries) {
        // The two oldest merge, keeping the older send time.
        entries[0].end = entries[1].end;
        // The merged entry leaves only once its later end is acknowledged, so the reported age can
        // be too high but not too low.
        entries.erase(entries.begin() + 1);
    }
    entries.push_back({sent, time});
}

bool ZorvikStreamDeliveryWindow::acknowledge(std::uint64_t p) {
    // Repeating the current position is accepted. The bounds keep sent - acknowledged from
    // wrapping below zero.
    if (p < acknowledged || p > sent) return false;
    acknowledged = p;
    while (!entries.empty() && entries.front().end <= p) entries.pop_front();
    return true;
}

double ZorvikStreamDeliveryWindow::oldestUnacknowledgedAge(double now) const {
    return entries.empty() ? 0 : std::max(now - entries.front().time, 0.0);
}

void ZorvikStreamDeliveredRate::update(std::uint64_t b, double now) {
    if (!std::isfinite(now)) return;
    if (!baseline || b < baseline->bytes || baseline->time > now) {
        baseline = Baseline{b, now};
        latest.reset();
        return;
    }
    const double elapsed = now - baseline->time;
    // The baseline stays, so short calls add up to a full second.
    if (elapsed < 1) return;
    const std::uint64_t delta = b - baseline->bytes;
    // Moves even when the interval gives no rate, so a long pause does not spoil the next
    // measurement.
    baseline = Baseline{b, now};
    if (elapsed <= 5 && delta >= 65'536) latest = Measurement{double(delta) * 8 / elapsed, now};
    else latest.reset();
}

std::optional<double> ZorvikStreamDeliveredRate::current(double now) const {
    if (latest && latest->time <= now && now <= latest->time + 3) return latest->bps;
    return std::nullopt;
}

std::int64_t ZorvikStreamVideoBacklog::append(std::int64_t size, bool keyframe, double time) {
    nextID += 1;
    entries.push_back({nextID, size, keyframe, time});
    bytes += size;
    if (keyframe) keyframeBytes += size;
    return nextID;
}

void ZorvikStreamVideoBacklog::remove(std::int64_t id) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries.end()) return;
    // Both totals are running sums and must mirror append.
    bytes -= it->bytes;
    if (it->keyframe) keyframeBytes -= it->bytes;
    entries.erase(it);
}

bool ZorvikStreamVideoBacklog::isStalled(bool remoteRoute, double now, double connectedAt) const {
    if (entries.empty()) return false;
    const double age = now - entries.front().time;
    const double up = now - connectedAt;
    if (remoteRoute) return age > 15 && up > 15;
    return age > 4 && up > 8;
}

double ZorvikStreamVideoBacklog::oldestFrameAge(double now) const {
    return entries.empty() ? 0 : std::max(now - entries.front().time, 0.0);
}

} // namespace Kaldrevian
