// Mac key codes to a Windows PC's virtual keys, scan codes and modifier keys.
#include "Kaldrevian/ViewerInput/WindowsKeyCodes.h"

#include <gtest/gtest.h>

#include <set>

namespace Kaldrevian {
namespace {

using VK = std::optional<std::uint16_t>;
using Scan = std::optional<WindowsScanCode>;

TEST(WindowsKeyCodes, ModifierKeys) {
    using S = std::set<std::uint16_t>;
    EXPECT_EQ(windowsModifierKeyCodes(KeyModifiers{9}), S({91, 16}));
    EXPECT_EQ(windowsModifierKeyCodes(KeyModifiers{0}), S());
    EXPECT_EQ(windowsModifierKeyCodes(KeyModifiers{15}), S({91, 18, 17, 16}));
    EXPECT_EQ(windowsModifierKeyCodes(KeyModifiers{2}), S({18}));
    EXPECT_EQ(windowsModifierKeyCodes(KeyModifiers{4}), S({17}));
    for (std::uint64_t m : {16, 17, 31}) EXPECT_FALSE(windowsModifierKeyCodes(KeyModifiers{m})) << m;
}

TEST(WindowsKeyCodes, VirtualKeysByKeyboardVersion) {
    struct Case {
        const char* what;
        std::uint16_t key;
        VK v1, v2;
    };
    const Case cases[] = {
        {"A", 0, 65, 65},           {"Z", 6, 90, 90},          {"Q", 12, 81, 81},
        {"0", 29, 48, 48},          {"9", 25, 57, 57},         {"F1", 122, 112, 112},
        {"F12", 111, 123, 123},     {"Delete", 51, 8, 8},      {"Return", 36, 13, 13},
        {"Escape", 53, 27, 27},     {"Help", 114, 45, 45},     {"Forward Delete", 117, 46, 46},
        {"Down Arrow", 125, 40, 40}, {"semicolon", 41, {}, 186}, {"grave", 50, {}, 192},
        {"keypad Enter", 76, {}, 13}, {"keypad Clear", 71, {}, 12}, {"keypad 9", 92, {}, 105},
        {"keypad 0", 82, {}, 96},   {"Caps Lock", 57, {}, {}}, {"Command", 55, {}, {}},
        {"Function", 63, {}, {}},   {"F13", 105, {}, {}},      {"ISO section", 10, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsVirtualKeyCode(c.key, 1), c.v1) << c.what;
        EXPECT_EQ(windowsVirtualKeyCode(c.key, 2), c.v2) << c.what;
    }
    for (int version : {0, 3, -1})
        for (std::uint16_t key = 0; key < 128; ++key) EXPECT_FALSE(windowsVirtualKeyCode(key, version)) << version << " " << key;
    // 26 letters, 10 digits, 12 function keys and 15 fixed keys; version 2 adds 28.
    int v1 = 0, v2 = 0;
    for (std::uint16_t key = 0; key < 256; ++key) {
        v1 += windowsVirtualKeyCode(key, 1).has_value();
        v2 += windowsVirtualKeyCode(key, 2).has_value();
    }
    EXPECT_EQ(v1, 63);
    EXPECT_EQ(v2, 91);
}

TEST(WindowsKeyCodes, ScanCodes) {
    struct Case {
        const char* what;
        std::uint16_t key;
        Scan scan;
    };
    const Case cases[] = {
        {"Left Arrow", 123, WindowsScanCode{75, true}}, {"keypad 4", 86, WindowsScanCode{75, false}},
        {"keypad Enter", 76, WindowsScanCode{28, true}}, {"Return", 36, WindowsScanCode{28, false}},
        {"Escape", 53, WindowsScanCode{1, false}},      {"backslash", 42, WindowsScanCode{43, false}},
        {"Space", 49, WindowsScanCode{57, false}},      {"F11", 103, WindowsScanCode{87, false}},
        {"keypad *", 67, WindowsScanCode{55, false}},   {"keypad /", 75, WindowsScanCode{53, true}},
        {"Forward Delete", 117, WindowsScanCode{83, true}}, {"keypad .", 65, WindowsScanCode{83, false}},
        {"keypad Clear", 71, std::nullopt},             {"Caps Lock", 57, std::nullopt},
        {"Command", 55, std::nullopt},                  {"Shift", 56, std::nullopt},
        {"Option", 58, std::nullopt},                   {"Control", 59, std::nullopt},
        {"right Command", 54, std::nullopt},            {"Function", 63, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsScanCode(c.key), c.scan) << c.what;
    // 78 regular and 12 extended, on disjoint keys (one answer per key).
    int regular = 0, extended = 0;
    for (std::uint16_t key = 0; key < 256; ++key)
        if (auto s = windowsScanCode(key)) (s->extended ? extended : regular) += 1;
    EXPECT_EQ(regular, 78);
    EXPECT_EQ(extended, 12);
}

} // namespace
} // namespace Kaldrevian
