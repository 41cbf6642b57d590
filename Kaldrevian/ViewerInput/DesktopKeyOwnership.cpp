#include "Kaldrevian/ViewerInput/DesktopKeyOwnership.h"

namespace Kaldrevian {

std::vector<DesktopKeyOwnership::Output> DesktopKeyOwnership::press(std::uint16_t localKey, std::uint16_t remoteKey,
                                                                    std::uint64_t remoteModifiers, bool repeat, bool follows) {
    if (auto it = sources.find(localKey); it != sources.end()) {
        if (repeat) return {Output{it->second.chord, true, true}};
        return {};
    }
    // A repeat of a press this ownership never saw.
    if (repeat) return {};
    for (const auto& [key, held] : sources) {
        if (held.chord.key != remoteKey) continue;
        sources[localKey] = Held{DesktopKeyChord{remoteKey, held.chord.modifiers}, held.followsPhysicalModifiers};
        return {};
    }
    const DesktopKeyChord chord{remoteKey, remoteModifiers};
    sources[localKey] = Held{chord, follows};
    return {Output{chord, true, false}};
}

std::vector<DesktopKeyOwnership::Output> DesktopKeyOwnership::release(std::uint16_t localKey) {
    auto it = sources.find(localKey);
    if (it == sources.end()) return {};
    const Held removed = it->second;
    sources.erase(it);
    for (const auto& [key, held] : sources)
        if (held.chord.key == removed.chord.key) return {};
    return {Output{removed.chord, false, false}};
}

void DesktopKeyOwnership::followModifiers(std::uint64_t modifiers) {
    for (auto& [key, held] : sources)
        if (held.followsPhysicalModifiers) held.chord.modifiers = modifiers;
}

std::uint64_t DesktopKeyOwnership::heldModifiers() const {
    std::uint64_t m = 0;
    for (const auto& [key, held] : sources) m |= held.chord.modifiers;
    return m;
}

} // namespace Kaldrevian
