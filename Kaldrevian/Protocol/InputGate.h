#pragma once
#include "Kaldrevian/Protocol/InputEvent.h"
#include <array>
#include <cstdint>
#include <string_view>

namespace Kaldrevian {

// The host's admission rule for received input events. One gate per input
// configuration of a session; main actor only.
struct InputGate {
    enum class Verdict { stale, future, invalid, session, epoch, channel, sequence, accepted };

    UUID sessionID;
    UUID epoch;
    std::uint64_t reliableSequence = 0;
    std::uint64_t pointerSequence = 0;

    InputGate(UUID session, UUID geometryEpoch) : sessionID(session), epoch(geometryEpoch) {}

    Verdict verdict(const InputEvent& event, bool pointerChannel, double nowMS) const;
    // Reads the wall clock; advances the sequences of an accepted event.
    bool admit(const InputEvent& event, bool pointerChannel);
    bool admit(const InputEvent& event, bool pointerChannel, double nowMS);
};

std::string_view verdictName(InputGate::Verdict v);

} // namespace Kaldrevian
