#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Capture/ServiceCall.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "testing/Xvfb.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace Kaldrevian;
namespace SC = Platform::ScreenCapture;
using Platform::runBlocking;

namespace {

// Frames seen by the owner's callback. Only the newest is kept: the service
// has a few buffers only, and holding them all would stall the stream.
struct FrameLog {
    std::mutex mutex;
    SC::SampleBuffer latest;
    std::vector<double> presentationTimes;
    std::atomic<int> count{0};
    void add(const SC::SampleBuffer& s) {
        std::lock_guard lock(mutex);
        latest = s;
        presentationTimes.push_back(s.presentationTime);
        count++;
    }
    SC::SampleBuffer last() {
        std::lock_guard lock(mutex);
        return latest;
    }
    std::vector<double> times() {
        std::lock_guard lock(mutex);
        return presentationTimes;
    }
};

// Moves a rectangle on the root window until stopped, so every frame differs.
class Mover {
public:
    explicit Mover(const std::string& display) : thread_([this, display] {
        Testing::XDrawing d(display);
        for (int i = 0; i < 3000 && !stop_; ++i) { // bounded: at most ~30 s
            d.fillRoot(0, 0, 200, 100, 0x000000);
            d.fillRoot((i * 7) % 180, 10, 20, 20, 0xFFFFFF);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }) {}
    ~Mover() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool waitFor(const std::function<bool()>& pred, double secondsToWait = 5) {
    return Platform::MainActor::loop().runUntil(pred, Platform::seconds(secondsToWait));
}

std::uint32_t bgraAt(const SC::PixelBuffer& b, int x, int y) {
    const std::uint8_t* p = b.planes[0].data + size_t(y) * b.planes[0].stride + size_t(x) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

class CaptureManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        xvfb = Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) skipReason = why;
    }
    static void TearDownTestSuite() {
        SC::setServerName(std::nullopt);
        xvfb.reset();
    }
    void SetUp() override {
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the capture tests: " << skipReason);
        SC::setServerName(xvfb->displayName());
        drawing = std::make_unique<Testing::XDrawing>(xvfb->displayName());
        drawing->fillRoot(0, 0, 640, 480, 0x000000);
        engine = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
        engine->onFrame = [log = frames](const SC::SampleBuffer& s) { log->add(s); };
        displays = runBlocking(CaptureManager::fetchDisplays());
        ASSERT_FALSE(displays.empty());
    }
    void TearDown() override {
        if (engine) {
            try {
                runBlocking(engine->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "engine stop: " << e.what();
            }
        }
    }
    void startMain(int maxWidth = 4096, int maxHeight = 3200, int fps = 60, std::function<bool()> check = [] { return true; }) {
        runBlocking(engine->start(displays[0].displayID, maxWidth, maxHeight, fps, displays, std::move(check)));
    }

    static inline std::unique_ptr<Testing::Xvfb> xvfb;
    static inline std::string skipReason;
    std::unique_ptr<Testing::XDrawing> drawing;
    std::shared_ptr<CaptureManager> engine;
    std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
    std::vector<SC::Display> displays;
};

} // namespace

TEST(CaptureManagerSize, CaptureSizeTable) {
    struct Row {
        SC::Rect rect;
        double scale;
        int maxW, maxH;
        CaptureManager::Size expected;
    };
    const Row rows[] = {
        {{0, 0, 2560, 1440}, 2, 4096, 3200, {4096, 2304}},
        {{0, 0, 1512, 982}, 2, 4096, 3200, {3024, 1964}},
        {{0, 0, 1, 1}, 1, 4096, 3200, {2, 2}},
        {{0, 0, 1920.7, 1080.2}, NAN, 4096, 3200, {1920, 1080}},
        {{0, 0, 1000, 1000}, 8, 10000, 10000, {4000, 4000}}, // scale capped at 4
        {{0, 0, 1001, 501}, 0.5, 4096, 3200, {1000, 500}},   // scale below 1 counts as 1; odd sizes made even
        {{0, 0, 3840, 2160}, 1, 2560, 2560, {2560, 1440}},
    };
    for (const auto& r : rows) {
        auto s = CaptureManager::captureSize(r.rect, r.scale, r.maxW, r.maxH);
        EXPECT_EQ(s, r.expected) << r.rect.width << "x" << r.rect.height << " @" << r.scale;
    }
}

TEST(CaptureManagerSize, ConfigurationForModes) {
    auto e = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
    e->width = 1280, e->height = 720, e->sourceWidth = 2560, e->sourceHeight = 1440;
    auto c = e->makeConfiguration(0);
    EXPECT_EQ(c.minimumFrameInterval, Platform::seconds(1));
    EXPECT_EQ(c.queueDepth, 3);
    EXPECT_EQ(c.pixelFormat, SC::PixelFormat::yuv420VideoRange);
    EXPECT_EQ(c.width, 1280);
    EXPECT_FALSE(c.showsCursor);
    EXPECT_EQ(e->makeConfiguration(500).minimumFrameInterval, Platform::seconds(1.0 / 120));
    e->zorvikStreamMode = true;
    c = e->makeConfiguration(60);
    EXPECT_EQ(c.queueDepth, 5);
    EXPECT_EQ(c.pixelFormat, SC::PixelFormat::yuv420FullRange);
    e->hevcReferencePixels = true;
    c = e->makeConfiguration(60);
    EXPECT_EQ(c.pixelFormat, SC::PixelFormat::bgra);
    EXPECT_EQ(c.width, 2560);
    EXPECT_EQ(c.height, 1440);
}

TEST_F(CaptureManagerTest, FramesArriveAtTheConfiguredSizeAndRate) {
    Mover mover(xvfb->displayName());
    startMain(320, 320, 20);
    EXPECT_EQ(engine->width, 320);
    EXPECT_EQ(engine->height, 240);
    EXPECT_EQ(engine->frameRate, 20);
    ASSERT_TRUE(engine->activeDisplay);
    runBlocking(engine->waitForFirstFrame(engine->generation));
    ASSERT_TRUE(waitFor([&] { return frames->count >= 6; }));
    auto f = frames->last();
    ASSERT_TRUE(f.imageBuffer);
    EXPECT_EQ(f.imageBuffer->format, SC::PixelFormat::yuv420VideoRange);
    EXPECT_EQ(f.imageBuffer->width, 320);
    EXPECT_EQ(f.imageBuffer->height, 240);
    ASSERT_EQ(f.imageBuffer->planes.size(), 2u);
    // With the screen changing every 10 ms, frames come at the configured rate:
    // never closer than its interval, and not much further apart either.
    auto t = frames->times();
    ASSERT_GE(t.size(), 2u);
    const double interval = (t.back() - t.front()) / double(t.size() - 1);
    EXPECT_GE(interval, 0.9 / 20);
    EXPECT_LE(interval, 2.0 / 20);
    // A grab a little late shortens the next interval by a quarter at most.
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 0.75 / 20 - 0.002) << "frame " << i;
    const auto stats = engine->stream()->statistics();
    EXPECT_GE(stats.frames, 6u);
    EXPECT_GT(stats.threadCPUSeconds, 0.0);
    auto cp = engine->checkpoint();
    EXPECT_EQ(cp.outputGeneration, engine->generation);
    EXPECT_GE(cp.completeFrameCount, 6u);
}

// After a still interval a change is grabbed when its damage comes, not at the
// next tick of the interval, and a second change half an interval later is a
// frame of its own (three quarters of an interval after the first at the
// earliest): sampled on the ticks, both fell between the same two ticks and
// only the second was ever seen.
TEST_F(CaptureManagerTest, AChangeIsGrabbedAsItComesAndTheNextGetsAFrameOfItsOwn) {
    struct Seen {
        double pts;
        int luma;
    };
    std::mutex lock;
    std::vector<Seen> seen;
    engine->onFrame = [&](const SC::SampleBuffer& s) {
        if (!s.imageBuffer || s.imageBuffer->planes.empty()) return;
        const auto& luma = s.imageBuffer->planes[0];
        std::lock_guard l(lock);
        seen.push_back({s.presentationTime, luma.data[std::size_t(20) * luma.stride + 20]});
    };
    auto snapshot = [&] {
        std::lock_guard l(lock);
        return seen;
    };
    // Video-range luma of black, grey 0x40 and grey 0xC0: 16, 71, 181.
    auto shade = [](int luma) { return luma < 40 ? 0 : luma < 130 ? 1 : 2; };
    constexpr double interval = 0.2; // 5 frames a second
    startMain(640, 480, 5);
    runBlocking(engine->waitForFirstFrame(engine->generation));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        drawing->fillRoot(0, 0, 64, 64, 0x000000);
        ASSERT_TRUE(waitFor([&] {
            auto s = snapshot();
            return !s.empty() && shade(s.back().luma) == 0;
        }));
        // Still for two intervals: the ticks after the last frame find nothing.
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::seconds(2 * interval));
        const double last = snapshot().back().pts;
        // A quarter interval past a tick, and half an interval after it (before the next tick).
        const double firstAt = last + 3.25 * interval;
        if (const double wait = firstAt - Platform::uptimeSeconds(); wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        const double drawn = Platform::uptimeSeconds();
        drawing->fillRoot(0, 0, 64, 64, 0x404040);
        std::this_thread::sleep_for(std::chrono::duration<double>(interval / 2));
        drawing->fillRoot(0, 0, 64, 64, 0xC0C0C0);
        ASSERT_TRUE(waitFor([&] {
            auto s = snapshot();
            return shade(s.back().luma) == 2;
        }));
        std::optional<Seen> first, second;
        for (const auto& f : snapshot()) {
            if (f.pts < drawn) continue;
            if (shade(f.luma) == 1 && !first) first = f;
            if (shade(f.luma) == 2 && !second) second = f;
        }
        ASSERT_TRUE(first) << "the first change had no frame of its own";
        ASSERT_TRUE(second);
        // Within the clock readings' slack of each other.
        EXPECT_GE(second->pts - first->pts, interval * 3 / 4 - 0.002) << "closer than three quarters of an interval";
    }
}

// A change that finds every buffer held downstream is grabbed as soon as one
// is let go, not at the next interval (by then the screen's next change had
// come and this one was lost).
TEST_F(CaptureManagerTest, AChangeWaitingForABufferIsGrabbedWhenOneIsFree) {
    std::mutex lock;
    std::shared_ptr<const SC::PixelBuffer> held;
    std::vector<double> times;
    engine->onFrame = [&](const SC::SampleBuffer& s) {
        std::lock_guard l(lock);
        held = s.imageBuffer;
        times.push_back(s.presentationTime);
    };
    auto count = [&] {
        std::lock_guard l(lock);
        return times.size();
    };
    startMain(640, 480, 1); // one frame a second
    runBlocking(engine->waitForFirstFrame(engine->generation));
    auto cfg = engine->stream()->configuration();
    cfg.queueDepth = 1;
    auto stream = engine->stream();
    runBlocking(detail::serviceCall([stream, cfg](SC::CompletionHandler done) { stream->updateConfiguration(cfg, done); }));
    drawing->fillRoot(0, 0, 64, 64, 0x404040);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard l(lock);
        return held && held.use_count() == 2; // ours and the pool's: the one buffer is held
    }));
    const auto before = count();
    drawing->fillRoot(0, 0, 64, 64, 0xC0C0C0);
    // Past the next permitted time (the grab finds no buffer), a quarter interval before the one after.
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::seconds(1.25));
    EXPECT_EQ(count(), before);
    double freed = 0;
    {
        std::lock_guard l(lock);
        held.reset();
        freed = Platform::uptimeSeconds();
    }
    ASSERT_TRUE(waitFor([&] { return count() > before; }));
    std::lock_guard l(lock);
    EXPECT_LT(times.back() - freed, 0.5) << "the grab waited for the next interval";
}

TEST_F(CaptureManagerTest, ConfigurationUpdateInPlaceChangesTheSize) {
    Mover mover(xvfb->displayName());
    startMain(640, 480, 30);
    ASSERT_TRUE(waitFor([&] { return frames->count >= 1; }));
    auto cfg = engine->stream()->configuration();
    cfg.width = 160;
    cfg.height = 120;
    cfg.pixelFormat = SC::PixelFormat::bgra;
    const auto generation = engine->generation;
    auto stream = engine->stream();
    runBlocking(detail::serviceCall([stream, cfg](SC::CompletionHandler done) { stream->updateConfiguration(cfg, done); }));
    const int before = frames->count;
    ASSERT_TRUE(waitFor([&] { return frames->count >= before + 2; }));
    auto f = frames->last();
    EXPECT_EQ(f.imageBuffer->width, 160);
    EXPECT_EQ(f.imageBuffer->format, SC::PixelFormat::bgra);
    EXPECT_EQ(engine->generation, generation);
}

TEST_F(CaptureManagerTest, UnchangedScreenSendsIdleAndNoNewFrames) {
    std::atomic<int> idle{0};
    struct Tap : SC::StreamOutput {
        std::shared_ptr<CaptureManager> engine;
        std::atomic<int>* idle;
        void didOutputSampleBuffer(SC::Stream& s, const SC::SampleBuffer& b, SC::OutputType t) override {
            if (b.attachments && !b.attachments->empty() && b.attachments->front().status == 1) ++*idle;
            engine->didOutputSampleBuffer(s, b, t);
        }
    };
    startMain(640, 480, 30);
    runBlocking(engine->waitForFirstFrame(engine->generation));
    // Put a tap between the stream and the engine to see the idle samples too.
    auto tap = std::make_shared<Tap>();
    tap->engine = engine;
    tap->idle = &idle;
    engine->stream()->removeStreamOutput(SC::OutputType::screen);
    engine->stream()->addStreamOutput(tap, SC::OutputType::screen, engine->queue());
    drawing->fillRoot(10, 10, 5, 5, 0x808080); // one change, then stillness
    ASSERT_TRUE(waitFor([&] { return idle >= 1; }));
    engine->queue()->sync([] {});
    const int settled = frames->count;
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
    engine->queue()->sync([] {});
    EXPECT_EQ(frames->count, settled);
    EXPECT_EQ(idle, 1);
    // A change brings frames back.
    drawing->fillRoot(50, 50, 40, 40, 0xFF0000);
    EXPECT_TRUE(waitFor([&] { return frames->count > settled; }));
    engine->stream()->removeStreamOutput(SC::OutputType::screen);
}

TEST_F(CaptureManagerTest, GenerationsRejectStaleFramesAndWaits) {
    Mover mover(xvfb->displayName());
    startMain(320, 320, 30);
    const auto first = engine->generation;
    auto oldStream = engine->stream();
    runBlocking(engine->waitForFirstFrame(first));
    runBlocking(engine->stop());
    EXPECT_NE(engine->generation, first);
    EXPECT_FALSE(engine->activeDisplay);
    EXPECT_FALSE(engine->stream());
    // A wait for the stopped generation is cancelled at once.
    EXPECT_THROW(runBlocking(engine->waitForFirstFrame(first)), Platform::CancellationError);

    startMain(320, 320, 30);
    runBlocking(engine->waitForFirstFrame(engine->generation));
    // Hold the new stream's own samples back while the old stream's buffer is offered.
    engine->stream()->removeStreamOutput(SC::OutputType::screen);
    engine->queue()->sync([] {});
    const auto cp = engine->checkpoint();
    const int seen = frames->count;
    SC::SampleBuffer stale;
    stale.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{0, {}, 1}};
    stale.imageBuffer = SC::PixelBuffer::make(SC::PixelFormat::bgra, 2, 2);
    stale.presentationTime = Platform::uptimeSeconds();
    engine->didOutputSampleBuffer(*oldStream, stale, SC::OutputType::screen);
    EXPECT_EQ(frames->count, seen);
    EXPECT_EQ(engine->checkpoint().completeFrameCount, cp.completeFrameCount);
    EXPECT_EQ(engine->checkpoint().outputGeneration, engine->generation);
    // A stop report of a stream that is no longer current reaches nobody.
    bool reported = false;
    engine->onError = [&](std::exception_ptr, Platform::UUID) { reported = true; };
    engine->didStopWithError(*oldStream, std::make_exception_ptr(SC::streamError(SC::StreamErrorCode::internalError, "x")));
    EXPECT_FALSE(reported);
}

TEST_F(CaptureManagerTest, SamplePathRules) {
    startMain(320, 320, 5);
    runBlocking(engine->waitForFirstFrame(engine->generation));
    engine->queue()->sync([] {});
    // Keep the service's own samples away while crafted ones are offered.
    engine->stream()->removeStreamOutput(SC::OutputType::screen);
    engine->queue()->sync([] {});
    auto stream = engine->stream();
    const auto base = engine->checkpoint().completeFrameCount;
    const int seen = frames->count;
    auto offer = [&](SC::SampleBuffer s) { engine->didOutputSampleBuffer(*stream, s, SC::OutputType::screen); };

    SC::SampleBuffer noImage;
    noImage.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{0, {}, 1}};
    offer(noImage); // forwarded, not counted
    EXPECT_EQ(frames->count, seen + 1);
    EXPECT_EQ(engine->checkpoint().completeFrameCount, base);

    SC::SampleBuffer noStatus;
    noStatus.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{std::nullopt, {}, 1}};
    noStatus.imageBuffer = SC::PixelBuffer::make(SC::PixelFormat::bgra, 2, 2);
    offer(noStatus);
    SC::SampleBuffer noAttachments = noStatus;
    noAttachments.attachments.reset();
    offer(noAttachments);
    SC::SampleBuffer empty = noStatus;
    empty.attachments = std::vector<SC::FrameInfo>{};
    offer(empty);
    SC::SampleBuffer invalid = noImage;
    invalid.valid = false;
    offer(invalid);
    SC::SampleBuffer blank = noStatus;
    blank.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{2, {}, 1}};
    offer(blank); // timed, not forwarded
    EXPECT_EQ(frames->count, seen + 1);
    EXPECT_EQ(engine->checkpoint().completeFrameCount, base);
    SC::SampleBuffer complete = noStatus;
    complete.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{0, {}, 1}};
    offer(complete);
    EXPECT_EQ(frames->count, seen + 2);
    EXPECT_EQ(engine->checkpoint().completeFrameCount, base + 1);
    // Audio and microphone samples are not video.
    engine->didOutputSampleBuffer(*stream, complete, SC::OutputType::microphone);
    engine->didOutputSampleBuffer(*stream, complete, SC::OutputType::audio);
    EXPECT_EQ(frames->count, seen + 2);
}

TEST_F(CaptureManagerTest, RefusedCommitCheckLeavesTheRunningStream) {
    startMain(320, 320, 30);
    const auto generation = engine->generation;
    auto running = engine->stream();
    const int w = engine->width, fps = engine->frameRate;
    Platform::UUID seenInCheck;
    EXPECT_THROW(startMain(160, 160, 10,
                           [&] {
                               seenInCheck = engine->generation;
                               return false;
                           }),
                 Platform::CancellationError);
    EXPECT_NE(seenInCheck, generation); // the check sees the new generation
    EXPECT_EQ(engine->stream(), running);
    EXPECT_EQ(engine->generation, generation);
    EXPECT_EQ(engine->width, w);
    EXPECT_EQ(engine->frameRate, fps);
    EXPECT_EQ(engine->checkpoint().outputGeneration, generation);
    runBlocking(engine->waitForFirstFrame(generation));
}

TEST_F(CaptureManagerTest, UnknownDisplayIsNoDisplay) {
    try {
        runBlocking(engine->start(0xDEAD, 4096, 3200, 60, std::nullopt, [] { return true; }));
        FAIL() << "start went on";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::noDisplay);
    }
    EXPECT_FALSE(engine->stream());
}

TEST_F(CaptureManagerTest, ExcludedWindowIsAbsentFromThePicture) {
    const auto red = drawing->createWindow(100, 100, 120, 80, 0xFF0000);
    engine->hevcReferencePixels = true; // BGRA at the source size: pixels can be read directly
    startMain();
    runBlocking(engine->waitForFirstFrame(engine->generation));
    auto before = frames->last();
    EXPECT_EQ(bgraAt(*before.imageBuffer, 150, 130), 0xFF0000u);

    runBlocking(engine->updateExcludedWindows({red}));
    EXPECT_EQ(engine->excludedWindowIDs, std::set<std::uint32_t>{red});
    // A change after the update, so a picture made with the new filter comes.
    drawing->fillRoot(300, 300, 10, 10, 0x00FF00);
    auto shows = [&](int x, int y, std::uint32_t rgb) {
        return waitFor([&] { auto f = frames->last(); return f.imageBuffer && bgraAt(*f.imageBuffer, x, y) == rgb; });
    };
    ASSERT_TRUE(shows(305, 305, 0x00FF00));
    auto after = frames->last();
    EXPECT_NE(bgraAt(*after.imageBuffer, 150, 130), 0xFF0000u);
    EXPECT_EQ(drawing->pixelAt(150, 130), 0xFF0000u); // still on the real screen

    runBlocking(engine->updateExcludedWindows({}));
    drawing->fillRoot(300, 300, 10, 10, 0x0000FF);
    ASSERT_TRUE(shows(305, 305, 0x0000FF));
    EXPECT_EQ(bgraAt(*frames->last().imageBuffer, 150, 130), 0xFF0000u);
    drawing->destroyWindow(red);
}

TEST_F(CaptureManagerTest, ChangedAreasAloneAreConvertedYetFramesMatchTheScreen) {
    // NV12 at the screen's size: each pool buffer keeps its last picture and
    // gets only what changed since; every frame must still equal the screen.
    engine->zorvikStreamMode = true;
    startMain(640, 480, 30);
    runBlocking(engine->waitForFirstFrame(engine->generation));
    const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x808080, 0x102030, 0xC0A000};
    int step = 0;
    for (std::uint32_t c : colours) {
        const int n = frames->count;
        drawing->fillRoot(30 + 70 * step, 40 + 50 * (step % 3), 33, 27, c); // odd sizes and places
        ++step;
        ASSERT_TRUE(waitFor([&] { return frames->count > n; }));
    }
    // Let the last change settle into a frame, then compare with the screen.
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(150));
    engine->queue()->sync([] {});
    auto f = frames->last();
    ASSERT_TRUE(f.imageBuffer);
    ASSERT_EQ(f.imageBuffer->format, SC::PixelFormat::yuv420FullRange);
    SC::RawGrabber grabber(0, 0, 640, 480);
    auto screen = SC::PixelBuffer::make(SC::PixelFormat::bgra, 640, 480);
    std::memcpy(screen->planes[0].data, grabber.grab(), size_t(640) * 480 * 4);
    auto expected = SC::PixelBuffer::make(SC::PixelFormat::yuv420FullRange, 640, 480);
    SC::convertBGRAToNV12(*screen, *expected);
    for (int p = 0; p < 2; ++p) {
        const auto& a = f.imageBuffer->planes[p];
        const auto& b = expected->planes[p];
        int differing = 0;
        for (int y = 0; y < a.height; ++y)
            differing += std::memcmp(a.data + size_t(y) * a.stride, b.data + size_t(y) * b.stride, size_t(a.width) * (p ? 2 : 1)) != 0;
        EXPECT_EQ(differing, 0) << "plane " << p;
    }
}

TEST_F(CaptureManagerTest, WhatMovesUnderACoveringWindowShowsInThePicture) {
    // A window over the whole screen is left out; the window under it moves,
    // which damages nothing visible on the real screen.
    const auto below = drawing->createWindow(50, 50, 100, 80, 0x0000FF);
    const auto cover = drawing->createWindow(0, 0, 640, 480, 0x202020);
    engine->hevcReferencePixels = true;
    engine->excludedWindowIDs = {cover};
    startMain();
    runBlocking(engine->waitForFirstFrame(engine->generation));
    auto shows = [&](int x, int y, std::uint32_t rgb) {
        return waitFor([&] { auto f = frames->last(); return f.imageBuffer && bgraAt(*f.imageBuffer, x, y) == rgb; });
    };
    EXPECT_TRUE(shows(100, 90, 0x0000FF));
    EXPECT_TRUE(shows(400, 300, 0x000000)); // nothing there but the cover: black
    drawing->moveWindow(below, 300, 250);
    EXPECT_TRUE(shows(350, 290, 0x0000FF));
    EXPECT_TRUE(shows(100, 90, 0x000000));
    EXPECT_EQ(drawing->pixelAt(350, 290), 0x202020u); // the real screen shows the cover
    drawing->destroyWindow(cover);
    drawing->destroyWindow(below);
}

TEST_F(CaptureManagerTest, WindowsThatAreNotOursMakeTheCurtainUnavailable) {
    const auto foreign = drawing->createWindow(10, 10, 20, 20, 0x00FF00, /*namePid=*/false);
    struct Row {
        const char* name;
        std::set<std::uint32_t> ids;
    };
    for (const auto& r : {Row{"unknown window", {0x7FFFFF0}}, Row{"window of no process of ours", {foreign}}}) {
        SCOPED_TRACE(r.name);
        // Recorded without a stream; the next start fails.
        runBlocking(engine->updateExcludedWindows(r.ids));
        EXPECT_EQ(engine->excludedWindowIDs, r.ids);
        try {
            startMain();
            FAIL() << "start went on";
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), CaptureError::Kind::curtainUnavailable);
        }
        EXPECT_FALSE(engine->stream());
    }
    runBlocking(engine->updateExcludedWindows({}));
    startMain();
    try {
        runBlocking(engine->updateExcludedWindows({foreign}));
        FAIL() << "update went on";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::curtainUnavailable);
    }
    drawing->destroyWindow(foreign);
}

TEST_F(CaptureManagerTest, PointerIsDrawnOnlyWhenAsked) {
    engine->hevcReferencePixels = true;
    drawing->warpPointer(320, 240);
    startMain();
    runBlocking(engine->waitForFirstFrame(engine->generation));
    auto lit = [](const SC::PixelBuffer& b) {
        int n = 0;
        for (int y = 220; y < 260; ++y)
            for (int x = 300; x < 340; ++x) n += bgraAt(b, x, y) != 0;
        return n;
    };
    EXPECT_EQ(lit(*frames->last().imageBuffer), 0);
    // Counted before the switch: a still screen's frame with the pointer may come before the switch returns.
    engine->queue()->sync([] {});
    const int n = frames->count;
    runBlocking(engine->setCursorVisible(true));
    EXPECT_TRUE(engine->cursorVisible);
    EXPECT_TRUE(engine->stream()->configuration().showsCursor);
    ASSERT_TRUE(waitFor([&] { return frames->count > n; }));
    EXPECT_GT(lit(*frames->last().imageBuffer), 0);
    runBlocking(engine->setCursorVisible(false));
    EXPECT_FALSE(engine->stream()->configuration().showsCursor);
}

TEST(CaptureManagerServer, LostServerReportsTheStopWithItsGeneration) {
    std::string why;
    auto x = Testing::Xvfb::start(320, 240, &why);
    if (!x) ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
    SC::setServerName(x->displayName());
    auto engine = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
    std::mutex m;
    std::exception_ptr reported;
    Platform::UUID reportedGeneration;
    engine->onError = [&](std::exception_ptr e, Platform::UUID g) {
        std::lock_guard lock(m);
        reported = e;
        reportedGeneration = g;
    };
    auto displays = runBlocking(CaptureManager::fetchDisplays());
    ASSERT_FALSE(displays.empty());
    runBlocking(engine->start(displays[0].displayID, 4096, 3200, 30, displays, [] { return true; }));
    const auto generation = engine->generation;
    runBlocking(engine->waitForFirstFrame(generation));
    x->kill();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] {
        std::lock_guard lock(m);
        return bool(reported);
    }, Platform::seconds(10)));
    EXPECT_EQ(reportedGeneration, generation);
    EXPECT_TRUE(isRetryableCaptureError(reported));
    EXPECT_TRUE(isDisplayLossCaptureError(reported));
    EXPECT_THROW(runBlocking(engine->waitForFirstFrame(generation)), SC::ServiceError);
    EXPECT_NO_THROW(runBlocking(engine->stop()));
    SC::setServerName(std::nullopt);
}

namespace {

QualityDecision streamDecision(std::int64_t longEdge, std::optional<ZorvikStreamTransport> transport, bool userTuned) {
    QualityDecision d;
    d.longEdge = longEdge;
    d.fps = 60;
    d.bitrate = 10'000'000;
    d.zorvikStreamMode = true;
    d.zorvikStreamTransport = transport;
    d.userTuned = userTuned;
    return d;
}

const ZorvikStreamAdaptiveQuality::Output fullOutput{15'000'000, 120, 1.0};

} // namespace

TEST(CaptureManagerQuality, ReferenceModeChanges) {
    using T = ZorvikStreamTransport;
    auto engine = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
    QualityDecision fixed;
    fixed.fixedVideo = true;
    fixed.chroma = VideoChroma::yuv444;
    struct Row {
        const char* what;
        QualityDecision decision;
        bool software;
        bool needed;
    };
    auto fixed420 = fixed;
    fixed420.chroma = VideoChroma::yuv420;
    const std::vector<Row> rows{
        {"fixed 4:4:4 on hardware", fixed, false, true},
        {"fixed 4:4:4 on software", fixed, true, false},
        {"fixed 4:2:0", fixed420, false, false},
        {"tuned over tcp", streamDecision(1920, T::tcp, true), false, true},
        {"tuned over webRTC", streamDecision(1920, T::webRTC, true), false, true},
        {"tuned over udp", streamDecision(1920, T::udp, true), false, false},
        {"tuned without a transport", streamDecision(1920, std::nullopt, true), false, false},
        {"not tuned", streamDecision(1920, T::tcp, false), false, false},
        {"tuned over tcp on software", streamDecision(1920, T::tcp, true), true, false},
    };
    for (const auto& r : rows) {
        engine->zorvikStreamSoftware = r.software;
        engine->hevcReferencePixels = false;
        EXPECT_EQ(engine->needsReferenceModeChange(r.decision), r.needed) << r.what;
        engine->hevcReferencePixels = true;
        EXPECT_EQ(engine->needsReferenceModeChange(r.decision), !r.needed) << r.what;
    }
}

TEST_F(CaptureManagerTest, QualityWithoutAStreamKeepsOnlyThePolicy) {
    const ZorvikStreamAdaptiveQuality::Output output{5'000'000, 30, 0.5};
    runBlocking(engine->applyQuality(streamDecision(1280, ZorvikStreamTransport::tcp, true), true, output));
    EXPECT_TRUE(engine->zorvikStreamSoftware);
    EXPECT_EQ(engine->zorvikStreamOutput, output);
    EXPECT_FALSE(engine->zorvikStreamMode);
    EXPECT_EQ(engine->width, 0);
    EXPECT_EQ(engine->frameRate, 60);
    EXPECT_FALSE(engine->hevcReferencePixels);
}

TEST_F(CaptureManagerTest, DecisionsChangeTheStreamInPlace) {
    Mover mover(xvfb->displayName());
    startMain(4096, 3200, 60);
    ASSERT_TRUE(waitFor([&] { return frames->count >= 1; }));
    const auto generation = engine->generation;
    const auto stream = engine->stream();

    // An equal decision changes nothing (the WebRTC path at the source's size and rate).
    QualityDecision same;
    same.longEdge = 4096;
    same.fps = 60;
    same.bitrate = 5'000'000;
    runBlocking(engine->applyQuality(same, true, fullOutput));
    EXPECT_EQ(engine->stream()->configuration().width, 640);
    EXPECT_EQ(engine->stream()->configuration().pixelFormat, SC::PixelFormat::yuv420VideoRange);

    // A user-tuned own stream over udp at long edge 320: 320 x 240 in 4:2:0, same stream and generation.
    runBlocking(engine->applyQuality(streamDecision(320, ZorvikStreamTransport::udp, true), false, fullOutput));
    EXPECT_EQ(engine->width, 320);
    EXPECT_EQ(engine->height, 240);
    EXPECT_TRUE(engine->zorvikStreamMode);
    EXPECT_EQ(engine->zorvikStreamTransport, ZorvikStreamTransport::udp);
    EXPECT_FALSE(engine->hevcReferencePixels);
    int before = frames->count;
    ASSERT_TRUE(waitFor([&] { return frames->count >= before + 2; }));
    auto f = frames->last();
    EXPECT_EQ(f.imageBuffer->width, 320);
    EXPECT_EQ(f.imageBuffer->format, SC::PixelFormat::yuv420FullRange);
    EXPECT_EQ(engine->generation, generation);
    EXPECT_EQ(engine->stream(), stream);

    // The same over tcp with a hardware encoder: the source's size in BGRA for reference pixels.
    runBlocking(engine->applyQuality(streamDecision(320, ZorvikStreamTransport::tcp, true), false, fullOutput));
    EXPECT_TRUE(engine->hevcReferencePixels);
    before = frames->count;
    ASSERT_TRUE(waitFor([&] { return frames->count >= before + 2; }));
    f = frames->last();
    EXPECT_EQ(f.imageBuffer->width, 640);
    EXPECT_EQ(f.imageBuffer->format, SC::PixelFormat::bgra);

    // Not tuned: the display's points times the scale, the same for both encoders
    // here, because X11 reports points equal to pixels.
    for (bool software : {true, false}) {
        runBlocking(engine->applyQuality(streamDecision(4096, ZorvikStreamTransport::webRTC, false), software,
                                         {8'000'000, 30, 0.5}));
        EXPECT_EQ(engine->width, 320) << software;
        EXPECT_EQ(engine->height, 240) << software;
        EXPECT_EQ(engine->frameRate, 30) << "the smaller of the decision's and the target's";
        EXPECT_FALSE(engine->hevcReferencePixels);
    }
    EXPECT_EQ(engine->generation, generation);
}
