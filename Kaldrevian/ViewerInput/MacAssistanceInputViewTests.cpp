// The input view's rules against a recording viewer and a window that
// answers as the test sets it. The real item under X (XTest into a Qt
// window) is tested in Platform/UI, the path to a host's X server by the
// viewer command's window test.
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/RunLoop.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using namespace Platform::XInput;

std::string kindName(InputKind k) {
    for (auto [kind, name] : wireRawValues(InputKind{}))
        if (kind == k) return std::string(name);
    return "?";
}

// Every call of the view on the viewer, as a line.
class RecordingTarget : public RemoteInputTarget {
public:
    bool control = true, locked = false, video = true, windows = false, desktop = true, middle = true;
    UUID revision = UUID::random();
    std::optional<UUID> epoch = UUID::random();
    DesktopInputProfile prof;
    std::vector<std::string> log;
    std::vector<RemoteInputRequest> requests;
    std::vector<std::optional<std::uint32_t>> closed;

    bool canControl() const override { return control; }
    bool screenLocked() const override { return locked; }
    bool hasVideo() const override { return video; }
    UUID inputRevision() const override { return revision; }
    std::optional<UUID> inputEpoch() const override { return epoch; }
    UUID generation() const override { return gen; }
    bool windowsAttached() const override { return windows; }
    bool desktopInputSupported() const override { return desktop; }
    bool middleMouseSupported() const override { return middle; }
    DesktopInputProfile profile() const override { return prof; }
    void sendInput(const RemoteInputRequest& r) override {
        requests.push_back(r);
        std::string line = kindName(r.kind);
        if (r.keyCode) line += fmt::format(" {}", *r.keyCode);
        if (r.point) line += fmt::format(" ({:.3g},{:.3g})", r.point->x, r.point->y);
        line += fmt::format(" {{{}}}", r.modifiers.rawValue);
        if (r.clickCount) line += fmt::format(" n{}", *r.clickCount);
        if (r.mouseButton) line += fmt::format(" b{}", *r.mouseButton);
        if (r.deltaX || r.deltaY) line += fmt::format(" d{},{}", r.deltaX, r.deltaY);
        if (r.relative) line += " rel";
        if (r.text) line += " \"" + *r.text + "\"";
        log.push_back(line);
    }
    void syncDesktopModifiers(KeyModifiers m) override { log.push_back(fmt::format("sync {}", m.rawValue)); }
    void sendReleaseAll() override {}
    void releaseRemoteInput() override { log.push_back("release"); }
    void requestInputSource(bool toggle) override { log.push_back(toggle ? "source toggle" : "source query"); }
    void monitorWindowClosed(std::optional<std::uint32_t> id) override { closed.push_back(id); }
    void refreshVideoSurface() override {}
    void updateWorkspaceSize(const UUID&, double w, double h) override { log.push_back(fmt::format("workspace {}x{}", w, h)); }
    void clearPrimaryMonitorClosed() override {}
    UUID gen = UUID::random();
};

// A window as the test sets it.
class TestWindow : public ViewInputWindow {
public:
    ViewRect rect{0, 0, 1000, 500};
    bool key = true, modal = false, fullScreen = false, grabbed = false, relativeAllowed = true, relative = false;
    Focus focus = Focus::window;
    int fullScreenToggles = 0;
    ViewRect video;

    bool hasWindow() const override { return true; }
    ViewRect bounds() const override { return rect; }
    ViewRect safeVideoBounds() const override { return rect; }
    std::optional<std::pair<double, double>> screenUsableSize() const override { return std::nullopt; }
    bool isKey() const override { return key; }
    bool hasModalChild() const override { return modal; }
    Focus focusOwner() const override { return focus; }
    bool takeFocus() override {
        focus = Focus::view;
        return true;
    }
    void dropFocus() override { focus = Focus::window; }
    bool isFullScreen() const override { return fullScreen; }
    // Like a window without a window manager: the change is at once, and reported.
    void toggleFullScreen() override {
        ++fullScreenToggles;
        fullScreen = !fullScreen;
        if (auto w = watcher.lock()) (*w)(fullScreen ? StateReport::enteredFullScreen : StateReport::leftFullScreen);
    }
    std::weak_ptr<std::function<void(StateReport)>> watcher;
    std::shared_ptr<void> watchState(std::function<void(StateReport)> observer) override {
        auto token = std::make_shared<std::function<void(StateReport)>>(std::move(observer));
        watcher = token;
        return token;
    }
    void setKeyboardGrab(bool on) override { grabbed = on; }
    bool keyboardGrabbed() const override { return grabbed; }
    bool beginRelativePointer() override { return relative = relativeAllowed; }
    void endRelativePointer() override { relative = false; }
    void setVideoRect(const ViewRect& r) override { video = r; }
    int discardedMarkedText = 0, inputMethodChanges = 0;
    void discardMarkedText() override { ++discardedMarkedText; }
    void inputMethodChanged() override { ++inputMethodChanges; }
};

constexpr std::uint64_t Cmd = 1, Opt = 2, Ctl = 4, Sft = 8, Fn = 16;

class InputViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        target = std::make_shared<RecordingTarget>();
        view = MacAssistanceInputView::make(target, MacAssistanceWindowControls::make());
        view->setWindow(&window);
        view->syncInputState();
        settle();
        target->log.clear();
    }
    void TearDown() override {
        view.reset();
        // The view's end cancels its window controls' full-screen watchdog,
        // which wakes through a posted resumption: let it run.
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
    static void settle() { Platform::MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(5)); }

    static ViewKeyEvent key(std::uint16_t code, std::uint64_t m = 0, bool repeat = false) {
        return ViewKeyEvent{code, m, repeat, ""};
    }
    void press(std::uint16_t code, std::uint64_t m = 0, bool repeat = false) {
        // As the item does: a press with Command goes to the key equivalent first.
        if ((m & Cmd) && view->keyEquivalent(key(code, m, repeat))) return;
        view->keyDown(key(code, m, repeat));
    }
    void release(std::uint16_t code, std::uint64_t m = 0) { view->keyUp(key(code, m)); }
    void flags(std::uint16_t code, std::uint64_t m) { view->flagsChanged(ViewFlagsEvent{code, m}); }
    void button(int b, bool down, double x, double y, std::uint64_t m = 0, int count = 1) {
        view->mouseButton(ViewPointerEvent{x, y, b, count, m, 0, 0}, down);
    }
    void move(double x, double y) { view->mouseMotion(ViewPointerEvent{x, y, 0, 0, 0, 0, 0}); }
    std::vector<std::string> takeLog() { return std::exchange(target->log, {}); }

    std::shared_ptr<RecordingTarget> target;
    TestWindow window;
    std::shared_ptr<MacAssistanceInputView> view;
};

using Lines = std::vector<std::string>;

TEST(InputViewLayout, PictureRectangle) {
    struct Case {
        double width, height, aspect;
        InputViewDisplayMode mode;
        ViewRect want;
    } cases[] = {
        {1000, 500, 16.0 / 9, InputViewDisplayMode::normal, {55.5556, 0, 888.889, 500}},
        {900, 600, 16.0 / 9, InputViewDisplayMode::safeFill, {24, 60.375, 852, 479.25}},
        {900, 600, 16.0 / 9, InputViewDisplayMode::edgeFill, {0, 46.875, 900, 506.25}},
        {100, 100, 0, InputViewDisplayMode::normal, {45, 0, 10, 100}}, // aspect 0 is taken as 0.1
        {40, 100, 16.0 / 9, InputViewDisplayMode::safeFill, {20, 50, 0, 0}},
    };
    for (const auto& c : cases) {
        auto target = std::make_shared<RecordingTarget>();
        // The window outlives the view, as the item outlives its view: the
        // view lets go of the window's grab when it goes.
        TestWindow window;
        auto view = MacAssistanceInputView::make(target, nullptr);
        window.rect = {0, 0, c.width, c.height};
        view->setWindow(&window);
        view->setAspect(c.aspect);
        view->setDisplayMode(c.mode);
        view->layout();
        const auto& r = view->videoRect();
        SCOPED_TRACE(fmt::format("{}x{} {}", c.width, c.height, int(c.mode)));
        EXPECT_NEAR(r.x, c.want.x, 0.01);
        EXPECT_NEAR(r.y, c.want.y, 0.01);
        EXPECT_NEAR(r.width, c.want.width, 0.01);
        EXPECT_NEAR(r.height, c.want.height, 0.01);
        EXPECT_EQ(window.video, r);
        Platform::MainActor::loop().discardAll();
    }
}

TEST_F(InputViewTest, FirstUpdateReleasesOnceAndFocusIsTaken) {
    TestWindow w; // outlives the view
    auto fresh = MacAssistanceInputView::make(target, nullptr);
    fresh->setWindow(&w);
    fresh->syncInputState();
    fresh->syncInputState();
    settle();
    EXPECT_EQ(takeLog(), (Lines{"release"}));
    EXPECT_EQ(w.focus, ViewInputWindow::Focus::view);
    EXPECT_TRUE(fresh->keyboardFocusGranted());
}

TEST_F(InputViewTest, FocusIsNeverTakenFromAnotherItemOrUnderADialog) {
    for (int i = 0; i < 3; ++i) {
        TestWindow w;
        if (i == 0) w.focus = ViewInputWindow::Focus::other;
        if (i == 1) w.modal = true;
        if (i == 2) w.key = false;
        auto v = MacAssistanceInputView::make(target, nullptr);
        v->setWindow(&w);
        v->syncInputState();
        settle();
        EXPECT_NE(w.focus, ViewInputWindow::Focus::view) << i;
        EXPECT_FALSE(v->keyboardFocusGranted()) << i;
    }
}

TEST_F(InputViewTest, LosingControlReleasesOnlyWhatIsHeld) {
    target->control = false;
    view->syncInputState();
    EXPECT_EQ(takeLog(), Lines{}) << "nothing held, no press since the last release";
    target->control = true;
    press(0);
    target->control = false;
    view->syncInputState();
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyDown 0 {0}", "release"}));
    // A button press since the last release counts even after its release.
    target->control = true;
    button(0, true, 500, 250);
    button(0, false, 500, 250);
    target->control = false;
    takeLog();
    view->syncInputState();
    EXPECT_EQ(takeLog(), (Lines{"release"}));
    // A new input revision drops everything too.
    target->control = true;
    view->syncInputState();
    target->revision = UUID::random();
    view->syncInputState();
    EXPECT_EQ(takeLog(), (Lines{"release"}));
}

TEST_F(InputViewTest, LocalShortcuts) {
    // Full screen: toggled once, repeats swallowed, its key-up not sent.
    press(3, Ctl | Cmd);
    press(3, Ctl | Cmd, true);
    press(3, Ctl | Cmd, true);
    release(3, Ctl | Cmd);
    settle();
    EXPECT_EQ(window.fullScreenToggles, 1);
    EXPECT_EQ(takeLog(), (Lines{"release"}));
    // Control+Option+Escape gives the keyboard back even with another release chord.
    target->prof.release = {12, Cmd | Opt};
    press(53, Ctl | Opt);
    EXPECT_TRUE(view->windowControls()->usingLocalComputer);
    EXPECT_EQ(window.focus, ViewInputWindow::Focus::window);
    EXPECT_FALSE(window.grabbed);
    press(0);
    EXPECT_EQ(takeLog(), (Lines{"release"})) << "keys stay local until the view is clicked";
    button(0, true, 500, 250);
    EXPECT_FALSE(view->windowControls()->usingLocalComputer);
    EXPECT_EQ(window.focus, ViewInputWindow::Focus::view);
    // The changed release chord works as well.
    press(12, Cmd | Opt);
    EXPECT_TRUE(view->windowControls()->usingLocalComputer);
}

TEST_F(InputViewTest, ControlOptionUOpensTheQuickUnlockSheetWhenTheWindowOffersOne) {
    // Without the window's sheet the chord is an ordinary key for the remote.
    press(32, Ctl | Opt);
    release(32, Ctl | Opt);
    auto plain = takeLog();
    EXPECT_NE(std::find(plain.begin(), plain.end(), "keyDown 32 {6}"), plain.end()) << ::testing::PrintToString(plain);
    int opened = 0;
    view->windowControls()->openQuickUnlock = [&] { ++opened; };
    press(32, Ctl | Opt);
    press(32, Ctl | Opt, true);
    release(32, Ctl | Opt);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(takeLog(), (Lines{"release"})) << "nothing of the chord reaches the remote";
    // Another chord with U still goes to the remote.
    press(32, Ctl);
    EXPECT_EQ(opened, 1);
}

TEST_F(InputViewTest, ApplicationSwitchOnTheRemote) {
    flags(58, Opt);
    for (int i = 0; i < 3; ++i) {
        press(48, Opt);
        release(48, Opt);
    }
    flags(58, 0);
    // The Tab releases only bring the modifiers to what is held (nothing: the switcher's Command is the viewer's).
    EXPECT_EQ(takeLog(), (Lines{"release", "keyDown 55 {1}", "keyDown 48 {1}", "keyUp 48 {1}", "sync 0",
                                "keyDown 48 {1}", "keyUp 48 {1}", "sync 0", "keyDown 48 {1}", "keyUp 48 {1}", "sync 0",
                                "release"}));
    flags(58, Opt);
    press(48, Opt | Sft);
    EXPECT_EQ(takeLog(), (Lines{"release", "keyDown 55 {1}", "keyDown 48 {9}", "keyUp 48 {9}"}));
    flags(58, 0);
    takeLog();
    // With the screen locked it is an ordinary key.
    target->locked = true;
    flags(58, Opt);
    press(48, Opt);
    EXPECT_EQ(takeLog(), (Lines{"sync 2", "keyDown 48 {2}"}));
}

TEST_F(InputViewTest, LoneModifierTapsAndCommandKeys) {
    flags(55, Cmd);
    flags(55, 0);
    EXPECT_EQ(takeLog(), (Lines{"sync 1", "sync 0", "sync 0"}));
    // Command+C, then Command up: no tap.
    flags(55, Cmd);
    press(8, Cmd);
    release(8, Cmd);
    flags(55, 0);
    EXPECT_EQ(takeLog(), (Lines{"sync 1", "keyDown 8 {1}", "keyUp 8 {1}", "sync 0", "sync 0"}));
    // Releasing Command releases the keys pressed with it, in ascending order.
    flags(55, Cmd);
    press(9, Cmd);
    press(7, Cmd);
    takeLog();
    flags(55, 0);
    // Held keys follow the modifiers: Command is gone from them before their releases.
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyUp 7 {0}", "sync 0", "keyUp 9 {0}", "sync 0", "sync 0"}));
    // The window's filter takes a Command key's release only while the view has focus.
    flags(55, Cmd);
    press(9, Cmd);
    window.focus = ViewInputWindow::Focus::other;
    EXPECT_FALSE(view->windowKeyUp(key(9, Cmd)));
    window.focus = ViewInputWindow::Focus::view;
    EXPECT_FALSE(view->windowKeyUp(key(10, Cmd)));
    EXPECT_TRUE(view->windowKeyUp(key(9, Cmd)));
    // Function alone sends nothing.
    takeLog();
    flags(63, Fn);
    flags(63, 0);
    EXPECT_EQ(takeLog(), Lines{});
}

TEST_F(InputViewTest, HeldKeysAndRepeats) {
    // A repeat of a key pressed before control was granted sends nothing.
    target->control = false;
    press(0);
    target->control = true;
    press(0, 0, true);
    EXPECT_EQ(takeLog(), Lines{});
    // A held key picks up and drops Shift.
    press(1);
    flags(56, Sft);
    press(1, Sft, true);
    flags(56, 0);
    release(1);
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyDown 1 {0}", "sync 8", "sync 8", "keyDown 1 {8}", "sync 0", "keyUp 1 {0}",
                                "sync 0"}));
}

TEST_F(InputViewTest, CommandTabBySystemKeyMode) {
    using SK = DesktopInputProfile::SystemKeys;
    struct Case {
        SK mode;
        bool fullScreen, remote;
    } cases[] = {{SK::local, false, false}, {SK::focused, false, true}, {SK::fullscreen, false, false},
                 {SK::fullscreen, true, true}};
    for (const auto& c : cases) {
        target->prof.systemKeys = c.mode;
        window.fullScreen = c.fullScreen;
        window.focus = ViewInputWindow::Focus::view;
        takeLog();
        const bool handled = view->keyEquivalent(key(48, Cmd));
        SCOPED_TRACE(int(c.mode));
        EXPECT_EQ(handled, c.remote);
        if (c.remote) {
            EXPECT_EQ(takeLog(), (Lines{"sync 1", "keyDown 48 {1}"}));
            EXPECT_TRUE(window.grabbed) << "system keys come to the view through the grab";
        } else {
            EXPECT_EQ(takeLog(), (Lines{"release"}));
            EXPECT_FALSE(window.grabbed);
        }
        view->releaseAllInput();
        EXPECT_EQ(window.grabbed, c.remote) << "a release that leaves focus on the view keeps the keyboard";
    }
}

// The grab is held exactly while the view has the active window's focus, the
// keyboard is not given back and system keys go to the remote.
TEST_F(InputViewTest, TheKeyboardGrabHoldsWhileTheViewHasFocus) {
    using SK = DesktopInputProfile::SystemKeys;
    target->prof.systemKeys = SK::focused;
    window.focus = ViewInputWindow::Focus::view;
    view->windowBecameKey();
    EXPECT_TRUE(window.grabbed) << "becoming the key window";

    // Option, Tab, Tab, Option up: the remote switch, with the keyboard held throughout.
    takeLog();
    flags(58, Opt);
    press(48, Opt);
    EXPECT_TRUE(window.grabbed) << "the switch's release of all input";
    release(48, Opt);
    press(48, Opt);
    release(48, Opt);
    EXPECT_TRUE(window.grabbed);
    flags(58, 0);
    EXPECT_TRUE(window.grabbed) << "the end of the switch";
    EXPECT_EQ(takeLog(), (Lines{"release", "keyDown 55 {1}", "keyDown 48 {1}", "keyUp 48 {1}", "sync 0",
                                "keyDown 48 {1}", "keyUp 48 {1}", "sync 0", "release"}));

    // The input-source chord releases all input and keeps the keyboard.
    press(49, Ctl | Opt);
    release(49, Ctl | Opt);
    EXPECT_TRUE(window.grabbed) << "the input-source chord";

    // A new input revision.
    target->revision = UUID::random();
    view->syncInputState();
    EXPECT_TRUE(window.grabbed) << "a new input revision";

    // Full-screen mode: held only in full screen, through the chord and its transition.
    target->prof.systemKeys = SK::fullscreen;
    view->syncInputState();
    EXPECT_FALSE(window.grabbed) << "system keys stay local out of full screen";
    press(3, Ctl | Cmd);
    release(3, Ctl | Cmd);
    settle();
    ASSERT_TRUE(window.fullScreen);
    view->windowChangedState(ViewInputSink::WindowChange::fullScreenTransition);
    EXPECT_TRUE(window.grabbed) << "after entering full screen";
    press(3, Ctl | Cmd);
    release(3, Ctl | Cmd);
    settle();
    ASSERT_FALSE(window.fullScreen);
    view->windowChangedState(ViewInputSink::WindowChange::fullScreenTransition);
    EXPECT_FALSE(window.grabbed) << "after leaving full screen";
    // A transition the chord did not start (the window manager's) counts the same.
    window.fullScreen = true;
    view->windowChangedState(ViewInputSink::WindowChange::fullScreenTransition);
    EXPECT_TRUE(window.grabbed);

    // Giving the keyboard back lets go of it; a click on the picture takes it again.
    target->prof.systemKeys = SK::focused;
    press(53, Ctl | Opt);
    EXPECT_FALSE(window.grabbed) << "the keyboard given back";
    button(0, true, 500, 250);
    button(0, false, 500, 250);
    EXPECT_TRUE(window.grabbed) << "the click after the keyboard was given back";

    // Another window becoming key lets go; coming back takes it again.
    window.key = false;
    view->windowChangedState(ViewInputSink::WindowChange::resignedKey);
    EXPECT_FALSE(window.grabbed) << "the window resigned key";
    window.key = true;
    view->windowBecameKey();
    EXPECT_TRUE(window.grabbed) << "the window became key again";

    // Focus loss, even while the toolkit still names the view as its focus item.
    view->focusLost();
    EXPECT_FALSE(window.grabbed) << "focus lost";
    view->keyEquivalent(key(12, Cmd));
    EXPECT_TRUE(window.grabbed) << "a key equivalent with focus on the view";

    // Teardown.
    view->setWindow(nullptr);
    EXPECT_FALSE(window.grabbed) << "teardown";
}

TEST_F(InputViewTest, ControlClickAndRightButtons) {
    // Desktop input: right down/up without Control.
    button(0, true, 500, 250, Ctl);
    button(0, false, 500, 250, Ctl);
    EXPECT_EQ(takeLog(), (Lines{"rightMouseDown (0.5,0.5) {0} n1", "rightMouseUp (0.5,0.5) {0} n1"}));
    // A right press while a Control-click is held sends nothing; the second release sends the up.
    button(0, true, 500, 250, Ctl);
    button(1, true, 500, 250);
    button(1, false, 500, 250);
    EXPECT_EQ(takeLog(), (Lines{"rightMouseDown (0.5,0.5) {0} n1"}));
    button(0, false, 500, 250);
    EXPECT_EQ(takeLog(), (Lines{"rightMouseUp (0.5,0.5) {0} n1"}));
    // Without desktop input: one right click.
    target->desktop = false;
    button(0, true, 500, 250, Ctl);
    button(0, false, 500, 250, Ctl);
    EXPECT_EQ(takeLog(), (Lines{"rightClick (0.5,0.5) {0}"}));
    view->releaseAllInput();
    takeLog();
    // Relative mode: it stays a left click with Control.
    target->desktop = true;
    target->prof.relativeMouse = true;
    button(0, true, 500, 250, Ctl);
    EXPECT_EQ(takeLog(), (Lines{"mouseDown (0.5,0.5) {4} n1 rel"}));
}

TEST_F(InputViewTest, ClickCountsAndLegacyDoubleClick) {
    for (int n = 1; n <= 4; ++n) {
        button(0, true, 500, 250, 0, n);
        button(0, false, 500, 250, 0, n);
    }
    EXPECT_EQ(takeLog(), (Lines{"mouseDown (0.5,0.5) {0} n1", "mouseUp (0.5,0.5) {0} n1", "mouseDown (0.5,0.5) {0} n2",
                                "mouseUp (0.5,0.5) {0} n2", "mouseDown (0.5,0.5) {0} n3", "mouseUp (0.5,0.5) {0} n3",
                                "mouseDown (0.5,0.5) {0} n3", "mouseUp (0.5,0.5) {0} n3"}));
    target->desktop = false;
    button(0, true, 500, 250, 0, 1);
    button(0, false, 500, 250, 0, 1);
    button(0, true, 500, 250, 0, 2);
    button(0, false, 500, 250, 0, 2);
    EXPECT_EQ(takeLog(), (Lines{"mouseDown (0.5,0.5) {0}", "mouseUp (0.5,0.5) {0}", "leftClick (0.5,0.5) {0} n2"}))
        << "the double click's release sends nothing";
}

TEST_F(InputViewTest, PointsDragsAndButtons) {
    // The picture is 888.89 x 500 at x 55.56.
    move(40, 100);
    EXPECT_EQ(takeLog(), Lines{}) << "outside without a button";
    button(0, true, 100, 100);
    move(1200, -20);
    move(10, 600);
    button(0, false, 10, 600);
    EXPECT_EQ(takeLog(), (Lines{"mouseDown (0.05,0.2) {0} n1", "mouseMove (1,0) {0}", "mouseMove (0,1) {0}",
                                "mouseUp (0,1) {0} n1"}));
    // A release outside of a button never pressed on the remote releases everything.
    button(2, false, 10, 10);
    EXPECT_EQ(takeLog(), (Lines{"release"}));
    button(5, true, 500, 250);
    button(3, true, 500, 250);
    EXPECT_EQ(takeLog(), (Lines{"auxiliaryMouseDown (0.5,0.5) {0} n1 b3"}));
}

TEST_F(InputViewTest, WheelAndGestures) {
    view->scroll(ViewScrollEvent{500, 250, 0, 1, false});
    view->scroll(ViewScrollEvent{500, 250, 0, 2500, true});
    EXPECT_EQ(takeLog(), (Lines{"scroll (0.5,0.5) {0} d0,12", "scroll (0.5,0.5) {0} d0,1000"}));
    using G = ViewGesturePhase;
    const struct {
        double x;
        G phase, momentum;
    } gesture[] = {{500, G::began, G::none}, {600, G::changed, G::none}, {700, G::ended, G::none},
                   {800, G::none, G::began}, {850, G::none, G::changed}, {900, G::none, G::ended},
                   {600, G::began, G::none}};
    for (const auto& g : gesture) view->scroll(ViewScrollEvent{g.x, 250, 0, 5, true, g.phase, g.momentum});
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(target->requests[2 + i].point, (NormalizedPoint{0.5, 0.5})) << i;
    EXPECT_NEAR(target->requests[8].point->x, (600 - 55.5556) / 888.889, 1e-3) << "the next gesture starts fresh";
    EXPECT_EQ(target->requests[4].scrollPhase, ZorvikStreamScrollPhase::ended);
    EXPECT_EQ(target->requests[5].scrollPhase, ZorvikStreamScrollPhase::momentumBegan);
    EXPECT_EQ(target->requests[7].scrollPhase, ZorvikStreamScrollPhase::momentumEnded);
    EXPECT_FALSE(target->requests[0].scrollPhase);
}

TEST_F(InputViewTest, RelativePointerUntilTheRelease) {
    target->prof.relativeMouse = true;
    move(500, 250);
    button(0, true, 500, 250);
    EXPECT_TRUE(window.relative);
    EXPECT_TRUE(view->relativeCaptured());
    view->relativeMotion(3, -4, 0);
    view->relativeMotion(2000, 0, 0);
    EXPECT_EQ(takeLog(), (Lines{"mouseMove (0.5,0.5) {0}", "mouseDown (0.5,0.5) {0} n1 rel", "mouseDelta {0} d3,-4",
                                "mouseDelta {0} d1000,0"}));
    view->releaseAllInput();
    EXPECT_FALSE(window.relative) << "the cursor comes back with the release of all input";
    // A view gone while the pointer is held gives it back.
    button(0, true, 500, 250);
    EXPECT_TRUE(window.relative);
    view.reset();
    EXPECT_FALSE(window.relative);
}

TEST_F(InputViewTest, ClosingAWindowReportsItsDisplay) {
    TestWindow w; // outlives the view
    auto extra = MacAssistanceInputView::make(target, nullptr, 7);
    extra->setWindow(&w);
    extra->windowChangedState(ViewInputSink::WindowChange::closing);
    view->windowChangedState(ViewInputSink::WindowChange::closing);
    EXPECT_EQ(target->closed, (std::vector<std::optional<std::uint32_t>>{7, std::nullopt}));
    // Every event of an extra monitor's view names its display.
    extra->mouseMotion(ViewPointerEvent{500, 250});
    EXPECT_EQ(target->requests.back().targetDisplayID, std::optional<std::uint32_t>(7));
}

TEST_F(InputViewTest, FullScreenWithoutAWindowSaysSo) {
    auto lone = MacAssistanceInputView::make(target, nullptr);
    lone->windowControls()->toggleFullScreen(*lone);
    EXPECT_EQ(lone->windowControls()->notice.get(), std::optional<std::string>("원격 화면 창을 찾지 못했어요."));
    view->windowControls()->toggleFullScreen(*view);
    settle(); // the toggle reaches the window from the main queue
    EXPECT_EQ(window.fullScreenToggles, 1);
    EXPECT_FALSE(view->windowControls()->notice.get());
}

TEST_F(InputViewTest, AViewerGoneMakesEverythingANoOp) {
    target.reset();
    press(0);
    button(0, true, 500, 250);
    move(500, 250);
    view->syncInputState();
    press(53, Ctl | Opt); // still gives the keyboard back
    EXPECT_EQ(window.focus, ViewInputWindow::Focus::window);
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

// This computer's input method composes (text input "local"): the calls an
// input method makes on the item are made on the view here; the item's own
// translation of Qt's input-method events is tested in Platform/UI.
class TextClientTest : public InputViewTest {
protected:
    void SetUp() override {
        InputViewTest::SetUp();
        target->prof.textInput = DesktopInputProfile::TextInput::local;
        window.focus = ViewInputWindow::Focus::view;
    }
    // A key as the item hands it on: with the text it types.
    void type(std::uint16_t code, const std::string& text, std::uint64_t m = 0) {
        view->keyDown(ViewKeyEvent{code, m, false, text});
    }
    static ViewTextRange none() { return {}; }
};

TEST_F(TextClientTest, APlainLetterGoesAsItsKeyCarryingTheText) {
    EXPECT_TRUE(view->acceptsInputMethod());
    type(0, "a");
    release(0);
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyDown 0 {0} \"a\"", "keyUp 0 {0}", "sync 0"}));
}

TEST_F(TextClientTest, ComposedTextIsSentOnlyWhenCommitted) {
    view->setMarkedText("ㅎ", {1, 0}, none());
    view->setMarkedText("하", {1, 0}, none());
    EXPECT_TRUE(view->composition().hasMarkedText());
    EXPECT_EQ(view->textState().text, "하");
    EXPECT_EQ(takeLog(), Lines{});
    view->insertText("하", none());
    EXPECT_EQ(takeLog(), Lines{"textInput {0} \"하\""});
    EXPECT_FALSE(view->composition().hasMarkedText());
    // An empty preedit cancels: nothing is sent.
    view->setMarkedText("ㄱ", {1, 0}, none());
    view->setMarkedText("", {0, 0}, none());
    EXPECT_FALSE(view->composition().hasMarkedText());
    EXPECT_EQ(takeLog(), Lines{});
}

TEST_F(TextClientTest, CommandKeysGoAsKeys) {
    // Shift+Return: the Return key with Shift, not a newline text.
    type(36, "\r", Sft);
    EXPECT_EQ(takeLog(), (Lines{"sync 8", "keyDown 36 {8}"}));
    release(36, Sft);
    takeLog();
    // The Delete key without marked text: the Delete key.
    type(51, "\b");
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyDown 51 {0}"}));
    release(51);
    takeLog();
    // Return alone is the newline command: the Return key.
    type(36, "\r");
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyDown 36 {0}"}));
    release(36);
    takeLog();
    // A key without text and without a binding (noop:) sends nothing.
    type(105, "");
    EXPECT_EQ(takeLog(), Lines{});
}

TEST_F(TextClientTest, CommandsComeOnlyFromTheKeyBeingInterpreted) {
    view->insertText("ab", none());
    EXPECT_EQ(takeLog(), Lines{"textInput {0} \"ab\""});
    // The command comes from a key other than Delete (as an input method may bind one).
    view->keyDown(ViewKeyEvent{4, 0, false, ""});
    view->doCommandBySelector("deleteBackward:");
    EXPECT_EQ(takeLog(), Lines{}) << "no command outside a key's interpretation";
    EXPECT_EQ(MacAssistanceInputView::keyCommand(51), "deleteBackward:");
    EXPECT_EQ(MacAssistanceInputView::keyCommand(105), "noop:");
}

TEST_F(TextClientTest, AClickCommitsTheMarkedTextFirst) {
    view->setMarkedText("한", {1, 0}, none());
    button(0, true, 500, 250);
    const auto log = takeLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "textInput {0} \"한\"");
    EXPECT_EQ(log[1].rfind("mouseDown", 0), 0u) << log[1];
    EXPECT_FALSE(view->composition().hasMarkedText());
    EXPECT_GE(window.discardedMarkedText, 1);
}

TEST_F(TextClientTest, CandidatesOpenAtTheBottomCentreOfThePicture) {
    // 1000 x 500 at 16:9: the picture is (55.56, 0, 888.89, 500).
    const auto r = view->candidateRect();
    EXPECT_NEAR(r.x, 500, 0.01);
    EXPECT_NEAR(r.y, 476, 0.01);
    EXPECT_EQ(r.width, 1);
    EXPECT_EQ(r.height, 24);
}

TEST_F(TextClientTest, RemoteTextInputTakesNoInputMethodAndLettersGoAsKeys) {
    target->prof.textInput = DesktopInputProfile::TextInput::remote;
    const int before = window.inputMethodChanges;
    view->syncInputState();
    EXPECT_GT(window.inputMethodChanges, before);
    EXPECT_FALSE(view->acceptsInputMethod());
    view->setMarkedText("하", {1, 0}, none());
    view->insertText("하", none());
    EXPECT_FALSE(view->composition().hasMarkedText());
    type(0, "a");
    EXPECT_EQ(takeLog(), (Lines{"sync 0", "keyDown 0 {0}"}));
}

// The input method is asked to drop what it holds only while it can hold something: with the text
// client on (a dead key may wait in it) or with marked text, not for every key while it is off.
TEST_F(TextClientTest, KeysAskTheInputMethodToDropItsStateOnlyWhileItIsOn) {
    struct Case {
        DesktopInputProfile::TextInput textInput;
        std::uint64_t modifiers;
        bool discards;
    };
    for (const auto& c : {Case{DesktopInputProfile::TextInput::remote, 0, false},
                          Case{DesktopInputProfile::TextInput::remote, Ctl, false},
                          Case{DesktopInputProfile::TextInput::local, Ctl, true}}) {
        target->prof.textInput = c.textInput;
        view->syncInputState();
        takeLog();
        const int before = window.discardedMarkedText;
        type(0, c.modifiers ? "" : "a", c.modifiers);
        release(0, c.modifiers);
        EXPECT_EQ(takeLog().empty(), false) << "the key went to the remote";
        EXPECT_EQ(window.discardedMarkedText > before, c.discards)
            << "text input " << int(c.textInput) << ", modifiers " << c.modifiers;
    }
}

TEST_F(TextClientTest, WithoutControlNothingIsComposedOrSent) {
    target->control = false;
    view->setMarkedText("하", {1, 0}, none());
    view->insertText("하", none());
    type(0, "a");
    EXPECT_FALSE(view->composition().hasMarkedText());
    EXPECT_EQ(takeLog(), Lines{});
}

} // namespace
} // namespace Kaldrevian
