#include "Platform/X11/ActiveWindow.h"
#include "testing/Xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using Platform::X11::ActiveWindow;
using Platform::X11::ActiveWindowWatch;

// Another client of the server plays the window manager and the applications.
class ActiveWindowWatchTest : public ::testing::Test {
protected:
    std::unique_ptr<Testing::Xvfb> xvfb;
    Display* client = nullptr;

    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        client = XOpenDisplay(xvfb->displayName().c_str());
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        if (client) XCloseDisplay(client);
    }
    Window window(const char* windowClass, long pid) {
        Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 10, 10, 0, 0, 0);
        setClass(w, windowClass);
        XChangeProperty(client, w, XInternAtom(client, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(client, False);
        return w;
    }
    void setClass(Window w, const char* windowClass) {
        XClassHint hint{const_cast<char*>("app"), const_cast<char*>(windowClass)};
        XSetClassHint(client, w, &hint);
        XSync(client, False);
    }
    void activate(Window w) {
        XChangeProperty(client, DefaultRootWindow(client), XInternAtom(client, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(client, False);
    }
    // The server's notice reaches the watch's connection a moment after the
    // change: asked until the answer holds, for at most 2 s.
    static bool eventually(ActiveWindowWatch& watch, const std::function<bool(const std::optional<ActiveWindow>&)>& holds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            if (holds(watch.current())) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(ActiveWindowWatchTest, FollowsTheActiveWindowAndAsksTheServerOnlyAfterAChange) {
    ActiveWindowWatch watch(xvfb->displayName());
    // No window manager: nothing is active, and asking again costs nothing.
    EXPECT_FALSE(watch.current());
    const auto idle = watch.requestsSent();
    EXPECT_FALSE(watch.current());
    EXPECT_EQ(watch.requestsSent(), idle);

    const Window guest = window("Qemu", 4242), other = window("Gnome-terminal", 77);
    activate(guest);
    ASSERT_TRUE(eventually(watch, [&](const auto& a) { return a && a->window == guest; }));
    auto seen = watch.current();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->windowClass, std::optional<std::string>("Qemu"));
    EXPECT_EQ(seen->pid, std::optional<std::int32_t>(4242));
    const auto cached = watch.requestsSent();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(watch.current()->window, std::uint32_t(guest));
    EXPECT_EQ(watch.requestsSent(), cached);

    // Another window takes the focus: the cached answer must not outlive it.
    activate(other);
    ASSERT_TRUE(eventually(watch, [&](const auto& a) { return a && a->window == other; }));
    EXPECT_EQ(watch.current()->windowClass, std::optional<std::string>("Gnome-terminal"));
    EXPECT_EQ(watch.current()->pid, std::optional<std::int32_t>(77));

    // The active window's own class changes.
    setClass(other, "Virt-viewer");
    EXPECT_TRUE(eventually(watch, [&](const auto& a) { return a && a->windowClass == std::optional<std::string>("Virt-viewer"); }));

    // It goes away while the root still names it; then the guest is active again.
    XDestroyWindow(client, other);
    XSync(client, False);
    EXPECT_TRUE(eventually(watch, [&](const auto& a) { return !a; }));
    activate(guest);
    EXPECT_TRUE(eventually(watch, [&](const auto& a) { return a && a->window == guest && a->pid == 4242; }));
}

TEST_F(ActiveWindowWatchTest, ALostServerReadsAsNone) {
    ActiveWindowWatch watch(xvfb->displayName());
    const Window guest = window("Qemu", 4242);
    activate(guest);
    ASSERT_TRUE(eventually(watch, [&](const auto& a) { return a && a->window == guest; }));
    XCloseDisplay(client);
    client = nullptr;
    xvfb->kill();
    EXPECT_FALSE(watch.current());
}

} // namespace
