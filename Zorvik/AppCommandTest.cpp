// zorvik app as a child process on a private Xvfb with a real XEMBED tray:
// started from a copy it must be moved out of, started normally, walked
// through the first-run flow, and updated from a loopback feed into a
// scratch install.
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"
#include "testing/ChildProcess.h"
#include "testing/UpdateFeedServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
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
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        // A window may go (a menu closing) between listing it and reading it: that is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code != BadWindow && e->error_code != BadDrawable && e->error_code != BadMatch)
                std::fprintf(stderr, "X error %d (request %d)\n", int(e->error_code), int(e->request_code));
            return 0;
        });
    }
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

    // A mapped top-level window whose _NET_WM_NAME is `name`.
    std::optional<XRectangle> windowNamed(const std::string& name) {
        const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        std::optional<XRectangle> found;
        walk(DefaultRootWindow(display_), 0, [&](Window w, int depth) {
            if (found || depth != 1) return;
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, w, netName, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success && data &&
                std::string(reinterpret_cast<char*>(data), n) == name)
                found = placeOf(w);
            if (data) XFree(data);
        });
        return found;
    }

    // Gives the X focus to the mapped top-level window of that name, then presses and releases the key.
    bool pressIn(const std::string& name, KeySym key) {
        const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        std::optional<Window> found;
        walk(DefaultRootWindow(display_), 0, [&](Window w, int depth) {
            if (found || depth != 1) return;
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, w, netName, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success && data &&
                std::string(reinterpret_cast<char*>(data), n) == name)
                found = w;
            if (data) XFree(data);
        });
        if (!found) return false;
        XSetInputFocus(display_, *found, RevertToParent, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const KeyCode code = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XSync(display_, False);
        return true;
    }

    // The step's one highlighted button in the named window: the block of one
    // solid colour (not the window's own, the most frequent) of a button's size
    // that fills most of its rectangle; text strokes spread thin over theirs.
    std::optional<XRectangle> highlightedIn(const std::string& name) {
        const auto window = windowNamed(name);
        if (!window) return std::nullopt;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), window->x, window->y, window->width,
                                  window->height, AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        struct Block {
            int count = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
        };
        std::map<unsigned long, Block> blocks;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) {
                auto& b = blocks[XGetPixel(image, x, y) & 0xffffff];
                ++b.count;
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
            }
        XDestroyImage(image);
        const auto background = std::max_element(blocks.begin(), blocks.end(),
                                                 [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
        std::optional<XRectangle> found;
        int best = 0;
        for (auto it = blocks.begin(); it != blocks.end(); ++it) {
            if (it == background) continue;
            const Block& b = it->second;
            const int w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
            if (w < 40 || w > 400 || h < 20 || h > 90 || b.count * 10 < w * h * 6 || b.count <= best) continue;
            best = b.count;
            found = XRectangle{short(window->x + b.x0), short(window->y + b.y0), (unsigned short)w, (unsigned short)h};
        }
        return found;
    }

    // The keyboard focus away from every window and back to the named one:
    // the application goes to the background and comes to the front again.
    bool leaveAndReturn(const std::string& name) {
        XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return pressIn(name, XK_Shift_L);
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
    // The local services (the account approves every browser sign-in); the origin, or empty.
    std::string startServices() {
        const char* build = std::getenv("ZORVIK_BUILD_DIR");
        if (!build) return "";
        services_ = std::make_unique<Testing::Child>(
            std::vector<std::string>{(fs::path(build) / "testing" / "zorvik-local-services").string(), "--port", "0",
                                     "--state", (scratch_.path() / "services").string(), "--approve-sign-ins-as",
                                     "Zorvik user"},
            scratch_.path() / "services.log");
        if (!services_->waitFor("serving until")) return "";
        const std::string out = services_->output();
        const auto at = out.find("origin ");
        if (at == std::string::npos) return "";
        return out.substr(at + 7, out.find('\n', at) - at - 7);
    }
    // Signs the device of a state folder in to the services' account, as zorvik account login does.
    bool signIn(const fs::path& state) {
        fs::create_directories(state);
        fs::permissions(state, fs::perms::owner_all);
        Testing::Child login({"/usr/bin/env", "ZORVIK_KEYCHAIN_DIR=" + (state / "keychain").string(),
                              "ZORVIK_DEFAULTS_FILE=" + (state / "defaults.json").string(),
                              "ZORVIK_INFO_PLIST=" + (scratch_.path() / "services" / "Info.json").string(),
                              "ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "services" / "ca.pem").string(), zorvik(),
                              "account", "login", "--no-browser"},
                             scratch_.path() / ("login-" + state.filename().string() + ".log"));
        const auto status = login.wait(std::chrono::seconds(60));
        return status && *status == 0;
    }

    Testing::TempDir scratch_{"app-command"};
    std::unique_ptr<Testing::Xvfb> xvfb_;
    std::unique_ptr<Testing::Child> tray_;
    std::unique_ptr<Testing::Child> services_;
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

// A new installation started for a preview stays out of the first-run flow
// and starts none later; without the flag the same fresh state starts it.
TEST_F(AppCommand, APreviewOfANewInstallationShowsTheAgentWindow) {
    if (!xvfb_) return;
    const fs::path defaults = scratch_.path() / "state" / "defaults.json";
    {
        auto child = app(zorvik(), {"--ui-preview", "--quit-after", "8"});
        const auto status = child->wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << child->output();
        EXPECT_EQ(*status, 0) << child->output();
        EXPECT_NE(child->output().find("main_content content=agentView"), std::string::npos) << child->output();
        EXPECT_EQ(child->output().find("main_content content=firstSetup"), std::string::npos) << child->output();
        if (fs::exists(defaults)) {
            Platform::UserDefaults stored(defaults);
            if (const auto record = stored.data("onboarding.firstSetup.v1")) {
                const auto json = Platform::Json::parse(Platform::ByteView(*record));
                const auto* active = json.find("active");
                EXPECT_FALSE(active && active->isBool() && active->asBool()) << readFile(defaults);
            }
        }
    }
    fs::remove_all(scratch_.path() / "state");
    fs::remove(scratch_.path() / "app.log");
    auto child = app(zorvik(), {"--quit-after", "8"});
    const auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << child->output();
    EXPECT_NE(child->output().find("main_content content=firstSetup"), std::string::npos) << child->output();
}

// A second real zorvik host signed in to the same account is one of the
// application's computers ("내 컴퓨터"): this build's hosts register as
// "linux" devices, and the list takes them as its own platform's.
TEST_F(AppCommand, TheAccountsOtherHostIsListedByTheApplication) {
    if (!xvfb_) return;
    const std::string origin = startServices();
    ASSERT_FALSE(origin.empty()) << (services_ ? services_->output() : "ZORVIK_BUILD_DIR names the build tree");
    const fs::path hostState = scratch_.path() / "host";
    ASSERT_TRUE(signIn(hostState)) << readFile(scratch_.path() / "login-host.log");
    ASSERT_TRUE(signIn(scratch_.path() / "state")) << readFile(scratch_.path() / "login-state.log");
    std::string why;
    auto hostDisplay = Testing::Xvfb::start(640, 480, &why);
    ASSERT_TRUE(hostDisplay) << why;
    const std::string ca = "ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "services" / "ca.pem").string();
    Testing::Child host({"/usr/bin/env", ca, zorvik(), "host", "--display", hostDisplay->displayName(), "--services",
                         origin, "--state", hostState.string(), "--name", "Second host"},
                        scratch_.path() / "host.log", Testing::Child::KeepStdinOpen{});
    ASSERT_TRUE(host.waitFor("route published to the account", 1, std::chrono::seconds(120))) << host.output();

    auto child = app(zorvik(), {"--ui-preview", "--services", origin}, {ca});
    ASSERT_TRUE(child->waitFor("main_content content=agentView")) << child->output();
    EXPECT_TRUE(child->waitFor("account_computers listed=1", 1, std::chrono::seconds(60))) << child->output();
    child->kill();
    host.kill();
    services_->kill();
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

// The X server of the application's windows goes away while it hosts, at
// start and a while after: the process says so once and ends by itself with
// status 1 (Qt's own exit ran the static destructors under running threads
// and sometimes aborted), never hanging.
TEST_F(AppCommand, ItsXServerGoingAwayEndsTheApplicationWithOneLine) {
    if (!xvfb_) return;
    for (const int settle : {0, 6}) {
        SCOPED_TRACE("killed " + std::to_string(settle) + " s after the window showed");
        if (settle) {
            std::string why;
            xvfb_ = Testing::Xvfb::start(1280, 900, &why);
            ASSERT_TRUE(xvfb_) << why;
            fs::remove(scratch_.path() / "app.log");
        }
        auto child = app(zorvik(), {"--ui-preview"});
        ASSERT_TRUE(child->waitFor("main_content content=agentView", 1, std::chrono::seconds(60))) << child->output();
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        const std::string display = xvfb_->displayName();
        ASSERT_TRUE(xvfb_->kill());
        const auto status = child->wait(std::chrono::seconds(30));
        ASSERT_TRUE(status) << "the application did not end without its X server\n" << child->output();
        const std::string out = child->output();
        EXPECT_EQ(*status, 1) << out;
        const std::string line = "display_connection_lost display=" + display + " status=1";
        const auto first = out.find(line);
        EXPECT_NE(first, std::string::npos) << out;
        if (first != std::string::npos) {
            EXPECT_EQ(out.find("display_connection_lost", first + 1), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("double free"), std::string::npos) << out;
    }
}

// A place read twice 300 ms apart without a change (a tray moves its icons
// after an embed; a new window may still be placed).
std::optional<XRectangle> steady(const std::function<std::optional<XRectangle>()>& read) {
    std::optional<XRectangle> before = read();
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto now = read();
        if (now && before && now->x == before->x && now->y == before->y && now->width == before->width &&
            now->height == before->height)
            return now;
        before = now;
    }
    return std::nullopt;
}

// The pid whose command line carries the relaunch flag naming `previous`.
std::optional<pid_t> relaunchedFrom(pid_t previous) {
    const std::string flag = "--relaunch-after=" + std::to_string(previous) + ":";
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(flag) != std::string::npos) return pid_t(std::stol(name));
    }
    return std::nullopt;
}

// A scratch install of the build tree whose Info.json (version 1) names a
// loopback feed offering version 58, signed with a test key: the installed
// files again, with an Info.json of 58.
struct InstalledUpdate {
    fs::path install;
    Testing::UpdateFeedServer server;
    Platform::Crypto::Ed25519PrivateKey key = Platform::Crypto::Ed25519PrivateKey::generate();
    std::string archivePath = "/downloads/Zorvik-9.9-" + std::string(Kaldrevian::updateArchitecture()) + ".zip";
    Platform::Bytes archive;

    std::string info(const std::string& version) {
        return "{\"CFBundleShortVersionString\": \"0.1.0\", \"CFBundleVersion\": \"" + version + "\", \"ZorvikUpdateFeedURL\": \"" +
               server.origin() + "/updates/mac-beta.xml\", \"ZorvikUpdatePublicKey\": \"" + Platform::base64Encode(key.publicKey()) +
               "\"}\n";
    }
    // False (with the install's log in *why) when the build tree cannot be installed.
    bool make(const fs::path& scratch, std::string* why) {
        const char* build = std::getenv("ZORVIK_BUILD_DIR");
        if (!build) {
            *why = "ZORVIK_BUILD_DIR names the build tree";
            return false;
        }
        const fs::path prefix = scratch / "prefix";
        const std::string command = "cmake --install '" + std::string(build) + "' --prefix '" + prefix.string() + "' > '" +
                                    (scratch / "install.log").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            *why = readFile(scratch / "install.log");
            return false;
        }
        install = prefix / "libexec" / "zorvik";
        std::ofstream(install / "Info.json") << info("1");
        // The soname link goes in as a copy: an archive holds no links.
        std::vector<Testing::ArchiveEntry> entries;
        for (const auto& e : fs::recursive_directory_iterator(install)) {
            const auto name = e.path().lexically_relative(install).string();
            if (e.is_directory()) entries.push_back({name + "/", "", Testing::ArchiveEntry::Kind::folder, 0755});
            else if (name == "Info.json") entries.push_back({name, info("58")});
            else {
                std::ifstream in(e.path(), std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                entries.push_back({name, bytes, Testing::ArchiveEntry::Kind::file, unsigned(fs::status(e.path()).permissions()) & 0777u});
            }
        }
        archive = Testing::zipArchive(entries);
        const std::string xml = Testing::feedXML({"58", "9.9", server.origin() + archivePath, std::to_string(archive.size()),
                                                  Testing::signatureText(key, archive)});
        server.serve("/updates/mac-beta.xml", xml);
        server.serve("/updates/mac-beta.xml.sig", Testing::signatureText(key, Platform::Bytes(xml.begin(), xml.end())));
        server.serve(archivePath, archive);
        std::ofstream(scratch / "ca.pem") << server.caPEM();
        return true;
    }
    // The staging folders beside the install.
    std::vector<std::string> staging() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(install.parent_path()))
            if (e.path().filename().string().rfind("zorvik.update-", 0) == 0) out.push_back(e.path().filename().string());
        return out;
    }
};

const std::string updateRow = "업데이트 설치… · 9.9 (58)";

// Opens the tray's menu, clicks its row for the found version and then "설치"
// in the framework's dialog. An empty text, or what went wrong.
std::string installFromTheTray(Screen& screen, Testing::Child& child) {
    std::optional<XRectangle> icon;
    if (!eventually([&] { return bool(icon = screen.embeddedIcon()); }, std::chrono::seconds(30))) return "no tray icon";
    icon = steady([&] { return screen.embeddedIcon(); });
    if (!icon) return "the tray icon did not settle";
    screen.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    std::vector<XRectangle> menus;
    if (!eventually([&] { return !(menus = screen.popups()).empty(); }, std::chrono::seconds(20))) return "the menu did not open";
    const std::string out = child.output();
    const auto last = out.rfind("menu_rows rows=");
    if (last == std::string::npos) return "no menu rows logged";
    std::string rows = out.substr(last + std::string("menu_rows rows=").size());
    rows = rows.substr(0, rows.find('\n'));
    std::vector<std::string> names;
    for (size_t start = 0;;) {
        const auto bar = rows.find('|', start);
        names.push_back(rows.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    const auto index = std::find(names.begin(), names.end(), updateRow) - names.begin();
    if (size_t(index) >= names.size()) return "no update row in " + rows;
    const XRectangle menu = menus.front();
    screen.click(menu.x + menu.width / 2, menu.y + int((index + 0.5) * menu.height / double(names.size())));

    // The framework's dialog: "설치" at its lower right.
    if (!child.waitFor("update_dialog mode=found", 1, std::chrono::seconds(60))) return "the update dialog did not open";
    std::optional<XRectangle> dialog;
    if (!eventually([&] { return bool(dialog = screen.windowNamed("Zorvik 업데이트")); }, std::chrono::seconds(20)))
        return "no dialog window";
    dialog = steady([&] { return screen.windowNamed("Zorvik 업데이트"); });
    if (!dialog) return "the dialog did not settle";
    screen.click(dialog->x + dialog->width - 24 - 50, dialog->y + dialog->height - 24 - 20);
    return "";
}

// An installed zorvik app finds the signed update at start, installs it from
// the tray's row and the update dialog through the gate (no connection is
// active), and the process that follows runs the new tree's executable.
TEST_F(AppCommand, AnInstalledApplicationUpdatesItselfAndRelaunchesIntoTheNewTree) {
    if (!xvfb_) return;
    ASSERT_TRUE(startTray()) << "the XEMBED tray (trayer) did not start: bash scripts/setup.sh";
    InstalledUpdate update;
    std::string why;
    ASSERT_TRUE(update.make(scratch_.path(), &why)) << why;
    const fs::path install = update.install;

    auto child = app(install / "zorvik", {}, {"ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "ca.pem").string()});
    ASSERT_TRUE(child->waitFor(updateRow, 1, std::chrono::seconds(90))) << child->output();
    Screen screen(xvfb_->displayName());
    ASSERT_TRUE(screen.ok());
    const std::string failed = installFromTheTray(screen, *child);
    ASSERT_EQ(failed, "") << child->output();

    // The old process ends; the one it started runs the new tree's executable.
    const auto status = child->wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "the application did not end for its update\n" << child->output();
    EXPECT_EQ(*status, 0) << child->output();
    // The relaunch went through the gate: prepared (hosting ended), then let go.
    const std::string said = child->output();
    const auto preparing = said.find("update_install state=preparing");
    EXPECT_NE(preparing, std::string::npos) << said;
    EXPECT_NE(said.find("update_install state=relaunching", preparing), std::string::npos) << said;
    EXPECT_EQ(said.find("update_install state=blocked"), std::string::npos) << said;
    std::optional<pid_t> next;
    ASSERT_TRUE(eventually([&] { return bool(next = relaunchedFrom(child->pid())); }, std::chrono::seconds(30))) << child->output();
    std::error_code ec;
    fs::path exe;
    ASSERT_TRUE(eventually([&] {
        exe = fs::read_symlink("/proc/" + std::to_string(*next) + "/exe", ec);
        return !ec && exe == install / "zorvik";
    }, std::chrono::seconds(30))) << exe;
    struct stat running {}, installed {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(*next) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat((install / "zorvik").c_str(), &installed), 0);
    EXPECT_EQ(running.st_ino, installed.st_ino) << "the new tree's file";
    EXPECT_EQ(Platform::InfoPlist::load(install / "Info.json").string("CFBundleVersion"), std::string("58"));
    // The new instance removed the tree it replaced.
    EXPECT_TRUE(eventually([&] { return update.staging().empty(); }, std::chrono::seconds(30)));
    ::kill(*next, SIGTERM);
    if (!eventually([&] { return !fs::exists("/proc/" + std::to_string(*next)); }, std::chrono::seconds(20))) ::kill(*next, SIGKILL);
}

// The application killed (-9) while the install it started from the tray
// downloads its archive: the next start removes the staging folder left
// behind, and the installed tree is still the old version.
TEST_F(AppCommand, AnApplicationKilledDuringItsUpdateLeavesNoStagingFolderAfterTheNextStart) {
    if (!xvfb_) return;
    ASSERT_TRUE(startTray()) << "the XEMBED tray (trayer) did not start: bash scripts/setup.sh";
    InstalledUpdate update;
    std::string why;
    ASSERT_TRUE(update.make(scratch_.path(), &why)) << why;
    update.server.serve(update.archivePath, Testing::UpdateFeedServer::Answer{200, update.archive, {}, std::chrono::seconds(30)});
    const std::vector<std::string> env{"ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "ca.pem").string()};

    auto child = app(update.install / "zorvik", {}, env);
    ASSERT_TRUE(child->waitFor(updateRow, 1, std::chrono::seconds(90))) << child->output();
    Screen screen(xvfb_->displayName());
    ASSERT_TRUE(screen.ok());
    const std::string failed = installFromTheTray(screen, *child);
    ASSERT_EQ(failed, "") << child->output();
    ASSERT_TRUE(eventually([&] { return !update.staging().empty(); }, std::chrono::seconds(60)))
        << "no staging folder while the archive downloads\n" << child->output();
    ::kill(child->pid(), SIGKILL);
    EXPECT_EQ(child->wait(std::chrono::seconds(10)), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(update.staging().size(), 1u) << "nothing removed it yet";

    fs::remove(scratch_.path() / "app.log");
    auto again = app(update.install / "zorvik", {"--quit-after", "5"}, env);
    const auto status = again->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << again->output();
    EXPECT_EQ(*status, 0) << again->output();
    EXPECT_TRUE(update.staging().empty()) << "the next start removed the killed installation's folder";
    EXPECT_EQ(Platform::InfoPlist::load(update.install / "Info.json").string("CFBundleVersion"), std::string("1"));
}

// A new installation walked through the first-run flow by clicks, against
// the local services (the account approves every browser sign-in) on a
// desktop computer (a power-supply folder without a battery): welcome, the
// folder check of the file access, launch at login, the real capture
// check, the sign-in, the account route, and "내 컴퓨터 보기" into the agent
// window. The next start shows the agent window at once.
TEST_F(AppCommand, ANewInstallationIsWalkedThroughTheFirstRunFlow) {
    if (!xvfb_) return;
    const char* build = std::getenv("ZORVIK_BUILD_DIR");
    ASSERT_TRUE(build) << "ZORVIK_BUILD_DIR names the build tree";
    Testing::Child services({fs::path(build) / "testing" / "zorvik-local-services", "--port", "0", "--state",
                             (scratch_.path() / "services").string(), "--approve-sign-ins-as", "Zorvik user"},
                            scratch_.path() / "services.log");
    ASSERT_TRUE(services.waitFor("serving until")) << services.output();
    const std::string out = services.output();
    const auto at = out.find("origin ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string origin = out.substr(at + 7, out.find('\n', at) - at - 7);

    const fs::path home = scratch_.path() / "home";
    for (const char* folder : {"Desktop", "Documents", "Downloads", ".config", ".local/share"})
        fs::create_directories(home / folder);
    // A desktop computer: mains power only.
    const fs::path power = scratch_.path() / "power_supply";
    fs::create_directories(power / "AC");
    std::ofstream(power / "AC" / "type") << "Mains\n";
    const std::vector<std::string> env{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                       "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                       "ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "services" / "ca.pem").string(),
                                       "ZORVIK_POWER_SUPPLY_DIR=" + power.string()};
    auto child = app(zorvik(), {"--services", origin}, env);
    ASSERT_TRUE(child->waitFor("main_content content=firstSetup")) << child->output();
    ASSERT_TRUE(child->waitFor("first_setup_shown step=welcome")) << child->output();
    Screen screen(xvfb_->displayName());
    ASSERT_TRUE(screen.ok());

    // Clicks the step's highlighted button until the flow has moved from `from` (a window may still be mapping).
    auto press = [&](const std::string& from) {
        const std::string moved = "first_setup_step from=" + from + " to=";
        for (int i = 0; i < 10; ++i) {
            std::optional<XRectangle> button;
            if (!eventually([&] { return bool(button = screen.highlightedIn("Zorvik")); }, std::chrono::seconds(20))) return false;
            screen.click(button->x + button->width / 2, button->y + button->height / 2);
            if (eventually([&] { return child->output().find(moved) != std::string::npos; }, std::chrono::seconds(5)))
                return true;
        }
        return false;
    };
    auto reached = [&](const std::string& from, const std::string& to) {
        return child->output().find("first_setup_step from=" + from + " to=" + to) != std::string::npos;
    };

    // Screen recording and control are this display's: "시작하기" leads to the files.
    ASSERT_TRUE(press("welcome")) << child->output();
    ASSERT_TRUE(reached("welcome", "files")) << child->output();
    // "파일 접근 허용" checks the three folders at once, without a trip to settings, and they pass.
    ASSERT_TRUE(press("files")) << child->output();
    ASSERT_TRUE(reached("files", "background")) << child->output();
    EXPECT_EQ(child->output().find("x-apple."), std::string::npos) << "no other system's settings address";
    // "백그라운드 기능 승인" writes the autostart entry; without a battery that is all the step needs.
    ASSERT_TRUE(press("background")) << child->output();
    ASSERT_TRUE(reached("background", "capture")) << child->output();
    EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "zorvik.desktop"));
    // "화면 공유 확인": the real capture check of this display.
    ASSERT_TRUE(press("capture")) << child->output();
    ASSERT_TRUE(reached("capture", "login")) << child->output();
    // The login card starts the browser sign-in, the services approve it, and the account route comes up.
    ASSERT_TRUE(child->waitFor("first_setup_step from=login to=connecting", 1, std::chrono::seconds(90))) << child->output();
    ASSERT_TRUE(child->waitFor("first_setup_step from=connecting to=complete", 1, std::chrono::seconds(90)))
        << child->output();
    // "내 컴퓨터 보기".
    std::optional<XRectangle> finish;
    bool left = false;
    for (int i = 0; i < 10 && !left; ++i) {
        ASSERT_TRUE(eventually([&] { return bool(finish = screen.highlightedIn("Zorvik")); }, std::chrono::seconds(20)));
        screen.click(finish->x + finish->width / 2, finish->y + finish->height / 2);
        left = child->waitFor("main_content content=agentView", 1, std::chrono::seconds(5));
    }
    ASSERT_TRUE(left) << child->output();
    // Stored by the time the window shows the agent window, not after.
    const fs::path defaultsFile = scratch_.path() / "state" / "defaults.json";
    {
        Platform::UserDefaults stored(defaultsFile);
        const auto record = stored.data("onboarding.firstSetup.v1");
        ASSERT_TRUE(record) << readFile(defaultsFile);
        const auto json = Platform::Json::parse(Platform::ByteView(*record));
        auto flag = [&](const char* key) {
            const auto* v = json.find(key);
            return v && v->isBool() ? std::optional<bool>(v->asBool()) : std::nullopt;
        };
        EXPECT_EQ(flag("completed"), std::optional<bool>(true)) << readFile(defaultsFile);
        EXPECT_EQ(flag("active"), std::optional<bool>(false)) << readFile(defaultsFile);
    }

    child->kill();

    // Finished: the next start shows the agent window.
    fs::remove(scratch_.path() / "app.log");
    auto again = app(zorvik(), {"--services", origin, "--quit-after", "8"}, env);
    const auto status = again->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << again->output();
    EXPECT_NE(again->output().find("main_content content=agentView"), std::string::npos) << again->output();
    EXPECT_EQ(again->output().find("main_content content=firstSetup"), std::string::npos) << again->output();
    services.kill();
}

} // namespace
