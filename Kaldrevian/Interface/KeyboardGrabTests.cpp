// The keyboard grab as another X client sees it: real X keys (XTest) into a Qt
// window holding the remote input item and the input view, with a viewer that
// records what it is asked to send.
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/RemoteInputItem.h"
#include "testing/QtDisplay.h"
#include <QQuickItem>
#include <QQuickWindow>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

// A target with fixed answers: control and video are there, the screen is unlocked and the remote
// isn't Windows. What sendInput() receives is kept in `sent` in order; the other requests are
// ignored.
class KeyTarget : public RemoteInputTarget {
public:
    DesktopInputProfile prof;
    std::vector<RemoteInputRequest> sent;
    // Made once for the target's life, so the view sees one unchanging session throughout the
    // test.
    UUID revision = UUID::random(), gen = UUID::random();

    bool canControl() const override { return true; }
    bool screenLocked() const override { return false; }
    bool hasVideo() const override { return true; }
    UUID inputRevision() const override { return revision; }
    std::optional<UUID> inputEpoch() const override { return std::nullopt; }
    UUID generation() const override { return gen; }
    bool windowsAttached() const override { return false; }
    bool desktopInputSupported() const override { return true; }
    bool middleMouseSupported() const override { return true; }
    DesktopInputProfile profile() const override { return prof; }
    void sendInput(const RemoteInputRequest& r) override { sent.push_back(r); }
    void syncDesktopModifiers(KeyModifiers) override {}
    void sendReleaseAll() override {}
    void releaseRemoteInput() override {}
    void requestInputSource(bool) override {}
    void monitorWindowClosed(std::optional<std::uint32_t>) override {}
    void refreshVideoSurface() override {}
    void updateWorkspaceSize(const UUID&, double, double) override {}
    void clearPrimaryMonitorClosed() override {}
};

// Runs the main loop until `done` holds or the time is up. With a condition that is always false
// it simply lets events be handled for `ms`.
bool wait(const std::function<bool()>& done, int ms = 5000) {
    return Platform::MainActor::loop().runUntil(done, std::chrono::milliseconds(ms));
}

TEST(KeyboardGrab, AnotherClientCannotTakeTheKeyboardDuringTheRemoteApplicationSwitch) {
    ZORVIK_REQUIRE_QT(app);
    // Two connections besides Qt's own: `x` injects the keys and `other` competes for the
    // keyboard. The grab has to be tried from another client, since X refuses it only when a
    // different client holds the keyboard.
    Display* x = XOpenDisplay(app->displayName().c_str());
    Display* other = XOpenDisplay(app->displayName().c_str());
    ASSERT_TRUE(x && other);
    auto otherGrab = [&] {
        const int r = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        // A successful try is undone at once, so probing doesn't itself take the keyboard; XSync
        // makes sure the server has handled that before the test goes on.
        if (r == GrabSuccess) XUngrabKeyboard(other, CurrentTime);
        XSync(other, False);
        return r;
    };
    auto key = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down, CurrentTime);
        // Xlib buffers requests, and the Qt loop the test waits in doesn't flush this connection.
        XFlush(x);
    };
    auto target = std::make_shared<KeyTarget>();
    target->prof.systemKeys = DesktopInputProfile::SystemKeys::focused;
    {
        auto window = std::make_unique<QQuickWindow>();
        window->setGeometry(120, 120, 400, 300);
        auto item = Platform::UI::RemoteInputItem::make();
        item->fill(window->contentItem());
        item->setVideoRect({0, 0, 400, 300});
        auto view = MacAssistanceInputView::make(target, MacAssistanceWindowControls::make());
        item->setSink(view);
        view->setWindow(item.get());
        window->show();
        window->requestActivate();
        // X refuses a keyboard grab on a window that isn't viewable, so the window must be up
        // before the input state is synced.
        ASSERT_TRUE(wait([&] { return window->isExposed() && window->isActive(); }));
        view->syncInputState();
        ASSERT_TRUE(wait([&] { return view->keyboardFocusGranted() && item->keyboardGrabbed(); }))
            << "focus on the view with system keys remote holds the keyboard";
        EXPECT_EQ(otherGrab(), AlreadyGrabbed);

        // Alt down, Tab, Tab, Alt up: the remote's switcher, and the keyboard held at every step.
        auto sentKinds = [&] {
            std::vector<std::pair<InputKind, int>> out;
            // Requests without a key code are left out of the list.
            for (const auto& r : target->sent)
                if (r.keyCode) out.emplace_back(r.kind, *r.keyCode);
            return out;
        };
        key(XK_Alt_L, true);
        key(XK_Tab, true);
        key(XK_Tab, false);
        ASSERT_TRUE(wait([&] { return sentKinds().size() >= 3; })) << "the switch starts";
        EXPECT_TRUE(item->keyboardGrabbed());
        EXPECT_EQ(otherGrab(), AlreadyGrabbed) << "during the switch";
        key(XK_Tab, true);
        key(XK_Tab, false);
        ASSERT_TRUE(wait([&] { return sentKinds().size() >= 5; }));
        EXPECT_EQ(otherGrab(), AlreadyGrabbed);
        key(XK_Alt_L, false);
        // The Alt release is expected to add nothing to the list, so there is no condition to wait
        // for, just a fixed time.
        wait([] { return false; }, 150);
        EXPECT_TRUE(item->keyboardGrabbed());
        EXPECT_EQ(otherGrab(), AlreadyGrabbed) << "after the switch ends";
        using K = InputKind;
        // Left Alt arrives as key code 55 and Tab as 48: one press of 55, then two full strokes of
        // 48.
        EXPECT_EQ(sentKinds(), (std::vector<std::pair<InputKind, int>>{
                                   {K::keyDown, 55}, {K::keyDown, 48}, {K::keyUp, 48}, {K::keyDown, 48}, {K::keyUp, 48}}));
        for (const auto& r : target->sent) EXPECT_EQ(r.modifiers.rawValue, 1u) << "the switcher's Command";

        // Giving the keyboard back lets another client take it.
        key(XK_Control_L, true);
        key(XK_Alt_L, true);
        key(XK_Escape, true);
        key(XK_Escape, false);
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
        // The chord is noticed through the window controls' flag; the short run after it leaves
        // time for the ungrab to reach the server.
        ASSERT_TRUE(wait([&] { return view->windowControls()->usingLocalComputer.get(); }));
        wait([] { return false; }, 150);
        EXPECT_EQ(otherGrab(), GrabSuccess) << "Control+Option+Escape gives the keyboard back";

        // The view is unhooked while the item and window still exist. The block then ends all
        // three before the X connections are closed.
        view->releaseAllInput();
        item->setSink({});
        view->setWindow(nullptr);
    }
    XCloseDisplay(other);
    XCloseDisplay(x);
}

} // namespace
} // namespace Kaldrevian
