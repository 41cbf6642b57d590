// The viewer's picture and its input view in one window, put together as the
// viewer's window does it, against a loopback host whose screen is smaller
// than the window: the picture is drawn where clicks are mapped from.
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "testing/QtDisplay.h"
#include "testing/SyntheticDesktop.h"
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;

class PictureInput : public HostSessionHarness {
protected:
    PictureInput() : HostSessionHarness(false) {}
    Platform::UI::Application* app = nullptr;
    std::string why;
    Display* x = nullptr;
    std::unique_ptr<Platform::UI::Window> window;
    std::shared_ptr<Platform::UI::VideoSurface> surface;
    std::shared_ptr<Platform::UI::RemoteInputItem> item;
    std::shared_ptr<MacAssistanceInputTarget> target;
    std::shared_ptr<MacAssistanceInputView> view;

    void SetUp() override {
        HostSessionHarness::SetUp();
        app = Testing::qtApplication(&why);
        if (app) x = XOpenDisplay(app->displayName().c_str());
    }
    void TearDown() override {
        stopHostScreen();
        if (view) {
            view->releaseAllInput();
            item->setSink({});
            view->setWindow(nullptr);
        }
        view.reset();
        item.reset();
        if (surface) surface->fill(nullptr);
        surface.reset();
        window.reset();
        HostSessionHarness::TearDown();
        if (x) XCloseDisplay(x);
    }

    // The window as the viewer's window makes it: the input item filling it,
    // the renderer's surface under the item, the view as the item's sink.
    void openWindow(int width, int height) {
        window = Platform::UI::Window::make("picture input", width, height);
        surface = viewer->renderer->surface();
        ASSERT_TRUE(surface);
        item = Platform::UI::RemoteInputItem::make();
        item->fill(window->contentItem());
        item->attachVideo(*surface);
        target = MacAssistanceInputTarget::of(viewer);
        view = MacAssistanceInputView::make(target, MacAssistanceWindowControls::make());
        item->setSink(view);
        view->setWindow(item.get());
        window->show();
        ASSERT_TRUE(settle([&] { return window->exposed() && window->active(); }, 10));
    }
    QImage grab() {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->title() == "picture input")
                if (auto* q = qobject_cast<QQuickWindow*>(w)) return q->grabWindow().convertToFormat(QImage::Format_RGB32);
        return {};
    }
    // A left click at a point of the window's content, as X input.
    void click(double wx, double wy) {
        auto g = window->geometry();
        XTestFakeMotionEvent(x, DefaultScreen(x), g.x + int(wx), g.y + int(wy), CurrentTime);
        XFlush(x);
        settle([] { return false; }, 0.15);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
    }
    std::optional<NormalizedPoint> nextPressAtHost(std::size_t after) {
        std::optional<NormalizedPoint> point;
        settle([&] {
            auto inputs = host->inputs();
            for (std::size_t i = after; i < inputs.size(); ++i)
                if (inputs[i].second.kind == InputKind::mouseDown) {
                    point = inputs[i].second.point;
                    return true;
                }
            return false;
        }, 10);
        return point;
    }
};

bool black(QRgb p) { return qRed(p) < 16 && qGreen(p) < 16 && qBlue(p) < 16; }

TEST_F(PictureInput, AHostSmallerThanTheWindowFillsTheFittedRectangleClicksAreMappedFrom) {
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why);
    ASSERT_TRUE(x);
    reachByAccount();
    // A 640 x 360 host in a 1280 x 800 window: the picture lies at (0, 40), 1280 x 720.
    feedHostScreen(640, 360);
    ASSERT_TRUE(settle([&] { return viewer->renderer->track != nullptr; }, 20));
    auto ready = readyRecord(UUID::random(), viewer->renderer->track->trackID());
    ready.geometry.logicalWidth = ready.geometry.pixelWidth = 640;
    ready.geometry.logicalHeight = ready.geometry.pixelHeight = 360;
    ready.capabilities.control = true;
    ASSERT_TRUE(host->send(CM{CM::Ready{ready}}));
    ASSERT_TRUE(settle([&] { return viewer->geometry == ready.geometry; }, 10));
    openWindow(1280, 800);
    view->setAspect(viewer->videoAspectRatio());
    EXPECT_EQ(view->videoRect(), (Platform::XInput::ViewRect{0, 40, 1280, 720}));
    ASSERT_TRUE(settle([&] { return viewer->canControl.get() && viewer->renderer->submittedCount > 2; }, 30))
        << viewer->status.get();

    // Drawn: the picture reaches every edge of that rectangle and no further.
    QImage image;
    ASSERT_TRUE(settle([&] { image = grab(); return !image.isNull() && !black(image.pixel(2, 757)); }, 10))
        << "the picture's bottom left corner is black";
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) image.save(QString(dir) + "/picture-input.png");
    for (auto [px, py] : {std::pair{2, 757}, {1277, 757}, {1277, 43}, {2, 400}, {1277, 400}, {640, 757}})
        EXPECT_FALSE(black(image.pixel(px, py))) << px << "," << py << " lies in the picture";
    for (auto [px, py] : {std::pair{640, 36}, {640, 764}, {2, 20}, {1277, 780}})
        EXPECT_TRUE(black(image.pixel(px, py))) << px << "," << py << " lies outside the picture";
    // The whole rectangle holds the whole picture: its number reads back at the host's size.
    QImage picture = image.copy(0, 40, 1280, 720).scaled(640, 360, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_TRUE(Testing::SyntheticDesktop::readNumber(picture.constBits(), picture.width(), picture.height(),
                                                      int(picture.bytesPerLine())));

    // Mapped: the window's centre is the host's centre, the picture's corners are the host's corners.
    struct Case {
        double wx, wy, rx, ry;
    } cases[] = {{640, 400, 0.5, 0.5}, {1, 41, 0, 0}, {1278, 758, 1, 1}, {1, 758, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.wx << "," << c.wy);
        const auto before = host->inputs().size();
        click(c.wx, c.wy);
        auto at = nextPressAtHost(before);
        ASSERT_TRUE(at);
        EXPECT_NEAR(at->x, c.rx, 0.003);
        EXPECT_NEAR(at->y, c.ry, 0.004);
    }
}

} // namespace
} // namespace Kaldrevian
