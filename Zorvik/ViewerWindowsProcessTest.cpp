// zorvik viewer's windows as a user meets them, with zorvik host and the
// local services as child processes: the host shares an Xvfb with two RandR
// monitors, the viewer shows it on an Xvfb of its own. Before the host's user
// approves, the viewer's window draws its status over black; once the
// picture shows, the host's second monitor has a window of its own (closing
// it keeps the session); at the end the window says why it stopped.
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The viewer's display as a user sees it: its top-level windows by title and their pixels.
class Screen {
public:
    explicit Screen(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
        // The viewer's windows come and go while they are read: a window gone
        // between listing and reading is an error reply, not a reason to exit.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // Mapped top-level windows by their UTF-8 title.
    std::map<std::string, Window> windows() {
        std::map<std::string, Window> found;
        Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
            if (auto title = titleOf(children[i])) found[*title] = children[i];
        }
        if (children) XFree(children);
        return found;
    }
    std::optional<std::string> titleOf(Window w) {
        Atom type;
        int format;
        unsigned long n = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(dpy_, "UTF8_STRING", False), &type, &format, &n, &left, &data) != Success ||
            !data)
            return std::nullopt;
        std::string title(reinterpret_cast<char*>(data), n);
        XFree(data);
        return title;
    }
    // Light pixels in a band across the window's middle (drawn text or a picture), and whether
    // its top-left corner is black.
    struct Middle {
        int light = 0;
        bool blackCorner = false;
        double nonBlack = 0; // share of the window's pixels that are not black
        // Shares of black pixels down the column 20 pixels from the right edge and down the middle column.
        double rightColumnBlack = 0, middleColumnBlack = 0;
        // Text over black: some light pixels in the middle, little else.
        bool textOverBlack() const { return light > 20 && blackCorner && nonBlack < 0.03; }
    };
    // save: a PPM file of the window for a person to look at.
    std::optional<Middle> middle(Window w, const std::string& save = "") {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a) || a.width < 100 || a.height < 100) return std::nullopt;
        XImage* image = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        Middle m;
        auto grey = [&](int x, int y) {
            const unsigned long p = XGetPixel(image, x, y);
            return (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        };
        for (int y = a.height / 2 - 40; y < a.height / 2 + 40; ++y)
            for (int x = 0; x < a.width; x += 2)
                if (grey(x, y) > 160) ++m.light;
        m.blackCorner = grey(4, 4) < 24;
        long lit = 0;
        for (int y = 0; y < a.height; y += 2)
            for (int x = 0; x < a.width; x += 2)
                if (grey(x, y) >= 24) ++lit;
        m.nonBlack = double(lit) / (double((a.width + 1) / 2) * double((a.height + 1) / 2));
        for (int y = 0; y < a.height; ++y) {
            if (grey(a.width - 20, y) < 24) m.rightColumnBlack += 1.0 / a.height;
            if (grey(a.width / 2, y) < 24) m.middleColumnBlack += 1.0 / a.height;
        }
        if (!save.empty())
            if (std::FILE* f = std::fopen(save.c_str(), "wb")) {
                std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
                for (int y = 0; y < a.height; ++y)
                    for (int x = 0; x < a.width; ++x) {
                        const unsigned long p = XGetPixel(image, x, y);
                        const unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
                        std::fwrite(rgb, 1, 3, f);
                    }
                std::fclose(f);
            }
        XDestroyImage(image);
        return m;
    }
    // The window's colour at the middle of its picture area (0xRRGGBB), the mean of a 21 x 21 patch
    // around a point at the given shares of its width and height.
    std::optional<std::uint32_t> colourAt(Window w, double fx, double fy) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a) || a.width < 50 || a.height < 50) { std::fprintf(stderr, "DBG attrs %lu %d %d\n", w, a.width, a.height); return std::nullopt; }
        const int cx = int(a.width * fx), cy = int(a.height * fy);
        XImage* image = XGetImage(dpy_, w, cx - 10, cy - 10, 21, 21, AllPlanes, ZPixmap);
        if (!image) { std::fprintf(stderr, "DBG image %dx%d\n", a.width, a.height); return std::nullopt; }
        unsigned long r = 0, g = 0, b = 0;
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                r += (p >> 16) & 0xFF, g += (p >> 8) & 0xFF, b += p & 0xFF;
            }
        XDestroyImage(image);
        return std::uint32_t(((r / 441) << 16) | ((g / 441) << 8) | (b / 441));
    }
    // Top-level windows from the bottom of the stack to the top.
    std::vector<Window> stack() {
        std::vector<Window> out;
        Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return out;
        out.assign(children, children + count);
        if (children) XFree(children);
        return out;
    }
    // As a click on a window's title brings it over the others.
    void raise(Window w) {
        XRaiseWindow(dpy_, w);
        XSync(dpy_, False);
    }
    // What a window manager sends when the user clicks the close button.
    void close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &e);
        XFlush(dpy_);
    }

private:
    Display* dpy_;
};

// Polls every 100 ms until done() or the bound.
// ZORVIK_GRAB_DIR/name.ppm, or nothing when the variable is unset.
std::string grabFile(const std::string& name) {
    const char* dir = std::getenv("ZORVIK_GRAB_DIR");
    return dir ? std::string(dir) + "/" + name + ".ppm" : std::string();
}

// A session ends once its test has made its checks (the viewer's --end-file); its --seconds is only the ceiling,
// above the checks' own bounds (at most 61 s a test), so that on a loaded machine a window that comes late still
// meets a live session.
constexpr int kSessionSeconds = 120;

template <typename F>
bool within(std::chrono::milliseconds bound, F done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::string lineAfter(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const auto from = at + marker.size();
    return text.substr(from, text.find('\n', from) - from);
}

TEST(ViewerWindowsOfZorvikViewer, StatusBeforeThePictureAWindowPerExtraMonitorAndTheNoticeAtTheEnd) {
    const char* zorvik = std::getenv("ZORVIK_EXECUTABLE");
    const char* services = std::getenv("ZORVIK_LOCAL_SERVICES");
    const char* desktopProgram = std::getenv("ZORVIK_TEST_DESKTOP");
    ASSERT_TRUE(zorvik && services && desktopProgram) << "ZORVIK_EXECUTABLE, ZORVIK_LOCAL_SERVICES, ZORVIK_TEST_DESKTOP";
    std::string why;
    // The host's screen: two monitors side by side.
    auto hostX = Testing::Xvfb::start(1280, 480, &why);
    if (!hostX) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    auto viewerX = Testing::Xvfb::start(1280, 800, &why);
    if (!viewerX) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    {
        Testing::XDrawing drawing(hostX->displayName());
        drawing.setMonitor("LEFT", 0, 0, 640, 480, true, true);
        drawing.setMonitor("RIGHT", 640, 0, 640, 480);
    }
    Testing::TempDir tmp;
    const fs::path work = tmp.path();

    Testing::Child origin({services, "--port", "0", "--state", (work / "services").string()}, work / "services.log");
    ASSERT_TRUE(origin.waitFor("serving until", 1, 30s)) << origin.output();
    const std::string base = lineAfter(origin.output(), "origin ");
    ASSERT_FALSE(base.empty()) << origin.output();
    const std::string ca = "ZORVIK_SERVICE_CA_FILE=" + (work / "services" / "ca.pem").string();
    auto command = [&](const std::string& end, const std::string& display, std::vector<std::string> args) {
        const fs::path home = work / end;
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        std::vector<std::string> c = Testing::isolatedEnvironment(
            {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
             "XDG_RUNTIME_DIR=" + (home / "run").string(), "DISPLAY=" + display, ca});
        c.push_back(zorvik);
        c.insert(c.end(), args.begin(), args.end());
        return c;
    };

    Testing::Child desktop({desktopProgram, "--display", hostX->displayName()}, work / "desktop.log");
    ASSERT_TRUE(desktop.waitFor("window mapped", 1, 20s)) << desktop.output();
    Testing::Child host(command("host", hostX->displayName(),
                                {"host", "--display", hostX->displayName(), "--services", base, "--state",
                                 (work / "host" / "state").string(), "--name", "Studio", "--sessions", "1"}),
                        work / "host.log", Testing::Child::KeepStdinOpen{});
    ASSERT_TRUE(host.waitFor("code to enter on the viewer: ", 1, 60s)) << host.output();
    const std::string code = lineAfter(host.output(), "code to enter on the viewer: ");
    Testing::Child viewer(command("viewer", viewerX->displayName(),
                                  {"viewer", "--code", code, "--services", base, "--state",
                                   (work / "viewer" / "state").string(), "--name", "Desk", "--display",
                                   viewerX->displayName(), "--seconds", std::to_string(kSessionSeconds), "--end-file", (work / "end").string()}),
                          work / "viewer.log");
    ASSERT_TRUE(host.waitFor("asks to connect", 1, 60s)) << host.output() << viewer.output();

    Screen screen(viewerX->displayName());
    ASSERT_TRUE(screen.ok());
    auto describe = [&] {
        std::string titles = "windows:";
        for (const auto& [t, w] : screen.windows()) titles += " \"" + t + "\"";
        return titles;
    };
    // The primary window is titled by the remote computer's name, a default one until the host answers.
    auto primary = [&]() -> std::optional<Window> {
        for (const auto& [t, w] : screen.windows())
            if (t.starts_with("Zorvik — ")) return w;
        return std::nullopt;
    };
    // Before the approval: the status over black.
    std::optional<Screen::Middle> m;
    ASSERT_TRUE(within(20s, [&] {
        auto w = primary();
        return w && (m = screen.middle(*w, grabFile("viewer-status"))) && m->textOverBlack();
    })) << "no status text over black before the picture; " << describe() << (m ? " light " + std::to_string(m->light) : "")
        << (m ? " non-black " + std::to_string(m->nonBlack) : "") << "\n" << viewer.output();

    ASSERT_TRUE(host.writeInput("once\n"));
    ASSERT_TRUE(viewer.waitFor("first frame", 1, 60s)) << viewer.output() << host.output();

    // The host's second monitor: a window of its own, titled by the host's name, the display's (as the
    // host names a monitor) and its position in the host's list.
    std::map<std::string, Window> windows;
    std::optional<Window> extra;
    ASSERT_TRUE(within(20s, [&] {
        windows = screen.windows();
        if (windows.count("Studio · 모니터 · RIGHT (2)")) extra = windows["Studio · 모니터 · RIGHT (2)"];
        return extra && windows.count("Zorvik — Studio");
    })) << describe() << "\n" << viewer.output();
    EXPECT_EQ(windows.size(), 2u) << describe();
    {
        // It came to the front, without the focus.
        auto order = screen.stack();
        auto at = [&](Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
        EXPECT_GT(at(*extra), at(windows["Zorvik — Studio"]));
    }
    // It shows that monitor's 4:3 picture aspect-fitted, with black bars at the sides of its 3:2 window.
    EXPECT_TRUE(within(20s, [&] {
        return (m = screen.middle(*extra, grabFile("viewer-extra"))) && m->rightColumnBlack > 0.95 && m->middleColumnBlack < 0.5;
    })) << "the extra window does not show the second monitor"
        << (m ? " black right column " + std::to_string(m->rightColumnBlack) + " middle " + std::to_string(m->middleColumnBlack) : "")
        << "\n" << viewer.output();
    XWindowAttributes a;
    {
        Display* d = XOpenDisplay(viewerX->displayName().c_str());
        ASSERT_TRUE(d);
        ASSERT_TRUE(XGetWindowAttributes(d, *extra, &a));
        XCloseDisplay(d);
    }
    EXPECT_EQ(a.width, 900);
    EXPECT_EQ(a.height, 600);

    // Closing it leaves the session and the primary window.
    screen.close(*extra);
    ASSERT_TRUE(within(10s, [&] { return screen.windows().size() == 1; })) << viewer.output();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(screen.windows().count("Zorvik — Studio"));
    EXPECT_EQ(viewer.wait(0s), std::nullopt) << "the viewer ended when an extra window closed\n" << viewer.output();

    // The end (the session's time, as the user's disconnect): the notice over black, the window still open.
    std::ofstream(work / "end").put('\n');
    ASSERT_TRUE(within(std::chrono::seconds(kSessionSeconds + 30), [&] {
        auto w = primary();
        return w && (m = screen.middle(*w, grabFile("viewer-ended"))) && m->textOverBlack() &&
               viewer.output().find("연결을 종료했어요.") != std::string::npos;
    })) << "no notice over black at the end" << (m ? " light " + std::to_string(m->light) + " non-black " + std::to_string(m->nonBlack) : "")
        << "\n" << viewer.output();
    EXPECT_EQ(viewer.wait(30s), std::optional<int>(0)) << viewer.output();
    EXPECT_NE(viewer.output().find("viewer: ending the session: its end file is there\n"), std::string::npos) << viewer.output();
}

std::string hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", unsigned(rgb));
    return text;
}

// Within a channel's distance of each other, every channel.
bool near(std::uint32_t a, std::uint32_t b, int within = 48) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > within) return false;
    return true;
}

// The application's window (--app-window) against a host with two monitors, each painted a colour of its
// own: the main window and the second monitor's window each show their own display, the status reaches
// "연결됨", every run.
TEST(ViewerWindowsOfZorvikViewer, TheAppWindowAndTheSecondMonitorsWindowEachShowTheirOwnDisplay) {
    const char* zorvik = std::getenv("ZORVIK_EXECUTABLE");
    const char* services = std::getenv("ZORVIK_LOCAL_SERVICES");
    const char* desktopProgram = std::getenv("ZORVIK_TEST_DESKTOP");
    ASSERT_TRUE(zorvik && services && desktopProgram) << "ZORVIK_EXECUTABLE, ZORVIK_LOCAL_SERVICES, ZORVIK_TEST_DESKTOP";
    std::string why;
    auto hostX = Testing::Xvfb::start(1280, 480, &why);
    if (!hostX) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    auto viewerX = Testing::Xvfb::start(1280, 800, &why);
    if (!viewerX) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    constexpr std::uint32_t leftColour = 0x1E64C8, rightColour = 0xD2781E;
    const std::string extraTitle = "Studio · 모니터 · RIGHT (2)";
    Testing::XDrawing drawing(hostX->displayName());
    drawing.setMonitor("LEFT", 0, 0, 640, 480, true, true);
    drawing.setMonitor("RIGHT", 640, 0, 640, 480);
    Testing::TempDir tmp;
    const fs::path work = tmp.path();

    Testing::Child origin({services, "--port", "0", "--state", (work / "services").string()}, work / "services.log");
    ASSERT_TRUE(origin.waitFor("serving until", 1, 30s)) << origin.output();
    const std::string base = lineAfter(origin.output(), "origin ");
    ASSERT_FALSE(base.empty()) << origin.output();
    const std::string ca = "ZORVIK_SERVICE_CA_FILE=" + (work / "services" / "ca.pem").string();
    auto command = [&](const std::string& end, const std::string& display, std::vector<std::string> args) {
        const fs::path home = work / end;
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        std::vector<std::string> c = Testing::isolatedEnvironment(
            {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
             "XDG_RUNTIME_DIR=" + (home / "run").string(), "DISPLAY=" + display, ca});
        c.push_back(zorvik);
        c.insert(c.end(), args.begin(), args.end());
        return c;
    };
    Testing::Child desktop({desktopProgram, "--display", hostX->displayName()}, work / "desktop.log");
    ASSERT_TRUE(desktop.waitFor("window mapped", 1, 20s)) << desktop.output();
    // Over the desktop's window: one colour per monitor.
    drawing.createWindow(0, 0, 640, 480, leftColour);
    drawing.createWindow(640, 0, 640, 480, rightColour);
    Testing::Child host(command("host", hostX->displayName(),
                                {"host", "--display", hostX->displayName(), "--services", base, "--state",
                                 (work / "host" / "state").string(), "--name", "Studio", "--sessions", "1"}),
                        work / "host.log", Testing::Child::KeepStdinOpen{});
    ASSERT_TRUE(host.waitFor("code to enter on the viewer: ", 1, 60s)) << host.output();
    const std::string code = lineAfter(host.output(), "code to enter on the viewer: ");
    Testing::Child viewer(command("viewer", viewerX->displayName(),
                                  {"viewer", "--code", code, "--services", base, "--state",
                                   (work / "viewer" / "state").string(), "--name", "Desk", "--display",
                                   viewerX->displayName(), "--app-window", "--window", "1000x640", "--seconds", std::to_string(kSessionSeconds),
                                   "--end-file", (work / "end").string()}),
                          work / "viewer.log");
    ASSERT_TRUE(host.waitFor("asks to connect", 1, 60s)) << host.output() << viewer.output();
    ASSERT_TRUE(host.writeInput("once\n"));

    Screen screen(viewerX->displayName());
    ASSERT_TRUE(screen.ok());
    auto describe = [&] {
        std::string titles = "windows:";
        for (const auto& [t, w] : screen.windows()) titles += " \"" + t + "\"";
        return titles;
    };
    // The status the window's pill and card show.
    ASSERT_TRUE(viewer.waitFor("status: 연결됨", 1, 60s)) << viewer.output() << host.output();
    std::map<std::string, Window> windows;
    ASSERT_TRUE(within(20s, [&] {
        windows = screen.windows();
        return windows.count("Studio") && windows.count(extraTitle);
    })) << describe() << "\n" << viewer.output();
    // Each window over the others in turn: the second monitor's window opens over the main one.
    std::optional<std::uint32_t> mainColour, extraColour;
    EXPECT_TRUE(within(20s, [&] {
        windows = screen.windows();
        if (!windows.count(extraTitle)) return false;
        screen.raise(windows[extraTitle]);
        extraColour = screen.colourAt(windows[extraTitle], 0.5, 0.5);
        return extraColour && near(*extraColour, rightColour);
    })) << "the second monitor's window does not show it: " << (extraColour ? hex(*extraColour) : std::string("nothing"))
        << "; " << describe() << "\n" << viewer.output();
    EXPECT_TRUE(within(20s, [&] {
        windows = screen.windows();
        if (!windows.count("Studio")) return false;
        screen.raise(windows["Studio"]);
        mainColour = screen.colourAt(windows["Studio"], 0.5, 0.6);
        return mainColour && near(*mainColour, leftColour);
    })) << "the main window does not show the host's first monitor: " << (mainColour ? hex(*mainColour) : std::string("nothing"))
        << "; " << describe() << "\n" << viewer.output();
    std::ofstream(work / "end").put('\n');
    EXPECT_EQ(viewer.wait(std::chrono::seconds(kSessionSeconds + 60)), std::optional<int>(0)) << viewer.output();
    EXPECT_NE(viewer.output().find("viewer: ending the session: its end file is there\n"), std::string::npos) << viewer.output();
}

} // namespace
