#include "WindowsRemoteClient/Protocol/InputClock.h"

#include "WindowsRemoteClient/Protocol/ControlChannel.h"

#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
constexpr double kReadingLifetime = 15; // seconds an anchor gives readings
} // namespace

void WindowsInputClock::bind(const UUID& session, const UUID& displayEpoch, double /*now*/) {
    if (sessionID == session && epoch == displayEpoch) return;
    *this = WindowsInputClock{};
    sessionID = session;
    epoch = displayEpoch;
}

std::optional<WindowsInputClockProbe> WindowsInputClock::makeProbe(double now, double wallMS) {
    if (!std::isfinite(now) || !std::isfinite(wallMS)) return std::nullopt;
    if (nextProbe && *nextProbe > now) return std::nullopt;
    if (!sessionID || !epoch) return std::nullopt;
    if (pending && now - pending->sent < 1) return std::nullopt;
    WindowsInputClockProbe probe{*sessionID, *epoch, UUID::random()};
    pending = Pending{probe, now, wallMS};
    nextProbe = now + (burstRemaining >= 2 ? 0.25 : 5);
    burstRemaining = std::max(burstRemaining - 1, 0);
    return probe;
}

void WindowsInputClock::forgetProbe(const WindowsInputClockProbe& probe) {
    if (pending && pending->probe == probe) {
        pending.reset();
        nextProbe.reset();
    }
}

bool WindowsInputClock::receive(const WindowsInputClockSample& s, double now) {
    if (!pending) return false;
    const Pending p = *pending;
    if (s.sessionID != p.probe.sessionID || s.epoch != p.probe.epoch || s.requestID != p.probe.requestID) return false;
    if (s.hostReceivedMonotonicUS && s.hostSentMonotonicUS && *s.hostReceivedMonotonicUS >= 1 &&
        *s.hostSentMonotonicUS >= *s.hostReceivedMonotonicUS)
        videoClock.update(p.sent, double(*s.hostReceivedMonotonicUS) / 1e6, double(*s.hostSentMonotonicUS) / 1e6, now);
    pending.reset();
    if (!std::isfinite(now)) return false;
    const double elapsed = (now - p.sent) * 1000;
    // In double: the difference of two hostile 64-bit stamps overflows an integer.
    const double processing = double(s.hostSentMS) - double(s.hostReceivedMS);
    if (elapsed < 0 || elapsed > 1000) return false;
    if (s.hostReceivedMS < 1 || s.hostSentMS < s.hostReceivedMS) return false;
    if (processing > elapsed + 1) return false;
    if (std::fabs(double(s.hostReceivedMS) - p.wallMS) > 86'400'000) return false;
    const double rtt = std::max(elapsed - processing, 0.0);
    const double estimate = double(s.hostSentMS) + std::min(rtt * 0.5, 100.0);
    if (anchor && now - anchor->received < 5 && rtt > anchor->rttMS + 5 &&
        std::fabs(estimate - (anchor->hostMS + (now - anchor->received) * 1000)) < 100)
        return true;
    anchor = Anchor{estimate, now, rtt, elapsed};
    return true;
}

std::optional<std::int64_t> WindowsInputClock::hostMilliseconds(double now) const {
    if (!anchor || !std::isfinite(now)) return std::nullopt;
    if (now < anchor->received || now - anchor->received > kReadingLifetime) return std::nullopt;
    const double value = anchor->hostMS + (now - anchor->received) * 1000;
    if (!(value > 0) || value >= std::ldexp(1.0, 63)) return std::nullopt;
    return std::int64_t(value);
}

std::optional<std::int64_t> WindowsInputClock::confidentHostMilliseconds(double now) const {
    if (!anchor || anchor->elapsedMS - std::min(anchor->rttMS * 0.5, 100.0) > 200) return std::nullopt;
    return hostMilliseconds(now);
}

void WindowsInputClock::restartAfterBackground(double /*now*/) {
    pending.reset();
    anchor.reset();
    videoClock = Kaldrevian::S1RemoteClock{};
    nextProbe.reset();
    burstRemaining = 3;
}

namespace {
WindowsInputClock::Flags flags(const WindowsInputClock& c, double now) {
    return {c.hostMilliseconds(now).has_value(), c.confidentHostMilliseconds(now).has_value()};
}
} // namespace

std::optional<WindowsInputClock::Flags> WindowsInputClock::probeStep(const Context& c) {
    if (c.ending || c.background || !c.ready || c.ready->windowsInputClockVersion != 1 || !c.sessionID) return std::nullopt;
    bind(*c.sessionID, c.ready->geometry.epoch, c.uptime);
    const Flags f = flags(*this, c.uptime);
    if (!c.channel || !c.channel->isControlChannelOpen()) return f;
    auto probe = makeProbe(c.uptime, c.wallMS);
    if (!probe) return f;
    if (!c.channel->sendControl(ControlMessage{ControlMessage::ClockProbe{*probe}}, ChannelLabel::controlReliable))
        forgetProbe(*probe);
    return f;
}

std::optional<WindowsInputClock::Flags> WindowsInputClock::sampleStep(const Context& c, const WindowsInputClockSample& s) {
    if (!c.ready || c.ready->windowsInputClockVersion != 1 || !c.sessionID || s.sessionID != *c.sessionID ||
        s.epoch != c.ready->geometry.epoch || c.background)
        return std::nullopt;
    receive(s, c.uptime);
    if (c.ready->windowsFrameTimingVersion == 1 && c.frameClockSink) {
        // The receiver times frames on the media clock; move the bounds there.
        const double offset = c.mediaTime.value_or(c.uptime) - c.uptime;
        c.frameClockSink(videoClock.shifted(offset));
    }
    return flags(*this, c.uptime);
}

} // namespace WindowsRemoteClient
