// The primary output's refresh rate from XRandR, on a private Xvfb.
#include "Platform/X11/ScreenRefresh.h"
#include "testing/Xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtest/gtest.h>

using Platform::X11::primaryRefreshRate;

namespace {

// Adds a 640 x 480 mode with the given timing to the first output and shows it.
bool showMode(const std::string& display, unsigned long dotClock, unsigned hTotal, unsigned vTotal) {
    ::Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    bool ok = false;
    if (res && res->noutput > 0 && res->ncrtc > 0) {
        char name[] = "zorvik-test";
        XRRModeInfo info{};
        info.width = 640;
        info.height = 480;
        info.dotClock = dotClock;
        info.hSyncStart = 656;
        info.hSyncEnd = 752;
        info.hTotal = hTotal;
        info.vSyncStart = 490;
        info.vSyncEnd = 492;
        info.vTotal = vTotal;
        info.name = name;
        info.nameLength = sizeof(name) - 1;
        const RRMode mode = XRRCreateMode(dpy, root, &info);
        RROutput output = res->outputs[0];
        XRRAddOutputMode(dpy, output, mode);
        ok = XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1) == RRSetConfigSuccess;
        XRRSetOutputPrimary(dpy, root, output);
        XSync(dpy, False);
    }
    if (res) XRRFreeScreenResources(res);
    XCloseDisplay(dpy);
    return ok;
}

TEST(ScreenRefresh, TheCurrentModesRateOfThePrimaryOutput) {
    std::string why;
    auto xvfb = Testing::Xvfb::start(1280, 720, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    // 30 MHz over 800 x 500 is 75 Hz; 40 MHz over 800 x 500 is 100 Hz.
    ASSERT_TRUE(showMode(xvfb->displayName(), 30'000'000, 800, 500));
    auto rate = primaryRefreshRate(xvfb->displayName());
    ASSERT_TRUE(rate);
    EXPECT_NEAR(*rate, 75.0, 1e-9);
}

TEST(ScreenRefresh, NoDisplayGivesNoRate) {
    std::string why;
    auto xvfb = Testing::Xvfb::start(320, 240, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    // Killed but its number still held, so no server another test starts
    // answers under the gone one's name.
    const std::string gone = xvfb->displayName();
    ASSERT_TRUE(xvfb->kill());
    EXPECT_FALSE(primaryRefreshRate(gone));
}

} // namespace
