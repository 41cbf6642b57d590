// zorvik app as a child process on a private desktop with an accessibility
// bus (Xvfb, a private session bus, at-spi2-core), read through AT-SPI as a
// screen reader reads it: controls are found by their accessible names (below
// the fold too), and this computer's code is named text there.
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"
#include "testing/AccessibleDesktop.h"
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string zorvik() {
    const char* e = std::getenv("ZORVIK_EXECUTABLE");
    return e ? e : "";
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
        if (desktop_) desktop_->leave();
    }

    // Waits (bounded) until an element of the application matches; a new reference, or null.
    AtspiAccessible* waitFor(const std::function<bool(AtspiAccessible*)>& match, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (!app_) app_ = applicationOf(child_->pid());
            if (app_)
                if (AtspiAccessible* found = findBelow(app_, match)) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return nullptr;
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
    const char* build = std::getenv("ZORVIK_BUILD_DIR");
    ASSERT_TRUE(build) << "ZORVIK_BUILD_DIR names the build tree";
    services_ = std::make_unique<Testing::Child>(
        std::vector<std::string>{(fs::path(build) / "testing" / "zorvik-local-services").string(), "--port", "0",
                                 "--state", (scratch_.path() / "services").string()},
        scratch_.path() / "services.log");
    ASSERT_TRUE(services_->waitFor("serving until")) << services_->output();
    const std::string out = services_->output();
    const auto at = out.find("origin ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string origin = out.substr(at + 7, out.find('\n', at) - at - 7);
    const std::string ca = "ZORVIK_SERVICE_CA_FILE=" + (scratch_.path() / "services" / "ca.pem").string();

    // The browser the sign-in would open: a script that notes the page.
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (scratch_.path() / "opened").string() << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path home = scratch_.path() / "home";
    for (const char* folder : {"Desktop", "Documents", "Downloads", ".config"}) fs::create_directories(home / folder);

    // A capture check passed in an earlier run: its stored proof (the check itself is the window tests').
    fs::create_directories(scratch_.path() / "state");
    fs::permissions(scratch_.path() / "state", fs::perms::owner_all);
    Platform::UserDefaults(scratch_.path() / "state" / "defaults.json")
        .set("onboarding.captureVerifiedVersion", Platform::Json::Value(std::int64_t(1)));
    child_ = std::make_unique<Testing::Child>(
        std::vector<std::string>{"/usr/bin/env", "-u", "AT_SPI_BUS_ADDRESS", "DISPLAY=" + desktop_->display().displayName(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + desktop_->sessionBus(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                 "ZORVIK_LOG=info", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "PATH=" + bin.string() + ":/usr/bin:/bin", ca, zorvik(), "app", "--ui-preview", "--services",
                                 origin, "--state", (scratch_.path() / "state").string()},
        scratch_.path() / "app.log");
    ASSERT_TRUE(child_->waitFor("main_content content=agentView", 1, std::chrono::seconds(60))) << child_->output();

    // The sidebar's pages are list items named by their titles.
    for (const char* page : {"홈", "계정", "설정", "정보·진단"}) {
        AtspiAccessible* row = waitFor(named(page, ATSPI_ROLE_LIST_ITEM), std::chrono::seconds(20));
        EXPECT_TRUE(row) << page << "\n" << dump(app_);
        if (row) g_object_unref(row);
    }
    // This computer's code is text named by what it is (an unnamed edit field before), next to its button,
    // which is on the bus below the fold too.
    AtspiAccessible* code = waitFor(
        [](AtspiAccessible* a) { return roleOf(a) == ATSPI_ROLE_LABEL && nameOf(a).rfind("이 Mac의 코드 ", 0) == 0; },
        std::chrono::seconds(30));
    EXPECT_TRUE(code) << dump(app_);
    if (code) g_object_unref(code);
    AtspiAccessible* create = waitFor(named("10자리 코드 만들기", ATSPI_ROLE_PUSH_BUTTON), std::chrono::seconds(30));
    EXPECT_TRUE(create) << dump(app_);
    if (create) g_object_unref(create);
    // With the capture proof in, the button has no reason to wait: its reason line is empty on the bus too.
    EXPECT_TRUE(waitGone(named("화면 공유 확인이 끝나야 코드를 만들 수 있어요. 설정의 ‘캡처 확인’을 눌러 주세요.",
                               ATSPI_ROLE_LABEL),
                         std::chrono::seconds(30)))
        << dump(app_);

    if (app_) g_object_unref(app_);
    child_->kill();
    services_->kill();
}

} // namespace
