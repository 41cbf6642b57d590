// The viewer's frame count: a picture shown again with the same stamp (a
// frozen stream after its sender died) is not counted as a frame shown.
#include "Zorvik/ViewerFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

std::vector<std::uint8_t> stamped(std::uint32_t frame, int width, int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 128);
    Zorvik::FrameStamp::Stamp s;
    s.frame = frame;
    s.wallMS = 1'700'000'000'000ull + frame;
    Zorvik::FrameStamp::draw(pixels.data(), width, height, width * 4, s);
    return pixels;
}

Platform::WebRTC::VideoFrameView view(const std::vector<std::uint8_t>& pixels, int width, int height) {
    Platform::WebRTC::VideoFrameView v;
    v.data = pixels.data();
    v.width = width;
    v.height = height;
    v.stride = width * 4;
    return v;
}

} // namespace

TEST(ViewerFrames, APictureShownAgainIsNoNewFrame) {
    constexpr int w = 640, h = 360;
    Zorvik::ViewerFrames frames;
    const auto one = stamped(1, w, h), two = stamped(2, w, h);
    frames.deliver(view(one, w, h));
    frames.deliver(view(one, w, h)); // the same picture again
    frames.deliver(view(two, w, h));
    const auto lastNew = frames.lastFrameAtMS();
    ASSERT_TRUE(lastNew);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 5; ++i) frames.deliver(view(two, w, h)); // frozen
    EXPECT_EQ(frames.frames(), 2u);
    // The picture's time ends with its last new frame, not with the frozen repeats.
    EXPECT_EQ(frames.lastFrameAtMS(), lastNew);
    EXPECT_EQ(frames.readings().size(), 2u);
    // A picture without a stamp cannot be told apart: each counts.
    const std::vector<std::uint8_t> plain(std::size_t(w) * h * 4, 40);
    frames.deliver(view(plain, w, h));
    frames.deliver(view(plain, w, h));
    EXPECT_EQ(frames.frames(), 4u);
}

// The checks read an own-stream picture's stamp from its luma plane; its
// pixels are kept (converted) only when a picture will be read back.
TEST(ViewerFrames, PixelsAreKeptOnlyWhenAPictureIsRead) {
    using Platform::Video::PixelBuffer;
    using Platform::Video::PixelFormat;
    constexpr int w = 640, h = 360;
    const auto bgra = stamped(7, w, h);
    auto source = PixelBuffer::create(PixelFormat::bgra, w, h);
    ASSERT_TRUE(source);
    for (int y = 0; y < h; ++y) std::copy_n(&bgra[std::size_t(y) * w * 4], w * 4, source->plane(0) + std::size_t(y) * source->stride(0));
    auto i420 = PixelBuffer::create(PixelFormat::i420, w, h);
    ASSERT_TRUE(i420 && Platform::Video::convertPixels(*source, *i420));
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        Zorvik::ViewerFrames frames(keep);
        frames.deliver(*i420);
        ASSERT_EQ(frames.readings().size(), 1u);
        EXPECT_EQ(frames.readings()[0].stamp.frame, 7u);
        std::vector<std::uint8_t> rgba;
        int rw = 0, rh = 0;
        EXPECT_EQ(frames.latestRGBA(rgba, rw, rh), keep);
        if (keep) {
            EXPECT_EQ(std::pair(rw, rh), std::pair(w, h));
        }
    }
}

// The longest gap between new frames leaves out the start's first second.
TEST(ViewerFrames, LongestGapBetweenNewFrames) {
    constexpr int w = 320, h = 180;
    Zorvik::ViewerFrames frames(false);
    EXPECT_FALSE(frames.longestGapMS());
    frames.deliver(view(stamped(1, w, h), w, h));
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    frames.deliver(view(stamped(2, w, h), w, h));
    EXPECT_FALSE(frames.longestGapMS()) << "the gap that ends the first second is the start's";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    frames.deliver(view(stamped(3, w, h), w, h));
    frames.deliver(view(stamped(3, w, h), w, h)); // shown again: no new frame, no gap
    frames.deliver(view(stamped(4, w, h), w, h));
    ASSERT_TRUE(frames.longestGapMS());
    EXPECT_GE(*frames.longestGapMS(), 150u);
    EXPECT_LT(*frames.longestGapMS(), 1000u);
}

// A freeze is a gap of at least three times the last 30 gaps' average and at
// least 150 ms over it; the frozen time is the whole of each such gap.
TEST(ViewerFrames, FreezesAsWebRTCStatisticsCountThem) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> gaps;
        std::uint64_t count, frozenMS;
    };
    const std::vector<Case> cases{
        {"no average yet: the first gap is none", {900}, 0, 0},
        // 33 ms frames: 3 x 33 = 99 is under 33 + 150, so 183 ms is the bar.
        {"just under the bar at 30 per second", {33, 33, 33, 182}, 0, 0},
        {"at the bar at 30 per second", {33, 33, 33, 183}, 1, 183},
        // 100 ms frames: 3 x 100 = 300 is over 100 + 150.
        {"three times the average at 10 per second", {100, 100, 299, 100}, 0, 0},
        {"three times the average, reached", {100, 100, 300}, 1, 300},
        {"two freezes add up", {33, 33, 33, 600, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 400}, 2, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zorvik::FreezeCounter freezes;
        for (auto g : c.gaps) freezes.add(g);
        EXPECT_EQ(freezes.count(), c.count);
        EXPECT_EQ(freezes.frozenMS(), c.frozenMS);
    }
    // The average is of the last 30 gaps only: 30 short gaps after long ones make a short gap's bar again.
    Zorvik::FreezeCounter freezes;
    for (int i = 0; i < 30; ++i) freezes.add(400);
    EXPECT_EQ(freezes.count(), 0u);
    for (int i = 0; i < 30; ++i) freezes.add(33);
    freezes.add(183);
    EXPECT_EQ(freezes.count(), 1u);
    EXPECT_EQ(freezes.frozenMS(), 183u);
}

// A gap over the bar is still time when the host's screen made it, and then
// neither a freeze nor part of the average the next gaps are judged by.
TEST(ViewerFrames, AStillScreenIsNoFreeze) {
    struct Gap {
        std::uint64_t ms;
        bool still;
    };
    struct Case {
        const char* name;
        std::vector<Gap> gaps;
        std::uint64_t count, frozenMS, stillCount, stillMS;
    };
    const std::vector<Case> cases{
        {"a rest of the screen", {{33, false}, {33, false}, {33, false}, {5000, true}}, 0, 0, 1, 5000},
        {"a still gap under the bar is neither", {{33, false}, {33, false}, {100, true}}, 0, 0, 0, 0},
        {"the same gap with pictures missed is a freeze", {{33, false}, {33, false}, {33, false}, {5000, false}}, 1, 5000, 0, 0},
        // Had the 5 s rest entered the average, 300 ms would be under its bar.
        {"a freeze right after a rest", {{33, false}, {33, false}, {5000, true}, {300, false}}, 1, 300, 1, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zorvik::FreezeCounter freezes;
        for (auto g : c.gaps) freezes.add(g.ms, g.still);
        EXPECT_EQ(freezes.count(), c.count);
        EXPECT_EQ(freezes.frozenMS(), c.frozenMS);
        EXPECT_EQ(freezes.stillCount(), c.stillCount);
        EXPECT_EQ(freezes.stillMS(), c.stillMS);
    }
}

// Through the frames: the stamp that follows a gap tells whether the desktop
// drew in between (a freeze of the stream) or did not (its screen was still).
TEST(ViewerFrames, TheStampAfterAGapTellsStillFromFrozen) {
    constexpr int w = 320, h = 180;
    for (const bool drewMeanwhile : {false, true}) {
        SCOPED_TRACE(drewMeanwhile ? "the desktop drew pictures the viewer never got" : "the desktop drew nothing");
        Zorvik::ViewerFrames frames(false);
        std::uint32_t n = 1;
        frames.deliver(view(stamped(n, w, h), w, h));
        std::this_thread::sleep_for(std::chrono::milliseconds(1010)); // past the start's second
        for (int i = 0; i < 5; ++i) {
            frames.deliver(view(stamped(++n, w, h), w, h));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        n += drewMeanwhile ? 12 : 1;
        frames.deliver(view(stamped(n, w, h), w, h));
        const auto freezes = frames.freezes();
        EXPECT_EQ(freezes.count(), drewMeanwhile ? 1u : 0u);
        EXPECT_EQ(freezes.stillCount(), drewMeanwhile ? 0u : 1u);
        EXPECT_GE(drewMeanwhile ? freezes.frozenMS() : freezes.stillMS(), 400u);
    }
}
