#include "Kaldrevian/Protocol/InputGate.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <chrono>

namespace Kaldrevian {

using V = InputGate::Verdict;

std::string_view verdictName(InputGate::Verdict v) {
    switch (v) {
    case V::stale: return "stale";
    case V::future: return "future";
    case V::invalid: return "invalid";
    case V::session: return "session";
    case V::epoch: return "epoch";
    case V::channel: return "channel";
    case V::sequence: return "sequence";
    case V::accepted: return "accepted";
    }
    return "?";
}

InputGate::Verdict InputGate::verdict(const InputEvent& e, bool pointerChannel, double nowMS) const {
    const double age = nowMS - double(e.createdAtMS);
    if (age < -250) return V::future;
    if (e.kind != InputKind::keyUp) {
        const double limit = e.kind == InputKind::gamepad ? 250 : 2000;
        if (age > limit) return V::stale;
    }
    if (!e.isValid()) return V::invalid;
    if (e.sessionID != sessionID) return V::session;
    if (e.epoch != epoch) return V::epoch;
    if (pointerChannel || e.kind == InputKind::mouseDelta) {
        if (e.kind == InputKind::mouseDelta) {
            if (pointerSequence >= e.sequence) return V::sequence;
        } else if (e.kind != InputKind::mouseMove) {
            return V::channel;
        }
    }
    const auto last = pointerChannel ? pointerSequence : reliableSequence;
    if (last >= e.sequence) return V::sequence;
    return V::accepted;
}

bool InputGate::admit(const InputEvent& e, bool pointerChannel) {
    const auto now = std::chrono::duration<double, std::milli>(Platform::Clock::current().wallNow().time_since_epoch()).count();
    return admit(e, pointerChannel, now);
}

bool InputGate::admit(const InputEvent& e, bool pointerChannel, double nowMS) {
    if (verdict(e, pointerChannel, nowMS) != V::accepted) return false;
    if (!pointerChannel) {
        if (reliableSequence >= e.sequence) return false;
        reliableSequence = e.sequence;
        if (e.point || e.kind == InputKind::mouseDelta) pointerSequence = std::max(pointerSequence, e.sequence);
        return true;
    }
    if ((e.kind == InputKind::mouseMove || e.kind == InputKind::mouseDelta) && pointerSequence < e.sequence) {
        pointerSequence = e.sequence;
        return true;
    }
    return false;
}

} // namespace Kaldrevian
