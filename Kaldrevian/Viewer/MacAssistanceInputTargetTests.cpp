// The input view on the real viewer: what a scripted host on loopback
// receives of the view's keys, clicks and wheel (real peers, virtual time).
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"

#include <algorithm>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using namespace Platform::XInput;
using CM = ControlMessage;

// A 1600 x 900 window whose keyboard focus the view may take; the window
// itself is tested with Qt under Xvfb in Platform/UI.
class FocusableWindow : public ViewInputWindow {
public:
    // Starts away from the view, so the later check proves that the view took focus through
    // takeFocus().
    Focus focus = Focus::window;
    bool hasWindow() const override { return true; }
    ViewRect bounds() const override { return {0, 0, 1600, 900}; }
    // With no inset, the expected normalized points are plain quotients: 400 / 1600 and 225 / 900
    // both give 0.25.
    ViewRect safeVideoBounds() const override { return bounds(); }
    std::optional<std::pair<double, double>> screenUsableSize() const override { return std::nullopt; }
    bool isKey() const override { return true; }
    bool hasModalChild() const override { return false; }
    Focus focusOwner() const override { return focus; }
    bool takeFocus() override {
        focus = Focus::view;
        return true;
    }
    void dropFocus() override { focus = Focus::window; }
    bool isFullScreen() const override { return false; }
    void toggleFullScreen() override {}
    void setKeyboardGrab(bool) override {}
    bool keyboardGrabbed() const override { return false; }
    bool beginRelativePointer() override { return false; }
    void endRelativePointer() override {}
    void setVideoRect(const ViewRect&) override {}
};

class InputTargetTest : public HostSessionHarness {
protected:
    InputTargetTest() : HostSessionHarness(true) {}
};

TEST_F(InputTargetTest, TheViewsInputReachesTheHost) {
    reachByAccount();
    auto r = readyRecord(UUID::random());
    r.capabilities.control = true;
    r.desktopInputVersion = 1;
    ASSERT_TRUE(host->send(CM{CM::Ready{r}}));
    ASSERT_TRUE(settle([&] { return viewer->readyTrack == r.videoTrackID && viewer->geometry == r.geometry; }, 10));
    // No picture is drawn in this test, so the shown frame is reported by hand, under the track ID
    // the Ready record announced.
    viewer->handleFramePresented(r.videoTrackID);
    ASSERT_TRUE(viewer->canControl);

    auto target = MacAssistanceInputTarget::of(viewer);
    auto view = MacAssistanceInputView::make(target, nullptr);
    // Declared after view, so it would be destroyed first. The view.reset() at the end drops the
    // view while this raw pointer is still valid.
    FocusableWindow window;
    view->setWindow(&window);
    view->setAspect(viewer->videoAspectRatio());
    view->syncInputState();
    // A condition that is never true makes settle() run for the whole time given, which lets
    // queued work finish.
    settle([] { return false; }, 0.2);
    EXPECT_EQ(window.focus, ViewInputWindow::Focus::view);
    // Events that arrived before this point are cut off by this count, so the checks cover just
    // the actions below.
    const std::size_t before = host->inputs().size();

    view->keyDown(ViewKeyEvent{0, 0, false, "a"});
    view->keyUp(ViewKeyEvent{0, 0, false, "a"});
    // A Control-click over the middle of the picture, then one wheel notch.
    view->mouseButton(ViewPointerEvent{800, 450, 0, 1, ViewModifier::control}, true);
    view->mouseButton(ViewPointerEvent{800, 450, 0, 1, ViewModifier::control}, false);
    view->scroll(ViewScrollEvent{400, 225, 0, 1, false});

    // Five events are due: key down, key up, right button down, right button up and scroll.
    // Heartbeats count towards this total too, so the wait after it gives the real events time to
    // arrive, and lets an unwanted sixth show up in the size check.
    ASSERT_TRUE(settle([&] { return host->inputs().size() >= before + 5; }, 10)) << host->inputs().size();
    settle([] { return false; }, 0.3);
    auto got = host->inputs();
    got.erase(got.begin(), got.begin() + std::ptrdiff_t(before));
    // Heartbeats can arrive between the view's events and would shift the fixed indexes used
    // below.
    got.erase(std::remove_if(got.begin(), got.end(), [](const auto& e) { return e.second.kind == InputKind::heartbeat; }),
              got.end());
    // Order by the sender's sequence number, not by arrival.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].second.kind, InputKind::keyDown);
    // Code 0 is a real key here, so the check wants an optional that holds 0; an empty one would
    // mean that no key code was sent.
    EXPECT_EQ(got[0].second.keyCode, std::optional<std::uint16_t>(0));
    EXPECT_EQ(got[1].second.kind, InputKind::keyUp);
    EXPECT_EQ(got[2].second.kind, InputKind::rightMouseDown);
    EXPECT_EQ(got[2].second.modifiers, KeyModifiers{}) << "a Control-click is a right click without Control";
    EXPECT_EQ(got[2].second.point, (NormalizedPoint{0.5, 0.5}));
    EXPECT_EQ(got[2].second.clickCount, std::optional<std::int64_t>(1));
    EXPECT_EQ(got[3].second.kind, InputKind::rightMouseUp);
    EXPECT_EQ(got[4].second.kind, InputKind::scroll);
    // The notch of 1 given to the view arrives as 12, so the delta is scaled on the way.
    EXPECT_EQ(got[4].second.deltaY, 12);
    EXPECT_EQ(got[4].second.point, (NormalizedPoint{0.25, 0.25}));
    for (const auto& [channel, e] : got) {
        EXPECT_EQ(channel, "control-reliable");
        EXPECT_EQ(e.epoch, r.geometry.epoch);
    }

    // The input-source chord: a toggle event to the host while the host composes text ...
    const std::size_t sent = host->inputs().size();
    // The same chord is pressed again after the profile changes, so the two halves differ just in
    // which side composes text.
    view->keyDown(ViewKeyEvent{49, ViewModifier::control | ViewModifier::option, false, " "});
    ASSERT_TRUE(settle([&] { return host->inputs().size() > sent && host->inputs().back().second.kind == InputKind::inputSourceToggle; }, 10));
    view->keyUp(ViewKeyEvent{49, ViewModifier::control | ViewModifier::option, false, " "});
    // ... and this computer's own source when text is composed here (its layout groups stand in: none here).
    auto profile = viewer->inputProfile.get();
    profile.textInput = DesktopInputProfile::TextInput::local;
    viewer->inputProfile = profile;
    // Each lookup returns nothing and the switch fails, so the result does not depend on the
    // layouts of the machine running the test and ends in the notice checked below.
    viewer->localInputSourceSelector = MacRemoteInputSourceSelector(MacRemoteInputSourceSelector::System{
        [] { return std::nullopt; }, [] { return std::nullopt; }, [] { return std::nullopt; }, [](const auto&) { return false; }});
    // Lets events of the first chord arrive before the count is taken, or a late one could be
    // mistaken for the second chord's.
    settle([] { return false; }, 0.3);
    const std::size_t before2 = host->inputs().size();
    view->keyDown(ViewKeyEvent{49, ViewModifier::control | ViewModifier::option, false, " "});
    EXPECT_EQ(viewer->localInputSourceNotice.get(), std::optional<std::string>("이 컴퓨터의 현재 입력 소스를 확인하지 못했어요."));
    settle([] { return false; }, 0.3);
    // Heartbeats may still arrive meanwhile, so the kinds are compared and not the number of
    // events.
    for (std::size_t i = before2; i < host->inputs().size(); ++i)
        EXPECT_NE(host->inputs()[i].second.kind, InputKind::inputSourceToggle);
    view->keyUp(ViewKeyEvent{49, ViewModifier::control | ViewModifier::option, false, " "});

    // Losing control while a button is held releases everything at the host.
    view->mouseButton(ViewPointerEvent{800, 450, 0, 1, 0}, true);
    // The button is still down when control goes away. The view learns of it in syncInputState(),
    // and the release has to get through although canControl is already false.
    viewer->canControl = false;
    view->syncInputState();
    ASSERT_TRUE(settle([&] { return !host->inputs().empty() && host->inputs().back().second.kind == InputKind::releaseAll; }, 10));
    view.reset();
}

} // namespace
} // namespace Kaldrevian
