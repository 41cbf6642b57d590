// The product's viewer window against a loopback host: the viewer's status is
// drawn over the black picture until the first frame, nothing while the
// picture shows, and the notice after the user's disconnect; the window
// installs the other displays' window service and the primary's reopening.
#include "Zorvik/ViewerWindow.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "testing/QtDisplay.h"
#include "testing/SyntheticDesktop.h"
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;

bool black(QRgb p) { return qRed(p) < 24 && qGreen(p) < 24 && qBlue(p) < 24; }

class ProductWindow : public HostSessionHarness {
protected:
    ProductWindow() : HostSessionHarness(false) {}
    Platform::UI::Application* app = nullptr;
    std::string why;
    std::atomic<bool> stop{false};
    std::thread feeder;
    std::unique_ptr<Zorvik::ViewerWindow> window;

    void SetUp() override {
        HostSessionHarness::SetUp();
        app = Testing::qtApplication(&why);
    }
    void TearDown() override {
        stop = true;
        if (feeder.joinable()) feeder.join();
        window.reset();
        HostSessionHarness::TearDown();
    }
    void feed() {
        auto hostPeer = host->peer();
        hostPeer->setCaptureForwarding(true);
        std::weak_ptr<NativePeer> weak = hostPeer;
        feeder = std::thread([this, weak] {
            Testing::SyntheticDesktop screen(640, 360);
            for (std::uint32_t n = 1; n < 3000 && !stop; ++n) {
                auto p = weak.lock();
                if (!p) break;
                screen.render(n);
                p->submitHostFrame(NativePeer::HostFrameSample{std::make_shared<std::vector<std::uint8_t>>(screen.pixels()),
                                                               screen.width(), screen.height(), screen.stride(),
                                                               Platform::uptimeSeconds(), true});
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    QImage grab() {
        const auto file = tmp / "window.png";
        if (!window->saveScreenshot(file)) return {};
        return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
    }
    // Light pixels in the band across the window's middle: drawn text.
    int lightPixelsInTheMiddle(const QImage& image) {
        int n = 0;
        for (int y = image.height() / 2 - 40; y < image.height() / 2 + 40; ++y)
            for (int x = 0; x < image.width(); x += 2)
                if (qGray(image.pixel(x, y)) > 160) ++n;
        return n;
    }
};

TEST_F(ProductWindow, StatusBeforeThePictureNothingOverItAndTheNoticeAfterTheEnd) {
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why);
    // The account route, as the harness reaches it, with the window open before the viewer connects.
    host = std::make_unique<Testing::ScriptedHost>(origin, false, "Studio Mac");
    host->publishAccountRoute("user-1");
    ASSERT_TRUE(settle([&] { return origin.rooms().openSocketCount() == 1; }));
    signIn("user-1");
    makeViewer();
    window = std::make_unique<Zorvik::ViewerWindow>(viewer, 960, 540);
    EXPECT_TRUE(viewer->displayWindows.service) << "the other displays' windows have a service";
    EXPECT_TRUE(viewer->reopenPrimaryMonitor) << "the primary window can be brought back";

    // Before any connection: the viewer's status, drawn over black.
    EXPECT_EQ(window->message(), "10자리 코드로 연결을 요청하세요.");
    QImage image;
    ASSERT_TRUE(settle([&] { image = grab(); return !image.isNull() && lightPixelsInTheMiddle(image) > 20; }, 10))
        << "no text in the middle of the window before the first frame";
    EXPECT_TRUE(black(image.pixel(4, 4))) << "the picture is black around the text";
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) image.save(QString(dir) + "/window-status.png");

    // Connecting: the window follows the status.
    viewer->connect(device(host->identity().publicKey()), account);
    EXPECT_EQ(window->message(), "Mac에 연결 요청 중…");
    ASSERT_TRUE(settle([&] { return viewer->currentPeer() && viewer->currentPeer()->isControlReady() && host->channelsOpen(); }, 40))
        << viewer->status.get();
    EXPECT_EQ(window->message(), viewer->status.get());
    EXPECT_EQ(window->message(), "승인됨 · 화면 연결 중…");

    // The picture: no text over it.
    feed();
    ASSERT_TRUE(settle([&] { return viewer->renderer->track != nullptr; }, 20));
    auto ready = readyRecord(UUID::random(), viewer->renderer->track->trackID());
    ready.geometry.logicalWidth = ready.geometry.pixelWidth = 640;
    ready.geometry.logicalHeight = ready.geometry.pixelHeight = 360;
    ready.capabilities.control = true;
    ASSERT_TRUE(host->send(CM{CM::Ready{ready}}));
    ASSERT_TRUE(settle([&] { return viewer->geometry == ready.geometry; }, 10));
    ASSERT_TRUE(settle([&] { return viewer->hasVideo.get(); }, 30))
        << viewer->status.get() << " submitted " << viewer->renderer->submittedCount << " delivered "
        << viewer->renderer->deliveredCount << " frame track " << viewer->frameTrack.value_or("none");
    EXPECT_EQ(window->message(), "");

    // The user's disconnect: the notice, drawn in the window.
    viewer->disconnect();
    ASSERT_TRUE(settle([&] { return !viewer->presented.get(); }, 20));
    EXPECT_EQ(window->message(), "연결을 종료했어요.");
    ASSERT_TRUE(settle([&] { image = grab(); return !image.isNull() && lightPixelsInTheMiddle(image) > 20; }, 10))
        << "the notice is not drawn";
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) image.save(QString(dir) + "/window-ended.png");

    window.reset();
    EXPECT_FALSE(viewer->reopenPrimaryMonitor) << "a closed window is not reopened";
}

// Ctrl+Alt+U in the window of a locked Mac: the quick-unlock sheet opens with
// save-and-unlock, and its save sends the stored password to the host.
TEST_F(ProductWindow, CtrlAltUOpensTheQuickUnlockSheetWhoseSaveUnlocks) {
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why);
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    ASSERT_EQ(secrets->add({"Kaldrevian.QuickUnlock", viewer->connectedMac->id}, Platform::toBytes("pw 9"), "test"),
              Platform::Keychain::errSecSuccess);
    auto s = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
    s.unlockAllowed = true;
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{s}}));
    ASSERT_TRUE(settle([&] { return viewer->screenLocked.get() && viewer->canSendUnlock(); }, 10));
    window = std::make_unique<Zorvik::ViewerWindow>(viewer, 960, 540);
    // A locked Mac gives the input view no focus: the window itself has the keyboard.
    ASSERT_TRUE(settle([&] {
        auto* w = QGuiApplication::focusWindow();
        return w && w->title().startsWith("Zorvik");
    }, 10));

    Display* x = XOpenDisplay(app->displayName().c_str());
    ASSERT_TRUE(x);
    auto key = [&](KeySym sym, bool down) { XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down, CurrentTime); };
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_u, true);
    key(XK_u, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    XFlush(x);
    XCloseDisplay(x);
    ASSERT_TRUE(settle([&] { return window->quickUnlockOpen(); }, 10));
    QQuickWindow* sheet = nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->title() == "Mac 잠금 해제" && w->isVisible()) sheet = qobject_cast<QQuickWindow*>(w);
    ASSERT_TRUE(sheet);
    auto* save = sheet->contentItem()->findChild<QQuickItem*>("quickUnlock.save");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->property("text").toString().toStdString(), "저장하고 잠금 해제");
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(host->received("unlock").empty());
    QMetaObject::invokeMethod(save, "clicked");
    ASSERT_TRUE(settle([&] { return !host->received("unlock").empty(); }, 10));
    const auto r = host->received("unlock");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].channel, "control-reliable");
    EXPECT_EQ(Platform::toString(r[0].message.encode()), "{\"unlock\":{\"_0\":\"pw 9\"}}");
    EXPECT_TRUE(settle([&] { return !window->quickUnlockOpen(); }, 10));
}

} // namespace
} // namespace Kaldrevian
