#include "Platform/XInput/LinuxKeyCodes.h"

namespace Platform::XInput {

namespace {
struct Entry {
    std::uint16_t evdev, mac;
};
// linux/input-event-codes.h numbers (KEY_*), written out so the table needs no kernel header.
constexpr Entry kTable[] = {
    {1, 53},                                                                                   // Esc
    {2, 18}, {3, 19}, {4, 20}, {5, 21}, {6, 23}, {7, 22}, {8, 26}, {9, 28}, {10, 25}, {11, 29}, // 1..0
    {12, 27}, {13, 24}, {14, 51}, {15, 48},                                                    // - = Backspace Tab
    {16, 12}, {17, 13}, {18, 14}, {19, 15}, {20, 17}, {21, 16}, {22, 32}, {23, 34}, {24, 31}, {25, 35}, // Q..P
    {26, 33}, {27, 30}, {28, 36}, {29, 59},                                                    // [ ] Enter LeftCtrl
    {30, 0}, {31, 1}, {32, 2}, {33, 3}, {34, 5}, {35, 4}, {36, 38}, {37, 40}, {38, 37},        // A..L
    {39, 41}, {40, 39}, {41, 50}, {42, 56}, {43, 42},                                          // ; ' ` LeftShift backslash
    {44, 6}, {45, 7}, {46, 8}, {47, 9}, {48, 11}, {49, 45}, {50, 46},                          // Z..M
    {51, 43}, {52, 47}, {53, 44}, {54, 60}, {55, 67}, {56, 58}, {57, 49}, {58, 57},            // , . / RightShift KP* LeftAlt Space CapsLock
    {59, 122}, {60, 120}, {61, 99}, {62, 118}, {63, 96}, {64, 97}, {65, 98}, {66, 100}, {67, 101}, {68, 109}, // F1..F10
    {69, 71},                                                                                  // NumLock (clear)
    {71, 89}, {72, 91}, {73, 92}, {74, 78}, {75, 86}, {76, 87}, {77, 88}, {78, 69},            // KP7 8 9 - 4 5 6 +
    {79, 83}, {80, 84}, {81, 85}, {82, 82}, {83, 65},                                          // KP1 2 3 0 .
    {86, 10},                                                                                  // the ISO key beside left Shift
    {87, 103}, {88, 111},                                                                      // F11 F12
    {89, 94},                                                                                  // Ro (JIS underscore)
    {96, 76}, {97, 62}, {98, 75}, {100, 61},                                                   // KPEnter RightCtrl KP/ RightAlt
    {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121}, // Home Up PgUp Left Right End Down PgDn
    {110, 114}, {111, 117},                                                                    // Insert (help) Delete
    {113, 74}, {114, 73}, {115, 72},                                                           // Mute VolumeDown VolumeUp
    {117, 81}, {121, 95},                                                                      // KP= KP,
    {122, 57}, {123, 102}, {124, 93},                                                          // Han/Eng (as Caps Lock) Hanja Yen
    {125, 55}, {126, 54}, {127, 110},                                                          // LeftMeta RightMeta Compose (menu)
    {183, 105}, {184, 107}, {185, 113}, {186, 106}, {187, 64}, {188, 79}, {189, 80}, {190, 90}, // F13..F20
};
} // namespace

std::optional<std::uint16_t> macKeyCodeForLinuxKeyCode(std::uint32_t evdevCode) {
    for (const auto& e : kTable)
        if (e.evdev == evdevCode) return e.mac;
    return std::nullopt;
}

} // namespace Platform::XInput
