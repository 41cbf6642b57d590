// The --preserve run as the application runs it, on Xvfb: without a window
// manager (windows moved with XMoveWindow) and with openbox (frames, full
// screen, _NET_MOVERESIZE_WINDOW).
#include "KaldrevianDisplayHelper/WindowFitting.h"
#include "KaldrevianDisplayHelper/tests/XvfbHelperFixture.h"
#include "testing/ChildProcess.h"

#include <thread>
#include <unistd.h>

namespace {

using namespace KaldrevianDisplayHelperTesting;
using KaldrevianDisplayHelper::FitPoint;
using KaldrevianDisplayHelper::FitRect;
using KaldrevianDisplayHelper::fitOrigin;

class PreserveXvfbTest : public DisplayHelperXvfbTest {
protected:
    ::Window makeWindow(int x, int y, int w, int h, bool fullScreen = false) {
        XSetWindowAttributes a{};
        a.background_pixel = 0x336699;
        const ::Window win = XCreateWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWBackPixel, &a);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x, hints.y = y, hints.width = w, hints.height = h;
        XSetWMNormalHints(dpy, win, &hints);
        if (fullScreen) {
            Atom state = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
            XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&state), 1);
        }
        XMapWindow(dpy, win);
        XSync(dpy, False);
        return win;
    }
    std::vector<long> extents(::Window w) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> e{0, 0, 0, 0};
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 4)
            e.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
        if (data) XFree(data);
        return e;
    }
    // The framed rectangle the user sees.
    FitRect framed(::Window w) {
        XSync(dpy, False);
        ::Window child = None, r = None;
        int x = 0, y = 0, gx = 0, gy = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(dpy, w, &r, &gx, &gy, &width, &height, &border, &depth);
        XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
        const auto e = extents(w);
        return {double(x - e[0]), double(y - e[2]), double(width + e[0] + e[1]), double(height + e[2] + e[3])};
    }
    FitPoint origin(::Window w) {
        const auto f = framed(w);
        return {f.x, f.y};
    }
    // Waits (bounded) until the window sits at the point.
    bool settlesAt(::Window w, FitPoint p) {
        for (int i = 0; i < 100; ++i) {
            if (origin(w) == p) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    const FitRect physical{0, 0, 1920, 1080}, workspace{0, 0, 1280, 720};
};

TEST_F(PreserveXvfbTest, WindowsSitOnTheWorkspaceBeforeItsIdAndComeBackAfterwards) {
    const ::Window a = makeWindow(0, 0, 400, 300), b = makeWindow(760, 390, 400, 300), c = makeWindow(1520, 780, 400, 300);
    auto helper = run({"--preserve", screenID(), "1280", "720"});
    const auto line = helper->readLine();
    ASSERT_EQ(line, std::to_string(atomID("Zorvik Remote Workspace"))) << helper->errorOutput();
    // Already in place when the id is printed.
    EXPECT_EQ(origin(a), (FitPoint{0, 0}));
    EXPECT_EQ(origin(b), (FitPoint{440, 210}));
    EXPECT_EQ(origin(c), (FitPoint{880, 420}));
    EXPECT_EQ(crtcState().substr(0, 12), "0,0 1280x720");
    // The user moves one window meanwhile.
    XMoveWindow(dpy, b, 100, 100);
    XSync(dpy, False);
    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0) << helper->errorOutput();
    EXPECT_EQ(origin(a), (FitPoint{0, 0}));
    EXPECT_EQ(origin(c), (FitPoint{1520, 780}));
    // By proportion: 100 of 880 free points is 172.7 of 1520, 100 of 420 is 185.7 of 780.
    EXPECT_EQ(origin(b), (FitPoint{173, 186}));
    EXPECT_EQ(fitOrigin({100, 100, 400, 300}, workspace, physical), (FitPoint{173, 186}));
    EXPECT_EQ(crtcState().substr(0, 13), "0,0 1920x1080");
}

TEST_F(PreserveXvfbTest, AChildThatFailsLeavesTheWindowsWhereTheyWere) {
    const ::Window a = makeWindow(760, 390, 400, 300);
    const std::string before = arrangement();
    // An out-of-range width passed through: the child answers "ERR 4".
    auto helper = run({"--preserve", screenID(), "959", "720"});
    EXPECT_EQ(helper->readLine(), "ERR 12");
    EXPECT_EQ(helper->wait(), 12);
    EXPECT_EQ(origin(a), (FitPoint{760, 390}));
    EXPECT_EQ(arrangement(), before);
}

TEST_F(PreserveXvfbTest, WithOpenboxFramesCountAndAFullScreenWindowIsLeftAlone) {
    const char* openbox = "/usr/bin/openbox";
    if (::access(openbox, X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    Testing::Child wm({"/usr/bin/env", "DISPLAY=" + xvfb->displayName(), "HOME=" + home->path().string(), openbox,
                       "--sm-disable"},
                      *home / "openbox.log");
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool running = false;
    for (int i = 0; i < 250 && !running; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        running = XGetWindowProperty(dpy, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                      Success &&
                  count == 1;
        if (data) XFree(data);
        if (!running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << wm.output();
    // openbox names itself before it takes over mapping: a window mapped in
    // between stays unmanaged. A probe window shows when it manages.
    bool ready = false;
    for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
        const ::Window probe = makeWindow(10, 10, 50, 50);
        for (int i = 0; i < 25 && !ready; ++i) {
            ready = extents(probe)[2] > 0;
            if (!ready) std::this_thread::sleep_for(20ms);
        }
        XDestroyWindow(dpy, probe);
        XSync(dpy, False);
    }
    ASSERT_TRUE(ready) << "openbox does not manage windows: " << wm.output();
    const ::Window normal = makeWindow(760, 390, 400, 300);
    const ::Window full = makeWindow(0, 0, 640, 480, true);
    // Wait until openbox framed the window and made the other full screen.
    bool managed = false;
    for (int i = 0; i < 250 && !managed; ++i) {
        managed = extents(normal)[2] > 0 && framed(full).width == 1920;
        if (!managed) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(managed) << "openbox did not manage the windows: top extent " << extents(normal)[2] << ", full width "
                         << framed(full).width << "; openbox said: " << wm.output();
    const FitRect original = framed(normal);
    const FitRect fullBefore = framed(full);

    auto helper = run({"--preserve", screenID(), "1280", "720"});
    const auto line = helper->readLine();
    ASSERT_EQ(line, std::to_string(atomID("Zorvik Remote Workspace"))) << helper->errorOutput();
    // The framed rectangle lands where fitOrigin said.
    const FitPoint fitted = fitOrigin(original, physical, workspace);
    EXPECT_TRUE(settlesAt(normal, fitted)) << origin(normal).x << "," << origin(normal).y;
    EXPECT_EQ(origin(full), (FitPoint{fullBefore.x, fullBefore.y})) << "the full-screen window was not moved";
    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0) << helper->errorOutput();
    EXPECT_TRUE(settlesAt(normal, {original.x, original.y}));
    EXPECT_EQ(origin(full), (FitPoint{fullBefore.x, fullBefore.y}));
}

} // namespace
