// How a chord is shown: modifier symbols, then the Mac key's name.
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include "Kaldrevian/ViewerInput/DesktopKeyNames.h"

#include <algorithm>

namespace Kaldrevian {

// The rows are not in key order (122, 120, 99 for F1 to F3), so a lookup has to scan them. The
// size 86 is part of the return type and has to change together with the rows. The table is
// static, which keeps the returned reference valid after the call.
const std::array<std::pair<std::uint16_t, std::string_view>, 86>& desktopKeyNames() {
    static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 86> names{{
        {0, "A"}, {1, "S"}, {2, "D"}, {3, "F"}, {4, "H"}, {5, "G"}, {6, "Z"}, {7, "X"}, {8, "C"}, {9, "V"},
        {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {18, "1"}, {19, "2"}, {20, "3"},
        {21, "4"}, {22, "6"}, {23, "5"}, {24, "="}, {25, "9"}, {26, "7"}, {27, "\u2212"}, {28, "8"}, {29, "0"},
        {30, "]"}, {31, "O"}, {32, "U"}, {33, "["}, {34, "I"}, {35, "P"}, {36, "Return"}, {37, "L"}, {38, "J"},
        {39, "'"}, {40, "K"}, {41, ";"}, {42, "\\"}, {43, ","}, {44, "/"}, {45, "N"}, {46, "M"}, {47, "."},
        {48, "Tab"}, {49, "Space"}, {50, "`"}, {51, "Delete"}, {53, "Esc"}, {57, "Caps Lock"}, {65, "Keypad ."},
        {67, "Keypad *"}, {69, "Keypad +"}, {71, "Clear"}, {75, "Keypad /"}, {76, "Keypad Enter"},
        {78, "Keypad \u2212"}, {82, "Keypad 0"}, {83, "Keypad 1"}, {84, "Keypad 2"}, {85, "Keypad 3"},
        {86, "Keypad 4"}, {87, "Keypad 5"}, {88, "Keypad 6"}, {89, "Keypad 7"}, {91, "Keypad 8"}, {92, "Keypad 9"},
        {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
        {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"},
        {126, "\u2191"},
    }};
    return names;
}

// Symbols are added in the order Control, Option, Shift, Command, not in the order of their bits:
// key 6 with modifiers 9 reads "⇧⌘Z". A Function bit adds no symbol.
std::string DesktopKeyChord::displayName() const {
    std::string text;
    if (modifiers & 4) text += "\u2303";
    if (modifiers & 2) text += "\u2325";
    if (modifiers & 8) text += "\u21e7";
    if (modifiers & 1) text += "\u2318";
    const auto& names = desktopKeyNames();
    const auto found = std::find_if(names.begin(), names.end(), [this](const auto& e) { return e.first == key; });
    if (found != names.end()) return text + std::string(found->second);
    // Keys without a row still get a readable text; key 10 with no modifiers becomes "Key 10".
    return text + "Key " + std::to_string(key);
}

} // namespace Kaldrevian
