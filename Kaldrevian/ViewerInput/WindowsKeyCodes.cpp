/*
 * Translates Mac virtual key codes into Windows virtual-key codes, scan codes and modifier keys
 * through constant tables. Letters, digits and function keys are found by their position in a list
 * and added to a base code; other keys are looked up as pairs. Virtual keys depend on the keyboard
 * version, scan codes do not. A key without an entry gives an empty result, never 0. The tables
 * are checked for unfilled rows at compile time.
 */
#include "Kaldrevian/ViewerInput/WindowsKeyCodes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace Kaldrevian {

namespace {

using Pair = std::pair<std::uint16_t, std::uint16_t>;

// Mac key codes of A…Z, 0…9 and F1…F12, in that order.
constexpr std::array<std::uint16_t, 26> kLetters{0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                                 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
// The position is the digit, so the order must not change: 29 at index 0 becomes 48 and 25 at
// index 9 becomes 57.
constexpr std::array<std::uint16_t, 10> kDigits{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::array<std::uint16_t, 12> kFunctionKeys{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

// Keys of every keyboard version.
constexpr std::array<Pair, 15> kFixed{{{51, 8},   {48, 9},   {36, 13},  {53, 27},  {49, 32},
                                       {116, 33}, {121, 34}, {119, 35}, {115, 36}, {123, 37},
                                       {126, 38}, {124, 39}, {125, 40}, {114, 45}, {117, 46}}};

// Punctuation (layout-dependent OEM codes) and the keypad: version 2 only.
constexpr std::array<Pair, 28> kVersion2{{{24, 187}, {27, 189}, {33, 219}, {30, 221}, {42, 220}, {41, 186}, {39, 222},
                                          {50, 192}, {43, 188}, {47, 190}, {44, 191}, {65, 110}, {67, 106}, {69, 107},
                                          {71, 12},  {75, 111}, {76, 13},  {78, 109}, {82, 96},  {83, 97},  {84, 98},
                                          {85, 99},  {86, 100}, {87, 101}, {88, 102}, {89, 103}, {91, 104}, {92, 105}}};

// Kept apart from the extended table because the numbers repeat: 28 is Return here (Mac 36) and
// keypad Enter there (Mac 76), told apart only by the prefix.
constexpr std::array<Pair, 78> kScanCodes{{
    // top row
    {53, 1}, {18, 2}, {19, 3}, {20, 4}, {21, 5}, {23, 6}, {22, 7}, {26, 8}, {28, 9}, {25, 10}, {29, 11}, {27, 12},
    {24, 13}, {51, 14},
    // second row
    {48, 15}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {17, 20}, {16, 21}, {32, 22}, {34, 23}, {31, 24}, {35, 25},
    {33, 26}, {30, 27}, {36, 28},
    // third row
    {0, 30}, {1, 31}, {2, 32}, {3, 33}, {5, 34}, {4, 35}, {38, 36}, {40, 37}, {37, 38}, {41, 39}, {39, 40}, {50, 41},
    {42, 43},
    // fourth row
    {6, 44}, {7, 45}, {8, 46}, {9, 47}, {11, 48}, {45, 49}, {46, 50}, {43, 51}, {47, 52}, {44, 53}, {49, 57},
    // function keys
    {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64}, {98, 65}, {100, 66}, {101, 67}, {109, 68},
    {103, 87}, {111, 88},
    // keypad
    {82, 82}, {83, 79}, {84, 80}, {85, 81}, {86, 75}, {87, 76}, {88, 77}, {89, 71}, {91, 72}, {92, 73}, {65, 83},
    {67, 55}, {69, 78}, {78, 74},
}};
// Sent with the E0 prefix.
constexpr std::array<Pair, 12> kExtendedScanCodes{{{76, 28}, {75, 53}, {115, 71}, {126, 72}, {116, 73}, {123, 75},
                                                   {124, 77}, {119, 79}, {125, 80}, {121, 81}, {114, 82}, {117, 83}}};

// A table shorter than its declared size would hold {0, 0} rows.
template <std::size_t N> constexpr bool filled(const std::array<Pair, N>& table) {
    // Only the value is tested, since 0 is a real Mac key code, the letter A. A leftover {0, 0}
    // row in the version 2 table would catch that key first and return 0 instead of 65.
    for (const auto& [mac, value] : table)
        if (value == 0) return false;
    return true;
}
static_assert(filled(kFixed) && filled(kVersion2) && filled(kScanCodes) && filled(kExtendedScanCodes));

// The first matching row wins, so a key must appear once per table.
template <std::size_t N> std::optional<std::uint16_t> lookup(const std::array<Pair, N>& table, std::uint16_t key) {
    for (const auto& [mac, value] : table)
        if (mac == key) return value;
    return std::nullopt;
}
template <std::size_t N> std::optional<std::uint16_t> indexOf(const std::array<std::uint16_t, N>& keys, std::uint16_t key) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return std::uint16_t(it - keys.begin());
}

} // namespace

// Function gives no result at all, which differs from the empty set returned when no modifier is
// held. Command with Shift gives {16, 91}.
std::optional<std::set<std::uint16_t>> windowsModifierKeyCodes(KeyModifiers m) {
    if (m.contains(KeyModifiers::function)) return std::nullopt;
    std::set<std::uint16_t> out;
    if (m.contains(KeyModifiers::command)) out.insert(91);
    if (m.contains(KeyModifiers::option)) out.insert(18);
    if (m.contains(KeyModifiers::control)) out.insert(17);
    if (m.contains(KeyModifiers::shift)) out.insert(16);
    return out;
}

std::optional<std::uint16_t> windowsVirtualKeyCode(std::uint16_t key, int version) {
    if (version != 1 && version != 2) return std::nullopt;
    // Version 2 only adds keys: its table shares none with the ones below. Mac 43 gives 188 in
    // version 2 and nothing in version 1.
    if (version == 2)
        if (auto vk = lookup(kVersion2, key)) return vk;
    // Base plus position: Mac 8 is at index 2, so it gives 67, the code of C. Digits start at 48
    // and function keys at 112 in the same way.
    if (auto n = indexOf(kLetters, key)) return std::uint16_t(65 + *n);
    if (auto d = indexOf(kDigits, key)) return std::uint16_t(48 + *d);
    if (auto f = indexOf(kFunctionKeys, key)) return std::uint16_t(112 + *f);
    return lookup(kFixed, key);
}

// The flag tells which table matched and belongs to the code, so callers need both. A virtual key
// does not imply a scan code: Mac 71 has 12 in version 2 but no entry here.
std::optional<WindowsScanCode> windowsScanCode(std::uint16_t key) {
    if (auto code = lookup(kScanCodes, key)) return WindowsScanCode{*code, false};
    if (auto code = lookup(kExtendedScanCodes, key)) return WindowsScanCode{*code, true};
    return std::nullopt;
}

} // namespace Kaldrevian
