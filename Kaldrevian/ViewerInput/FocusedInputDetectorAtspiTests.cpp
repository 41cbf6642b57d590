// The detector against a real application over AT-SPI: a Qt Widgets window
// (a child process, so its tree is read out of process) on a private Xvfb,
// with Qt's accessibility bridge switched on, on the accessibility bus of
// at-spi2-core (bus launcher and registry) on a private session bus.
#include "Kaldrevian/ViewerInput/FocusedInputDetector.h"
#include "Platform/Accessibility/DesktopTree.h"
#include "testing/AccessibleDesktop.h"
#include "testing/RequireServer.h"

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

using Testing::WidgetRect;

Point centre(const WidgetRect& r) {
    const auto [x, y] = r.centre();
    return {x, y};
}

Testing::AccessibleDesktop* desktop = nullptr;

class FocusedInputDetectorAtspiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop = Testing::AccessibleDesktop::get(&why());
        if (desktop) desktop->enter();
    }
    static void TearDownTestSuite() {
        if (desktop) desktop->leave();
    }
    static std::string& why() {
        static std::string reason;
        return reason;
    }
    void SetUp() override {
        if (!desktop) ZORVIK_SERVER_UNAVAILABLE("no accessibility bus: " << why());
        // Switched on, as on a desktop with a screen reader: a point query
        // does not wait for it (the switch's own test turns it off first).
        ASSERT_TRUE(Testing::setAccessibilityEnabled(desktop->sessionBus(), true));
    }

    DesktopOptions options() const { return {desktop->sessionBus(), desktop->display().displayName()}; }

    Snapshot snapshot(std::optional<Point> point, bool caret) {
        auto tree = openDesktopTree(options());
        return FocusedInputDetector::snapshot(*tree, point, caret, requests);
    }

    // Starts the window with the focus on `focus` and waits until its tree
    // shows that focus where the window says it is. Called through
    // ASSERT_NO_FATAL_FAILURE: its failures return from here only, and the
    // body must not go on to a window that did not open.
    void open(const std::string& focus) {
        std::string failure;
        auto opened = desktop->openWindow(focus, &failure);
        ASSERT_TRUE(opened) << failure;
        window = std::move(opened->child);
        rects = std::move(opened->rects);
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
    ASSERT_NO_FATAL_FAILURE(open("password"));
    Snapshot expected;
    expected.editable = true;
    expected.isProtected = true;
    EXPECT_EQ(snapshot(std::nullopt, true), expected);
    EXPECT_EQ(snapshot(centre(rects["password"]), true), expected);
}

TEST_F(FocusedInputDetectorAtspiTest, ALineEditAnchorsAtItsCaret) {
    ASSERT_NO_FATAL_FAILURE(open("line"));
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
    const Snapshot clicked = snapshot(centre(line), true);
    EXPECT_EQ(clicked, focused);
    // A query leaves no connection behind.
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = openFiles();
    for (int i = 0; i < 20; ++i) snapshot(centre(line), true);
    EXPECT_LE(openFiles(), before + 2); // GLib's own come and go
    // Without the caret wanted, none is computed.
    Snapshot plain;
    plain.editable = true;
    EXPECT_EQ(snapshot(centre(line), false), plain);
}

TEST_F(FocusedInputDetectorAtspiTest, APointOnAButtonIsNotEditable) {
    ASSERT_NO_FATAL_FAILURE(open("line"));
    EXPECT_EQ(snapshot(centre(rects["button"]), true), Snapshot{});
    // Nor is a point on an unfocused field.
    EXPECT_FALSE(snapshot(centre(rects["area"]), true).editable);
}

TEST_F(FocusedInputDetectorAtspiTest, AFocusedGroupGivesItsOneEditableAreaUnderThePoint) {
    ASSERT_NO_FATAL_FAILURE(open("groupOne"));
    const Snapshot s = snapshot(centre(rects["inOne"]), false);
    Snapshot expected;
    expected.editable = true;
    EXPECT_EQ(s, expected);
    // Not the group's own frame outside the area.
    EXPECT_FALSE(snapshot(Point{rects["groupOne"].x + 250.0, rects["groupOne"].y + 130.0}, false).editable);
}

TEST_F(FocusedInputDetectorAtspiTest, AFocusedGroupWithTwoAreasUnderThePointIsNotEditable) {
    ASSERT_NO_FATAL_FAILURE(open("groupTwo"));
    EXPECT_EQ(snapshot(centre(rects["inTwo"]), false), Snapshot{});
}

TEST_F(FocusedInputDetectorAtspiTest, NoAccessibilityBusIsNotEditableAndAsksNothing) {
    ASSERT_NO_FATAL_FAILURE(open("line"));
    const auto before = Testing::accessibilityEnabled(desktop->sessionBus());
    // A session bus without at-spi2-core on it.
    auto empty = Testing::DBusDaemon::start();
    ASSERT_TRUE(empty);
    auto tree = openDesktopTree({empty->address(), desktop->display().displayName()});
    EXPECT_FALSE(tree->trusted());
    EXPECT_EQ(FocusedInputDetector::snapshot(*tree, std::nullopt, true, requests), Snapshot{});
    EXPECT_EQ(FocusedInputDetector::snapshot(*tree, centre(rects["line"]), true, requests), Snapshot{});
    EXPECT_TRUE(requests.requestedAt.empty());
    EXPECT_EQ(Testing::accessibilityEnabled(desktop->sessionBus()), before);
}

TEST_F(FocusedInputDetectorAtspiTest, TheSwitchIsOnlyEverSwitchedOnAndNotAgainWithinFourSeconds) {
    ASSERT_NO_FATAL_FAILURE(open("line"));
    const std::string session = desktop->sessionBus();
    ASSERT_TRUE(Testing::setAccessibilityEnabled(session, false));
    EXPECT_TRUE(snapshot(centre(rects["line"]), true).editable);
    EXPECT_EQ(Testing::accessibilityEnabled(session), std::optional<bool>(true));
    EXPECT_EQ(requests.requestedAt.count(window->pid()), 1u);
    // Switched off again (as a user may): a repeat within 4 s leaves it so.
    ASSERT_TRUE(Testing::setAccessibilityEnabled(session, false));
    EXPECT_TRUE(snapshot(centre(rects["line"]), true).editable);
    EXPECT_EQ(Testing::accessibilityEnabled(session), std::optional<bool>(false));
    // Focus mode never touches it.
    requests.requestedAt.clear();
    EXPECT_TRUE(snapshot(std::nullopt, true).editable);
    EXPECT_EQ(Testing::accessibilityEnabled(session), std::optional<bool>(false));
}

} // namespace
