// The window's operations and the desktop surface sync, without a toolkit:
// a viewer set by the test, an input view over a window that counts its
// layout passes, and a target that counts the releases sent to the remote.
#include "Kaldrevian/Interface/MacAssistanceScreenActions.h"
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using namespace Platform::XInput;

class CountingWindow : public ViewInputWindow {
public:
    int layouts = 0;
    bool hasWindow() const override { return true; }
    ViewRect bounds() const override { return {0, 0, 1000, 500}; }
    ViewRect safeVideoBounds() const override { return bounds(); }
    std::optional<std::pair<double, double>> screenUsableSize() const override { return std::nullopt; }
    bool isKey() const override { return true; }
    bool hasModalChild() const override { return false; }
    Focus focusOwner() const override { return Focus::view; }
    bool takeFocus() override { return true; }
    void dropFocus() override {}
    bool isFullScreen() const override { return false; }
    void toggleFullScreen() override {}
    void setKeyboardGrab(bool) override {}
    bool keyboardGrabbed() const override { return false; }
    bool beginRelativePointer() override { return false; }
    void endRelativePointer() override {}
    void setVideoRect(const ViewRect&) override { ++layouts; }
};

class SurfaceSyncTest : public ViewerHarness {
protected:
    SurfaceSyncTest() : ViewerHarness(true) {}
    CountingWindow window;
    std::shared_ptr<MacAssistanceInputTarget> target;
    std::shared_ptr<MacAssistanceInputView> view;
    int cursors = 0;

    void SetUp() override {
        ViewerHarness::SetUp();
        makeViewer();
        target = MacAssistanceInputTarget::of(viewer);
    }
    void TearDown() override {
        if (view) view->setWindow(nullptr);
        view.reset();
        ViewerHarness::TearDown();
    }
    void makeView(std::optional<std::uint32_t> monitor) {
        view = MacAssistanceInputView::make(target, MacAssistanceWindowControls::make(), monitor);
        view->setWindow(&window);
    }
};

TEST_F(SurfaceSyncTest, AspectAndModeOfEachSurface) {
    viewer->displays = std::vector<RemoteDisplay>{{1, "Built-in", 2880, 1800}, {2, "Studio Display", 1920, 0}};
    viewer->displayMode = DesktopDisplayMode::safeFill;
    const double mainAspect = viewer->videoAspectRatio();
    struct Row {
        std::optional<std::uint32_t> monitor;
        double aspect;
        InputViewDisplayMode mode;
    } rows[] = {
        {2, 1920, InputViewDisplayMode::normal},             // a height of 0 counts as 1
        {7, mainAspect, InputViewDisplayMode::normal},       // gone from the list: the main aspect, never the viewer's mode
        {std::nullopt, mainAspect, InputViewDisplayMode::safeFill},
    };
    for (const auto& r : rows) {
        const auto fit = DesktopSurfaceSync::fit(*viewer, r.monitor);
        EXPECT_DOUBLE_EQ(fit.aspect, r.aspect) << r.monitor.value_or(0);
        EXPECT_EQ(fit.mode, r.mode) << r.monitor.value_or(0);
    }
    viewer->displays = std::vector<RemoteDisplay>{{2, "Studio Display", 1920, 1}};
    EXPECT_DOUBLE_EQ(DesktopSurfaceSync::fit(*viewer, 2).aspect, 1920);
    // Listed without a size (no width): the main aspect, not an aspect of 0 that shows nothing.
    viewer->displays = std::vector<RemoteDisplay>{{2, "Studio Display", 0, 0}};
    EXPECT_DOUBLE_EQ(DesktopSurfaceSync::fit(*viewer, 2).aspect, mainAspect);
    EXPECT_EQ(DesktopSurfaceSync::fit(*viewer, 2).mode, InputViewDisplayMode::normal);
}

TEST_F(SurfaceSyncTest, TheSameStateTwiceIsNoSecondLayoutPass) {
    makeView(std::nullopt);
    DesktopSurfaceSync sync([this](const ViewerCursor::Picture*) { ++cursors; });
    viewer->displayMode = DesktopDisplayMode::safeFill;
    sync.apply(*viewer, std::nullopt, *view);
    EXPECT_EQ(view->displayMode(), InputViewDisplayMode::safeFill);
    EXPECT_DOUBLE_EQ(view->aspect(), viewer->videoAspectRatio());
    const int layouts = window.layouts;
    sync.apply(*viewer, std::nullopt, *view);
    sync.apply(*viewer, std::nullopt, *view);
    EXPECT_EQ(window.layouts, layouts) << "nothing changed, nothing laid out";
    EXPECT_EQ(cursors, 1) << "the same cursor is not set again";
    // A change of mode is one pass; a new cursor picture is handed on once.
    viewer->displayMode = DesktopDisplayMode::normal;
    sync.apply(*viewer, std::nullopt, *view);
    EXPECT_EQ(window.layouts, layouts + 1);
    ViewerCursor c;
    c.picture = std::make_shared<ViewerCursor::Picture>();
    viewer->cursor = c;
    sync.apply(*viewer, std::nullopt, *view);
    sync.apply(*viewer, std::nullopt, *view);
    EXPECT_EQ(cursors, 2);
}

TEST_F(SurfaceSyncTest, TheViewersModeReachesTheMainSurfaceOnly) {
    makeView(2);
    viewer->displays = std::vector<RemoteDisplay>{{2, "Studio Display", 1600, 900}};
    DesktopSurfaceSync sync(nullptr);
    viewer->displayMode = DesktopDisplayMode::safeFill;
    sync.apply(*viewer, 2, *view);
    EXPECT_EQ(view->displayMode(), InputViewDisplayMode::normal);
    EXPECT_DOUBLE_EQ(view->aspect(), 1600.0 / 900.0);
}

// Which operations let go of what is held on the remote before they act.
TEST_F(SurfaceSyncTest, MenuItemsReleaseHeldInputFirstExceptTheUnlockItems) {
    makeView(std::nullopt);
    auto controls = view->windowControls();
    MacAssistanceScreenActions actions(viewer, controls);
    struct Row {
        const char* what;
        std::function<void()> run;
        bool releases;
        Platform::Published<bool>* flag;
    } rows[] = {
        {"키보드·마우스", [&] { actions.showInputSettings(); }, true, &actions.showingInputSettings},
        {"화면·화질", [&] { actions.showDisplaySettings(); }, true, &actions.showingDisplaySettings},
        {"파일 복사·붙여넣기", [&] { actions.showWindowsFiles(); }, true, &actions.showingWindowsFiles},
        {"모니터 선택", [&] { actions.showMonitors(); }, true, &actions.showingMonitors},
        {"원격 앱 전환", [&] { actions.switchRemoteApplication(); }, true, nullptr},
        {"한/영", [&] { actions.toggleSource(); }, true, nullptr},
        {"전체화면", [&] { actions.toggleFullScreen(); }, true, nullptr},
        {"잠금 해제 암호 설정", [&] { actions.showUnlockSettings(); }, false, &actions.showingUnlockSettings},
        {"Mac 잠금 해제", [&] { actions.unlock(); }, false, nullptr},
    };
    viewer->canControl = true;
    viewer->hasVideo = true;
    for (const auto& r : rows) {
        // "a" held on the remote, as the view tracks it.
        view->keyDown(ViewKeyEvent{0, 0, false, "a"});
        ASSERT_FALSE(view->heldKeys().empty()) << r.what;
        r.run();
        EXPECT_EQ(view->heldKeys().empty(), r.releases) << r.what;
        if (r.flag) {
            EXPECT_TRUE(r.flag->get()) << r.what;
            *r.flag = false;
        }
        view->releaseAllInput();
    }
}

} // namespace
} // namespace Kaldrevian
