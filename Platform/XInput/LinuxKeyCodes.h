#pragma once
#include <cstdint>
#include <optional>

namespace Platform::XInput {

// The platform virtual key code (the codes the viewer sends) of a key of a PC
// keyboard, by its physical position: Linux's evdev key code (on xcb Qt's
// native scan code minus 8). Nothing for keys the remote has no code for. The
// Korean Han/Eng key comes as Caps Lock (57), so the input-source rule of
// Caps Lock applies to it.
std::optional<std::uint16_t> macKeyCodeForLinuxKeyCode(std::uint32_t evdevCode);

} // namespace Platform::XInput
