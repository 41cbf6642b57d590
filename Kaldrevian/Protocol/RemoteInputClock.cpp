#include "Kaldrevian/Protocol/RemoteInputClock.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

namespace {
bool usableTime(double t) { return std::isfinite(t) && t > 0 && t < 1e15; }
constexpr double kBoundsLifetime = 30;   // seconds
constexpr double kDriftPerMS = 0.0002;
} // namespace

bool RemoteInputClock::Exchange::isValid() const {
    if (!usableTime(viewerSentMS)) return false;
    if (hostReceivedMS.has_value() != hostSentMS.has_value()) return false;
    if (hostReceivedMS && (!usableTime(*hostReceivedMS) || !usableTime(*hostSentMS))) return false;
    return true;
}

std::optional<RemoteInputClock::Exchange> RemoteInputClock::makeProbe(const UUID& sessionID, double wallMS, double uptime) {
    if (!(uptime - lastProbe >= 3) || !std::isfinite(wallMS) || wallMS <= 0) return std::nullopt;
    Exchange probe{sessionID, UUID::random(), wallMS, std::nullopt, std::nullopt};
    pending = Pending{probe, uptime};
    lastProbe = uptime;
    return probe;
}

bool RemoteInputClock::receive(const Exchange& reply, double nowMS, double nowUptime) {
    if (!reply.isValid() || !pending) return false;
    const auto& probe = pending->probe;
    if (reply.sessionID != probe.sessionID || reply.nonce != probe.nonce || reply.viewerSentMS != probe.viewerSentMS ||
        !reply.hostReceivedMS || !reply.hostSentMS)
        return false;
    const double sentUptime = pending->sentUptime;
    pending.reset();

    const double rtt = (nowUptime - sentUptime) * 1000;
    const double processing = *reply.hostSentMS - *reply.hostReceivedMS;
    if (!std::isfinite(rtt) || rtt < 0 || rtt > 2000) return false;
    if (!(processing >= 0 && processing <= rtt + 2)) return false;
    // The wall clock must not have jumped during the exchange.
    if (!(std::fabs(nowMS - reply.viewerSentMS - rtt) < 100)) return false;

    double lower = *reply.hostSentMS - 1;
    double upper = *reply.hostReceivedMS + rtt + 1;
    if (bounds && bounds->at <= nowUptime && nowUptime - bounds->at < kBoundsLifetime) {
        const double elapsed = (nowUptime - bounds->at) * 1000;
        const double drift = elapsed * kDriftPerMS;
        const double carriedLower = bounds->lower + elapsed - drift;
        const double carriedUpper = bounds->upper + elapsed + drift;
        const double newLower = std::max(lower, carriedLower);
        const double newUpper = std::min(upper, carriedUpper);
        if (newLower <= newUpper) {
            lower = newLower;
            upper = newUpper;
        }
    }
    bounds = Bounds{lower, upper, nowUptime};
    return true;
}

std::optional<std::int64_t> RemoteInputClock::hostTime(double nowUptime) const {
    if (!bounds || nowUptime < bounds->at || nowUptime - bounds->at > kBoundsLifetime) return std::nullopt;
    const double estimate = (nowUptime - bounds->at) * 1000 + bounds->lower + std::min((bounds->upper - bounds->lower) * 0.5, 200.0);
    if (!std::isfinite(estimate) || estimate >= 9.2e18 || estimate <= -9.2e18) return std::nullopt;
    return std::int64_t(estimate);
}

} // namespace Kaldrevian
