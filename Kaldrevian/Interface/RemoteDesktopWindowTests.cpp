// The application's remote-desktop window under Xvfb: the session screen of
// a viewer (set by the test, or in a loopback session with a scripted host),
// the desktop surface per session, an extra monitor window's input, and full
// screen under a real window manager (openbox, started on the test's server).
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/tests/SessionWindowTestSupport.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Platform/UI/RemoteInputItem.h"
#include "testing/ChildProcess.h"
#include "testing/QtDisplay.h"
#include "testing/SyntheticDesktop.h"
#include <QFont>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using namespace Interface::Testing;
using Interface::MacAssistanceWindowView;
using CM = ControlMessage;

// Returns what the shell command prints on standard output, with longer lines joined from 512-byte
// pieces. A command that cannot start gives an empty string and the exit status is dropped, so
// callers look for expected words in the text.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    return out;
}

// Fixture for one window over one viewer. The viewer has to exist before openWindow, through
// makeViewer for states set by hand or through reachByAccount or liveSession for a session with
// the scripted host.
class RemoteDesktopWindow : public SessionWindowHarness {
protected:
    // Counts over the whole test and is not reset, so a second dismissal is expected as 2.
    int dismissals = 0;
    // Returns void because the ASSERT macros leave the function with a plain return. The first
    // frame is awaited so that tests begin with a window that has been drawn.
    void openWindow() {
        view = MacAssistanceWindowView::open(viewer, [this] { ++dismissals; });
        ASSERT_TRUE(view);
        ASSERT_TRUE(waitForFrame(view->window(), 10));
    }
    QQuickItem* item(const char* name) const { return findItem(view->window(), QString::fromLatin1(name)); }
    // An item that does not exist counts as not shown, so a false answer covers both a hidden item
    // and one that was not built.
    bool shows(const char* name) const {
        auto* i = item(name);
        return i && i->isVisible();
    }
    // A missing item reads as an empty string, so comparing with the expected words fails without
    // a null access.
    QString text(const char* name) const {
        auto* i = item(name);
        return i ? i->property("text").toString() : QString();
    }
    // A session with control whose host screen is width x height.
    void liveSession(int width, int height) {
        reachByAccount();
        feedHostScreen(width, height);
        // The ready record below names the renderer's track, so that track has to exist before the
        // record can be built.
        ASSERT_TRUE(settle([&] { return viewer->renderer->track != nullptr; }, 20));
        auto ready = readyRecord(UUID::random(), viewer->renderer->track->trackID());
        // Logical and pixel sizes are set equal, a scale of one: 640 x 400 stands for both.
        ready.geometry.logicalWidth = ready.geometry.pixelWidth = width;
        ready.geometry.logicalHeight = ready.geometry.pixelHeight = height;
        ready.capabilities.control = true;
        ASSERT_TRUE(host->send(CM{CM::Ready{ready}}));
        // The viewer holding the same geometry shows that it has taken in the ready record, not
        // merely that the host sent it.
        ASSERT_TRUE(settle([&] { return viewer->geometry == ready.geometry; }, 20)) << viewer->status.get();
    }
    // The picture shows once the window draws the renderer's surface.
    void waitForPicture() {
        ASSERT_TRUE(settle([&] { return viewer->canControl.get() && viewer->hasVideo.get(); }, 30)) << viewer->status.get();
    }
    // Keeps the order in which the host received the events and drops the channel they came on.
    std::vector<InputEvent> inputsAtHost(InputKind kind) const {
        std::vector<InputEvent> out;
        for (const auto& [channel, e] : host->inputs())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

// Stands first in each test, before a viewer or a window is made, since neither the window nor the
// synthetic input works without a display.
#define REQUIRE_QT()                                                  \
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why)

TEST_F(RemoteDesktopWindow, WithoutASessionItClosesAtOnce) {
    REQUIRE_QT();
    makeViewer();
    openWindow();
    // The callback only reports the wish to close: the view still exists afterwards, which is why
    // its placeholder can be checked next.
    EXPECT_TRUE(waitFor([&] { return dismissals == 1; }, 10));
    EXPECT_TRUE(shows("mac.remote.placeholder"));
    EXPECT_FALSE(view->actions());
    // A session that ends closes it again.
    viewer->presented = true;
    // The session screen is awaited before presented goes back to false. Without this wait the
    // window might not notice the short session, and there would be no second dismissal.
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.screen"); }, 10));
    viewer->presented = false;
    EXPECT_TRUE(waitFor([&] { return dismissals == 2; }, 10));
}

// No host takes part here; the states of the card come from setting the viewer's fields directly.
TEST_F(RemoteDesktopWindow, TheCardBeforeThePicture) {
    REQUIRE_QT();
    makeViewer();
    viewer->name = "Studio Mac";
    viewer->presented = true;
    viewer->status = std::string("Mac에 연결 요청 중…");
    openWindow();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.preVideoCard"); }, 10));
    EXPECT_EQ(view->window()->title().toStdString(), "Studio Mac");
    EXPECT_TRUE(shows("mac.remote.progress"));
    EXPECT_FALSE(shows("mac.remote.retry"));
    EXPECT_TRUE(shows("mac.remote.cancel"));
    EXPECT_EQ(text("mac.remote.status").toStdString(), "Mac에 연결 요청 중…");
    EXPECT_FALSE(shows("mac.remote.confirmationCode"));
    // The check above covers only the text property. A fresh frame comes first here, because the
    // next check is about the text as rendered.
    ASSERT_TRUE(waitForFrame(view->window()));
    std::string reason;
    EXPECT_TRUE(rendersText(item("mac.remote.status"), QStringLiteral("Mac에 연결 요청 중…"), &reason)) << reason;
    saveScreenshot(view->window(), "09-pre-video-card");

    // The viewer gave up waiting: the retry button in place of the indicator; the code shows in both states.
    ASSERT_TRUE(viewer->transport);
    viewer->transport->confirmationCode = std::string("482 913");
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.confirmationCode"); }, 10));
    EXPECT_EQ(text("mac.remote.confirmationCode").toStdString(), "482 913");
    viewer->videoRetryAvailable = true;
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.retry"); }, 10));
    // Checked at once, without a wait: when the retry button is visible, the indicator has to be
    // gone already.
    EXPECT_FALSE(shows("mac.remote.progress"));
    EXPECT_TRUE(shows("mac.remote.confirmationCode"));
    EXPECT_EQ(text("mac.remote.retry").toStdString(), "다시 시도");
    ASSERT_TRUE(waitForFrame(view->window()));
    saveScreenshot(view->window(), "09-retry-card");

    // The picture: the card goes.
    viewer->hasVideo = true;
    // Waits for mac.remote.preVideo, a different item from the card checked above.
    EXPECT_TRUE(waitFor([&] { return !shows("mac.remote.preVideo"); }, 10));
}

TEST_F(RemoteDesktopWindow, CancelWithoutAPeerEndsLocally) {
    REQUIRE_QT();
    makeViewer();
    viewer->presented = true;
    openWindow();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.cancel"); }, 10));
    // Clicks through the X server, so the button's place on screen and its event handling are
    // tested along with the action behind it.
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item("mac.remote.cancel"));
    // With no host to answer, the viewer has to clear presented and set the notice by itself.
    ASSERT_TRUE(waitFor([&] { return !viewer->presented.get(); }, 10));
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("연결을 종료했어요."));
    EXPECT_TRUE(waitFor([&] { return dismissals == 1; }, 10));
}

TEST_F(RemoteDesktopWindow, CancelWithAPeerTellsTheHost) {
    REQUIRE_QT();
    reachByAccount();
    // Reaching the host has already presented the session, so this test does not set the flag by
    // hand as the previous one does.
    ASSERT_TRUE(viewer->presented.get());
    openWindow();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.cancel"); }, 10));
    // Calls the action directly; the click on the button is covered by the test without a peer.
    view->actions()->cancelConnection();
    EXPECT_TRUE(settle([&] { return !host->received("endSession").empty(); }, 10));
    // Read without a further wait: by the time the host has the endSession message, the viewer
    // must have ended its own side too.
    EXPECT_FALSE(viewer->presented.get());
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("연결을 종료했어요."));
}

TEST_F(RemoteDesktopWindow, TheNetworkBannerAndTheNotices) {
    REQUIRE_QT();
    makeViewer();
    viewer->presented = true;
    viewer->hasVideo = true;
    openWindow();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.screen"); }, 10));
    EXPECT_FALSE(shows("mac.remote.networkSlow"));
    viewer->networkSlow = true;
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.networkSlow"); }, 10));
    auto* banner = item("mac.remote.networkSlow");
    // Takes the first child as the label, so the banner's text has to stay first among its
    // children.
    auto* bannerText = banner->childItems().value(0);
    ASSERT_TRUE(bannerText);
    EXPECT_EQ(bannerText->property("text").toString().toStdString(), "연결 상태를 확인하고 있어요.");
    ASSERT_TRUE(waitForFrame(view->window()));
    std::string reason;
    EXPECT_TRUE(rendersText(bannerText, QStringLiteral("연결 상태를 확인하고 있어요."), &reason)) << reason;
    saveScreenshot(view->window(), "09-network-banner");
    // A diagnosis is shown as it is: a "%s" in it is no pattern.
    viewer->connectionDiagnosis = std::string("패킷 손실 %s 12%");
    // The same label object is read again, so the diagnosis has to replace the text in place and
    // not build a new banner.
    ASSERT_TRUE(waitFor([&] { return bannerText->property("text").toString() == QStringLiteral("패킷 손실 %s 12%"); }, 10));
    // Not on a locked screen, nor before the picture.
    viewer->screenLocked = true;
    EXPECT_TRUE(waitFor([&] { return !shows("mac.remote.networkSlow"); }, 10));
    viewer->screenLocked = false;
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.networkSlow"); }, 10));
    // The banner is brought back before this step, so its going away can only come from the lost
    // picture and not from the lock.
    viewer->hasVideo = false;
    EXPECT_TRUE(waitFor([&] { return !shows("mac.remote.networkSlow"); }, 10));

    // The notice banner: the window's notice, and with both only the unlock notice.
    auto notice = [&] { return shows("mac.remote.notice") ? item("mac.remote.notice")->childItems().value(1) : nullptr; };
    EXPECT_FALSE(shows("mac.remote.notice"));
    // This notice belongs to the window's controls, while unlockNotice below belongs to the
    // viewer. The one banner draws on both.
    view->controls()->notice = std::string("원격 화면 창을 찾지 못했어요.");
    ASSERT_TRUE(waitFor([&] { return notice() != nullptr; }, 10));
    // Finds the label as the first child that has a text property at all, so it does not depend on
    // the label's position among the children.
    auto noticeText = [&] {
        for (auto* child : item("mac.remote.notice")->childItems())
            if (child->property("text").isValid()) return child->property("text").toString().toStdString();
        return std::string();
    };
    EXPECT_EQ(noticeText(), "원격 화면 창을 찾지 못했어요.");
    // The window's notice is still set at this point, so the new text shows that the unlock notice
    // wins over it.
    viewer->unlockNotice = std::string("이 Mac에 저장된 암호를 읽지 못했어요.");
    EXPECT_TRUE(waitFor([&] { return noticeText() == "이 Mac에 저장된 암호를 읽지 못했어요."; }, 10)) << noticeText();
    viewer->unlockNotice = std::nullopt;
    // Both sources have to be empty before the banner goes; clearing the unlock notice alone would
    // leave the window's notice to show.
    view->controls()->notice = std::nullopt;
    EXPECT_TRUE(waitFor([&] { return !shows("mac.remote.notice"); }, 10));
}

TEST_F(RemoteDesktopWindow, TheSummaryInTheToolbar) {
    REQUIRE_QT();
    makeViewer();
    viewer->presented = true;
    openWindow();
    // The rows step down in precedence. With all three flags set the lock decides, without it the
    // picture does, then the fitting, and only with all three false is the session still
    // connecting.
    struct Case {
        bool locked, video, fitting;
        const char* summary;
    } cases[] = {{true, true, true, "잠금 화면"}, {false, true, true, "연결됨"}, {false, false, true, "화면 조정 중"},
                 {false, false, false, "연결 중"}};
    auto* pill = item("mac.remote.connectionStatus.summary");
    ASSERT_TRUE(pill);
    for (const auto& c : cases) {
        viewer->screenLocked = c.locked;
        viewer->hasVideo = c.video;
        viewer->fittingDisplay = c.fitting;
        // The viewer's own answer is checked first and at once, then the toolbar's text with a
        // wait, so a failure tells whether the rule or its display is wrong.
        EXPECT_EQ(viewer->statusSummary(), c.summary);
        EXPECT_TRUE(waitFor([&] { return pill->property("text").toString().toStdString() == c.summary; }, 10))
            << c.summary << " / " << pill->property("text").toString().toStdString();
    }
    EXPECT_TRUE(shows("mac.remote.toolbar"));
}

TEST_F(RemoteDesktopWindow, ANewSessionBuildsANewDesktopAndReleasesTheHeldKey) {
    REQUIRE_QT();
    liveSession(640, 400);
    openWindow();
    ASSERT_TRUE(waitFor([&] { return view->desktop() != nullptr; }, 10));
    EXPECT_EQ(view->desktopsMade(), 1);
    // Used only until the generation changes below, since the surface behind this pointer may be
    // gone after that.
    auto* first = view->desktop();
    waitForPicture();
    ASSERT_TRUE(waitForFrame(view->window()));
    saveScreenshot(view->window(), "09-session-screen");
    // "a" held on the remote.
    first->view()->keyDown(Platform::XInput::ViewKeyEvent{0, 0, false, "a"});
    ASSERT_TRUE(settle([&] { return !inputsAtHost(InputKind::keyDown).empty(); }, 10));
    // The host may have received releaseAll earlier in the session, so the test later asks for
    // more than this count and not for a first one.
    const auto releasesBefore = inputsAtHost(InputKind::releaseAll).size();
    ASSERT_FALSE(first->view()->heldKeys().empty());
    // A new session of the same viewer: a new surface, and the old one let go of the key at the host.
    viewer->generation = UUID::random();
    viewer->changes.notify();
    ASSERT_TRUE(waitFor([&] { return view->desktopsMade() == 2; }, 10));
    EXPECT_TRUE(settle([&] { return inputsAtHost(InputKind::releaseAll).size() > releasesBefore; }, 10));
}

TEST_F(RemoteDesktopWindow, AnExtraMonitorWindowTakesInputForItsDisplay) {
    REQUIRE_QT();
    liveSession(640, 400);
    // Set before refreshMonitorWindows runs below, so that the service is there when the extra
    // window is wanted.
    viewer->displayWindows.service = Interface::makeViewerWindowService(viewer);
    openWindow();
    waitForPicture();
    // Display 2 has to appear in the display list, the ready IDs and the tracks before the
    // refresh. Display 1 is listed too but gets neither a ready ID nor a track.
    viewer->displays = std::vector<RemoteDisplay>{{1, "Built-in", 640, 400}, {2, "Studio Display", 800, 500}};
    viewer->readyWindowIDs = {2};
    viewer->supportsDisplayWindows = true;
    viewer->displayTracks = {{2, std::make_shared<Platform::WebRTC::RemoteVideoTrack>("zorvik-monitor-2", std::vector<std::string>{"desktop"})}};
    viewer->refreshMonitorWindows();
    auto it = viewer->displayWindows.windows.find(2);
    ASSERT_NE(it, viewer->displayWindows.windows.end());
    // The window is looked up among the application's visible top-level windows by the display's
    // name in its title, leaving out the main window.
    QQuickWindow* extra = nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->isVisible() && w != view->window() && w->title().contains(QStringLiteral("Studio Display")))
            extra = qobject_cast<QQuickWindow*>(w);
    ASSERT_TRUE(extra);
    ASSERT_TRUE(waitForFrame(extra, 10));
    // The middle of the extra window is the middle of display 2.
    const auto before = host->inputs().size();
    XInput x;
    ASSERT_TRUE(x.ok());
    const QRect g = extra->geometry();
    // The centre is rounded down to a whole pixel: an 800 x 500 window at the origin gives (399,
    // 249), or about (0.499, 0.498) of its size. The tolerance of 0.01 below allows for this.
    x.click(g.center());
    std::optional<InputEvent> press;
    ASSERT_TRUE(settle([&] {
        auto inputs = host->inputs();
        for (std::size_t i = before; i < inputs.size(); ++i)
            if (inputs[i].second.kind == InputKind::mouseDown) press = inputs[i].second;
        return press.has_value();
    }, 10));
    // The target must be named in the event, because the point is a fraction of a display and
    // would fit display 1 just as well.
    EXPECT_EQ(press->targetDisplayID, std::optional<std::uint32_t>(2));
    ASSERT_TRUE(press->point);
    EXPECT_NEAR(press->point->x, 0.5, 0.01);
    EXPECT_NEAR(press->point->y, 0.5, 0.01);
    // Its own full-screen toggle (Control+Command+F in it) changes that window only.
    x.click(g.center());
    // The shortcut goes to whichever window has the keyboard, so the extra window must be active
    // and have a focused item before the keys are sent.
    ASSERT_TRUE(waitFor([&] { return extra->isActive() && extra->activeFocusItem() != nullptr; }, 10));
    // The condition is never true, so this only lets 0.2 s pass with the wait running; its result
    // is not used.
    waitFor([] { return false; }, 0.2);
    Display* d = XOpenDisplay(app->displayName().c_str());
    ASSERT_TRUE(d);
    // Keycodes belong to the server's keyboard map, so they are looked up on this display and not
    // written as constants.
    const KeyCode super = XKeysymToKeycode(d, XK_Super_L), control = XKeysymToKeycode(d, XK_Control_L),
                  f = XKeysymToKeycode(d, XK_f);
    // Both modifiers go down before F and come up after it. Each press has its release, since a
    // key left down on the server would change later input.
    for (auto [code, down] : {std::pair{super, true}, {control, true}, {f, true}, {f, false}, {control, false}, {super, false}})
        XTestFakeKeyEvent(d, code, down, 0);
    // Waits until the server has handled the fake events before the connection that sent them is
    // closed.
    XSync(d, False);
    XCloseDisplay(d);
    EXPECT_TRUE(waitFor([&] { return extra->windowStates().testFlag(Qt::WindowFullScreen); }, 10));
    EXPECT_FALSE(view->window()->windowStates().testFlag(Qt::WindowFullScreen));
    EXPECT_FALSE(view->controls()->isFullScreen.get());
    // The extra window is kept by the viewer's displayWindows and not by the view, so it is closed
    // here explicitly.
    viewer->displayWindows.closeAll();
}

// Under openbox: the window manager carries out the change and says so.
TEST_F(RemoteDesktopWindow, FullScreenUnderAWindowManager) {
    REQUIRE_QT();
    if (run("command -v openbox; command -v xprop").find("xprop") == std::string::npos)
        FAIL() << "openbox and xprop are needed (scripts/debian-packages.txt)";
    const std::string display = app->displayName();
    ::Testing::TempDir wmDir;
    ::Testing::Child wm({"/usr/bin/env", "DISPLAY=" + display, "openbox", "--sm-disable"}, wmDir / "openbox.log");
    // A window manager that follows the EWMH standard sets this property on the root window once
    // it runs. The session window is opened only after that, so it is managed from the start.
    ASSERT_TRUE(waitFor([&] { return run("xprop -display " + display + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                                         .find("window id") != std::string::npos; }, 30))
        << "openbox did not manage " << display << ": " << wm.output();
    // The host's screen in the screen's own shape, so that it can cover it.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Half of each side keeps the shape: a 1280 x 800 screen gives a 640 x 400 host, which fills
    // it without bars.
    liveSession(screen.width() / 2, screen.height() / 2);
    openWindow();
    waitForPicture();
    ASSERT_TRUE(waitFor([&] { return view->window()->isActive(); }, 10));
    // Asks the X server afresh on each call, so full screen is confirmed from outside and not only
    // by the view's own flags.
    auto state = [&] {
        return run(fmt::format("xprop -display {} -id {} _NET_WM_STATE 2>/dev/null", display, view->window()->winId()));
    };
    EXPECT_EQ(state().find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    auto controls = view->controls();
    view->actions()->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return controls->isFullScreen.get(); }, 15))
        << controls->notice.get().value_or("") << " transitioning " << controls->transitioning.get() << " visibility "
        << int(view->window()->visibility()) << " state " << state();
    // The two flags must agree at this point: full screen may be reported only when the transition
    // is over.
    EXPECT_FALSE(controls->transitioning.get());
    EXPECT_NE(state().find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << state();
    EXPECT_TRUE(waitFor([&] { return !shows("mac.remote.toolbar"); }, 10));
    // The picture reaches every edge of the screen.
    ASSERT_TRUE(waitFor([&] { return view->window()->geometry() == screen; }, 10)) << view->window()->width();
    QImage shot;
    // Adds the three channels, 765 at most; a sum above 60 counts as picture and anything darker
    // as empty background.
    auto lit = [](QRgb p) { return qRed(p) + qGreen(p) + qBlue(p) > 60; };
    EXPECT_TRUE(waitFor([&] {
        shot = grab(view->window());
        // These are the last valid indices, not the sizes. For 1280 x 800 the samples are (639,
        // 1), (639, 798), (1, 399) and (1278, 399), one pixel in from the middle of each edge.
        const int w = shot.width() - 1, h = shot.height() - 1;
        // The null test has to come first, so that no pixel is read from an empty grab; the wait
        // then takes another one.
        return !shot.isNull() && lit(shot.pixel(w / 2, 1)) && lit(shot.pixel(w / 2, h - 1)) && lit(shot.pixel(1, h / 2)) &&
               lit(shot.pixel(w - 1, h / 2));
    }, 10)) << "the picture does not reach the screen's edges";
    saveScreenshot(shot, "09-full-screen");
    // Leaving gives back the window's size and its toolbar.
    view->actions()->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return !controls->isFullScreen.get(); }, 15)) << controls->notice.get().value_or("");
    EXPECT_TRUE(waitFor([&] { return shows("mac.remote.toolbar"); }, 10));
    EXPECT_TRUE(waitFor([&] { return view->window()->width() == 1100 && view->window()->height() == 740; }, 10))
        << view->window()->width() << "x" << view->window()->height();
    // Checked at the server as well, so the window manager must have dropped the state and not
    // only the view.
    EXPECT_EQ(state().find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    // The window goes while openbox still runs; only then is openbox asked to stop and given ten
    // seconds to exit.
    view.reset();
    ::kill(wm.pid(), SIGTERM);
    EXPECT_TRUE(wm.wait(std::chrono::seconds(10)));
}

} // namespace
} // namespace Kaldrevian
