// zorvik app as a child process on a private desktop with an accessibility
// bus (Xvfb, a private session bus, at-spi2-core), read and pressed through AT-SPI as a
// screen reader reads it: controls are found by their accessible names (below
// the fold too), and this computer's code is named text there.
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"
#include "testing/AccessibleDesktop.h"
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <csignal>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string zorvik() {
    const char* e = std::getenv("ZORVIK_EXECUTABLE");
    return e ? e : "";
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The last lines of a process's output, headed by its name, for a failure's message.
std::string tailOf(const std::string& what, const std::string& output, std::size_t lines = 60) {
    std::size_t at = output.size();
    for (std::size_t n = 0; at > 0 && n <= lines; --at)
        if (output[at - 1] == '\n') ++n;
    return "--- the last lines of " + what + "'s output:\n" + output.substr(at == 0 ? 0 : at + 1) + "\n";
}

std::string nameOf(AtspiAccessible* a) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(a, &error);
    if (error) g_error_free(error);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

AtspiRole roleOf(AtspiAccessible* a) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a, &error);
    if (error) g_error_free(error);
    return role;
}

// The first element below `root` (depth first) that `match` accepts; a new reference, or null.
AtspiAccessible* findBelow(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match, int depth = 0) {
    if (!root || depth > 60) return nullptr;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(root, &error);
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
            continue;
        }
        if (!child) continue;
        if (match(child)) return child;
        AtspiAccessible* found = findBelow(child, match, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

// The names of an element's actions (Qt's "Press", "SetFocus", ...).
std::vector<std::string> actionsOf(AtspiAccessible* a) {
    std::vector<std::string> out;
    AtspiAction* action = atspi_accessible_get_action_iface(a);
    if (!action) return out;
    const int n = atspi_action_get_n_actions(action, nullptr);
    for (int i = 0; i < n; ++i) {
        gchar* name = atspi_action_get_action_name(action, i, nullptr);
        out.push_back(name ? name : "");
        g_free(name);
    }
    g_object_unref(action);
    return out;
}

// Does the element's action of that name, as a screen reader's "activate" does.
bool doAction(AtspiAccessible* a, const std::string& name) {
    AtspiAction* action = atspi_accessible_get_action_iface(a);
    if (!action) return false;
    bool done = false;
    const int n = atspi_action_get_n_actions(action, nullptr);
    for (int i = 0; i < n && !done; ++i) {
        gchar* got = atspi_action_get_action_name(action, i, nullptr);
        if (got && name == got) {
            GError* error = nullptr;
            done = atspi_action_do_action(action, i, &error);
            if (error) {
                done = false;
                g_error_free(error);
            }
        }
        g_free(got);
    }
    g_object_unref(action);
    return done;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    const bool in = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return in;
}

// The application of that process on the bus; a new reference, or null.
AtspiAccessible* applicationOf(pid_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop, &error);
    if (error) g_error_free(error);
    AtspiAccessible* found = nullptr;
    for (int i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (pid_t(atspi_accessible_get_process_id(app, nullptr)) == pid) found = app;
        else g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

// The application's tree, one element a line (role, name, enabled), for a failure's message.
std::string dump(AtspiAccessible* root, int depth = 0) {
    std::string out;
    if (!root || depth > 60) return out;
    const int count = atspi_accessible_get_child_count(root, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
        if (!child) continue;
        gchar* role = atspi_accessible_get_role_name(child, nullptr);
        std::string states;
        if (AtspiStateSet* set = atspi_accessible_get_state_set(child)) {
            if (GArray* list = atspi_state_set_get_states(set)) {
                for (guint k = 0; k < list->len; ++k) states += " " + std::to_string(int(g_array_index(list, AtspiStateType, k)));
                g_array_free(list, TRUE);
            }
            g_object_unref(set);
        }
        out += std::string(std::size_t(depth) * 2, ' ') + (role ? role : "?") + " \"" + nameOf(child) + "\" [" + states +
               " ]\n";
        g_free(role);
        out += dump(child, depth + 1);
        g_object_unref(child);
    }
    return out;
}

class AppAccessibility : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zorvik().empty()) << "ZORVIK_EXECUTABLE is not set";
        std::string why;
        desktop_ = Testing::AccessibleDesktop::get(&why);
        if (!desktop_) {
            ZORVIK_SERVER_UNAVAILABLE("no accessible desktop: " << why);
            return;
        }
        ASSERT_TRUE(Testing::setAccessibilityEnabled(desktop_->sessionBus(), true));
        desktop_->enter();
        atspi_init();
    }
    void TearDown() override {
        stopApp();
        if (desktop_) desktop_->leave();
    }

    // Waits (bounded) until an element of the application matches; a new reference, or null.
    AtspiAccessible* waitFor(const std::function<bool(AtspiAccessible*)>& match, std::chrono::seconds bound) {
        // Looked at once at least: a bound of 0 asks whether it is there now.
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (!app_) app_ = applicationOf(child_->pid());
            if (app_)
                if (AtspiAccessible* found = findBelow(app_, match)) return found;
            if (std::chrono::steady_clock::now() >= until) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    // An element of that role and name, shown or not: Qt leaves an element
    // scrolled out of the window out of the showing ones, and a reader reaches it all the same.
    static std::function<bool(AtspiAccessible*)> named(const std::string& name, AtspiRole role) {
        return [name, role](AtspiAccessible* a) { return roleOf(a) == role && nameOf(a) == name; };
    }
    // Waits (bounded) until no element matches.
    bool waitGone(const std::function<bool(AtspiAccessible*)>& match, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            AtspiAccessible* found = app_ ? findBelow(app_, match) : nullptr;
            if (!found) return true;
            g_object_unref(found);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

    // `zorvik ARGS` as the device of a state folder (its keychain and settings), against the services; its status.
    std::optional<int> asDevice(const fs::path& state, const std::vector<std::string>& args, const std::string& log) {
        fs::create_directories(state);
        fs::permissions(state, fs::perms::owner_all);
        std::vector<std::string> argv{"/usr/bin/env", "ZORVIK_KEYCHAIN_DIR=" + (state / "keychain").string(),
                                      "ZORVIK_DEFAULTS_FILE=" + (state / "defaults.json").string(),
                                      "ZORVIK_INFO_PLIST=" + (scratch_.path() / "services" / "Info.json").string(), ca_, zorvik()};
        argv.insert(argv.end(), args.begin(), args.end());
        Testing::Child run(argv, scratch_.path() / log);
        const auto status = run.wait(std::chrono::seconds(60));
        if (!status) run.kill();
        return status;
    }
    // The local services and zorvik app against them on the accessible desktop, the app's window shown;
    // `captureProof`: a capture check passed in an earlier run (its stored proof; the check itself is the
    // window tests').
    // `signedInOperator`: the device signed in before the start, as an operator of the services' account;
    // `sharing`: with the diagnostics sharing on.
    void startApp(bool captureProof, bool signedInOperator = false, bool sharing = false) {
        const char* build = std::getenv("ZORVIK_BUILD_DIR");
        ASSERT_TRUE(build) << "ZORVIK_BUILD_DIR names the build tree";
        std::vector<std::string> serve{(fs::path(build) / "testing" / "zorvik-local-services").string(), "--port", "0",
                                       "--state", (scratch_.path() / "services").string()};
        if (signedInOperator)
            serve.insert(serve.end(), {"--approve-sign-ins-as", "Zorvik user", "--operator", "Zorvik user"});
        services_ = std::make_unique<Testing::Child>(serve, scratch_.path() / "services.log");
        ASSERT_TRUE(services_->waitFor("serving until")) << services_->output();
        const std::string out = services_->output();
        const auto at = out.find("origin ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string origin = out.substr(at + 7, out.find('\n', at) - at - 7);
        const std::string ca = "ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "services" / "ca.pem").string();
        origin_ = origin;
        ca_ = ca;

        // The browser the sign-in would open: a script that notes the page.
        const fs::path bin = scratch_.path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (scratch_.path() / "opened").string()
                                        << "\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const fs::path home = scratch_.path() / "home";
        for (const char* folder : {"Desktop", "Documents", "Downloads", ".config"}) fs::create_directories(home / folder);

        fs::create_directories(scratch_.path() / "state");
        fs::permissions(scratch_.path() / "state", fs::perms::owner_all);
        if (signedInOperator) {
            ASSERT_EQ(asDevice(scratch_.path() / "state", {"account", "login", "--no-browser"}, "login.log"), std::optional<int>(0))
                << readText(scratch_.path() / "login.log");
            if (sharing) {
                ASSERT_EQ(asDevice(scratch_.path() / "state", {"account", "diagnostics", "--share", "on"}, "share.log"),
                          std::optional<int>(0))
                    << readText(scratch_.path() / "share.log");
            }
        }
        if (captureProof)
            Platform::UserDefaults(scratch_.path() / "state" / "defaults.json")
                .set("onboarding.captureVerifiedVersion", Platform::Json::Value(std::int64_t(1)));
        launchApp("app.log");
    }
    // zorvik app on the accessible desktop against the services started, its window shown.
    void launchApp(const std::string& log) {
        const fs::path home = scratch_.path() / "home", bin = scratch_.path() / "bin";
        child_ = std::make_unique<Testing::Child>(
            std::vector<std::string>{"/usr/bin/env", "-u", "AT_SPI_BUS_ADDRESS", "DISPLAY=" + desktop_->display().displayName(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + desktop_->sessionBus(),
                                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "ZORVIK_LOG=info", "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                     "PATH=" + bin.string() + ":/usr/bin:/bin", ca_, zorvik(), "app", "--ui-preview",
                                     "--services", origin_, "--state", (scratch_.path() / "state").string()},
            scratch_.path() / log);
        ASSERT_TRUE(child_->waitFor("main_content content=agentView", 1, std::chrono::seconds(60))) << child_->output();
        started_ = true;
    }
    void stopApp() {
        if (app_) g_object_unref(app_);
        app_ = nullptr;
        if (child_) child_->kill();
        if (services_) services_->kill();
    }
    // Waits (bounded) for the element and does its action of that name, as a screen reader's activation does.
    // False, with the tree in the test's output, when there is no such element or action.
    bool press(const std::function<bool(AtspiAccessible*)>& match, const std::string& what,
               std::chrono::seconds bound = std::chrono::seconds(20)) {
        AtspiAccessible* a = waitFor(match, bound);
        if (!a) {
            ADD_FAILURE() << "no " << what << "\n" << dump(app_);
            return false;
        }
        const bool done = doAction(a, "Press");
        if (!done) {
            std::string names;
            for (const auto& n : actionsOf(a)) names += " " + n;
            ADD_FAILURE() << what << " has no Press action; its actions:" << names;
        }
        g_object_unref(a);
        return done;
    }
    // Whether an element matching is on the bus within the bound (the element let go).
    bool appears(const std::function<bool(AtspiAccessible*)>& match, std::chrono::seconds bound) {
        AtspiAccessible* a = waitFor(match, bound);
        if (a) g_object_unref(a);
        return a != nullptr;
    }

    bool started_ = false;
    std::string origin_, ca_;
    Testing::AccessibleDesktop* desktop_ = nullptr;
    Testing::TempDir scratch_{"app-accessibility"};
    std::unique_ptr<Testing::Child> services_, child_;
    AtspiAccessible* app_ = nullptr;
};

// Against the local services, with a capture proof from an earlier run: the
// pages, this computer's code and its button are found on the bus by their
// accessible names, the code as named text rather than an unnamed edit field.
TEST_F(AppAccessibility, TheValuesAPersonReadsAreTextOnTheBus) {
    if (!desktop_) return;
    startApp(true);
    ASSERT_TRUE(started_);

    // The sidebar's pages are list items named by their titles.
    for (const char* page : {"홈", "계정", "설정", "정보·진단"})
        EXPECT_TRUE(appears(named(page, ATSPI_ROLE_LIST_ITEM), std::chrono::seconds(20))) << page << "\n" << dump(app_);
    // This computer's code is text named by what it is (an unnamed edit field before), next to its button,
    // which is on the bus below the fold too.
    EXPECT_TRUE(appears(
        [](AtspiAccessible* a) { return roleOf(a) == ATSPI_ROLE_LABEL && nameOf(a).rfind("이 Mac의 코드 ", 0) == 0; },
        std::chrono::seconds(30)))
        << dump(app_);
    EXPECT_TRUE(appears(named("10자리 코드 만들기", ATSPI_ROLE_PUSH_BUTTON), std::chrono::seconds(30))) << dump(app_);
    // With the capture proof in, the button has no reason to wait: its reason line is empty on the bus too.
    EXPECT_TRUE(waitGone(named("화면 공유 확인이 끝나야 코드를 만들 수 있어요. 설정의 ‘캡처 확인’을 눌러 주세요.",
                               ATSPI_ROLE_LABEL),
                         std::chrono::seconds(30)))
        << dump(app_);
}

// A screen reader's activation presses what a click presses: a sidebar row
// opens its page, a button below the fold opens its sheet, the code button
// makes the code, which is then read as text.
TEST_F(AppAccessibility, ControlsArePressedByTheirNames) {
    if (!desktop_) return;
    startApp(true);
    ASSERT_TRUE(started_);

    // A sidebar row (a list item, which Qt gives no action of its own) opens its page, loaded only when chosen.
    const auto languageCaption =
        named("이 버전은 한국어로만 표시돼요. 데스크톱의 언어 설정은 이 앱의 언어를 바꾸지 않아요.", ATSPI_ROLE_LABEL);
    EXPECT_FALSE(appears(languageCaption, std::chrono::seconds(0)));
    ASSERT_TRUE(press(named("설정", ATSPI_ROLE_LIST_ITEM), "the settings row"));
    EXPECT_TRUE(appears(languageCaption, std::chrono::seconds(20))) << dump(app_);

    // The settings page's last button, below the fold: not showing, pressed all the same, opens its sheet.
    const auto displayButton = named("화면·화질 설정", ATSPI_ROLE_PUSH_BUTTON);
    AtspiAccessible* below = waitFor(displayButton, std::chrono::seconds(20));
    ASSERT_TRUE(below) << dump(app_);
    EXPECT_FALSE(hasState(below, ATSPI_STATE_SHOWING)) << "the button is in the window's view";
    g_object_unref(below);
    ASSERT_TRUE(press(displayButton, "the display settings button"));
    EXPECT_TRUE(appears(named("원격 화면 설정", ATSPI_ROLE_LABEL), std::chrono::seconds(20))) << dump(app_);

    // Home again (the sheet stays open: a reader's press reaches the window behind it all the same); the code button, below the fold there too, makes this computer's code, read as text.
    ASSERT_TRUE(press(named("홈", ATSPI_ROLE_LIST_ITEM), "the home row"));
    const std::regex madeCode("이 Mac의 코드 [0-9]{5} [0-9]{5}");
    const auto codeText = [&](AtspiAccessible* a) {
        return roleOf(a) == ATSPI_ROLE_LABEL && std::regex_match(nameOf(a), madeCode);
    };
    EXPECT_FALSE(appears(codeText, std::chrono::seconds(0)));
    ASSERT_TRUE(press(named("10자리 코드 만들기", ATSPI_ROLE_PUSH_BUTTON), "the code button", std::chrono::seconds(30)));
    AtspiAccessible* made = waitFor(codeText, std::chrono::seconds(30));
    ASSERT_TRUE(made) << dump(app_);
    std::string code = nameOf(made).substr(std::string("이 Mac의 코드 ").size());
    g_object_unref(made);
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());

    // A viewer asks with that code: the approval sheet's confirmation number is text on the bus, the number
    // the viewer printed.
    Testing::Child viewer(std::vector<std::string>{"/usr/bin/env", ca_, zorvik(), "viewer", "--code", code, "--services",
                                                   origin_, "--state", (scratch_.path() / "viewer").string(),
                                                   "--headless", "--seconds", "60"},
                          scratch_.path() / "viewer.log");
    ASSERT_TRUE(viewer.waitFor("viewer: confirmation number ", 1, std::chrono::seconds(60))) << viewer.output();
    const std::string said = viewer.output();
    const auto from = said.find("viewer: confirmation number ") + std::string("viewer: confirmation number ").size();
    const std::string number = said.substr(from, said.find(':', from) - from);
    EXPECT_TRUE(std::regex_match(number, std::regex("[0-9A-F]{20}"))) << number;
    EXPECT_TRUE(appears(named("기기 확인 번호 " + number, ATSPI_ROLE_LABEL), std::chrono::seconds(60))) << dump(app_);
    viewer.kill();
}

// A device signed in as an operator before the start: the information page
// shows the operations dashboard at once, without "계정 상태 새로고침" being
// pressed (the snapshot fetched at start says who is an operator).
TEST_F(AppAccessibility, TheAccountIsCurrentAtStartWithoutARefresh) {
    if (!desktop_) return;
    startApp(true, true);
    ASSERT_TRUE(started_);
    ASSERT_TRUE(press(named("정보·진단", ATSPI_ROLE_LIST_ITEM), "the information row"));
    EXPECT_TRUE(appears(named("운영 대시보드", ATSPI_ROLE_LABEL), std::chrono::seconds(60))) << dump(app_) << child_->output();
}

// The same with remote access off at launch: the host part then publishes no
// route, which would fetch the snapshot too, so only the start's own fetch
// says who is an operator (that state is never stored).
TEST_F(AppAccessibility, TheAccountIsCurrentAtStartWithRemoteAccessOffAtLaunch) {
    if (!desktop_) return;
    startApp(true, true);
    ASSERT_TRUE(started_);
    const auto atLaunch = named("앱 실행 시 원격 접속 켜기", ATSPI_ROLE_CHECK_BOX);
    AtspiAccessible* box = waitFor(atLaunch, std::chrono::seconds(30));
    ASSERT_TRUE(box) << dump(app_);
    const bool on = hasState(box, ATSPI_STATE_CHECKED);
    g_object_unref(box);
    if (on) {
        ASSERT_TRUE(press(atLaunch, "the remote-access-at-launch switch"));
    }
    ASSERT_TRUE(appears([&](AtspiAccessible* a) { return atLaunch(a) && !hasState(a, ATSPI_STATE_CHECKED); },
                        std::chrono::seconds(10)))
        << dump(app_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (app_) g_object_unref(app_);
    app_ = nullptr;
    ::kill(child_->pid(), SIGTERM);
    if (!child_->wait(std::chrono::seconds(20))) child_->kill();

    launchApp("app-again.log");
    ASSERT_TRUE(child_->waitFor("host_boot start_on_launch=0 ", 1, std::chrono::seconds(30))) << child_->output();
    ASSERT_TRUE(press(named("정보·진단", ATSPI_ROLE_LIST_ITEM), "the information row"));
    EXPECT_TRUE(appears(named("운영 대시보드", ATSPI_ROLE_LABEL), std::chrono::seconds(60))) << dump(app_) << child_->output();
}

// The connection-failure records the account service received.
std::vector<Platform::Json::Value> failureRecords(const fs::path& uploads) {
    std::vector<Platform::Json::Value> out;
    std::ifstream in(uploads);
    for (std::string line; std::getline(in, line);) {
        auto record = Platform::Json::parse(line);
        if (const auto* path = record.find("path"); path && path->isString() && path->asString() == "/v1/connection-failures")
            out.push_back(std::move(record));
    }
    return out;
}

class AppViewer : public AppAccessibility {
protected:
    // The application signed in with sharing on, and a second host of the
    // account on its own Xvfb, reached from "내 컴퓨터" until the host names the viewer it serves.
    void connectToASecondHost() {
        startApp(true, true, true);
        ASSERT_TRUE(started_);
        const fs::path hostState = scratch_.path() / "host";
        ASSERT_EQ(asDevice(hostState, {"account", "login", "--no-browser"}, "host-login.log"), std::optional<int>(0))
            << readText(scratch_.path() / "host-login.log");
        std::string why;
        hostDisplay_ = Testing::Xvfb::start(640, 480, &why);
        ASSERT_TRUE(hostDisplay_) << why;
        host_ = std::make_unique<Testing::Child>(
            std::vector<std::string>{"/usr/bin/env", ca_, zorvik(), "host", "--display", hostDisplay_->displayName(), "--services",
                                     origin_, "--state", hostState.string(), "--name", "Second host"},
            scratch_.path() / "host.log", Testing::Child::KeepStdinOpen{});
        ASSERT_TRUE(host_->waitFor("route published to the account", 1, std::chrono::seconds(120))) << host_->output();
        // The list may have been read before the host published: its refresh reads it again. The row
        // is named by the account's device name (this machine's), its button "<name>에 연결".
        const auto connect = [](AtspiAccessible* a) {
            const std::string name = nameOf(a), suffix = "에 연결";
            return roleOf(a) == ATSPI_ROLE_PUSH_BUTTON && name.size() > suffix.size() && name.ends_with(suffix) &&
                   hasState(a, ATSPI_STATE_SHOWING);
        };
        // What the app and the account service did with the list, should it not show the host.
        const auto lists = [&] {
            return tailOf("the app", child_->output()) + tailOf("the services", services_->output()) +
                   tailOf("the second host", host_->output());
        };
        if (!appears(connect, std::chrono::seconds(20))) {
            ASSERT_TRUE(press([](AtspiAccessible* a) {
                return roleOf(a) == ATSPI_ROLE_PUSH_BUTTON && nameOf(a) == "새로고침" && hasState(a, ATSPI_STATE_SHOWING);
            }, "the computers' refresh")) << lists();
        }
        ASSERT_TRUE(press(connect, "the second host's connect button", std::chrono::seconds(60))) << lists();
        // The host's status names the viewer it serves ("● NAME 연결됨").
        ASSERT_TRUE(host_->waitFor(" 연결됨\n", 1, std::chrono::seconds(90))) << host_->output() << child_->output();
        // And the app's window holds the session: the viewer's side is up too.
        ASSERT_TRUE(appears(named("Second host · 연결됨", ATSPI_ROLE_FILLER), std::chrono::seconds(30))) << dump(app_);
    }
    void TearDown() override {
        if (host_) host_->kill();
        AppAccessibility::TearDown();
    }
    fs::path uploads() const { return scratch_.path() / "services" / "diagnostics-uploads.jsonl"; }

    std::unique_ptr<Testing::Xvfb> hostDisplay_;
    std::unique_ptr<Testing::Child> host_;
};

// The host dies mid-session (kill -9): the account service receives the
// viewer's failure record, queued for the signed-in owner.
TEST_F(AppViewer, TheFailureRecordReachesTheAccountWhenTheHostDies) {
    if (!desktop_) return;
    connectToASecondHost();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(failureRecords(uploads()).empty());
    ::kill(host_->pid(), SIGKILL);
    EXPECT_EQ(host_->wait(std::chrono::seconds(10)), std::optional<int>(128 + SIGKILL));

    std::vector<Platform::Json::Value> sent;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((sent = failureRecords(uploads())).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(sent.size(), 1u) << child_->output();
    const auto* body = sent[0].find("body");
    ASSERT_TRUE(body && body->isObject()) << Platform::Json::write(sent[0]);
    const auto* role = body->find("role");
    EXPECT_TRUE(role && role->isString() && role->asString() == "viewer") << Platform::Json::write(*body);
    const auto* cause = body->find("cause");
    EXPECT_TRUE(cause && cause->isString() && !cause->asString().empty()) << Platform::Json::write(*body);
}

// The remote-display sheet's controls answer a reader's press too: its
// switch turns (and its setting with it), a work-screen mode below the
// form's fold is chosen, a help row there opens, the menu box opens and closes
// its list, and "완료" closes the sheet.
TEST_F(AppAccessibility, TheSheetsControlsArePressedByTheirNames) {
    if (!desktop_) return;
    startApp(true);
    ASSERT_TRUE(started_);
    ASSERT_TRUE(press(named("설정", ATSPI_ROLE_LIST_ITEM), "the settings row"));
    ASSERT_TRUE(press(named("화면·화질 설정", ATSPI_ROLE_PUSH_BUTTON), "the display settings button"));
    const auto title = named("원격 화면 설정", ATSPI_ROLE_LABEL);
    ASSERT_TRUE(appears(title, std::chrono::seconds(20))) << dump(app_);
    const auto checked = [](std::function<bool(AtspiAccessible*)> match, bool on) {
        return [match, on](AtspiAccessible* a) { return match(a) && hasState(a, ATSPI_STATE_CHECKED) == on; };
    };

    // The switch turns each time it is pressed.
    const auto paste = named("파일 복사·붙여넣기", ATSPI_ROLE_CHECK_BOX);
    AtspiAccessible* sw = waitFor(paste, std::chrono::seconds(20));
    ASSERT_TRUE(sw) << dump(app_);
    const bool was = hasState(sw, ATSPI_STATE_CHECKED);
    g_object_unref(sw);
    ASSERT_TRUE(press(paste, "the file paste switch"));
    EXPECT_TRUE(appears(checked(paste, !was), std::chrono::seconds(10))) << dump(app_);
    ASSERT_TRUE(press(paste, "the file paste switch"));
    EXPECT_TRUE(appears(checked(paste, was), std::chrono::seconds(10))) << dump(app_);

    // Below the form's fold (not showing), a work-screen mode is chosen by a press, and the one chosen before
    // again.
    const auto normal = named("일반 모드", ATSPI_ROLE_PUSH_BUTTON);
    const auto fill = named("화면 꽉 채우기 (안전 여백 있음)", ATSPI_ROLE_PUSH_BUTTON);
    AtspiAccessible* mode = waitFor(normal, std::chrono::seconds(10));
    ASSERT_TRUE(mode) << dump(app_);
    EXPECT_FALSE(hasState(mode, ATSPI_STATE_SHOWING)) << "the work-screen modes are in the sheet's view";
    const bool normalBefore = hasState(mode, ATSPI_STATE_CHECKED);
    g_object_unref(mode);
    const auto other = normalBefore ? fill : normal;
    const auto first = normalBefore ? normal : fill;
    ASSERT_TRUE(press(other, "a work-screen mode"));
    EXPECT_TRUE(appears(checked(other, true), std::chrono::seconds(10))) << dump(app_);
    EXPECT_TRUE(appears(checked(first, false), std::chrono::seconds(0))) << dump(app_);
    ASSERT_TRUE(press(first, "the work-screen mode chosen before"));
    EXPECT_TRUE(appears(checked(first, true), std::chrono::seconds(10))) << dump(app_);

    // The game-mode help row, below the fold too, opens its steps.
    const auto step = named("조르빅은 Mac의 게임 모드를 자동으로 끄지 않아요.", ATSPI_ROLE_LABEL);
    const auto opened = named("▾", ATSPI_ROLE_LABEL);
    EXPECT_FALSE(appears(opened, std::chrono::seconds(0))) << dump(app_);
    ASSERT_TRUE(press(named("게임만 켜면 원격제어가 끊긴다면?", ATSPI_ROLE_LIST_ITEM), "the game-mode help row"));
    EXPECT_TRUE(appears(opened, std::chrono::seconds(10))) << dump(app_);
    EXPECT_TRUE(appears(step, std::chrono::seconds(0))) << dump(app_);

    // The screen mode's menu box opens its list of rows and closes it again.
    const std::set<std::string> sidebar{"홈", "계정", "설정", "정보·진단", ""};
    const auto listRow = [&](AtspiAccessible* a) {
        return roleOf(a) == ATSPI_ROLE_LIST_ITEM && hasState(a, ATSPI_STATE_SHOWING) && !sidebar.count(nameOf(a)) &&
               nameOf(a) != "게임만 켜면 원격제어가 끊긴다면?";
    };
    EXPECT_FALSE(appears(listRow, std::chrono::seconds(0))) << dump(app_);
    ASSERT_TRUE(press(named("방식", ATSPI_ROLE_COMBO_BOX), "the screen mode box"));
    EXPECT_TRUE(appears(listRow, std::chrono::seconds(10))) << dump(app_);
    ASSERT_TRUE(press(named("방식", ATSPI_ROLE_COMBO_BOX), "the screen mode box"));
    EXPECT_TRUE(waitGone(listRow, std::chrono::seconds(10))) << dump(app_);

    // "완료" closes the sheet.
    ASSERT_TRUE(press(named("완료", ATSPI_ROLE_PUSH_BUTTON), "the sheet's done button"));
    EXPECT_TRUE(waitGone(title, std::chrono::seconds(20))) << dump(app_);
}

// The browser sign-in's code is text on the bus while the browser is
// waited for; once the page approves the sign-in, the code goes and the
// account is signed in.
TEST_F(AppAccessibility, TheSignInCodeIsReadOnTheBus) {
    if (!desktop_) return;
    // The sign-in is prepared while the app's window is the active one, as a window manager makes it: openbox,
    // on this test's desktop until the test ends.
    if (!fs::exists("/usr/bin/openbox")) {
        ZORVIK_SERVER_UNAVAILABLE("no openbox for the window to be made active");
        return;
    }
    const fs::path wmConfig = scratch_.path() / "openbox-config";
    fs::create_directories(wmConfig);
    Testing::Child wm(std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + desktop_->display().displayName(),
                                               "XDG_CONFIG_HOME=" + wmConfig.string(), "/usr/bin/openbox", "--sm-disable"},
                      scratch_.path() / "openbox.log");
    startApp(true);
    ASSERT_TRUE(started_);
    ASSERT_TRUE(press(named("계정", ATSPI_ROLE_LIST_ITEM), "the account row"));
    // The button waits (disabled, which Qt does not say on the bus) while the sign-in is prepared.
    const auto preparing = [](AtspiAccessible* a) {
        return roleOf(a) == ATSPI_ROLE_LABEL && nameOf(a) == "로그인을 준비하고 있어요." && hasState(a, ATSPI_STATE_SHOWING);
    };
    ASSERT_TRUE(waitGone(preparing, std::chrono::seconds(30))) << dump(app_) << child_->output();
    ASSERT_TRUE(press(named("브라우저에서 Apple로 로그인", ATSPI_ROLE_PUSH_BUTTON), "the sign-in button", std::chrono::seconds(30)));
    const std::regex codeLine("확인 코드 · [0-9A-F]{12}");
    const auto code = [&](AtspiAccessible* a) { return roleOf(a) == ATSPI_ROLE_LABEL && std::regex_match(nameOf(a), codeLine); };
    ASSERT_TRUE(appears(code, std::chrono::seconds(30))) << dump(app_) << child_->output();
    EXPECT_TRUE(appears(named("브라우저에서 로그인을 마쳐 주세요", ATSPI_ROLE_LABEL), std::chrono::seconds(0))) << dump(app_);

    // The page the app opened approves the sign-in, as the person does in the browser.
    std::string opened;
    for (int i = 0; i < 50 && opened.empty(); ++i) {
        std::ifstream in(scratch_.path() / "opened");
        std::getline(in, opened);
        if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto at = opened.find("session=");
    ASSERT_NE(at, std::string::npos) << "the browser was given: " << opened << "\n" << child_->output();
    const std::string ca = ca_.substr(ca_.find('=') + 1);
    Testing::Child approve(std::vector<std::string>{"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", ca, "-d",
                                                    "session=" + opened.substr(at + 8) + "&user=user-1",
                                                    origin_ + "/login/browser"},
                           scratch_.path() / "approve.log");
    ASSERT_TRUE(approve.waitFor("Approved", 1, std::chrono::seconds(25))) << approve.output();
    EXPECT_TRUE(waitGone(code, std::chrono::seconds(30))) << dump(app_);
    EXPECT_TRUE(appears(named("로그아웃", ATSPI_ROLE_PUSH_BUTTON), std::chrono::seconds(30))) << dump(app_);
}

// Without a capture check the code button cannot act: a reader hears why
// (its description), and its Press makes no code.
TEST_F(AppAccessibility, AButtonThatCannotActSaysWhyAndIgnoresAPress) {
    if (!desktop_) return;
    startApp(false);
    ASSERT_TRUE(started_);
    const std::string reason = "화면 공유 확인이 끝나야 코드를 만들 수 있어요. 설정의 ‘캡처 확인’을 눌러 주세요.";
    const auto waiting = [&](AtspiAccessible* a) {
        if (roleOf(a) != ATSPI_ROLE_PUSH_BUTTON || nameOf(a) != "10자리 코드 만들기") return false;
        gchar* d = atspi_accessible_get_description(a, nullptr);
        const bool same = d && reason == d;
        g_free(d);
        return same;
    };
    ASSERT_TRUE(press(waiting, "the waiting code button", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(appears(
        [](AtspiAccessible* a) {
            return roleOf(a) == ATSPI_ROLE_LABEL && std::regex_match(nameOf(a), std::regex("이 Mac의 코드 [0-9].*"));
        },
        std::chrono::seconds(0)))
        << "a code was made by a button that cannot act";
}

// The X server's screen as the server holds it: 0xRRGGBB pixels, row by row.
struct Screen {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    // How many pixels are within 24 of the colour in each channel.
    std::size_t near(std::uint32_t rgb) const {
        const auto channel = [](std::uint32_t c, int shift) { return int((c >> shift) & 0xff); };
        return std::size_t(std::count_if(pixels.begin(), pixels.end(), [&](std::uint32_t p) {
            for (int shift : {0, 8, 16})
                if (std::abs(channel(p, shift) - channel(rgb, shift)) > 24) return false;
            return true;
        }));
    }
};
std::optional<Screen> grabScreen(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return std::nullopt;
    Screen out;
    out.width = DisplayWidth(display, DefaultScreen(display));
    out.height = DisplayHeight(display, DefaultScreen(display));
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(out.width), unsigned(out.height), AllPlanes,
                              ZPixmap);
    if (image) {
        out.pixels.reserve(std::size_t(out.width) * std::size_t(out.height));
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) out.pixels.push_back(std::uint32_t(XGetPixel(image, x, y) & 0xffffff));
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    if (!image) return std::nullopt;
    return out;
}
// Writes the screen as name.ppm into $ZORVIK_SCREENSHOT_DIR, when that is set.
void saveScreen(const Screen& screen, const std::string& name) {
    const char* folder = std::getenv("ZORVIK_SCREENSHOT_DIR");
    if (!folder || !*folder) return;
    std::error_code error;
    fs::create_directories(folder, error);
    std::ofstream out(fs::path(folder) / (name + ".ppm"), std::ios::binary);
    out << "P6\n" << screen.width << " " << screen.height << "\n255\n";
    for (std::uint32_t p : screen.pixels) out.put(char((p >> 16) & 0xff)).put(char((p >> 8) & 0xff)).put(char(p & 0xff));
}

class AppViewerPicture : public AppViewer {
protected:
    // Paints the host's whole screen one colour.
    void paintHost(std::uint32_t rgb) {
        Testing::XDrawing draw(hostDisplay_->displayName());
        draw.fillRoot(0, 0, hostDisplay_->width(), hostDisplay_->height(), rgb);
        draw.sync();
    }
    // Waits (bounded) until the app's screen shows the colour over at least a tenth of the host's picture
    // (the window shows it scaled at most down to about half); the last screen seen.
    bool showsColour(std::uint32_t rgb, std::chrono::seconds bound, Screen* last = nullptr) {
        const std::size_t enough = std::size_t(hostDisplay_->width()) * std::size_t(hostDisplay_->height()) / 10;
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto screen = grabScreen(desktop_->display().displayName());
            const bool shown = screen && screen->near(rgb) >= enough;
            if (screen && last) *last = std::move(*screen);
            if (shown) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    std::string saveLast(const Screen& screen, const std::string& name) {
        saveScreen(screen, name);
        return name;
    }
};

// A person changes the screen mode from the session's own settings menu: the
// bar's "설정" opens the menu, its "화면·화질" row the screen-and-quality sheet,
// and the "방식" box's "최고화질 모드" row is chosen, each through AT-SPI. The
// host hears the new mode (its stream runs the paced-backlog test, raw value
// 5, instead of S2's 6), the session goes on and the host's next picture is
// on the app's screen; neither side files a failure record.
TEST_F(AppViewerPicture, AScreenModeChosenFromTheSessionsMenuReachesTheHostAndThePicture) {
    if (!desktop_) return;
    connectToASecondHost();
    if (HasFatalFailure()) return;
    constexpr std::uint32_t green = 0x20c040, blue = 0x2060ff;
    Screen seen;
    paintHost(green);
    ASSERT_TRUE(showsColour(green, std::chrono::seconds(30), &seen)) << saveLast(seen, "mode-change-0-no-picture");
    ASSERT_TRUE(host_->waitFor("stutter_window host=1 test=6 ", 1, std::chrono::seconds(30))) << host_->output();

    // The session bar's settings menu: its rows are menu items on the bus.
    ASSERT_TRUE(press(named("설정", ATSPI_ROLE_PUSH_BUTTON), "the session bar's settings button"));
    const auto displayRow = [](AtspiAccessible* a) {
        return roleOf(a) == ATSPI_ROLE_MENU_ITEM && nameOf(a) == "화면·화질" && hasState(a, ATSPI_STATE_SHOWING);
    };
    ASSERT_TRUE(appears(displayRow, std::chrono::seconds(20))) << dump(app_);
    for (const char* row : {"키보드·마우스", "원격 앱 전환"})
        EXPECT_TRUE(appears(named(row, ATSPI_ROLE_MENU_ITEM), std::chrono::seconds(0))) << row << "\n" << dump(app_);
    if (auto menu = grabScreen(desktop_->display().displayName())) saveScreen(*menu, "mode-change-1-settings-menu");
    ASSERT_TRUE(press(displayRow, "the menu's screen-and-quality row"));
    const auto title = named("원격 화면 설정", ATSPI_ROLE_LABEL);
    ASSERT_TRUE(appears(title, std::chrono::seconds(20))) << dump(app_);
    EXPECT_TRUE(waitGone(displayRow, std::chrono::seconds(10))) << "the menu stayed open\n" << dump(app_);

    // The mode box's list, and its second row.
    ASSERT_TRUE(press(named("방식", ATSPI_ROLE_COMBO_BOX), "the screen mode box"));
    const auto bestRow = [](AtspiAccessible* a) {
        return roleOf(a) == ATSPI_ROLE_LIST_ITEM && nameOf(a) == "최고화질 모드" && hasState(a, ATSPI_STATE_SHOWING);
    };
    ASSERT_TRUE(appears(bestRow, std::chrono::seconds(10))) << dump(app_);
    EXPECT_TRUE(appears(
        [](AtspiAccessible* a) {
            return roleOf(a) == ATSPI_ROLE_LIST_ITEM && nameOf(a) == "일반 모드" && hasState(a, ATSPI_STATE_SHOWING);
        },
        std::chrono::seconds(0)))
        << dump(app_);
    if (auto list = grabScreen(desktop_->display().displayName())) saveScreen(*list, "mode-change-2-mode-list");
    ASSERT_TRUE(press(bestRow, "the best-quality row"));
    // The sheet reads the mode now in force: the paced mode's caption.
    EXPECT_TRUE(appears(named("화면 주사율에 맞춰 표시하고, 짧은 전송 대기를 허용해요.", ATSPI_ROLE_LABEL), std::chrono::seconds(10)))
        << dump(app_);

    // The host runs the new mode, its encoder made for it from the screen as it stands: nothing on the
    // host's screen changes until the window shows its picture again.
    EXPECT_TRUE(host_->waitFor("stutter_window host=1 test=5 applied_test=5 ", 1, std::chrono::seconds(40))) << host_->output();
    ASSERT_TRUE(press(named("완료", ATSPI_ROLE_PUSH_BUTTON), "the sheet's done button"));
    EXPECT_TRUE(waitGone(title, std::chrono::seconds(20))) << dump(app_);
    EXPECT_TRUE(appears(named("Second host · 연결됨", ATSPI_ROLE_FILLER), std::chrono::seconds(20))) << dump(app_);
    EXPECT_TRUE(showsColour(green, std::chrono::seconds(20), &seen)) << saveLast(seen, "mode-change-3-no-still-picture");

    // The host's next picture reaches the window, and the session is the same one.
    paintHost(blue);
    EXPECT_TRUE(showsColour(blue, std::chrono::seconds(30), &seen)) << saveLast(seen, "mode-change-4-no-picture") << "\n"
                                                                     << child_->output();
    saveScreen(seen, "mode-change-4-picture");
    EXPECT_TRUE(appears(named("Second host · 연결됨", ATSPI_ROLE_FILLER), std::chrono::seconds(20))) << dump(app_);
    EXPECT_EQ(host_->output().find("session 2 connected"), std::string::npos) << host_->output();
    EXPECT_FALSE(host_->wait(std::chrono::seconds(0))) << "the host ended";

    // Not a failure: neither end files a record, after the uploads' own time.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(failureRecords(uploads()).empty()) << readText(uploads());
}

} // namespace
