#include "Platform/X11/ActiveWindow.h"
#include "Platform/X11/XNoticeWatcher.h"
#include "testing/Xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Notice = Platform::X11::XNoticeWatcher::Notice;

class XNoticeWatcherTest : public ::testing::Test {
protected:
    std::unique_ptr<Testing::Xvfb> xvfb;
    Display* client = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Notice> seen;

    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(800, 600, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        client = XOpenDisplay(xvfb->displayName().c_str());
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        if (client) XCloseDisplay(client);
    }
    Platform::X11::XNoticeWatcher::Handler recorder() {
        return [this](Notice n) {
            std::lock_guard lock(mutex);
            seen.push_back(n);
            changed.notify_all();
        };
    }
    bool waitFor(Notice n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5),
                                [&] { return std::find(seen.begin(), seen.end(), n) != seen.end(); });
    }
    // What a window manager does when a window takes the focus.
    void activate(Window w) {
        XChangeProperty(client, DefaultRootWindow(client), XInternAtom(client, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(client, False);
    }
};

TEST_F(XNoticeWatcherTest, TheActiveWindowAndItsApplication) {
    auto watcher = Platform::X11::XNoticeWatcher::start(recorder(), xvfb->displayName());
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(Platform::X11::XNoticeWatcher::activeApplication(xvfb->displayName()));
    Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 10, 10, 0, 0, 0);
    XClassHint hint{const_cast<char*>("files"), const_cast<char*>("org.example.Files")};
    XSetClassHint(client, w, &hint);
    activate(w);
    EXPECT_TRUE(waitFor(Notice::activeWindowChanged));
    EXPECT_EQ(Platform::X11::XNoticeWatcher::activeApplication(xvfb->displayName()),
              std::optional<std::string>("org.example.Files"));
}

TEST_F(XNoticeWatcherTest, TheActiveWindowsApplicationNames) {
    Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 10, 10, 0, 0, 0);
    activate(w);
    Platform::X11::ActiveWindowReader reader(xvfb->displayName());
    auto plain = reader.read();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->gtkApplicationID);
    EXPECT_FALSE(plain->gtkUniqueBusName);
    EXPECT_FALSE(plain->gtkWindowObjectPath);
    const Atom utf8 = XInternAtom(client, "UTF8_STRING", False);
    auto set = [&](const char* name, const std::string& value, Atom type) {
        XChangeProperty(client, w, XInternAtom(client, name, False), type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
    };
    set("_GTK_APPLICATION_ID", "org.gnome.Nautilus", utf8);
    set("_GTK_UNIQUE_BUS_NAME", ":1.42", utf8);
    set("_GTK_WINDOW_OBJECT_PATH", "/org/gnome/Nautilus/window/1", utf8);
    XSync(client, False);
    auto named = reader.read();
    ASSERT_TRUE(named);
    EXPECT_EQ(named->window, std::uint32_t(w));
    EXPECT_EQ(named->gtkApplicationID, std::optional<std::string>("org.gnome.Nautilus"));
    EXPECT_EQ(named->gtkUniqueBusName, std::optional<std::string>(":1.42"));
    EXPECT_EQ(named->gtkWindowObjectPath, std::optional<std::string>("/org/gnome/Nautilus/window/1"));
    // Only UTF8_STRING text counts.
    set("_GTK_UNIQUE_BUS_NAME", ":1.43", XA_STRING);
    XSync(client, False);
    EXPECT_FALSE(reader.read()->gtkUniqueBusName);
}

TEST_F(XNoticeWatcherTest, AScreenSizeChange) {
    auto watcher = Platform::X11::XNoticeWatcher::start(recorder(), xvfb->displayName());
    ASSERT_TRUE(watcher);
    // Xvfb's one mode is its full size: turn the CRTCs off, then shrink the screen.
    Window root = DefaultRootWindow(client);
    XRRScreenResources* resources = XRRGetScreenResources(client, root);
    ASSERT_TRUE(resources);
    for (int i = 0; i < resources->ncrtc; ++i)
        XRRSetCrtcConfig(client, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(client, root, 640, 480, 169, 127);
    XSync(client, False);
    EXPECT_TRUE(waitFor(Notice::screenChanged));
}

TEST_F(XNoticeWatcherTest, TheScreensGoDarkAndComeBack) {
    auto watcher = Platform::X11::XNoticeWatcher::start(recorder(), xvfb->displayName(), Platform::seconds(0.05));
    ASSERT_TRUE(watcher);
    XForceScreenSaver(client, ScreenSaverActive);
    XSync(client, False);
    EXPECT_TRUE(waitFor(Notice::screensSlept));
    XForceScreenSaver(client, ScreenSaverReset);
    XSync(client, False);
    EXPECT_TRUE(waitFor(Notice::screensWoke));
}

TEST_F(XNoticeWatcherTest, NothingAfterTheWatcherIsGone) {
    auto watcher = Platform::X11::XNoticeWatcher::start(recorder(), xvfb->displayName());
    ASSERT_TRUE(watcher);
    watcher.reset();
    activate(DefaultRootWindow(client));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.empty());
}

TEST(XNoticeWatcherNoServerTest, NoDisplayNoWatcher) {
    EXPECT_FALSE(Platform::X11::XNoticeWatcher::start([](Notice) {}, std::string(":65000")));
}

} // namespace
