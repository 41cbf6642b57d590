/*
 * Measures and screens UTF-8 text. The counting functions and the control character test walk the
 * string through one decoder, next, which moves the index forward by at least one byte per call,
 * so their loops end on malformed input too. Character counting approximates what a reader sees,
 * using the range tables below.
 */
#include "Kaldrevian/Protocol/TextRules.h"
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace Kaldrevian::TextRules {

namespace {
// Decodes one scalar; malformed bytes count as one scalar each (U+FFFD).
char32_t next(std::string_view s, std::size_t& i) {
    // Needs i < s.size(); callers check this in their loop condition.
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the number of continuation bytes: 0xED >> 4 is 14, so two
    // follow. A stray continuation byte gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra == 0) {
        ++i;
        return b;
    }
    if (extra < 0 || i + std::size_t(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            // Steps over the lead byte only, so the byte that broke the sequence is read again as
            // a possible start.
            ++i;
            return 0xFFFD;
        }
        c = c << 6 | (cb & 0x3F);
    }
    i += std::size_t(extra) + 1;
    return c;
}

// Unicode general category Cf (format characters), Unicode 15.
constexpr std::pair<char32_t, char32_t> kFormat[] = {
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},
    {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isFormat(char32_t c) {
    return std::any_of(std::begin(kFormat), std::end(kFormat), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Scalars that extend the character before them: combining marks, variation
// selectors, emoji modifiers, Hangul vowel and final jamo, ZWJ.
constexpr std::pair<char32_t, char32_t> kExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200D},
    {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD7B0, 0xD7FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};
bool isExtend(char32_t c) {
    return std::any_of(std::begin(kExtend), std::end(kExtend), [c](const auto& r) { return c >= r.first && c <= r.second; });
}
bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
} // namespace

std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    bool joined = false, pendingFlag = false;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = next(utf8, i);
        // Extending scalars and whatever follows a ZWJ join the current character. Emoji, U+200D,
        // emoji counts 1: the joiner sets joined and the second emoji is absorbed. With n at 0
        // there is nothing to extend, so a leading mark counts itself.
        if (n > 0 && (isExtend(c) || joined)) {
            joined = c == 0x200D;
            continue;
        }
        if (isRegionalIndicator(c)) {
            // Regional indicators pair up as flags: two count 1, three count 2, four count 2.
            if (pendingFlag) {
                pendingFlag = false;
                continue;
            }
            pendingFlag = true;
        } else {
            pendingFlag = false;
        }
        joined = false;
        ++n;
    }
    return n;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    // Scalars above U+FFFF take a surrogate pair in UTF-16, hence 2.
    for (std::size_t i = 0; i < utf8.size();) n += next(utf8, i) > 0xFFFF ? 2 : 1;
    return n;
}

bool containsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool containsControlCharacter(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = next(utf8, i);
        // Tested on decoded scalars, since bytes 0x80 to 0x9F also occur inside ordinary letters.
        // U+200D lies in kFormat, so a joined emoji returns true.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || isFormat(c)) return true;
    }
    return false;
}

} // namespace Kaldrevian::TextRules
