// The Windows session's video view under Qt on the private Xvfb: a real
// window, the view's two surfaces, a WebRTC track fed by the test on another
// thread as the stack would, and the stream display's layer.
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/VideoTouchView.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "testing/QtDisplay.h"
#include "testing/RequireServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace WindowsRemoteClient {
namespace {

using namespace std::chrono_literals;

// Each byte holds the same value, so reading one byte of a kept frame tells which picture it came
// from. The view points into `pixels`, so a copied Picture would still point at the bytes of its
// source. The default 64 x 36 gives a stride of 256 and 9216 bytes.
struct Picture {
    std::vector<std::uint8_t> pixels;
    Platform::WebRTC::VideoFrameView view;
    explicit Picture(std::uint8_t value, int w = 64, int h = 36) : pixels(std::size_t(w) * h * 4, value) {
        view.data = pixels.data();
        view.width = w, view.height = h, view.stride = w * 4;
    }
};

// Delivered from another thread, as the stack's streaming thread does.
void deliver(Platform::WebRTC::RemoteVideoTrack& track, const Picture& p) {
    // The join makes this return only after the track's frame handler has run on the other thread.
    // Two calls in a row therefore arrive in that order, while the main loop has not yet run what
    // they scheduled.
    std::thread([&] { track.deliver(p.view); }).join();
}

// Holds after each bind, whichever path is live. Without a window the state of the metal surface
// is left unchecked, because it is only expected to show once the view is in one.
void checkInvariants(const VideoTouchView& view, bool inWindow) {
    if (view.display()) {
        EXPECT_TRUE(view.metal->hidden());
        EXPECT_FALSE(view.track());
        EXPECT_FALSE(view.observing());
        EXPECT_TRUE(view.hostsLayer());
    } else {
        if (inWindow) {
            EXPECT_FALSE(view.metal->hidden());
        }
        // The frame handler exists exactly as long as a track is bound: neither is left without
        // the other.
        EXPECT_EQ(view.observing(), view.track() != nullptr);
    }
}

class WindowsVideoTouchViewTest : public ::testing::Test {
protected:
    Platform::UI::Application* app = nullptr;
    std::unique_ptr<Platform::UI::Window> window;
    std::shared_ptr<VideoTouchView> view;
    std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track =
        std::make_shared<Platform::WebRTC::RemoteVideoTrack>("pc-screen", std::vector<std::string>{"desktop"});
    int frames = 0;

    // The view is made after the Qt application, which it needs. On false `view` stays null, so a
    // test must return before touching it.
    bool startQt() {
        std::string why;
        app = Testing::qtApplication(&why);
        if (!app) return false;
        view = VideoTouchView::make();
        // Runs on the main loop, as does the test body, so the plain counter needs no lock.
        view->onFrame = [this](const std::string& id) {
            EXPECT_EQ(id, "pc-screen");
            ++frames;
        };
        return true;
    }
    bool showInWindow() {
        window = Platform::UI::Window::make("Zorvik video view", 320, 180);
        view->fill(window->contentItem());
        window->show();
        // Both conditions matter: an exposed window whose scene graph is not ready yet could not
        // draw the frames that the tests count.
        return Platform::MainActor::loop().runUntil([&] { return window->exposed() && view->metal->sceneGraphInitialized(); }, 20s);
    }
    // The predicate never comes true, so the loop runs for the full 50 ms and works off deliveries
    // already queued.
    static void runMain() { Platform::MainActor::loop().runUntil([] { return false; }, 50ms); }
    // Either pointer is null when the test stopped early. The unbind comes first so that no new
    // frame reaches a closing window, and the last loop run lets queued work finish while the
    // members still exist.
    void TearDown() override {
        if (view) view->unbind();
        if (window) window->close();
        runMain();
    }
};

TEST_F(WindowsVideoTouchViewTest, BindingTheTrackOrTheDisplay) {
    if (!startQt()) {
        ZORVIK_SERVER_UNAVAILABLE("no X server for Qt");
        return;
    }
    ASSERT_TRUE(showInWindow());
    checkInvariants(*view, true);
    // A track: its frames are drawn and kept.
    view->bind(track, nullptr);
    checkInvariants(*view, true);
    Picture first(10), second(200);
    deliver(*track, first);
    deliver(*track, second);
    // The main loop has not run since the first frame, so its delivery is still waiting and the
    // second frame joins it.
    EXPECT_TRUE(view->scheduled()) << "one delivery outstanding for both";
    runMain();
    // 200 replaced 10 before the delivery ran: one callback, one submitted picture, and a
    // thumbnail whose first byte is 200.
    EXPECT_EQ(frames, 1) << "only the newest is drawn";
    EXPECT_EQ(view->metal->submittedCount(), 1u);
    auto kept = view->thumbnail("pc-screen");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->plane(0)[0], 200);
    EXPECT_FALSE(view->thumbnail("other"));
    // The same pair again: same epoch, same thumbnail.
    const UUID epoch = view->epoch();
    // An unchanged pair must not start a new epoch, or frames under way would be dropped and the
    // thumbnail lost.
    view->bind(track, nullptr);
    EXPECT_EQ(view->epoch(), epoch);
    EXPECT_EQ(view->thumbnail("pc-screen"), kept);
    checkInvariants(*view, true);
    // A frame from before an unbind is never drawn nor kept.
    deliver(*track, first);
    // The frame is already queued here, as the main loop has not run since it was delivered.
    // Binding the same track again must not let it through, so the count stays at 1.
    view->unbind();
    view->bind(track, nullptr);
    runMain();
    EXPECT_EQ(frames, 1);
    EXPECT_FALSE(view->thumbnail("pc-screen"));
    // Display and track together: the display wins, no frame handler on the track.
    auto display = ZorvikStreamDisplay::make();
    view->bind(track, display);
    checkInvariants(*view, true);
    deliver(*track, second);
    runMain();
    EXPECT_EQ(frames, 1) << "the track is not bound";
    EXPECT_FALSE(view->thumbnail("pc-screen")) << "no thumbnail while stream-bound";
    EXPECT_EQ(display->layer->surface(), view->streamSurface);
    // The same display again re-attaches: a pending presentation starts.
    display->setPendingPresentation({"pc-screen", 30, true, false});
    view->bind(track, display);
    {
        // The display's track and pending presentation are read under its own lock; the braces
        // free it before the view is bound again.
        std::lock_guard guard(display->lock);
        EXPECT_EQ(display->track, std::optional<std::string>("pc-screen"));
        EXPECT_FALSE(display->pendingPresentation);
    }
    // Display to track: the layer leaves the stream surface before the WebRTC picture shows.
    view->bind(track, nullptr);
    EXPECT_FALSE(display->layer->surface());
    checkInvariants(*view, true);
    deliver(*track, first);
    runMain();
    // One more than before: the frame queued across the unbind and the one sent while the display
    // was bound were not counted.
    EXPECT_EQ(frames, 2);
}

TEST_F(WindowsVideoTouchViewTest, WithoutAWindowTheFrameIsKeptButNotDrawn) {
    if (!startQt()) {
        ZORVIK_SERVER_UNAVAILABLE("no X server for Qt");
        return;
    }
    view->bind(track, nullptr);
    checkInvariants(*view, false);
    Picture p(77);
    deliver(*track, p);
    runMain();
    // The callback goes with drawing, not with arrival, so it stays silent although the thumbnail
    // below holds the frame.
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(view->metal->submittedCount(), 0u);
    auto kept = view->thumbnail("pc-screen");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->plane(0)[0], 77);
}

TEST_F(WindowsVideoTouchViewTest, EnteringAWindowAttachesTheDisplay) {
    if (!startQt()) {
        ZORVIK_SERVER_UNAVAILABLE("no X server for Qt");
        return;
    }
    auto display = ZorvikStreamDisplay::make();
    display->setPendingPresentation({"pc-screen", 30, true, false});
    view->bind(nullptr, display);
    {
        std::lock_guard guard(display->lock);
        EXPECT_TRUE(display->pendingPresentation) << "no window yet: nothing starts";
    }
    ASSERT_TRUE(showInWindow());
    // Nothing binds again here; entering the window has to start the presentation. The lock is
    // taken anew for each look, so the display can take it in between.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil(
        [&] {
            std::lock_guard guard(display->lock);
            return !display->pendingPresentation.has_value();
        },
        20s))
        << "the window's scene graph is ready: the presentation starts";
    checkInvariants(*view, true);
}

} // namespace
} // namespace WindowsRemoteClient
