/*
 * Queues pad states and hands them to a sender one step at a time. A new state merges into the
 * newest entry while its buttons and trigger sides match, and otherwise takes a new slot. Each
 * step first checks for overflow or a stale head, which resets everything and sends neutral, then
 * holds back a transition that follows the last one too closely. The head leaves the queue only
 * once the sender accepts it.
 */
#include "Kaldrevian/Input/RemoteGamepadHIDDelivery.h"

namespace Kaldrevian {

namespace {
// Times are sums of doubles: 1.2 - 1.0 is a hair under 0.2. A nanosecond of
// slack keeps "0.2 s or more" and "at least 1/30 s" true at their bounds.
constexpr double slack = 1e-9;
} // namespace

bool RemoteGamepadHIDDelivery::digitallyEqual(const RemoteGamepadState& a, const RemoteGamepadState& b) {
    return a.buttons == b.buttons && (a.lt > 0.5) == (b.lt > 0.5) && (a.rt > 0.5) == (b.rt > 0.5);
}

void RemoteGamepadHIDDelivery::enqueue(const RemoteGamepadState& state, double arrival) {
    if (overflow) return;
    if (!pending.empty() && digitallyEqual(pending.back().state, state)) {
        // `created` keeps the first arrival, so a stream of stick movement can't make an old entry
        // look fresh.
        pending.back().state = state;
        return;
    }
    if (pending.size() >= capacity) {
        overflow = true;
        return;
    }
    pending.push_back({state, arrival});
}

RemoteGamepadHIDDelivery::Outcome RemoteGamepadHIDDelivery::deliverNext(double now, const Sender& send) {
    if (overflow || (!pending.empty() && now - pending.front().created >= staleAfter - slack)) {
        *this = RemoteGamepadHIDDelivery{};
        send(RemoteGamepadState{});
        return Outcome::dropped;
    }
    if (pending.empty()) return Outcome::idle;
    // A copy, because the erase below would leave a reference pointing at the next entry.
    const Pending head = pending.front();
    const bool transition = !digitallyEqual(head.state, applied);
    if (transition && lastTransition && now - *lastTransition < transitionSpacing - slack) return Outcome::waiting;
    if (!send(head.state)) return Outcome::waiting;
    pending.erase(pending.begin());
    if (transition) lastTransition = now;
    applied = head.state;
    return Outcome::delivered;
}

} // namespace Kaldrevian
