#pragma once
// One input profile per remote computer: shortcut translation, where text is
// composed, when system keys go to the remote, three local chords, the
// input-source keys, relative pointer and key remaps.
#include "Kaldrevian/Protocol/WireCoding.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

struct DesktopKeyChord {
    std::uint16_t key = 0;       // Mac virtual key code
    std::uint64_t modifiers = 0; // Command 1, Option 2, Control 4, Shift 8, Function 16

    // No Function bit or above, a key below 128 that is not a modifier key.
    bool isAssignable() const;
    // The chord as the user reads it: "⌃", "⌥", "⇧", "⌘" for the held bits, then the key's name ("⌃⌥Esc").
    std::string displayName() const;

    static auto wireFields() {
        return std::tuple{Wire::field("key", &DesktopKeyChord::key), Wire::field("modifiers", &DesktopKeyChord::modifiers)};
    }
    ZORVIK_WIRE_RECORD(DesktopKeyChord)
};

struct DesktopKeyRemap {
    UUID id = UUID::random();
    DesktopKeyChord source;
    DesktopKeyChord destination;

    static auto wireFields() {
        using R = DesktopKeyRemap;
        return std::tuple{Wire::field("id", &R::id), Wire::field("source", &R::source),
                          Wire::field("destination", &R::destination)};
    }
    ZORVIK_WIRE_RECORD(DesktopKeyRemap)
};

enum class DesktopInputShortcuts { familiar, original };
constexpr auto wireRawValues(DesktopInputShortcuts) {
    using S = DesktopInputShortcuts;
    return std::array<std::pair<S, std::string_view>, 2>{{{S::familiar, "familiar"}, {S::original, "original"}}};
}
enum class DesktopInputTextInput { remote, local };
constexpr auto wireRawValues(DesktopInputTextInput) {
    using T = DesktopInputTextInput;
    return std::array<std::pair<T, std::string_view>, 2>{{{T::remote, "remote"}, {T::local, "local"}}};
}
enum class DesktopInputSystemKeys { fullscreen, focused, local };
constexpr auto wireRawValues(DesktopInputSystemKeys) {
    using K = DesktopInputSystemKeys;
    return std::array<std::pair<K, std::string_view>, 3>{{{K::fullscreen, "fullscreen"}, {K::focused, "focused"}, {K::local, "local"}}};
}

struct DesktopInputProfile {
    using Shortcuts = DesktopInputShortcuts;
    using TextInput = DesktopInputTextInput;
    using SystemKeys = DesktopInputSystemKeys;
    static constexpr std::size_t maxStoredBytes = 32768;
    static constexpr std::size_t maxRemaps = 64;
    // Control+Option+Escape always releases input.
    static constexpr DesktopKeyChord emergencyRelease{53, 6};

    Shortcuts shortcuts = Shortcuts::familiar;
    TextInput textInput = TextInput::remote;
    SystemKeys systemKeys = SystemKeys::fullscreen;
    DesktopKeyChord release{53, 6};
    DesktopKeyChord fullscreen{3, 5};
    DesktopKeyChord inputSource{49, 6};
    std::optional<bool> automaticInputSource = true;
    bool relativeMouse = false;
    std::vector<DesktopKeyRemap> remaps;

    // "desktop.input.v1." and the hex SHA-256 of the compact JSON [owner, host].
    static std::string storageKey(const std::string& owner, const std::string& hostIdentifier);
    // The stored profile, else the default one; never fails.
    static DesktopInputProfile load(const std::string& key, const Platform::UserDefaults& defaults);
    // Nothing is written for a profile that fails validation.
    static void save(const DesktopInputProfile& profile, const std::string& key, Platform::UserDefaults& defaults);
    // None for a sound profile, else its first problem.
    std::optional<std::string> validate() const;

    // The chord to send for a pressed one.
    std::pair<std::uint16_t, std::uint64_t> outputChord(std::uint16_t key, std::uint64_t modifiers, bool windowsPC) const;
    std::uint64_t outputModifiers(std::uint64_t modifiers, bool windowsPC) const;
    bool matchesInputSourceChord(std::uint16_t key, std::uint64_t modifiers) const;

    static auto wireFields() {
        using P = DesktopInputProfile;
        using Wire::field;
        return std::tuple{field("shortcuts", &P::shortcuts),   field("textInput", &P::textInput),
                          field("systemKeys", &P::systemKeys), field("release", &P::release),
                          field("fullscreen", &P::fullscreen), field("inputSource", &P::inputSource),
                          field("automaticInputSource", &P::automaticInputSource),
                          field("relativeMouse", &P::relativeMouse), field("remaps", &P::remaps)};
    }
    ZORVIK_WIRE_RECORD(DesktopInputProfile)
};

} // namespace Kaldrevian
