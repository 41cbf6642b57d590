/*
 * Bounds the remote clock's offset from ping exchanges and uses those bounds to place a remote
 * timestamp in local time. An accepted exchange either narrows the stored interval or replaces it,
 * and its local receive time becomes the anchor from which drift and expiry are measured.
 * Separately, the probe moves frames from pending into a finished list capped by age and count.
 */
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include <algorithm>
#include <bit>
#include <cmath>

namespace Kaldrevian {

namespace {
constexpr double driftPerSecond = 0.0002;
constexpr double anchorLifetime = 10;
} // namespace

void S1RemoteClock::update(double t0, double t1, double t2, double t3) {
    if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(t2) || !std::isfinite(t3)) return;
    double roundTrip = t3 - t0, processing = t2 - t1;
    if (t0 < 0 || t1 <= 0 || roundTrip < 0 || roundTrip > 2 || processing < 0 || processing > roundTrip + 0.002) return;
    // The reply cannot arrive before it was sent, so the offset is at least t2 - t3; the ping
    // likewise caps it at t1 - t0. Each side gets 1 ms of slack.
    double newLower = t2 - t3 - 0.001, newUpper = t1 - t0 + 0.001;
    if (newLower > newUpper) return;
    bool merged = false;
    if (lower && upper && anchor <= t3 && t3 <= anchor + anchorLifetime) {
        double drift = (t3 - anchor) * driftPerSecond;
        double l = std::max(newLower, *lower - drift), u = std::min(newUpper, *upper + drift);
        if (l <= u) {
            lower = l;
            upper = u;
            merged = true;
        }
    }
    if (!merged) {
        lower = newLower;
        upper = newUpper;
    }
    anchor = t3;
}

S1RemoteClock S1RemoteClock::shifted(double d) const {
    if (!std::isfinite(d)) return S1RemoteClock{};
    S1RemoteClock out;
    if (lower) out.lower = *lower - d;
    if (upper) out.upper = *upper - d;
    out.anchor = anchor + d;
    return out;
}

std::optional<S1FrameTiming> S1RemoteClock::localInterval(double a, double now) const {
    if (!lower || !upper || !std::isfinite(a) || a <= 0 || !std::isfinite(now)) return std::nullopt;
    if (now < anchor || now > anchor + anchorLifetime) return std::nullopt;
    double drift = (now - anchor) * driftPerSecond;
    // Local time is remote minus offset, so the upper offset gives the earliest send and the lower
    // one the latest.
    double earliest = a - *upper - drift, latest = a - *lower + drift;
    // The negated comparisons also reject a NaN result.
    if (!(earliest <= now + 0.002) || !(now - latest < 60)) return std::nullopt;
    return S1FrameTiming{std::bit_cast<std::uint64_t>(a), earliest, latest};
}

void S1FrameLifecycleProbe::finish(std::uint64_t serial, const std::string& outcome, std::optional<double> scheduled, double now) {
    auto found = pending.find(serial);
    if (found == pending.end()) return;
    Entry entry = std::move(found->second);
    // Erased before the lease check, so a frame ending after the lease leaves pending unrecorded.
    pending.erase(found);
    if (now > leaseUntil) return;
    entry.ended = now;
    entry.scheduled = scheduled;
    entry.outcome = outcome;
    // Runs on a recorded finish, not on a timer, so stale entries stay until then.
    std::erase_if(finished, [&](const Entry& e) { return now - e.ended.value_or(now) > finishedLifetime; });
    finished.push_back(std::move(entry));
    if (finished.size() > maximumFinished) finished.erase(finished.begin(), finished.end() - maximumFinished);
}

} // namespace Kaldrevian
