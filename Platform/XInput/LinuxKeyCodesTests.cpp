#include "Platform/XInput/LinuxKeyCodes.h"
#include "Platform/XInput/MacKeyCodes.h"
#include "testing/Xvfb.h"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

namespace {

using Platform::XInput::macKeyCodeForLinuxKeyCode;

// Every key the host's table types on a US layout comes back to its own code
// through the X server's key for that keysym (X key codes are evdev + 8).
TEST(LinuxKeyCodes, TheHostsUSKeysComeBackToThemselves) {
    std::string why;
    auto xvfb = Testing::Xvfb::start(320, 240, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    Display* display = XOpenDisplay(xvfb->displayName().c_str());
    ASSERT_TRUE(display);
    int checked = 0;
    for (std::uint16_t mac = 0; mac < 128; ++mac) {
        auto keysym = Platform::XInput::keysymForMacKeyCode(mac);
        if (!keysym) continue;
        KeyCode x = XKeysymToKeycode(display, *keysym);
        // Only keys whose plain (unshifted) symbol this is; a shifted one is another key's.
        if (!x || XkbKeycodeToKeysym(display, x, 0, 0) != *keysym) continue;
        // The Han/Eng key is Caps Lock by design; X's keymap swaps the keypad's
        // decimal and separator symbols between its two keys (checked by position below).
        if (mac == 104 || mac == 95 || mac == 65) continue;
        SCOPED_TRACE(mac);
        EXPECT_EQ(macKeyCodeForLinuxKeyCode(x - 8u), std::optional<std::uint16_t>(mac));
        ++checked;
    }
    XCloseDisplay(display);
    EXPECT_GT(checked, 90) << "the US layout's keys were found";
}

TEST(LinuxKeyCodes, ModifiersTheISOKeyAndTheKoreanKeys) {
    struct Case {
        std::uint32_t evdev;
        std::optional<std::uint16_t> mac;
    } cases[] = {
        {42, 56}, {54, 60},   // Shift left, right
        {29, 59}, {97, 62},   // Control
        {56, 58}, {100, 61},  // Alt as Option
        {125, 55}, {126, 54}, // Super as Command
        {58, 57},             // Caps Lock
        {83, 65}, {121, 95},  // keypad decimal, keypad comma
        {86, 10},             // the ISO key
        {122, 57},            // Han/Eng comes as Caps Lock
        {123, 102},           // Hanja
        {70, std::nullopt},   // Scroll Lock: nothing on the remote
        {0, std::nullopt}, {999, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(macKeyCodeForLinuxKeyCode(c.evdev), c.mac) << c.evdev;
}

} // namespace
