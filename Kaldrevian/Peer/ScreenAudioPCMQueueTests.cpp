#include "Kaldrevian/Peer/ScreenAudioPCMQueue.h"
#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace Kaldrevian;

namespace {
constexpr double frame = 1.0 / 48000;

// Interleaved stereo frames whose left sample is base + index (so a frame's
// origin is visible in the output) and right sample its negation.
std::vector<std::int16_t> ramp(int n, int base = 1) {
    std::vector<std::int16_t> s(size_t(n) * 2);
    for (int i = 0; i < n; ++i) {
        s[size_t(i) * 2] = std::int16_t(base + i);
        s[size_t(i) * 2 + 1] = std::int16_t(-(base + i));
    }
    return s;
}
std::vector<std::int16_t> constant(int n, std::int16_t v) { return std::vector<std::int16_t>(size_t(n) * 2, v); }

struct Block {
    std::vector<std::int16_t> samples = std::vector<std::int16_t>(480 * 2);
    bool ok = false;
    std::int16_t left(int i) const { return samples[size_t(i) * 2]; }
};
Block readBlock(ScreenAudioPCMQueue& q, double now, int n = 480) {
    Block b;
    b.samples.resize(size_t(n) * 2);
    b.ok = q.read(b.samples.data(), n, now);
    return b;
}
} // namespace

TEST(ScreenAudioPCMQueue, OverflowKeepsTheNewestFrames) {
    struct Case { int stored; int n; int overflow; };
    for (Case c : {Case{0, 480, 0}, Case{5400, 480, 120}, Case{100, 6000, 340}, Case{0, 5760, 0}, Case{5760, 5760, 5760}}) {
        ScreenAudioPCMQueue q;
        if (c.stored) q.append(constant(c.stored, 7).data(), c.stored, 0, true);
        auto batch = ramp(c.n, 1);
        EXPECT_EQ(q.append(batch.data(), c.n, 0, true), c.overflow) << c.stored << "+" << c.n;
        EXPECT_EQ(q.frameCount, std::min(5760, c.stored + c.n));
        EXPECT_EQ(q.storedSample(q.frameCount - 1, 0), std::int16_t(c.n)); // newest is the batch's last frame
        if (c.n >= 5760) {
            EXPECT_EQ(q.storedSample(0, 0), std::int16_t(c.n - 5760 + 1));
        }
    }
    ScreenAudioPCMQueue q;
    EXPECT_EQ(q.append(nullptr, 0, 1, false), 0);
    EXPECT_EQ(q.frameCount, 0);
}

TEST(ScreenAudioPCMQueue, BatchTimesSnapOntoTheTimeline) {
    struct Case { double offset; bool joined; int adjusted; int discontinuities; };
    for (Case c : {Case{0.0005, true, 1, 0}, Case{-0.0005, true, 1, 0}, Case{0.000005, true, 0, 0}, Case{0.002, false, 0, 1}}) {
        ScreenAudioPCMQueue q;
        auto a = ramp(480);
        q.append(a.data(), 480, 100.0, false);
        q.append(a.data(), 480, 100.0 + 480 * frame + c.offset, false);
        double expected = c.joined ? 100.0 + 480 * frame : 100.0 + 480 * frame + c.offset;
        EXPECT_NEAR(q.storedTime(480), expected, 1e-9) << c.offset;
        EXPECT_EQ(q.adjustedTimestampBatches, c.adjusted) << c.offset;
        EXPECT_EQ(q.timestampDiscontinuities, c.discontinuities) << c.offset;
        if (c.adjusted) {
            EXPECT_NEAR(q.maximumTimestampCorrectionUS, 500, 1e-3);
        }
    }
}

TEST(ScreenAudioPCMQueue, SwitchingBetweenTimedAndUntimedResets) {
    ScreenAudioPCMQueue q;
    auto a = ramp(480);
    q.append(a.data(), 480, 100.0, false);
    q.append(a.data(), 480, 100.5, false); // a discontinuity
    ASSERT_EQ(q.timestampDiscontinuities, 1);
    q.append(a.data(), 480, 0, true);
    EXPECT_FALSE(q.usesCaptureClock);
    EXPECT_EQ(q.frameCount, 480);
    EXPECT_EQ(q.timestampDiscontinuities, 0);
    q.append(a.data(), 480, 200.0, false);
    EXPECT_TRUE(q.usesCaptureClock);
    EXPECT_EQ(q.frameCount, 480);
    // A time that is not positive makes a batch untimed too.
    q.append(a.data(), 480, -1, false);
    EXPECT_FALSE(q.usesCaptureClock);
    EXPECT_TRUE(std::isnan(q.storedTime(0)));
}

TEST(ScreenAudioPCMQueue, CaptureClockAnchorsSixtyMillisecondsBehind) {
    ScreenAudioPCMQueue q;
    const double t0 = 100.0;
    int stored = 0;
    double now = t0;
    // Silence until 2880 frames are stored.
    while (stored < 2880) {
        auto a = ramp(480, stored + 1);
        q.append(a.data(), 480, t0 + stored * frame, false);
        stored += 480;
        now = t0 + stored * frame;
        if (stored < 2880) {
            EXPECT_FALSE(readBlock(q, now).ok);
            EXPECT_EQ(q.captureEpoch, 0);
        }
    }
    auto more = ramp(960, stored + 1);
    q.append(more.data(), 960, t0 + stored * frame, false);
    stored += 960;
    auto b = readBlock(q, now);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(q.captureEpoch, 1);
    // Anchored at the oldest of the last 2880 frames: frame stored - 2880.
    // The block fades in from the silence before it.
    EXPECT_EQ(b.left(0), 0);
    EXPECT_EQ(b.left(479), std::int16_t(stored - 2880 + 480));
    EXPECT_EQ(q.expiredFrames, 960);
    EXPECT_NEAR(*q.lastReadCaptureTime, t0 + (stored - 2880) * frame, 1e-9);
    // The next read continues the timeline exactly.
    auto c = readBlock(q, now + 0.01);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.left(0), std::int16_t(stored - 2880 + 480 + 1));
}

TEST(ScreenAudioPCMQueue, LateReadDropsTheAnchor) {
    ScreenAudioPCMQueue q;
    const double t0 = 100.0;
    auto a = ramp(4800);
    q.append(a.data(), 4800, t0, false);
    double now = t0 + 0.1;
    ASSERT_TRUE(readBlock(q, now).ok);
    ASSERT_EQ(q.captureEpoch, 1);
    // 50 ms pass with new audio; the reader comes back late.
    auto b = ramp(2400, 5000);
    q.append(b.data(), 2400, t0 + 0.1, false);
    auto late = readBlock(q, now + 0.05);
    EXPECT_EQ(q.captureEpoch, 2);
    EXPECT_GE(q.rebufferCount, 1);
    EXPECT_TRUE(late.ok);
    // Re-anchored 2880 frames behind the newest frame, not where the old timeline stood.
    EXPECT_NEAR(*q.lastReadCaptureTime, t0 + 0.1 + (2400 - 2880) * frame, 1e-9);
}

TEST(ScreenAudioPCMQueue, OldFramesExpire) {
    ScreenAudioPCMQueue q;
    auto a = ramp(3000);
    q.append(a.data(), 3000, 100.0, false);
    // The first 1000 frames are 0.2 s or more behind now.
    double now = 100.0 + 1000 * frame + 0.2;
    auto b = readBlock(q, now);
    EXPECT_FALSE(b.ok); // 2000 left: too few to anchor
    EXPECT_NEAR(q.expiredFrames, 1000, 1);
    for (int i = 0; i < q.frameCount; ++i) EXPECT_GE(q.storedTime(i), now - 0.2 - 1e-9);
    // Everything stored is too old a moment later.
    readBlock(q, now + 0.1);
    EXPECT_EQ(q.frameCount, 0);
    EXPECT_EQ(q.expiredFrames, 3000);
}

TEST(ScreenAudioPCMQueue, GapInsideABlockBecomesCountedCrossfadedSilence) {
    ScreenAudioPCMQueue q;
    const double t0 = 100.0;
    auto a = constant(580, 1000);
    q.append(a.data(), 580, t0, false);
    // A gap of 200 frames, then more audio (kept as a discontinuity).
    auto b = constant(2880, 1000);
    q.append(b.data(), 2880, t0 + 780 * frame, false);
    ASSERT_EQ(q.timestampDiscontinuities, 1);
    // Anchor at the first frame; read blocks until the gap.
    double now = t0 + 0.13;
    q.captureCursor = t0;
    q.captureEpoch = 1;
    q.lastCaptureRead = now;
    int missing = 0;
    std::vector<Block> blocks;
    for (int k = 0; k < 7; ++k) blocks.push_back(readBlock(q, now += 0.01));
    for (auto& bl : blocks) missing += bl.ok ? 0 : 1;
    EXPECT_EQ(q.missingFrames, 200);
    EXPECT_EQ(missing, 1);
    // Block 1 holds frames 480..959: 100 real, 200 silent, then real again.
    const Block& g = blocks[1];
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.left(99), 1000);
    EXPECT_EQ(g.left(100), 1000);    // the fade starts from the last sample
    EXPECT_EQ(g.left(101), 990);
    EXPECT_EQ(g.left(100 + 96), 0);  // silent after 96 frames
    EXPECT_EQ(g.left(299), 0);
    EXPECT_EQ(g.left(300), 0);       // the first real frame repeats the last written sample
    EXPECT_EQ(g.left(300 + 48), 500); // halfway through the fade-in
    EXPECT_EQ(g.left(300 + 96), 1000);
}

TEST(ScreenAudioPCMQueue, StalledCaptureFadesOutOver96Frames) {
    ScreenAudioPCMQueue q;
    auto a = constant(2880 + 480, 960);
    q.append(a.data(), 2880 + 480, 100.0, false);
    double now = 100.0 + (2880 + 480) * frame;
    EXPECT_TRUE(readBlock(q, now).ok);
    // 2400 frames left; five more blocks cover them, the sixth is uncovered.
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(readBlock(q, now += 0.01).ok);
    auto s = readBlock(q, now += 0.01);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(q.captureCursor.has_value());
    EXPECT_FALSE(q.lastReadCaptureTime.has_value());
    EXPECT_EQ(s.left(0), 960);
    EXPECT_EQ(s.left(1), 950);
    EXPECT_EQ(s.left(48), 480);
    EXPECT_EQ(s.left(96), 0);
    EXPECT_EQ(s.left(479), 0);
}

TEST(ScreenAudioPCMQueue, UntimedModePrimesThenPlays) {
    ScreenAudioPCMQueue q;
    auto a = ramp(480);
    std::vector<bool> results;
    for (int k = 0; k < 3; ++k) {
        q.append(a.data(), 480, 0, true);
        results.push_back(readBlock(q, 1.0).ok); // 480, 960, 1440 stored: still priming
    }
    EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(q.frameCount, 1440);
    q.append(a.data(), 480, 0, true); // 1920
    auto b = readBlock(q, 1.0);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.left(0), 1);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(readBlock(q, 1.0).ok);
    EXPECT_EQ(q.frameCount, 0);
    auto e = readBlock(q, 1.0);
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(q.priming);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(e.left(i), 0);
    q.append(a.data(), 480, 0, true);
    EXPECT_FALSE(readBlock(q, 1.0).ok); // waits for 1920 again
}

TEST(ScreenAudioPCMQueue, RejectsBadReadArguments) {
    ScreenAudioPCMQueue q;
    std::int16_t out[4] = {5, 5, 5, 5};
    EXPECT_FALSE(q.read(out, 0, 1.0));
    EXPECT_FALSE(q.read(out, 2, std::nan("")));
    EXPECT_EQ(out[0], 5);
}

TEST(RemoteAudioSampleContinuity, CrossfadeStartsFromTheLastWrittenSample) {
    RemoteAudioSampleContinuity c;
    float l = 0.5f, r = -0.5f;
    c.mix(l, r, true); // reset state is "available", no fade
    EXPECT_FLOAT_EQ(l, 0.5f);
    float zl = 0, zr = 0;
    c.mix(zl, zr, false); // signal to silence: starts at the anchor
    EXPECT_FLOAT_EQ(zl, 0.5f);
    EXPECT_EQ(c.remaining, 95);
    for (int i = 1; i < 96; ++i) { zl = zr = 0; c.mix(zl, zr, false); }
    EXPECT_NEAR(zl, 0.5f / 96, 1e-6);
    zl = zr = 0;
    c.mix(zl, zr, false);
    EXPECT_FLOAT_EQ(zl, 0);
    // A forced jump crossfades even between two real values.
    float a = 1, b = 1;
    c.mix(a, b, true);
    float x = -1, y = -1;
    c.mix(x, y, true, true);
    EXPECT_FLOAT_EQ(x, a);
    c.reset();
    EXPECT_EQ(c, RemoteAudioSampleContinuity{});
}
