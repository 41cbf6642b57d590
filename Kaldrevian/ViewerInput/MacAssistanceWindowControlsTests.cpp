// The window controller against a scripted window on virtual time: the
// window answers a full-screen request as the test says (at once, like a
// window manager, or never), and reports changes nobody asked for. The real
// window under a window manager is the interface's full-screen test.
#include "Kaldrevian/ViewerInput/MacAssistanceWindowControls.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using namespace Platform::XInput;

// Grants every permission the view asks about and swallows what it sends, so a test's outcome
// depends on the window and the controller alone. Only releaseRemoteInput leaves a trace, in a
// counter.
class QuietTarget : public RemoteInputTarget {
public:
    int releases = 0;
    bool canControl() const override { return true; }
    bool screenLocked() const override { return false; }
    bool hasVideo() const override { return true; }
    // The same value answers here and in generation(), and it is drawn once per target, so the
    // session looks unchanged for the whole test.
    UUID inputRevision() const override { return revision; }
    std::optional<UUID> inputEpoch() const override { return std::nullopt; }
    UUID generation() const override { return revision; }
    bool windowsAttached() const override { return false; }
    bool desktopInputSupported() const override { return true; }
    bool middleMouseSupported() const override { return true; }
    DesktopInputProfile profile() const override { return {}; }
    void sendInput(const RemoteInputRequest&) override {}
    void syncDesktopModifiers(KeyModifiers) override {}
    void sendReleaseAll() override {}
    void releaseRemoteInput() override { ++releases; }
    void requestInputSource(bool) override {}
    void monitorWindowClosed(std::optional<std::uint32_t>) override {}
    void refreshVideoSurface() override {}
    void updateWorkspaceSize(const UUID&, double, double) override {}
    void clearPrimaryMonitorClosed() override {}
    UUID revision = UUID::random();
};

// A window whose state is plain public fields. A test that writes a field changes the state
// silently; managerSets() changes it and reports it, and report() alone sends a report without
// touching the state. Tests use the difference to play a window that changed but never said so.
class ScriptedWindow : public ViewInputWindow {
public:
    bool fullScreen = false, key = true, visible = true, minimised = false;
    // With false, a request is still counted in toggles, but neither the state nor a report
    // follows, which leaves the controller waiting for its watchdog.
    bool answers = true;    // a request changes the state (and reports it)
    // Matters only while fullScreen is true: with false, entering still works and leaving is
    // refused.
    bool leaves = true;     // a request to leave full screen is carried out
    int toggles = 0, minimises = 0, raises = 0;

    // The observer runs inside this call. Once the controller has dropped its token the lock fails
    // and the report goes nowhere.
    void report(StateReport r) {
        if (auto w = watcher.lock()) (*w)(r);
    }
    // The state is written before the report, because an observer may ask isFullScreen() while it
    // handles the report and must see the new value.
    void managerSets(bool full) {
        fullScreen = full;
        report(full ? StateReport::enteredFullScreen : StateReport::leftFullScreen);
    }

    bool hasWindow() const override { return true; }
    ViewRect bounds() const override { return {0, 0, 1100, 740}; }
    // The two sizes differ on purpose: 1100 by 740 windowed against 1920 by 1080 in full screen
    // shows which state a fitted rectangle was computed from.
    ViewRect safeVideoBounds() const override { return fullScreen ? ViewRect{0, 0, 1920, 1080} : bounds(); }
    std::optional<std::pair<double, double>> screenUsableSize() const override { return std::nullopt; }
    bool isKey() const override { return key; }
    bool hasModalChild() const override { return false; }
    Focus focusOwner() const override { return Focus::view; }
    bool takeFocus() override { return true; }
    void dropFocus() override {}
    bool isFullScreen() const override { return fullScreen; }
    // Counts before deciding, so a test can tell a request that was refused from one that was
    // never made.
    void toggleFullScreen() override {
        ++toggles;
        if (!answers || (fullScreen && !leaves)) return;
        managerSets(!fullScreen);
    }
    void setKeyboardGrab(bool) override {}
    bool keyboardGrabbed() const override { return false; }
    bool beginRelativePointer() override { return false; }
    void endRelativePointer() override {}
    void setVideoRect(const ViewRect&) override {}
    // The caller owns the returned token and the window keeps only a weak reference, so dropping
    // the token ends the watch. There is one slot: a later call replaces the earlier observer.
    std::shared_ptr<void> watchState(std::function<void(StateReport)> observer) override {
        auto token = std::make_shared<std::function<void(StateReport)>>(std::move(observer));
        watcher = token;
        return token;
    }
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimised; }
    void raiseAndActivate() override { ++raises; }
    // Sets the flag but sends no report; a test that needs the minimised report sends it itself.
    void minimize() override {
        ++minimises;
        minimised = true;
    }
    std::weak_ptr<std::function<void(StateReport)>> watcher;
};

class WindowControlsTest : public ::testing::Test {
protected:
    // The toolbar state is set before any full-screen change so that there is a value to save and
    // restore. The last step runs whatever attaching the window has posted, so each test starts
    // from a quiet loop.
    void SetUp() override {
        target = std::make_shared<QuietTarget>();
        controls = MacAssistanceWindowControls::make();
        controls->toolbarVisible = std::optional<bool>(true);
        view = MacAssistanceInputView::make(target, controls);
        view->setWindow(&window);
        settle();
    }
    // The view lets go of the window first, while both still exist, and only then are view and
    // controller released.
    void TearDown() override {
        view->setWindow(nullptr);
        view.reset();
        controls.reset();
        // The cancelled watchdog wakes through a posted resumption: let it run.
        Platform::MainActor::loop().drain();
        // The loop is reached through a static accessor and outlives the fixture, so work still
        // queued is dropped here instead of running in the next test.
        Platform::MainActor::loop().discardAll();
    }
    // One virtual millisecond runs posted steps yet stays far below the five-second watchdog, so
    // settling does not trigger it.
    static void settle() { Platform::MainActor::loop().advance(Platform::milliseconds(1)); }
    static void wait(double s) { Platform::MainActor::loop().advance(Platform::seconds(s)); }

    // Members are destroyed in reverse order, so the order here matters: the clock is installed
    // first and removed last, and the window outlives the controller and view that point to it.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<QuietTarget> target;
    ScriptedWindow window;
    std::shared_ptr<MacAssistanceWindowControls> controls;
    std::shared_ptr<MacAssistanceInputView> view;
};

TEST_F(WindowControlsTest, ASecondToggleIsIgnoredWhileTheFirstRuns) {
    window.answers = false;
    controls->toggleFullScreen(*view);
    // True before the loop has run at all: the flag is set inside the call, and that is what turns
    // away the second toggle below.
    EXPECT_TRUE(controls->transitioning.get());
    controls->toggleFullScreen(*view);
    settle();
    // The toggle itself is posted, so it is counted only after settling. Both counts at 1 show
    // that the second call neither asked the window again nor raised it again.
    EXPECT_EQ(window.toggles, 1);
    EXPECT_EQ(window.raises, 1);
    EXPECT_FALSE(controls->notice.get()) << "an ignored toggle says nothing";
}

TEST_F(WindowControlsTest, AWindowThatNeverChangesEndsWithTheNoticeAfterFiveSeconds) {
    window.answers = false;
    controls->toggleFullScreen(*view);
    // 4.9 seconds and then 0.2 more step across the limit of 5, so the test fails if the watchdog
    // fires clearly early or late.
    wait(4.9);
    EXPECT_TRUE(controls->transitioning.get());
    wait(0.2);
    EXPECT_FALSE(controls->transitioning.get());
    EXPECT_FALSE(controls->isFullScreen.get());
    EXPECT_EQ(controls->notice.get(), std::optional<std::string>("전체 화면 전환을 완료하지 못했어요. 다시 시도해 주세요."));
    // The next request clears it, and a completed change too.
    window.answers = true;
    controls->toggleFullScreen(*view);
    // Checked before settling: the old notice goes as soon as a new request is made, not when the
    // change completes.
    EXPECT_FALSE(controls->notice.get());
    settle();
    EXPECT_TRUE(controls->isFullScreen.get());
    EXPECT_FALSE(controls->transitioning.get());
    // Longer than the five seconds, so a watchdog left running by the completed request would have
    // fired by now.
    wait(6);
    EXPECT_FALSE(controls->notice.get()) << "the watchdog of a completed change never fires";
}

TEST_F(WindowControlsTest, TheWindowManagersOwnChangeIsACompletedTransition) {
    // No request precedes this report, so transitioning stays false. Entering saves the toolbar's
    // visibility and hides it; leaving restores it and drops the saved chrome.
    window.managerSets(true);
    EXPECT_TRUE(controls->isFullScreen.get());
    EXPECT_FALSE(controls->transitioning.get());
    EXPECT_EQ(controls->toolbarVisible.get(), std::optional<bool>(false));
    ASSERT_TRUE(controls->windowedChrome);
    EXPECT_EQ(controls->windowedChrome->toolbarVisible, std::optional<bool>(true));
    window.managerSets(false);
    EXPECT_FALSE(controls->isFullScreen.get());
    EXPECT_EQ(controls->toolbarVisible.get(), std::optional<bool>(true));
    EXPECT_FALSE(controls->windowedChrome);

    // A window without a toolbar saves none and leaves it alone.
    controls->toolbarVisible = std::nullopt;
    window.managerSets(true);
    ASSERT_TRUE(controls->windowedChrome);
    // The outer optional shows that chrome was saved, the inner one that it holds no toolbar.
    // EXPECT_FALSE tests for a missing value here, so a saved false would fail.
    EXPECT_FALSE(controls->windowedChrome->toolbarVisible);
    window.managerSets(false);
    EXPECT_FALSE(controls->toolbarVisible.get());
}

// In full screen the return takes two stages: the window is asked to leave, and it is minimised
// only once it has reported that it left. usingLocalComputer is set at once and stays set until
// resumeRemote().
TEST_F(WindowControlsTest, ReturningToThisComputerLeavesFullScreenThenMinimises) {
    controls->toggleFullScreen(*view);
    settle();
    ASSERT_TRUE(controls->isFullScreen.get());
    target->releases = 0;
    controls->returnToLocalComputer(*view);
    EXPECT_TRUE(controls->usingLocalComputer.get());
    settle();
    EXPECT_FALSE(window.fullScreen);
    EXPECT_EQ(window.minimises, 1);
    EXPECT_FALSE(controls->returnLocalPending);
    EXPECT_TRUE(controls->usingLocalComputer.get()) << "until the user comes back";
    controls->resumeRemote();
    EXPECT_FALSE(controls->usingLocalComputer.get());

    // Windowed: minimised at once.
    controls->returnToLocalComputer(*view);
    // No settling is needed here, since a windowed return has no transition to wait for. The count
    // goes from 1 to 2.
    EXPECT_EQ(window.minimises, 2);
    EXPECT_FALSE(controls->returnLocalPending);
}

TEST_F(WindowControlsTest, AReturnWhoseWindowNeverLeavesFullScreenEndsWithTheNotice) {
    window.managerSets(true);
    window.leaves = false;
    controls->returnToLocalComputer(*view);
    settle();
    EXPECT_TRUE(controls->returnLocalPending);
    // Past the watchdog's five seconds. The window is still full screen, so the pending return is
    // given up with the notice and nothing is minimised.
    wait(5.1);
    EXPECT_EQ(controls->notice.get(), std::optional<std::string>("전체 화면 전환을 완료하지 못했어요. 다시 시도해 주세요."));
    EXPECT_FALSE(controls->returnLocalPending);
    EXPECT_EQ(window.minimises, 0);
    EXPECT_TRUE(window.fullScreen);

    // A window that did leave but never said so is minimised when the watchdog looks.
    window.leaves = true;
    window.answers = false;
    controls->returnToLocalComputer(*view);
    settle();
    // Written directly instead of through managerSets(), so no report goes out and only the
    // watchdog's own look at the window can discover the change.
    window.fullScreen = false;
    wait(5.1);
    EXPECT_FALSE(controls->notice.get());
    EXPECT_EQ(window.minimises, 1);
    EXPECT_FALSE(controls->returnLocalPending);
}

TEST_F(WindowControlsTest, OnlyThePresentationOwnerReleasesIt) {
    window.managerSets(true);
    EXPECT_EQ(MacAssistanceWindowControls::presentationOwner(), std::optional<UUID>(controls->dockOwner));
    ScriptedWindow second;
    auto otherControls = MacAssistanceWindowControls::make();
    auto other = MacAssistanceInputView::make(target, otherControls);
    other->setWindow(&second);
    settle();
    // The second controller's identifier is not the recorded owner, so its release changes
    // nothing.
    otherControls->releasePresentation();
    EXPECT_EQ(MacAssistanceWindowControls::presentationOwner(), std::optional<UUID>(controls->dockOwner));
    // Losing the active state gives it up.
    window.key = false;
    window.report(ViewInputWindow::StateReport::resignedActive);
    EXPECT_FALSE(MacAssistanceWindowControls::presentationOwner());
    window.key = true;
    window.report(ViewInputWindow::StateReport::becameActive);
    EXPECT_EQ(MacAssistanceWindowControls::presentationOwner(), std::optional<UUID>(controls->dockOwner));
    window.minimised = true;
    window.report(ViewInputWindow::StateReport::minimised);
    EXPECT_FALSE(MacAssistanceWindowControls::presentationOwner());
    // This window is local to the test, so its view lets go of it before it is destroyed.
    other->setWindow(nullptr);
}

TEST_F(WindowControlsTest, TheLogsCarryTheirBooleans) {
    Platform::LogCapture capture;
    controls->toggleFullScreen(*view);
    // The first change must complete before the second toggle, which would otherwise be ignored
    // and leave only the first request in the log.
    settle();
    controls->toggleFullScreen(*view);
    settle();
    std::vector<std::string> lines;
    // Other log records may be captured too, so lines are picked by subsystem, category and an
    // event name that starts with the prefix; rfind with position 0 matches only at the start.
    for (const auto& r : capture.records())
        if (r.subsystem == "com.telvorani.kaldrevian" && r.category == "MacRemoteWindow" && r.event.rfind("fullscreen_", 0) == 0)
            lines.push_back(r.line);
    // The comparison covers order as well as text: each request precedes its completion, and
    // enabled names the state being entered, not the one being left.
    EXPECT_EQ(lines, (std::vector<std::string>{"fullscreen_requested enabled=true target_visible=true",
                                               "fullscreen_completed enabled=true",
                                               "fullscreen_requested enabled=false target_visible=true",
                                               "fullscreen_completed enabled=false"}));
}

TEST_F(WindowControlsTest, WithoutAWindowTheToggleSaysSo) {
    // This view never gets a window, so the toggle ends with the notice and starts no transition.
    auto lone = MacAssistanceInputView::make(target, MacAssistanceWindowControls::make());
    lone->windowControls()->toggleFullScreen(*lone);
    EXPECT_EQ(lone->windowControls()->notice.get(), std::optional<std::string>("원격 화면 창을 찾지 못했어요."));
    EXPECT_FALSE(lone->windowControls()->transitioning.get());
}

TEST_F(WindowControlsTest, AWindowGoneBeforeTheWatchdogIsLeftAlone) {
    window.answers = false;
    controls->toggleFullScreen(*view);
    // Detached before the loop runs, while the toggle is still only posted. Detaching ends the
    // transition at once; the wait below then passes both the posted step and the watchdog's
    // limit, and neither touches the window or sets a notice.
    view->setWindow(nullptr);
    EXPECT_FALSE(controls->transitioning.get());
    wait(6);
    EXPECT_FALSE(controls->notice.get());
    EXPECT_EQ(window.toggles, 0) << "the posted toggle found another window";
}

TEST(WindowControlsGeometry, FullScreenTopInset) {
    using C = MacAssistanceWindowControls;
    const ViewRect screen{0, 0, 1920, 1080};
    EXPECT_EQ(C::fullScreenTopInset(false, ViewRect{0, 0, 1920, 1080}, screen, 0), 0);
    EXPECT_EQ(C::fullScreenTopInset(true, ViewRect{0, 0, 1920, 1080}, screen, 0), 0);
    EXPECT_EQ(C::fullScreenTopInset(true, ViewRect{0, 0, 1920, 1080}, screen, 32), 32);
    // The window starts 40 below the screen's top, already past the inset of 32, so no inset
    // remains. At offset 0 the full 32 is kept, and a missing frame gives 0.
    EXPECT_EQ(C::fullScreenTopInset(true, ViewRect{0, 40, 1920, 1040}, screen, 32), 0) << "a negative result is 0";
    EXPECT_EQ(C::fullScreenTopInset(true, std::nullopt, screen, 32), 0);
    EXPECT_EQ(C::fullScreenTopInset(true, ViewRect{0, 0, 1, 1}, std::nullopt, 32), 0);
}

// The same call gives the windowed bounds first and the whole screen afterwards, so the rectangle
// must follow the window's current state.
TEST_F(WindowControlsTest, ThePictureTakesTheWholeScreenInFullScreen) {
    EXPECT_EQ(controls->remoteContentRect(window), (ViewRect{0, 0, 1100, 740}));
    window.managerSets(true);
    EXPECT_EQ(controls->remoteContentRect(window), (ViewRect{0, 0, 1920, 1080}));
    EXPECT_EQ(controls->fullScreenTopInset(), 0);
}

TEST(RemoteScrollPhase, MomentumFirstThenTheGesture) {
    using G = ViewGesturePhase;
    using P = ZorvikStreamScrollPhase;
    struct Row {
        G momentum, gesture;
        std::optional<P> expected;
    };
    // Each row pairs a momentum phase and a gesture phase with the one phase sent. Cancelled is
    // sent as an end in both columns, and only none in both gives no phase.
    const Row rows[] = {
        {G::began, G::none, P::momentumBegan},
        {G::ended, G::none, P::momentumEnded},
        {G::cancelled, G::none, P::momentumEnded},
        {G::changed, G::none, P::momentumChanged},
        {G::stationary, G::none, P::momentumChanged},
        {G::changed, G::began, P::momentumChanged}, // momentum wins over the gesture
        {G::ended, G::changed, P::momentumEnded},
        {G::none, G::began, P::began},
        {G::none, G::mayBegin, P::began},
        {G::none, G::ended, P::ended},
        {G::none, G::cancelled, P::ended},
        {G::none, G::changed, P::changed},
        {G::none, G::stationary, P::changed}, // stationary alone is a change, not "no phase"
        {G::none, G::none, std::nullopt},
    };
    for (const auto& r : rows) {
        ViewScrollEvent e;
        e.momentumPhase = r.momentum;
        e.phase = r.gesture;
        // The rows share this one line, so the two phases are printed to show which row failed.
        EXPECT_EQ(MacAssistanceInputView::scrollPhase(e), r.expected) << int(r.momentum) << " " << int(r.gesture);
    }
}

} // namespace
} // namespace Kaldrevian
