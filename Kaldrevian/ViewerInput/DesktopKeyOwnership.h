#pragma once
// Which remote chord each local key that is down holds, so that its release
// releases exactly what its press pressed. Sends nothing itself.
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include <cstdint>
#include <map>
#include <vector>

namespace Kaldrevian {

struct DesktopKeyOwnership {
    struct Held {
        DesktopKeyChord chord;
        bool followsPhysicalModifiers = false;
        bool operator==(const Held&) const = default;
    };
    struct Output {
        DesktopKeyChord chord;
        bool down = false;
        bool repeating = false;
        bool operator==(const Output&) const = default;
    };

    std::map<std::uint16_t, Held> sources; // by local key code

    std::vector<Output> press(std::uint16_t localKey, std::uint16_t remoteKey, std::uint64_t remoteModifiers, bool repeat,
                              bool follows);
    std::vector<Output> release(std::uint16_t localKey);
    void followModifiers(std::uint64_t modifiers);
    std::uint64_t heldModifiers() const;
};

} // namespace Kaldrevian
