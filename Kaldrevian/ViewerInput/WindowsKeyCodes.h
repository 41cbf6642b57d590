#pragma once
// Mac virtual key codes to what a Windows PC takes: virtual-key codes by the
// PC's keyboard version, set-1 scan codes with their extended flag, and the
// modifier keys to hold. Constant tables, no state.
#include "Kaldrevian/Protocol/InputEvent.h"
#include <cstdint>
#include <optional>
#include <set>

namespace Kaldrevian {

// VK_LWIN for Command, VK_MENU for Option, VK_CONTROL, VK_SHIFT; none with Function held.
std::optional<std::set<std::uint16_t>> windowsModifierKeyCodes(KeyModifiers modifiers);
// None for versions other than 1 and 2; version 2 adds punctuation and the keypad.
std::optional<std::uint16_t> windowsVirtualKeyCode(std::uint16_t macKey, int keyboardVersion);

struct WindowsScanCode {
    int code = 0;
    bool extended = false;
    bool operator==(const WindowsScanCode&) const = default;
};
std::optional<WindowsScanCode> windowsScanCode(std::uint16_t macKey);

} // namespace Kaldrevian
