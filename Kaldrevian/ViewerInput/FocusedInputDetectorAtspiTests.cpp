// The detector against a real application over AT-SPI: a Qt Widgets window
// (a child process, so its tree is read out of process) on a private Xvfb,
// with Qt's accessibility bridge switched on, on the accessibility bus of
// at-spi2-core (bus launcher and registry) on a private session bus.
#include "Kaldrevian/ViewerInput/FocusedInputDetector.h"
#include "Platform/Accessibility/DesktopTree.h"
#include "testing/AccessibilityBus.h"
#include "testing/ChildProcess.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

using Kaldrevian::FocusedInputDetector;
using Platform::Accessibility::DesktopOptions;
using Platform::Accessibility::openDesktopTree;
using Point = FocusedInputDetector::Point;
using Snapshot = FocusedInputDetector::Snapshot;

namespace {

struct WidgetRect {
    int x = 0, y = 0, width = 0, height = 0;
    Point centre() const { return {x + width / 2.0, y + height / 2.0}; }
    bool holds(std::pair<double, double> p) const {
        return p.first >= x && p.first <= x + width && p.second >= y && p.second <= y + height;
    }
};

struct Stack {
    std::string why;
    std::unique_ptr<Testing::TempDir> dir;
    std::unique_ptr<Testing::Xvfb> x;
    std::unique_ptr<Testing::DBusDaemon> session;
    std::unique_ptr<Testing::AccessibilityBus> a11y;
    std::map<std::string, std::optional<std::string>> saved;
    int windows = 0;
};
// One for the process: this process's AT-SPI client stays with the first
// accessibility bus it meets, so repeated runs of the suite share it.
Stack* stack = nullptr;
std::unique_ptr<Stack>& theStack() {
    static std::unique_ptr<Stack> s;
    return s;
}

void setEnv(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    stack->saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
}

class FocusedInputDetectorAtspiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (theStack()) {
            stack = theStack().get();
            if (stack->a11y) setEnvironment();
            return;
        }
        theStack() = std::make_unique<Stack>();
        stack = theStack().get();
        stack->dir = std::make_unique<Testing::TempDir>("zorvik-atspi");
        stack->x = Testing::Xvfb::start(800, 600, &stack->why);
        if (!stack->x) return;
        stack->session = Testing::DBusDaemon::start(&stack->why);
        if (!stack->session) return;
        stack->a11y = Testing::AccessibilityBus::start(stack->session->address(), stack->x->displayName(),
                                                       stack->dir->path(), &stack->why);
        if (!stack->a11y) return;
        setEnvironment();
    }
    // Where this process's AT-SPI client (libatspi) and the default detector look.
    static void setEnvironment() {
        setEnv("DBUS_SESSION_BUS_ADDRESS", stack->session->address());
        setEnv("AT_SPI_BUS_ADDRESS", stack->a11y->address());
        setEnv("DISPLAY", stack->x->displayName());
    }
    static void TearDownTestSuite() {
        for (auto& [name, value] : stack->saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        stack->saved.clear();
    }
    void SetUp() override {
        if (!stack->a11y) ZORVIK_SERVER_UNAVAILABLE("no accessibility bus: " << stack->why);
        // Switched on, as on a desktop with a screen reader: a point query
        // does not wait for it (the switch's own test turns it off first).
        ASSERT_TRUE(Testing::setAccessibilityEnabled(stack->session->address(), true));
    }

    DesktopOptions options() const { return {stack->session->address(), stack->x->displayName()}; }

    Snapshot snapshot(std::optional<Point> point, bool caret) {
        auto tree = openDesktopTree(options());
        return FocusedInputDetector::snapshot(*tree, point, caret, requests);
    }

    // Starts the window with the focus on `focus` and waits until its tree
    // shows that focus where the window says it is.
    void open(const std::string& focus) {
        window = std::make_unique<Testing::Child>(
            // Qt finds the accessibility bus through the session bus, as a
            // desktop application does (given AT_SPI_BUS_ADDRESS it connects
            // but never registers).
            std::vector<std::string>{"/usr/bin/env", "-u", "AT_SPI_BUS_ADDRESS", "DISPLAY=" + stack->x->displayName(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + stack->session->address(),
                                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb",
                                     ZORVIK_ACCESSIBLE_TEST_WINDOW, focus},
            // A name of its own: the child makes its log after the fork, and an
            // older one must not be read for it.
            stack->dir->path() / ("window-" + std::to_string(++stack->windows) + ".log"));
        ASSERT_TRUE(window->waitFor("ready\n", 1, std::chrono::seconds(20))) << window->output();
        ASSERT_TRUE(window->output().find("ready\n") != std::string::npos);
        std::istringstream lines(window->output());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string tag, name;
            WidgetRect r;
            if (words >> tag >> name >> r.x >> r.y >> r.width >> r.height && tag == "rect") rects[name] = r;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string seen = "no application";
        for (;;) {
            auto tree = openDesktopTree(options());
            ASSERT_TRUE(tree->trusted());
            const WidgetRect want = rects[focus];
            auto app = tree->focusedApplication();
            auto focused = app && app->processID() == window->pid() ? app->focusedElement() : nullptr;
            auto frame = focused ? FocusedInputDetector::frame(*focused) : std::nullopt;
            if (frame && frame->x == want.x && frame->y == want.y && frame->width == want.width) break;
            if (app) {
                std::ostringstream o;
                o << "application " << app->processID().value_or(-1) << " (window " << window->pid() << "), focus ";
                if (frame) o << frame->x << "," << frame->y << " " << frame->width << "x" << frame->height;
                else o << (focused ? "without a frame" : "none");
                seen = o.str();
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window's focus never showed: " << seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    FocusedInputDetector::ManualAccessibilityRequests requests;
    std::unique_ptr<Testing::Child> window;
    std::map<std::string, WidgetRect> rects;
};

TEST_F(FocusedInputDetectorAtspiTest, APasswordFieldIsEditableAndProtectedWithoutAnAnchor) {
    open("password");
    Snapshot expected;
    expected.editable = true;
    expected.isProtected = true;
    EXPECT_EQ(snapshot(std::nullopt, true), expected);
    EXPECT_EQ(snapshot(rects["password"].centre(), true), expected);
}

TEST_F(FocusedInputDetectorAtspiTest, ALineEditAnchorsAtItsCaret) {
    open("line");
    const WidgetRect line = rects["line"];
    // The default detector, as the host model calls it.
    const Snapshot focused = FocusedInputDetector::hostSnapshot(0, 0, true, true);
    EXPECT_TRUE(focused.editable);
    EXPECT_FALSE(focused.isProtected);
    EXPECT_TRUE(focused.hasCaretBounds);
    ASSERT_TRUE(focused.anchor);
    EXPECT_TRUE(line.holds(*focused.anchor)) << focused.anchor->first << "," << focused.anchor->second;
    // After "hello": well right of the field's start.
    EXPECT_GT(focused.anchor->first, line.x + 15);
    const Snapshot clicked = snapshot(line.centre(), true);
    EXPECT_EQ(clicked, focused);
    // A query leaves no connection behind.
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = openFiles();
    for (int i = 0; i < 20; ++i) snapshot(line.centre(), true);
    EXPECT_LE(openFiles(), before + 2); // GLib's own come and go
    // Without the caret wanted, none is computed.
    Snapshot plain;
    plain.editable = true;
    EXPECT_EQ(snapshot(line.centre(), false), plain);
}

TEST_F(FocusedInputDetectorAtspiTest, APointOnAButtonIsNotEditable) {
    open("line");
    EXPECT_EQ(snapshot(rects["button"].centre(), true), Snapshot{});
    // Nor is a point on an unfocused field.
    EXPECT_FALSE(snapshot(rects["area"].centre(), true).editable);
}

TEST_F(FocusedInputDetectorAtspiTest, AFocusedGroupGivesItsOneEditableAreaUnderThePoint) {
    open("groupOne");
    const Snapshot s = snapshot(rects["inOne"].centre(), false);
    Snapshot expected;
    expected.editable = true;
    EXPECT_EQ(s, expected);
    // Not the group's own frame outside the area.
    EXPECT_FALSE(snapshot(Point{rects["groupOne"].x + 250.0, rects["groupOne"].y + 130.0}, false).editable);
}

TEST_F(FocusedInputDetectorAtspiTest, AFocusedGroupWithTwoAreasUnderThePointIsNotEditable) {
    open("groupTwo");
    EXPECT_EQ(snapshot(rects["inTwo"].centre(), false), Snapshot{});
}

TEST_F(FocusedInputDetectorAtspiTest, NoAccessibilityBusIsNotEditableAndAsksNothing) {
    open("line");
    const auto before = Testing::accessibilityEnabled(stack->session->address());
    // A session bus without at-spi2-core on it.
    auto empty = Testing::DBusDaemon::start();
    ASSERT_TRUE(empty);
    auto tree = openDesktopTree({empty->address(), stack->x->displayName()});
    EXPECT_FALSE(tree->trusted());
    EXPECT_EQ(FocusedInputDetector::snapshot(*tree, std::nullopt, true, requests), Snapshot{});
    EXPECT_EQ(FocusedInputDetector::snapshot(*tree, rects["line"].centre(), true, requests), Snapshot{});
    EXPECT_TRUE(requests.requestedAt.empty());
    EXPECT_EQ(Testing::accessibilityEnabled(stack->session->address()), before);
}

TEST_F(FocusedInputDetectorAtspiTest, TheSwitchIsOnlyEverSwitchedOnAndNotAgainWithinFourSeconds) {
    open("line");
    const std::string session = stack->session->address();
    ASSERT_TRUE(Testing::setAccessibilityEnabled(session, false));
    EXPECT_TRUE(snapshot(rects["line"].centre(), true).editable);
    EXPECT_EQ(Testing::accessibilityEnabled(session), std::optional<bool>(true));
    EXPECT_EQ(requests.requestedAt.count(window->pid()), 1u);
    // Switched off again (as a user may): a repeat within 4 s leaves it so.
    ASSERT_TRUE(Testing::setAccessibilityEnabled(session, false));
    EXPECT_TRUE(snapshot(rects["line"].centre(), true).editable);
    EXPECT_EQ(Testing::accessibilityEnabled(session), std::optional<bool>(false));
    // Focus mode never touches it.
    requests.requestedAt.clear();
    EXPECT_TRUE(snapshot(std::nullopt, true).editable);
    EXPECT_EQ(Testing::accessibilityEnabled(session), std::optional<bool>(false));
}

} // namespace
