// zorvik app as a child process on a private Xvfb with a real XEMBED tray:
// started from a copy it must be moved out of, and started normally.
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string zorvik() {
    const char* e = std::getenv("ZORVIK_EXECUTABLE");
    return e ? e : "";
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The test's own connection to the display: finds windows and clicks.
class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Screen() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_; }

    // The first mapped window below the root that carries _XEMBED_INFO (an icon a tray embedded).
    std::optional<XRectangle> embeddedIcon() {
        const Atom info = XInternAtom(display_, "_XEMBED_INFO", False);
        std::optional<XRectangle> found;
        walk(DefaultRootWindow(display_), 0, [&](Window w, int depth) {
            if (found || depth < 2) return;
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, w, info, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                    Success &&
                type != 0) {
                found = placeOf(w);
            }
            if (data) XFree(data);
        });
        return found;
    }

    // Mapped override-redirect windows directly below the root (popup menus).
    std::vector<XRectangle> popups() {
        std::vector<XRectangle> list;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return list;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display_, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
                a.width > 20 && a.height > 20)
                list.push_back(XRectangle{short(a.x), short(a.y), (unsigned short)(a.width), (unsigned short)(a.height)});
        }
        if (children) XFree(children);
        return list;
    }

    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        XTestFakeButtonEvent(display_, 1, True, 0);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XSync(display_, False);
    }

private:
    void walk(Window w, int depth, const std::function<void(Window, int)>& visit) {
        visit(w, depth);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable)
                walk(children[i], depth + 1, visit);
        }
        if (children) XFree(children);
    }
    XRectangle placeOf(Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(display_, w, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return XRectangle{short(x), short(y), (unsigned short)(a.width), (unsigned short)(a.height)};
    }
    Display* display_;
};

class AppCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zorvik().empty()) << "ZORVIK_EXECUTABLE is not set";
        std::string why;
        xvfb_ = Testing::Xvfb::start(1280, 900, &why);
        if (!xvfb_) {
            ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
            return;
        }
    }
    // A real XEMBED tray on the display, stopped with the test.
    bool startTray() {
        if (!fs::exists(ZORVIK_TRAYER)) return false;
        tray_ = std::make_unique<Testing::Child>(
            std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + xvfb_->displayName(), ZORVIK_TRAYER, "--edge", "top",
                                     "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType",
                                     "false", "--SetPartialStrut", "false", "--transparent", "false"},
            scratch_.path() / "trayer.log");
        return eventually([&] {
            Display* d = XOpenDisplay(xvfb_->displayName().c_str());
            if (!d) return false;
            const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != 0;
            XCloseDisplay(d);
            return owned;
        }, std::chrono::seconds(30));
    }
    std::unique_ptr<Testing::Child> app(const fs::path& executable, const std::vector<std::string>& extra,
                                        const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args{"/usr/bin/env", "ZORVIK_LOG=info"};
        args.insert(args.end(), environment.begin(), environment.end());
        for (const auto& a : {executable.string(), std::string("app"), std::string("--display"), xvfb_->displayName(),
                              std::string("--state"), (scratch_.path() / "state").string()})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Testing::Child>(args, scratch_.path() / "app.log");
    }
    void TearDown() override {
        if (tray_) tray_->kill();
    }

    Testing::TempDir scratch_{"app-command"};
    std::unique_ptr<Testing::Xvfb> xvfb_;
    std::unique_ptr<Testing::Child> tray_;
};

TEST_F(AppCommand, ATranslocatedCopyShowsTheGuideAndQuitsFromTheTray) {
    if (!xvfb_) return;
    ASSERT_TRUE(startTray()) << "the XEMBED tray (trayer) did not start: bash scripts/setup.sh";
    // The copy with its property list beside it, in a folder named as a quarantined copy's.
    const fs::path folder = scratch_.path() / "x" / "AppTranslocation" / "Zorvik";
    fs::create_directories(folder);
    fs::copy_file(zorvik(), folder / "zorvik");
    fs::copy_file(fs::path(zorvik()).parent_path() / "Info.json", folder / "Info.json");
    fs::permissions(folder / "zorvik", fs::perms::owner_all);
    const fs::path shot = scratch_.path() / "guide.png";
    auto child = app(folder / "zorvik", {"--screenshot", shot.string()});

    ASSERT_TRUE(child->waitFor("main_content content=installGuide")) << child->output();
    EXPECT_TRUE(child->waitFor("update_command enabled=false")) << child->output();
    EXPECT_TRUE(child->waitFor("menu_rows rows=처음 설정 준비 중|Zorvik 종료")) << child->output();
    EXPECT_TRUE(eventually([&] { return fs::exists(shot) && fs::file_size(shot) > 0; }, std::chrono::seconds(30)))
        << child->output();
    EXPECT_EQ(child->output().find("tray state=unavailable"), std::string::npos);
    EXPECT_EQ(child->output().find("main_content content=firstSetup"), std::string::npos);

    // The tray's icon opens the menu; its second row quits at once.
    Screen screen(xvfb_->displayName());
    ASSERT_TRUE(screen.ok());
    std::optional<XRectangle> icon;
    ASSERT_TRUE(eventually([&] { return bool(icon = screen.embeddedIcon()); }, std::chrono::seconds(30)))
        << "no icon was embedded\n" << child->output();
    screen.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    std::vector<XRectangle> menus;
    ASSERT_TRUE(eventually([&] { return !(menus = screen.popups()).empty(); }, std::chrono::seconds(20)))
        << "the menu did not open\n" << child->output();
    const XRectangle menu = menus.front();
    screen.click(menu.x + menu.width / 2, menu.y + menu.height * 3 / 4);
    const auto status = child->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the application did not quit\n" << child->output();
    EXPECT_EQ(*status, 0) << child->output();

    // No host was set up: nothing of the first-run record was written.
    const fs::path defaults = scratch_.path() / "state" / "defaults.json";
    if (fs::exists(defaults)) {
        EXPECT_EQ(readFile(defaults).find("onboarding.firstSetup.v1"), std::string::npos);
    }
}

TEST_F(AppCommand, ANormalStartMakesTheHostAndQuitsWithStatusZero) {
    if (!xvfb_) return;
    const fs::path shot = scratch_.path() / "main.png";
    auto child = app(zorvik(), {"--screenshot", shot.string(), "--quit-after", "10"});
    const auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << child->output();
    EXPECT_EQ(*status, 0) << child->output();
    const std::string out = child->output();
    EXPECT_NE(out.find("main_content content="), std::string::npos) << out;
    EXPECT_EQ(out.find("main_content content=installGuide"), std::string::npos) << out;
    EXPECT_EQ(out.find("main_content content=starting"), std::string::npos) << "the model was made late\n" << out;
    // Without a tray on this display the menu goes into the main window.
    EXPECT_NE(out.find("tray state=unavailable"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << out;
}

TEST_F(AppCommand, WithoutTheInterfaceFontItSaysSoOnceAndGoesOn) {
    if (!xvfb_) return;
    // A font configuration that knows no fonts.
    const fs::path config = scratch_.path() / "fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << (scratch_.path() / "fc").string()
                          << "</cachedir></fontconfig>\n";
    auto child = app(fs::path(zorvik()).parent_path() / "zorvik", {"--quit-after", "3"}, {"FONTCONFIG_FILE=" + config.string()});
    const auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << child->output();
    EXPECT_EQ(*status, 0) << child->output();
    const std::string out = child->output();
    const auto first = out.find("interface_font state=missing");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("interface_font state=missing", first + 1), std::string::npos);
}

} // namespace
