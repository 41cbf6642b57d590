// The renderer's hand-off from the stack's thread to the main actor, driven
// by the test with the main actor drained by hand, and its drawing on a real
// surface in a Qt window under Xvfb.
#include "Kaldrevian/Viewer/MacAssistanceRenderer.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/VideoSurface.h"
#include "testing/QtDisplay.h"
#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::WebRTC::RemoteVideoTrack;
using Platform::WebRTC::VideoFrameView;

// A BGRA picture held by the test, handed to a track as the stack would.
struct Picture {
    // The pixel buffer holds 4 bytes per pixel with no row padding, so the 64 by 36 fixture
    // picture has 9216 bytes, every one of them the same value.
    int width, height;
    std::vector<std::uint8_t> pixels;
    Picture(int w, int h, std::uint8_t value = 128) : width(w), height(h), pixels(std::size_t(w) * h * 4, value) {}
    // The view borrows this picture's pixels rather than copying them, so the Picture must stay
    // alive and unchanged until the deliver call has returned. The stride is 256 bytes for the
    // 64-pixel width.
    VideoFrameView view(std::int64_t stamp) const {
        VideoFrameView v;
        v.data = pixels.empty() ? nullptr : pixels.data();
        v.width = width;
        v.height = height;
        v.stride = width * 4;
        v.timestampNS = stamp;
        return v;
    }
};

// Returns copies in the order they were logged, so a result stays as it was when later records
// arrive.
std::vector<Platform::Log::Record> events(const Platform::LogCapture& logs, const std::string& event) {
    std::vector<Platform::Log::Record> out;
    for (auto& r : logs.records())
        if (r.event == event) out.push_back(r);
    return out;
}
std::string field(const Platform::Log::Record& r, const std::string& key) {
    for (auto& f : r.fields)
        if (f.key == key) return f.value;
    return "<none>";
}

// Each test gets a fresh renderer that is already attached to "screen-1". Work queued for the main
// actor waits until the test calls loop().drain(), so the state between a frame's arrival and its
// delivery can be checked.
class RendererHandOff : public ::testing::Test {
protected:
    std::shared_ptr<MacAssistanceRenderer> renderer = MacAssistanceRenderer::make();
    std::shared_ptr<RemoteVideoTrack> track = std::make_shared<RemoteVideoTrack>("screen-1", std::vector<std::string>{"desktop"});
    Picture picture{64, 36};
    void SetUp() override { renderer->attach(track); }
    // The stack's decoder thread.
    void decode(std::int64_t stamp) {
        // The join makes this synchronous: on return the track's handler has finished on the other
        // thread, so the test can read the renderer's lock-guarded fields without taking the lock.
        // It also keeps the captured references alive for the thread's whole run.
        std::thread([&] { track->deliver(picture.view(stamp)); }).join();
    }
};

TEST_F(RendererHandOff, TwoFramesBeforeTheMainLoopRunsGiveOneDeliveryOfTheSecond) {
    decode(1000);
    decode(2000);
    EXPECT_TRUE(renderer->scheduled);
    // Frame 1000 is overwritten by 2000 before the main actor takes it, so the counts are two
    // decoded, one replaced and one delivered.
    loop().drain();
    EXPECT_EQ(renderer->deliveredCount, 1);
    ASSERT_TRUE(renderer->displayedFrame);
    EXPECT_EQ(renderer->displayedFrame->timestampNS, 2000);
    EXPECT_EQ(renderer->decodedCount, 2);
    EXPECT_EQ(renderer->replacedCount, 1);
    EXPECT_FALSE(renderer->scheduled);
    EXPECT_FALSE(renderer->latest);
}

TEST_F(RendererHandOff, AFrameDuringADeliveryGetsOneMoreDelivery) {
    // The first delivery logs its first frame while it runs: a frame arrives right then.
    bool injected = false;
    // The observer runs inside the delivery, on the draining thread. Handing over a frame there
    // touches fields guarded by the renderer's non-recursive lock, so the renderer must not hold
    // that lock while it logs.
    int id = Platform::Log::addObserver([&](const Platform::Log::Record& r) {
        if (r.event == "first_decoded_frame" && !injected) {
            // Set before the deliver call, so a record logged from within that call can't inject a
            // second frame.
            injected = true;
            track->deliver(picture.view(5000));
        }
    });
    decode(4000);
    loop().drain();
    // The observer captures locals of this test by reference, so it is removed before the ASSERT
    // below, which may leave the test early.
    Platform::Log::removeObserver(id);
    ASSERT_TRUE(injected);
    // One drain makes both deliveries. Frame 4000 had already been taken when 5000 arrived, which
    // is why nothing counts as replaced.
    EXPECT_EQ(renderer->deliveredCount, 2);
    EXPECT_EQ(renderer->displayedFrame->timestampNS, 5000);
    EXPECT_EQ(renderer->decodedCount, 2);
    EXPECT_EQ(renderer->replacedCount, 0);
    EXPECT_FALSE(renderer->scheduled);
}

TEST_F(RendererHandOff, AfterADetachTheOldSinkCountsAndSchedulesNothing) {
    // Holding the sink keeps it alive past the detach and stands for a decoder callback that was
    // already under way. The sink still carries the generation it was made with.
    auto oldSink = renderer->sink;
    renderer->detach();
    EXPECT_FALSE(renderer->track);
    oldSink->renderFrame(picture.view(1));
    EXPECT_EQ(renderer->decodedCount, 0);
    EXPECT_FALSE(renderer->scheduled);
    EXPECT_FALSE(renderer->latest);
    // The track no longer hands frames to anyone.
    track->deliver(picture.view(2));
    // Draining shows that no delivery was left queued; the counts alone would not reveal one that
    // was still waiting.
    loop().drain();
    EXPECT_EQ(renderer->deliveredCount, 0);
    EXPECT_FALSE(renderer->displayedFrame);
}

TEST_F(RendererHandOff, ZeroStampsBecomeOneTwoThreeAndTheFirstFrameSaysSo) {
    Platform::LogCapture logs;
    std::vector<std::int64_t> stamps;
    for (int i = 0; i < 3; ++i) {
        decode(0);
        // Draining after each frame keeps the three from being coalesced. Decoded back to back
        // they would leave a single delivery and a single stamp to compare.
        loop().drain();
        stamps.push_back(renderer->displayedFrame->timestampNS);
    }
    EXPECT_EQ(stamps, (std::vector<std::int64_t>{1, 2, 3}));
    auto first = events(logs, "first_decoded_frame");
    // Three frames were delivered, but only the first of the presentation is logged.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(field(first[0], "zero_timestamp"), "true");
    EXPECT_EQ(field(first[0], "width"), "64");
    EXPECT_EQ(field(first[0], "height"), "36");
    // The log holds the code as a decimal number, here 1111970369.
    EXPECT_EQ(field(first[0], "pixel_format"), std::to_string(0x42475241u)); // 'BGRA'
    EXPECT_EQ(first[0].subsystem, "com.telvorani.kaldrevian");
    EXPECT_EQ(first[0].category, "MacVideoPresentation");
}

TEST_F(RendererHandOff, WithoutASurfaceTheFirstDeliveredFrameOfEachPresentationIsShown) {
    renderer->video.reset(); // as in a process without a window system, whatever an earlier test started
    std::vector<std::string> shown;
    renderer->onFrame = [&](const std::string& id) { shown.push_back(id); };
    decode(1000);
    EXPECT_TRUE(shown.empty()) << "shown on the main actor, not on the stack's thread";
    loop().drain();
    EXPECT_EQ(shown, std::vector<std::string>{"screen-1"});
    decode(2000);
    loop().drain();
    EXPECT_EQ(shown.size(), 1u) << "once per presentation";
    // A new presentation (a display change, a new ready record) is shown again.
    renderer->resetPresentation();
    decode(3000);
    loop().drain();
    EXPECT_EQ(shown, (std::vector<std::string>{"screen-1", "screen-1"}));
    auto other = std::make_shared<RemoteVideoTrack>("screen-2", std::vector<std::string>{"desktop"});
    // Attaching another track starts a new presentation by itself, so its first frame is reported
    // without a call to resetPresentation.
    renderer->attach(other);
    std::thread([&] { other->deliver(picture.view(4000)); }).join();
    loop().drain();
    EXPECT_EQ(shown, (std::vector<std::string>{"screen-1", "screen-1", "screen-2"}));
    // A detached renderer shows nothing.
    renderer->detach();
    std::thread([&] { other->deliver(picture.view(5000)); }).join();
    loop().drain();
    EXPECT_EQ(shown.size(), 3u);
}

TEST_F(RendererHandOff, ANewTrackKeepsTheLowLatencySettingAndADetachClearsIt) {
    renderer->setExperimentalLatency(true);
    auto other = std::make_shared<RemoteVideoTrack>("screen-2", std::vector<std::string>{"desktop"});
    // Copied before the attach, which replaces the generation.
    auto oldGeneration = renderer->generation;
    renderer->attach(other);
    EXPECT_TRUE(renderer->experimentalLatency);
    EXPECT_NE(renderer->generation, oldGeneration);
    EXPECT_EQ(renderer->track, other);
    // The old track's handler is gone: its frames reach nobody.
    track->deliver(picture.view(7));
    EXPECT_EQ(renderer->decodedCount, 0);
    renderer->detach();
    EXPECT_FALSE(renderer->experimentalLatency);
}

TEST(RendererStages, TheReceiveStageLineAndItsFiveSecondLimit) {
    // Installed before the renderer exists, so its times come from this clock. Time moves only
    // through advance, which makes the ages and intervals below exact.
    Platform::ScopedVirtualClock clock;
    auto renderer = MacAssistanceRenderer::make();
    auto track = std::make_shared<RemoteVideoTrack>("screen-1", std::vector<std::string>{});
    renderer->attach(track);
    Picture picture(8, 8);
    track->deliver(picture.view(10));
    track->deliver(picture.view(20));
    loop().drain();
    clock->advance(Platform::milliseconds(40));
    // Capturing starts after the first delivery, so the records it logged are not in the list.
    Platform::LogCapture logs;
    // With no earlier line the interval prints as 0.0. The age is the 40 ms advanced since the
    // last decode, the waits are 0.0 because the clock stood still during the drain, a missing
    // value prints as unknown and 12.34 is rounded to 12.3.
    renderer->logReceiveStages(std::nullopt, 12.34);
    auto lines = events(logs, "mac_receive_stages");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, "mac_receive_stages experimental=false interval_s=0.0 decoded_callbacks=2 coalesced=1 "
                             "main_deliveries=1 draw_submissions=0 last_decoded_age_ms=40.0 main_wait_max_ms=0.0 "
                             "submission_max_ms=0.0 decode_ms=unknown jitter_wait_ms=12.3");
    EXPECT_EQ(lines[0].level, Platform::Log::Level::info);
    // Writing the line sets the counters back to zero, so each line covers only the time since the
    // one before it.
    EXPECT_EQ(renderer->decodedCount, 0);
    EXPECT_EQ(renderer->deliveredCount, 0);
    // Within 5 s: nothing logged, the counters run on.
    track->deliver(picture.view(30));
    loop().drain();
    clock->advance(Platform::seconds(4.9));
    renderer->logReceiveStages(3.0, 1.0);
    EXPECT_EQ(events(logs, "mac_receive_stages").size(), 1u);
    EXPECT_EQ(renderer->decodedCount, 1);
    EXPECT_EQ(renderer->deliveredCount, 1);
    // This brings the time since the first line to 4.9 + 0.1 = 5.0 s. The limit is inclusive, and
    // the frame counted during the silent call appears in this line.
    clock->advance(Platform::seconds(0.1));
    renderer->logReceiveStages(3.0, 1.0);
    lines = events(logs, "mac_receive_stages");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[1], "interval_s"), "5.0");
    EXPECT_EQ(field(lines[1], "decode_ms"), "3.0");
    EXPECT_EQ(field(lines[1], "decoded_callbacks"), "1");
    // A reset starts the interval again.
    renderer->resetPresentation();
    // No time has passed since the second line, yet this one is written, because the reset forgot
    // both the last log time and the last decode time.
    renderer->logReceiveStages(std::nullopt, std::nullopt);
    lines = events(logs, "mac_receive_stages");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(field(lines[2], "interval_s"), "0.0");
    EXPECT_EQ(field(lines[2], "last_decoded_age_ms"), "unknown");
}

// The view's size times the scale bounds the pixels, the frame's own size caps them, and points
// are pixels divided by the scale. A 2400 by 1350 view offers 4800 by 2700 pixels, so the 3840 by
// 2160 frame is drawn at its own size, which is 1920 by 1080 points.
TEST(RendererDrawable, SizesAtTwiceTheDensity) {
    struct Case {
        double viewWidth, viewHeight;
        MacAssistanceRenderer::Size pixels, points;
    } cases[] = {
        {800, 450, {1600, 900}, {800, 450}},
        {2400, 1350, {3840, 2160}, {1920, 1080}},
        {400, 400, {800, 450}, {400, 225}}, // the frame's aspect is kept
    };
    for (auto& c : cases) {
        auto d = MacAssistanceRenderer::drawableSize(3840, 2160, c.viewWidth, c.viewHeight, 2);
        EXPECT_EQ(d.pixels, c.pixels) << c.viewWidth;
        EXPECT_EQ(d.points, c.points) << c.viewWidth;
    }
    // A scale below 1 counts as 1; a tiny view still gets one pixel.
    EXPECT_EQ(MacAssistanceRenderer::drawableSize(100, 100, 50, 50, 0.5).pixels, (MacAssistanceRenderer::Size{50, 50}));
    // Fitting 1000 by 10 into 0.1 by 0.1 gives about 0.1 by 0.001, and each side is raised to 1
    // separately, so the aspect is given up here.
    EXPECT_EQ(MacAssistanceRenderer::drawableSize(1000, 10, 0.1, 0.1, 1).pixels, (MacAssistanceRenderer::Size{1, 1}));
}

} // namespace
} // namespace Kaldrevian
