/*
 * Turns a text into the key presses that type it on a US layout. keysForText picks the modifier
 * for each character, and plainKey finds the key through the platform's own table, so no key
 * numbers are repeated here.
 */
#include "Zorvik/TypedKeys.h"

#include "Platform/XInput/MacKeyCodes.h"

#include <cstring>

namespace Zorvik {

namespace {

// Searches the codes upwards, so the lowest one wins when two keys give the same symbol.
std::optional<std::uint16_t> plainKey(char c) {
    for (std::uint16_t k = 0; k < 128; ++k)
        if (Platform::XInput::keysymForMacKeyCode(k) == std::optional<std::uint32_t>(std::uint32_t(std::uint8_t(c)))) return k;
    return std::nullopt;
}

// What Shift makes of the keys of a US layout's symbols.
constexpr const char* shifted = "~!@#$%^&*()_+{}|:\"<>?";
// Paired with shifted by index: '!' is at 1 there, and '1' is at 1 here.
constexpr const char* unshifted = "`1234567890-=[]\\;',./";

} // namespace

std::optional<std::vector<TypedKey>> keysForText(const std::string& text) {
    std::vector<TypedKey> out;
    for (char c : text) {
        std::optional<std::uint16_t> key;
        std::vector<std::uint16_t> modifiers;
        // Byte 3 becomes Control with 'c'; a tab (9) therefore becomes Control with 'i'.
        if (c >= 1 && c <= 26) {
            key = plainKey(char('a' + c - 1));
            modifiers = {controlKey};
        } else if (c >= 'A' && c <= 'Z') {
            key = plainKey(char(c - 'A' + 'a'));
            modifiers = {shiftKey};
        } else if (const char* at = c ? std::strchr(shifted, c) : nullptr) {
            key = plainKey(unshifted[at - shifted]);
            modifiers = {shiftKey};
        } else {
            key = plainKey(c);
        }
        // One character without a key refuses the whole text.
        if (!key) return std::nullopt;
        out.push_back({*key, modifiers});
    }
    return out;
}

} // namespace Zorvik
