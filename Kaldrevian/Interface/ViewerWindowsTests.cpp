// The viewer's windows under Xvfb: the renderer drawing on a real surface,
// the monitor windows, and a loopback host's WebRTC picture in the grabbed
// primary window.
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "Platform/Core/Log.h"
#include "Platform/UI/VideoSurface.h"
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
using Platform::WebRTC::VideoFrameView;

// Takes the first visible window with this title. Hidden ones are skipped, because a closed window
// from an earlier test can have the same title until Qt deletes it.
QQuickWindow* windowTitled(const std::string& title) {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->title().toStdString() == title && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    return nullptr;
}

// Copies the matching records in the order they were logged, so the size is the number of times
// the event happened.
std::vector<Platform::Log::Record> events(const Platform::LogCapture& logs, const std::string& event) {
    std::vector<Platform::Log::Record> out;
    for (auto& r : logs.records())
        if (r.event == event) out.push_back(r);
    return out;
}

// BGRA, or NV12 made from it.
struct Picture {
    int width, height;
    std::vector<std::uint8_t> pixels, luma, chroma;
    bool nv12;
    // The bytes are blue 40, green 160, red 220 and full alpha, which the pixel checks read back
    // as red 220, green 160, blue 40.
    Picture(int w, int h, bool asNV12 = false) : width(w), height(h), nv12(asNV12) {
        pixels.assign(std::size_t(w) * h * 4, 0);
        for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = 40, pixels[i + 1] = 160, pixels[i + 2] = 220, pixels[i + 3] = 255;
        if (nv12) {
            luma.assign(std::size_t(w) * h, 150);
            // Chroma has half the rows, each as wide as the luma: 64 x 32 gives 2048 luma bytes
            // and 1024 chroma bytes. The value 128 is neutral, so the picture is grey.
            chroma.assign(std::size_t(w) * h / 2, 128);
        }
    }
    // The view borrows the vectors' memory, so the Picture must outlive each use of it.
    VideoFrameView view(std::int64_t stamp) const {
        VideoFrameView v;
        v.width = width, v.height = height, v.timestampNS = stamp;
        // An empty picture returns before a plane pointer is set, so it carries just a size and a
        // stamp.
        if (width == 0 || height == 0) return v;
        if (nv12) {
            v.format = Platform::WebRTC::FrameFormat::nv12;
            v.data = luma.data(), v.stride = width;
            // Each chroma row holds one pair of bytes for every two pixels, so its stride equals
            // the width.
            v.chroma = chroma.data(), v.chromaStride = width;
        } else {
            v.data = pixels.data(), v.stride = width * 4;
        }
        return v;
    }
};

// A renderer on a real surface in a window of the service.
class RendererOnScreen : public ::testing::Test {
protected:
    Platform::UI::Application* app = nullptr;
    std::string why;
    std::shared_ptr<ViewerWindowService> service;
    std::shared_ptr<MacAssistanceRenderer> renderer;
    std::shared_ptr<ViewerWindow> window;
    std::shared_ptr<RemoteVideoTrack> track = std::make_shared<RemoteVideoTrack>("screen-a", std::vector<std::string>{"desktop"});
    std::vector<std::string> framesShown;

    void SetUp() override {
        app = ::Testing::qtApplication(&why);
        // Without an X server the members stay null. The test body still runs after this return,
        // so each test starts with REQUIRE_QT.
        if (!app) return;
        service = Interface::makeViewerWindowService();
        renderer = MacAssistanceRenderer::make();
        renderer->onFrame = [this](const std::string& id) { framesShown.push_back(id); };
        renderer->attach(track);
        // No viewer was given to the service, so the surface fills the window directly. 480 x 270
        // has the same 16:9 shape as the 320 x 180 test picture and leaves no bars.
        window = service->open({"renderer test", renderer->surface(), 480, 270});
        ASSERT_TRUE(window);
        window->show(true);
        // Showing a window is asynchronous. Frames sent before it is exposed and its scene graph
        // is ready would not be drawn yet.
        ASSERT_TRUE(loop().runUntil([&] { return renderer->video->windowExposed() && renderer->video->sceneGraphInitialized(); },
                                    seconds(10)));
    }
    void TearDown() override {
        if (window) window->close();
        // The window goes first, as its destructor still detaches the renderer's surface. The
        // short loop run afterwards lets Qt carry out the deferred deletion before the next test.
        window.reset();
        renderer.reset();
        loop().runUntil([] { return false; }, seconds(0.05));
    }
    void decode(const Picture& p, std::int64_t stamp) {
        // Delivers from another thread, the way a decoder would. The join keeps the borrowed
        // pixels valid during delivery; the drawing follows when the main loop runs.
        std::thread([&] { track->deliver(p.view(stamp)); }).join();
    }
};

#define REQUIRE_QT()                                                  \
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why)

TEST_F(RendererOnScreen, AFrameIsDrawnPresentedAndLoggedOncePerEpoch) {
    REQUIRE_QT();
    Platform::LogCapture logs;
    Picture p(320, 180);
    decode(p, 1000);
    ASSERT_TRUE(loop().runUntil([&] { return !framesShown.empty(); }, seconds(10)));
    EXPECT_EQ(framesShown[0], "screen-a");
    EXPECT_EQ(renderer->submittedCount, 1);
    EXPECT_TRUE(renderer->presentedLogged);
    // A 320 x 180 frame fills the 480 x 270 window, though its drawable stays at the frame's size.
    auto* q = windowTitled("renderer test");
    ASSERT_TRUE(q);
    QImage image = q->grabWindow();
    // The centre and two points near opposite corners: if the picture were drawn at its own 320 x
    // 180 size, the corner points would not have its colour.
    for (auto [x, y] : {std::pair{240, 135}, {2, 2}, {477, 267}}) {
        QRgb p = image.pixel(x, y);
        EXPECT_NEAR(qRed(p), 220, 8) << x << "," << y;
        EXPECT_NEAR(qGreen(p), 160, 8) << x << "," << y;
        EXPECT_NEAR(qBlue(p), 40, 8) << x << "," << y;
    }
    EXPECT_EQ(renderer->drawablePointSize, (MacAssistanceRenderer::Size{320, 180}));
    // More frames: the first-event logs stay at one each.
    for (int i = 2; i <= 4; ++i) {
        decode(p, i * 1000);
        // Each frame is waited for, so none is replaced by the next before it was submitted.
        ASSERT_TRUE(loop().runUntil([&] { return renderer->submittedTimestamp == i * 1000; }, seconds(10)));
    }
    // Presentation reports arrive late; this gives a wrong second log entry time to appear before
    // the counts are taken.
    loop().runUntil([] { return false; }, seconds(0.1));
    EXPECT_EQ(events(logs, "first_decoded_frame").size(), 1u);
    EXPECT_EQ(events(logs, "first_draw_submitted").size(), 1u);
    EXPECT_EQ(events(logs, "first_drawable_presented").size(), 1u);
    // A new epoch logs again.
    renderer->resetPresentation();
    decode(p, 9000);
    // Presenting is the last of the three first-frame events, so once it is logged the decode
    // event can be counted.
    ASSERT_TRUE(loop().runUntil([&] { return events(logs, "first_drawable_presented").size() == 2; }, seconds(10)));
    EXPECT_EQ(events(logs, "first_decoded_frame").size(), 2u);
}

// Traces one picture through the stamps: it arrives with 500, is repeated as 501, and the forced
// redraw gives it 502. A stamp that didn't rise would look like a frame already drawn.
TEST_F(RendererOnScreen, AForcedRedrawRestampsOneAboveTheHighestStamp) {
    REQUIRE_QT();
    Picture p(64, 64);
    decode(p, 500);
    // The renderer's first BGRA frame is primed: drawn at 500, then again at 501.
    ASSERT_TRUE(loop().runUntil([&] { return renderer->submittedTimestamp == 501; }, seconds(10)));
    auto before = renderer->video->submittedCount();
    // Stamp 501 is already submitted, so an unforced redraw leaves the surface's count alone.
    renderer->redraw(false); // nothing new: nothing drawn
    EXPECT_EQ(renderer->video->submittedCount(), before);
    renderer->redraw(true);
    EXPECT_EQ(renderer->displayTimestamp, 502);
    EXPECT_EQ(renderer->submittedTimestamp, std::optional<std::int64_t>(502));
    EXPECT_EQ(renderer->displayedFrame->timestampNS, 502);
    EXPECT_EQ(renderer->video->submittedCount(), before + 1);
    // Submitting is immediate, but the surface draws in Qt's own frame, so the drawn stamp is
    // polled.
    ASSERT_TRUE(loop().runUntil([&] { return renderer->video->lastDrawnStamp() == 502; }, seconds(10)));
}

TEST_F(RendererOnScreen, AnEmptyFrameIsNeverDrawn) {
    REQUIRE_QT();
    Picture empty(0, 0);
    decode(empty, 100);
    // That nothing happens can't be waited for with a condition, so the loop runs for a fixed
    // time. The frame counts as delivered and goes no further.
    loop().runUntil([] { return false; }, seconds(0.2));
    EXPECT_EQ(renderer->deliveredCount, 1);
    EXPECT_EQ(renderer->submittedCount, 0);
    EXPECT_EQ(renderer->video->submittedCount(), 0u);
    EXPECT_TRUE(framesShown.empty());
}

TEST_F(RendererOnScreen, TheFirstNV12FrameIsDrawnTwiceAlsoAcrossAReset) {
    REQUIRE_QT();
    Picture bi(64, 32, true), bgra(64, 32);
    // One row for each frame sent, in order. The surface count tells the primed double draw (2)
    // from a plain one (1), and each format is primed separately.
    struct Step {
        const Picture* picture;
        bool reset;
        std::uint64_t surfaceSubmissions;
    } steps[] = {
        {&bi, false, 2},   // first NV12: primed
        {&bi, false, 1},   // later NV12: once
        {&bgra, false, 2}, // first BGRA: primed
        {&bi, true, 1},    // after a reset NV12 stays primed
    };
    std::int64_t stamp = 1000;
    for (auto& s : steps) {
        if (s.reset) {
            renderer->resetPresentation();
        }
        auto before = renderer->video->submittedCount();
        decode(*s.picture, stamp);
        // A primed frame is submitted once and then schedules its repeat. Stopping at the first
        // submission could read 1 where 2 is due, so the renderer must also have nothing
        // scheduled.
        ASSERT_TRUE(loop().runUntil([&] { return renderer->submittedCount >= 1 && renderer->video->submittedCount() > before &&
                                                 !renderer->scheduled; }, seconds(10)));
        EXPECT_EQ(renderer->video->submittedCount() - before, s.surfaceSubmissions) << stamp;
        stamp += 1000;
    }
}

TEST_F(RendererOnScreen, APresentedReportFromBeforeAResetDoesNothing) {
    REQUIRE_QT();
    Picture p(64, 64);
    track->deliver(p.view(100));
    // Deliver and draw, then reset before Qt runs to report the frame on screen.
    loop().drain();
    ASSERT_EQ(renderer->submittedCount, 1);
    // Kept from before the reset to build a late report by hand further down.
    const auto epoch = renderer->presentationEpoch;
    const auto generation = renderer->generation;
    {
        Platform::LogCapture logs;
        renderer->resetPresentation();
        loop().runUntil([] { return false; }, seconds(0.3));
        EXPECT_TRUE(framesShown.empty());
        EXPECT_TRUE(events(logs, "first_drawable_presented").empty());
    }
    // A frame showing again, then a late report of the old epoch.
    decode(p, 200);
    ASSERT_TRUE(loop().runUntil([&] { return !framesShown.empty(); }, seconds(10)));
    framesShown.clear();
    Platform::LogCapture logs;
    // Calls the report directly with the old epoch, which has to be ignored even though the track
    // and generation still match.
    renderer->drawablePresented(track, epoch, generation, 64, 64);
    EXPECT_TRUE(framesShown.empty());
    // The same generation is accepted with the current epoch, so a reset moves the epoch and
    // leaves the generation alone.
    renderer->drawablePresented(track, renderer->presentationEpoch, generation, 64, 64);
    EXPECT_EQ(framesShown.size(), 1u) << "the current epoch calls onFrame";
    EXPECT_TRUE(events(logs, "first_drawable_presented").empty()) << "logged once per epoch, already";
}

TEST_F(RendererOnScreen, NothingIsDrawnWhileTheWindowIsHidden) {
    REQUIRE_QT();
    // Closing just hides the window; the surface stays in it and is used again below.
    window->close();
    ASSERT_TRUE(loop().runUntil([&] { return !renderer->video->windowExposed(); }, seconds(10)));
    Picture p(64, 64);
    decode(p, 100);
    loop().runUntil([] { return false; }, seconds(0.1));
    EXPECT_EQ(renderer->submittedCount, 0);
    // The frame is kept as the one to display although it was not submitted.
    ASSERT_TRUE(renderer->displayedFrame);
    EXPECT_TRUE(framesShown.empty()) << "a surface in a hidden window shows nothing";
    // The frame waits for the window and is drawn when it shows again.
    window->show(true);
    ASSERT_TRUE(loop().runUntil([&] { return renderer->video->windowExposed(); }, seconds(10)));
    // Unlike a redraw of a frame already submitted, this one has something new to draw, so it
    // works without force. The count of 1 also shows that the frame was not drawn twice.
    renderer->redraw(false);
    EXPECT_EQ(renderer->submittedCount, 1);
}

TEST_F(RendererOnScreen, TheLowLatencyModeChangesTheSurfaceAndGivesItBack) {
    REQUIRE_QT();
    Picture p(64, 64);
    decode(p, 100);
    // A frame is on its way first, so the mode changes on a surface in use. Low latency turns
    // display sync off and goes from 3 drawables to 2; leaving it restores both.
    ASSERT_TRUE(loop().runUntil([&] { return renderer->submittedCount == 1; }, seconds(10)));
    renderer->setExperimentalLatency(true);
    EXPECT_FALSE(renderer->video->displaySync());
    EXPECT_EQ(renderer->video->maximumDrawableCount(), 2);
    renderer->setExperimentalLatency(false);
    EXPECT_TRUE(renderer->video->displaySync());
    EXPECT_EQ(renderer->video->maximumDrawableCount(), 3);
}

// The own stream through the renderer's display layer: libx265 frames of the
// test desktop decoded by the layer and drawn in the renderer's window.
TEST_F(RendererOnScreen, TheOwnStreamShowsThroughTheLayer) {
    REQUIRE_QT();
    // Six frames numbered from 300, so the last one carries 305.
    auto stream = StreamTesting::encodeFrames(640, 360, 6, 300);
    ASSERT_EQ(stream.size(), 6u);
    renderer->attachStream("own-1", false, 30);
    std::vector<std::pair<int, int>> sizes;
    // Called with the size, not for each frame: six frames of one size have to leave a single 640
    // x 360 entry in the list.
    renderer->zorvikStreamDisplay->onFrame = [&](const std::string& id, int w, int h) {
        EXPECT_EQ(id, "own-1");
        sizes.push_back({w, h});
    };
    // Enqueued away from the main thread, as a network reader would do. The frames live in the
    // test's own vector, and the join ends before the loop runs.
    std::thread([&] {
        for (auto& f : stream) renderer->zorvikStreamDisplay->enqueue(f, "own-1");
    }).join();
    ASSERT_TRUE(loop().runUntil([&] { return renderer->zorvikStreamDisplay->layer->shownCount() == stream.size() && !sizes.empty(); },
                                seconds(20)));
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}}));
    auto* q = windowTitled("renderer test");
    ASSERT_TRUE(q);
    // The last frame's number, read from the window (480 x 270, the picture filling it).
    std::optional<std::uint32_t> number;
    ASSERT_TRUE(loop().runUntil([&] {
        // The 480 x 270 grab is enlarged by 4/3 to the 640 x 360 the desktop was encoded at, so
        // the number's cells lie where readNumber() looks for them.
        QImage picture = q->grabWindow().convertToFormat(QImage::Format_RGB32).scaled(640, 360, Qt::IgnoreAspectRatio,
                                                                                      Qt::SmoothTransformation);
        number = ::Testing::SyntheticDesktop::readNumber(picture.constBits(), picture.width(), picture.height(),
                                                       int(picture.bytesPerLine()));
        // Grabs again until 305 can be read, as an earlier frame may still be in the window. On a
        // timeout the number last read is printed, or 0 if there was none.
        return number == 305u;
    }, seconds(10))) << (number ? *number : 0);
}

} // namespace
} // namespace Kaldrevian
