// The extra monitor windows under Xvfb with the viewer's real window service,
// and a loopback host's pictures in the primary and an extra window.
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "Platform/Core/Localization.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/XInput/PictureFit.h"
#include "testing/QtDisplay.h"
#include "testing/SyntheticDesktop.h"
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using Platform::WebRTC::RemoteVideoTrack;

QQuickWindow* windowTitled(const std::string& title) {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->title().toStdString() == title && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    return nullptr;
}

std::shared_ptr<RemoteVideoTrack> makeTrack(const std::string& id) {
    return std::make_shared<RemoteVideoTrack>(id, std::vector<std::string>{"desktop"});
}

class MonitorWindowsTest : public ViewerHarness {
protected:
    MonitorWindowsTest() : ViewerHarness(false) {}
    Platform::UI::Application* app = nullptr;
    std::string why;
    std::shared_ptr<Interface::PrimaryViewerWindow> primary;
    int reopened = 0;

    void SetUp() override {
        ViewerHarness::SetUp();
        app = ::Testing::qtApplication(&why);
        if (!app) return;
        makeViewer();
        viewer->name = "Studio Mac";
        primary = Interface::PrimaryViewerWindow::open(viewer, 640, 400);
        ASSERT_TRUE(primary);
        primary->window().setTopLeft(100, 80);
        ASSERT_TRUE(settle([&] { return QGuiApplication::focusWindow() != nullptr; }, 10));
        auto reopen = viewer->reopenPrimaryMonitor;
        viewer->reopenPrimaryMonitor = [this, reopen] {
            ++reopened;
            reopen();
        };
        viewer->presented = true;
        viewer->displays = std::vector<RemoteDisplay>{{1, "Built-in Retina Display"}, {2, "Studio Display"}, {3, "LG UltraFine"}};
        viewer->selectedDisplay = 1u;
        viewer->readyWindowIDs = {2, 3};
        viewer->supportsDisplayWindows = true;
    }
    void TearDown() override {
        if (viewer) viewer->displayWindows.closeAll();
        primary.reset();
        ViewerHarness::TearDown();
    }
    std::shared_ptr<ViewerWindow> windowOf(std::uint32_t id) {
        auto it = viewer->displayWindows.windows.find(id);
        return it == viewer->displayWindows.windows.end() ? nullptr : it->second;
    }
};

#define REQUIRE_QT()                                                  \
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why)

TEST_F(MonitorWindowsTest, WantedDisplaysWithTracksGetCascadedWindowsOfTheirOwn) {
    REQUIRE_QT();
    auto two = makeTrack("zorvik-monitor-2"), three = makeTrack("zorvik-monitor-3");
    viewer->displayTracks = {{2, two}, {3, three}};
    viewer->refreshMonitorWindows();
    ASSERT_EQ(viewer->displayWindows.windows.size(), 2u);
    auto w2 = windowOf(2), w3 = windowOf(3);
    EXPECT_EQ(w2->title(), "Studio Mac · Studio Display (2)");
    EXPECT_EQ(w3->title(), "Studio Mac · LG UltraFine (3)");
    ASSERT_TRUE(settle([&] { return w2->isVisible() && w3->isVisible(); }, 10));
    EXPECT_EQ(w2->frame(), (ViewerWindowFrame{124, 104, 900, 600}));
    EXPECT_EQ(w3->frame(), (ViewerWindowFrame{148, 128, 900, 600}));
    EXPECT_EQ(viewer->displayWindows.surfaces.at(2).renderer->track, two);
    EXPECT_EQ(viewer->displayWindows.surfaces.at(3).renderer->track, three);
    // Shown without taking the key window from the primary one.
    EXPECT_EQ(QGuiApplication::focusWindow(), windowTitled("Studio Mac"));

    // A replaced track keeps the window and swaps the renderer's track.
    auto threeAgain = makeTrack("zorvik-monitor-3b");
    auto renderer3 = viewer->displayWindows.surfaces.at(3).renderer;
    viewer->displayTracks[3] = threeAgain;
    viewer->refreshMonitorWindows();
    EXPECT_EQ(windowOf(3), w3);
    EXPECT_EQ(viewer->displayWindows.surfaces.at(3).renderer, renderer3);
    EXPECT_EQ(renderer3->track, threeAgain);

    // Display 2 into the primary window: its extra window closes, its renderer stays attached.
    viewer->selectedDisplay = 2u;
    viewer->refreshMonitorWindows();
    EXPECT_FALSE(windowOf(2));
    ASSERT_TRUE(settle([&] { return !w2->isVisible(); }, 10));
    EXPECT_EQ(viewer->displayWindows.surfaces.at(2).renderer->track, two);

    // A lock closes every window and detaches every renderer; the cascade starts again.
    auto renderer2 = viewer->displayWindows.surfaces.at(2).renderer;
    viewer->screenLocked = true;
    viewer->refreshMonitorWindows();
    EXPECT_TRUE(viewer->displayWindows.windows.empty());
    EXPECT_TRUE(viewer->displayWindows.surfaces.empty());
    EXPECT_FALSE(renderer2->track);
    EXPECT_FALSE(renderer3->track);
    EXPECT_EQ(viewer->displayWindows.cascadePoint, (MacMonitorWindows::Point{0, 0}));
    EXPECT_EQ(reopened, 0) << "the primary window was never closed";
}

TEST_F(MonitorWindowsTest, AReadyRecordWithoutWindowIDsOpensNone) {
    REQUIRE_QT();
    viewer->readyWindowIDs.clear();
    viewer->displayTracks = {{2, makeTrack("zorvik-monitor-2")}};
    viewer->refreshMonitorWindows();
    EXPECT_TRUE(viewer->displayWindows.windows.empty());
    EXPECT_EQ(viewer->displayWindows.surfaces.size(), 1u) << "the renderer waits for its window";
    // A wanted display without a track gets no window until its track comes.
    viewer->readyWindowIDs = {2, 3};
    viewer->refreshMonitorWindows();
    EXPECT_EQ(viewer->displayWindows.windows.size(), 1u);
    EXPECT_TRUE(windowOf(2));
}

TEST_F(MonitorWindowsTest, TitlesLocaliseTheFirstPieceOfTheDisplayName) {
    REQUIRE_QT();
    Platform::setLocalizationTable([](std::string_view key) { return key == "A" ? std::string("에이") : std::string(); });
    EXPECT_EQ(MacMonitorWindows::windowTitle("Mac", "A · B", 2), "Mac · 에이 · B (2)");
    EXPECT_EQ(MacMonitorWindows::windowTitle("Mac", "A", 4), "Mac · 에이 (4)");
    EXPECT_EQ(MacMonitorWindows::windowTitle("Mac", "B · A", 1), "Mac · B · A (1)");
    viewer->name = "Mac";
    viewer->displays = std::vector<RemoteDisplay>{{1, "Main"}, {7, "A · B"}};
    viewer->readyWindowIDs = {7};
    viewer->displayTracks = {{7, makeTrack("zorvik-monitor-7")}};
    viewer->refreshMonitorWindows();
    Platform::setLocalizationTable(nullptr);
    ASSERT_TRUE(windowOf(7));
    EXPECT_EQ(windowOf(7)->title(), "Mac · 에이 · B (2)");
}

TEST_F(MonitorWindowsTest, WithThePrimaryClosedTheLastExtraWindowEndsTheSession) {
    REQUIRE_QT();
    viewer->displayTracks = {{2, makeTrack("zorvik-monitor-2")}};
    viewer->refreshMonitorWindows();
    auto w2 = windowOf(2);
    ASSERT_TRUE(w2);
    ASSERT_TRUE(settle([&] { return w2->isVisible(); }, 10));
    // The user closes the primary window: the session goes on in the extra one.
    windowTitled("Studio Mac")->close();
    EXPECT_TRUE(viewer->primaryMonitorClosed);
    EXPECT_TRUE(viewer->presented);
    // Then the extra one.
    windowTitled("Studio Mac · Studio Display (2)")->close();
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, kEnded);
}

TEST_F(MonitorWindowsTest, ALockWithThePrimaryClosedReopensItUnlessEnding) {
    REQUIRE_QT();
    viewer->displayTracks = {{2, makeTrack("zorvik-monitor-2")}};
    viewer->refreshMonitorWindows();
    ASSERT_TRUE(settle([&] { return windowOf(2)->isVisible(); }, 10));
    windowTitled("Studio Mac")->close();
    ASSERT_TRUE(viewer->primaryMonitorClosed);
    ASSERT_TRUE(settle([&] { return !windowTitled("Studio Mac"); }, 10));
    // While ending nothing reopens.
    viewer->ending = true;
    viewer->screenLocked = true;
    viewer->refreshMonitorWindows();
    EXPECT_EQ(reopened, 0);
    EXPECT_TRUE(viewer->primaryMonitorClosed);
    viewer->ending = false;
    viewer->refreshMonitorWindows();
    EXPECT_EQ(reopened, 1);
    EXPECT_FALSE(viewer->primaryMonitorClosed);
    ASSERT_TRUE(settle([&] { return windowTitled("Studio Mac") != nullptr; }, 10));
}

TEST_F(MonitorWindowsTest, SelectingADisplayWithAWindowBringsThatWindowForward) {
    REQUIRE_QT();
    viewer->displayTracks = {{2, makeTrack("zorvik-monitor-2")}};
    viewer->refreshMonitorWindows();
    ASSERT_TRUE(windowOf(2));
    EXPECT_TRUE(viewer->showMonitorWindow(2));
    ASSERT_TRUE(settle([&] { return QGuiApplication::focusWindow() == windowTitled("Studio Mac · Studio Display (2)"); }, 10));
    EXPECT_FALSE(viewer->showMonitorWindow(3));
}

// A loopback host: its screen track in the primary window, its second
// display's picture in an extra window, both read back from grabbed pixels.
class LoopbackPictures : public MonitorWindowsTest {
protected:
    std::unique_ptr<::Testing::ScriptedHost> host;
    std::atomic<bool> stop{false};
    std::thread feeder;

    void TearDown() override {
        stop = true;
        if (feeder.joinable()) feeder.join();
        MonitorWindowsTest::TearDown();
        if (host) host->stop();
        settle([] { return false; }, 0.3);
    }
    void reach() {
        host = std::make_unique<::Testing::ScriptedHost>(origin, false);
        host->publishAccountRoute("user-1");
        ASSERT_TRUE(settle([&] { return origin.rooms().openSocketCount() == 1; }));
        signIn("user-1");
        viewer->connect(device(host->identity().publicKey()), account);
        ASSERT_TRUE(settle([&] { return viewer->currentPeer() && viewer->currentPeer()->isControlReady() && host->channelsOpen(); }, 40))
            << viewer->status.get();
    }
    // The number in the picture, drawn aspect-fitted to the window, read at the picture's own size.
    static std::optional<std::uint32_t> numberIn(QQuickWindow* window, int pictureWidth, int pictureHeight) {
        QImage image = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        auto r = Platform::XInput::fittedPicture({0, 0, double(image.width()), double(image.height())},
                                                 double(pictureWidth) / pictureHeight);
        if (r.width < 1 || r.height < 1) return std::nullopt;
        QImage picture = image.copy(QRectF(r.x, r.y, r.width, r.height).toRect())
                             .scaled(pictureWidth, pictureHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return ::Testing::SyntheticDesktop::readNumber(picture.constBits(), picture.width(), picture.height(),
                                                     int(picture.bytesPerLine()));
    }
};

TEST_F(LoopbackPictures, TheHostsScreenAndItsSecondDisplayShowInTheirWindows) {
    REQUIRE_QT();
    reach();
    viewer->displays = std::vector<RemoteDisplay>{{1, "Built-in Retina Display"}, {2, "Studio Display"}};
    viewer->selectedDisplay = 1u;
    viewer->readyWindowIDs = {2};
    auto hostPeer = host->end->peer;
    ASSERT_TRUE(settle([&] { return hostPeer->setExtraDisplays({2}); }, 15));
    auto display = hostPeer->displaySenders().at(2);
    hostPeer->setCaptureForwarding(true);
    std::weak_ptr<NativePeer> weak = hostPeer;
    // The host's capture: the desktop on the screen track, a second picture (numbers + 5000) on display 2.
    feeder = std::thread([this, weak, display] {
        ::Testing::SyntheticDesktop screen(640, 360), second(576, 324);
        for (std::uint32_t n = 1; n < 1500 && !stop; ++n) {
            auto p = weak.lock();
            if (!p) break;
            screen.render(n);
            NativePeer::HostFrameSample s{std::make_shared<std::vector<std::uint8_t>>(screen.pixels()), screen.width(),
                                          screen.height(), screen.stride(), Platform::uptimeSeconds(), true};
            p->submitHostFrame(s);
            second.render(n + 5000);
            NativePeer::HostFrameSample d{std::make_shared<std::vector<std::uint8_t>>(second.pixels()), second.width(),
                                          second.height(), second.stride(), Platform::uptimeSeconds(), true};
            p->deliverExtraDisplayFrame(d, display);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    Platform::LogCapture logs;
    std::vector<std::string> shown;
    viewer->renderer->onFrame = [&](const std::string& id) { shown.push_back(id); };
    ASSERT_TRUE(settle([&] { return !shown.empty(); }, 30)) << "no frame of the screen track shown";
    EXPECT_EQ(shown[0], viewer->renderer->track->trackID());
    // The primary window shows the desktop and it moves on.
    auto* primaryWindow = windowTitled("Studio Mac");
    ASSERT_TRUE(primaryWindow);
    std::optional<std::uint32_t> first;
    ASSERT_TRUE(settle([&] { return (first = numberIn(primaryWindow, 640, 360)).has_value(); }, 10));
    EXPECT_LT(*first, 5000u);
    ASSERT_TRUE(settle([&] { auto n = numberIn(primaryWindow, 640, 360); return n && *n > *first; }, 10));
    EXPECT_EQ(viewer->renderer->drawablePointSize, (MacAssistanceRenderer::Size{640, 360}));

    // Display 2's track opens its window and shows its own picture.
    ASSERT_TRUE(settle([&] { return viewer->displayTracks.count(2) == 1; }, 15));
    ASSERT_TRUE(windowOf(2));
    QQuickWindow* extra = nullptr;
    ASSERT_TRUE(settle([&] { return (extra = windowTitled("Studio Mac · Studio Display (2)")) != nullptr; }, 10));
    std::optional<std::uint32_t> second;
    bool secondShown = settle([&] { second = numberIn(extra, 576, 324); return second && *second > 5000; }, 20);
    // For a look at the windows: ZORVIK_GRAB_DIR=<dir>.
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) {
        primaryWindow->grabWindow().save(QString(dir) + "/primary.png");
        extra->grabWindow().save(QString(dir) + "/extra.png");
    }
    ASSERT_TRUE(secondShown) << "no picture in the extra window";
    // A grabbed picture may be drawn before its renderer hears it was shown.
    auto presented = [&] {
        int n = 0;
        for (auto& r : logs.records()) n += r.event == "first_drawable_presented";
        return n;
    };
    settle([&] { return presented() >= 2; }, 10);
    settle([] { return false; }, 0.2);
    EXPECT_EQ(presented(), 2) << "one per renderer";
}

} // namespace
} // namespace Kaldrevian
