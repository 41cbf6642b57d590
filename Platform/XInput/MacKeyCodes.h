#pragma once
#include <cstdint>
#include <optional>

namespace Platform::XInput {

// The X keysym of a platform virtual key code on a US layout (the codes the
// viewer sends), or nothing for a code with no X counterpart (e.g. fn).
std::optional<std::uint32_t> keysymForMacKeyCode(std::uint16_t keyCode);
// The X keysym that types a Unicode code point.
std::uint32_t keysymForCodePoint(char32_t cp);

} // namespace Platform::XInput
