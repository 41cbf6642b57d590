#pragma once
// The keys a person presses on a US layout to type a text: the session
// checks type through the viewer's window and the host's input path with
// them, so that Shift and Control are pressed as a hand presses them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zorvik {

struct TypedKey {
    std::uint16_t key = 0;                  // the platform virtual key code
    std::vector<std::uint16_t> modifiers;   // the modifier keys held around it (Shift 56, Control 59)
    bool operator==(const TypedKey&) const = default;
};

constexpr std::uint16_t shiftKey = 56, controlKey = 59;

// Printable ASCII, and a control character (1-26) as Control with its
// letter; none when a character has no key here.
std::optional<std::vector<TypedKey>> keysForText(const std::string& text);

} // namespace Zorvik
