/*
 * Checks the size, byte and encoder-setting arithmetic with fixed numbers, then runs real
 * measurements on generated pictures. The measuring tests steer the code through WindowHooks:
 * encodedSize tells them which candidate has begun, forceKeyFrame provokes a failure, and budgetUS
 * keeps a slow machine from causing one. The last test keeps the default budget for its first call
 * and holds back a kernel callback to make the time run out.
 */
#include "ZorvikHEVCQuality/HEVCWindow.h"
#include "ZorvikHEVCQuality/tests/TestPictures.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ZorvikHEVCQuality {
namespace {

using namespace TestPictures;

// Tests of what is measured run under any load: the one-second budget is
// exercised by the held-back callback below and measured in the benchmark.
constexpr std::int64_t relaxedBudget = 60'000'000;

// Input for one call; images[i] was captured at timestamps[i], in microseconds.
struct Window {
    std::vector<QualityPixel> images;
    std::vector<std::int64_t> timestamps;
};

Window window(int w, int h) {
    Window out;
    // Four is the only count the measurement accepts. The times start at 5 seconds rather than 0,
    // so the subtraction of the first timestamp is exercised, and step by about one frame at 60
    // fps.
    for (int i = 0; i < 4; ++i) {
        out.images.push_back(detailed(w, h, i));
        out.timestamps.push_back(5'000'000 + i * 16'667);
    }
    return out;
}

TEST(HEVCWindow, CandidateSizes) {
    // Covers plain scaling (2304 x 960 / 4096 = 540), a window smaller than the edge that keeps
    // its size, odd sides rounded down, and a flat window whose height is raised to 16.
    struct Row { int W, H, e, w, h; } rows[] = {
        {4096, 2304, 960, 960, 540}, {4096, 2304, 1920, 1920, 1080}, {1000, 700, 1280, 1000, 700},
        {1001, 701, 1280, 1000, 700}, {4096, 16, 960, 960, 16}, {1280, 720, 960, 960, 540},
    };
    for (const auto& r : rows) {
        const auto s = candidateSize(r.W, r.H, r.e);
        EXPECT_EQ(s.width, r.w) << r.W << " x " << r.H << " at " << r.e;
        EXPECT_EQ(s.height, r.h) << r.W << " x " << r.H << " at " << r.e;
    }
}

TEST(HEVCWindow, WireModel) {
    const auto total = wireTotal({1000, 200, 200, 200}, {24, 40, 8});
    EXPECT_EQ(total, 1750u);
    // 1750 / 4 is 437.5 and rounds up to 438, while the mean below truncates 250.75 to 250.
    EXPECT_EQ(wireBytesOf(total), 438u);
    EXPECT_EQ(meanOfFour(1003), 250);
}

TEST(HEVCWindow, EncoderSettings) {
    auto s = encoderSettings(60, 5'000'000, true, false);
    EXPECT_EQ(s.preset, "superfast");
    EXPECT_EQ(s.tune, "zerolatency");
    EXPECT_EQ(s.bframes, 0);
    EXPECT_EQ(s.keyframeMax, 240);
    EXPECT_EQ(s.fpsNum, 60);
    EXPECT_EQ(s.fpsDenom, 1);
    EXPECT_EQ(s.bitrateKbps, 5000);
    // 5,000,000 / 8 = 625,000 bytes, and 625,000 x 8 / 1000 leads back to the 5000 kbit expected
    // for both VBV values.
    EXPECT_EQ(s.dataRateBytes, 625'000) << "bitrate / 8 bytes per one second";
    EXPECT_EQ(s.vbvMaxKbps, 5000);
    EXPECT_EQ(s.vbvBufferKbit, 5000);
    EXPECT_EQ(s.frameThreads, 1);
    s = encoderSettings(30, 8'000'000, false, true);
    EXPECT_EQ(s.preset, "ultrafast");
    EXPECT_EQ(s.keyframeMax, 120);
    // With rateWindow off these three keep their zero defaults, though the average bitrate is
    // still set.
    EXPECT_EQ(s.dataRateBytes, 0);
    EXPECT_EQ(s.vbvMaxKbps, 0);
    EXPECT_EQ(s.vbvBufferKbit, 0);
}

TEST(HEVCWindow, MeasuresEachCandidate) {
    QualityKernels kernels(5);
    auto w = window(1280, 720);
    std::vector<std::pair<int, int>> sizes;
    WindowHooks hooks;
    // Called once per candidate before its encoder opens, so the list also proves the order in
    // which the edges were handled.
    hooks.encodedSize = [&](int width, int height) { sizes.emplace_back(width, height); };
    hooks.budgetUS = relaxedBudget;
    const auto r = measureHEVCWindowWith(kernels, w.images, w.timestamps, {960, 1280}, 60, 8'000'000, true, false,
                                         [] { return true; }, hooks);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].edge, 960);
    EXPECT_EQ(r[1].edge, 1280);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{960, 540}, {1280, 720}}));
    for (const auto& m : r) {
        EXPECT_GE(m.mse, 0.0);
        EXPECT_GE(m.edgeMSE, 0.0);
        EXPECT_GT(m.wireBytes, 0u);
        EXPECT_GT(m.encodeUS, 0);
        EXPECT_GT(m.decodeUS, 0);
    }
    // At 1280 the 1280 x 720 window isn't scaled at all, while 960 drops detail before the encoder
    // sees it.
    EXPECT_LT(r[1].mse, r[0].mse) << "the full size reproduces detail better";
}

TEST(HEVCWindow, OddWindowEncodesEvenSizes) {
    QualityKernels kernels(5);
    auto w = window(1001, 701);
    std::vector<std::pair<int, int>> sizes;
    WindowHooks hooks;
    hooks.encodedSize = [&](int width, int height) { sizes.emplace_back(width, height); };
    hooks.budgetUS = relaxedBudget;
    const auto r = measureHEVCWindowWith(kernels, w.images, w.timestamps, {1280, 960}, 30, 4'000'000, false, true,
                                         [] { return true; }, hooks);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].edge, 1280) << "the requested edge, not the encoded width";
    // At 1280 the size is only made even. At 960 the height is 701 x 960 / 1001, about 672.3,
    // which gives 672.
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{1000, 700}, {960, 672}}));
}

TEST(HEVCWindow, AnExtraKeyFrameFailsTheWholeCall) {
    QualityKernels kernels(5);
    auto w = window(640, 360);
    WindowHooks hooks;
    int candidate = 0;
    // Both edges exceed the 640-pixel window, so both candidates encode at the same size and only
    // a count can tell them apart. It already reads 2 when frame 0 of the second candidate asks
    // about its key frame.
    hooks.encodedSize = [&](int, int) { ++candidate; };
    // The second candidate's encoder makes frame 2 a key frame too.
    hooks.forceKeyFrame = [&](int frame) { return frame == 0 || (candidate == 2 && frame == 2); };
    hooks.budgetUS = relaxedBudget;
    try {
        measureHEVCWindowWith(kernels, w.images, w.timestamps, {960, 1280}, 60, 8'000'000, false, true, [] { return true; }, hooks);
        // Reached only if the call returned. The first candidate was measured without trouble, yet
        // its result must not come back alone.
        ADD_FAILURE() << "no error";
    } catch (const QualityFailure& e) {
        EXPECT_STREQ(e.what(), "Quality observation unavailable");
    }
}

TEST(HEVCWindow, CancelledDuringTheSecondCandidate) {
    QualityKernels kernels(5);
    auto w = window(640, 360);
    std::atomic<bool> current{true};
    WindowHooks hooks;
    int candidate = 0;
    hooks.encodedSize = [&](int, int) {
        // The flag turns after the checkpoint at the top of the candidate loop, so the one before
        // its first frame is the next to see it.
        if (++candidate == 2) current = false;
    };
    hooks.budgetUS = relaxedBudget;
    EXPECT_THROW(measureHEVCWindowWith(kernels, w.images, w.timestamps, {960, 1280}, 60, 8'000'000, false, true,
                                       [&] { return current.load(); }, hooks),
                 QualityCancelled);
    current = false;
    // The default budget is enough here because the call ends at its first checkpoint, before a
    // picture is touched.
    EXPECT_THROW(measureHEVCWindowWith(kernels, w.images, w.timestamps, {960, 1280}, 60, 8'000'000, false, true,
                                       [&] { return current.load(); }),
                 QualityCancelled)
        << "cancellation is checked first";
}

// The compare's callback comes only after the budget: the wait is bounded and
// the late callback finds the measurement gone.
TEST(HEVCWindow, AHeldBackCallbackEndsTheMeasurementWithinTheBudget) {
    QualityKernels kernels(5);
    auto w = window(64, 64); // small: only the held-back compare costs time
    std::mutex mutex;
    std::vector<QualityKernels::Deliver> held;
    // Scaling results pass straight through, so the measurement gets as far as the compare and
    // then waits for a callback that is kept here. The mutex guards the list against a callback on
    // another thread.
    kernels.setCallbackHook([&](QualityKernels::Stage stage, QualityKernels::Deliver deliver) {
        if (stage != QualityKernels::Stage::compare) return deliver();
        std::lock_guard guard(mutex);
        held.push_back(std::move(deliver));
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        // No hooks are passed, so the one-second default budget applies.
        measureHEVCWindowWith(kernels, w.images, w.timestamps, {960, 1280}, 60, 8'000'000, false, true, [] { return true; });
        ADD_FAILURE() << "no error";
    } catch (const QualityFailure& e) {
        EXPECT_STREQ(e.what(), "Quality observation unavailable");
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The wait has to last until the deadline; the lower bound leaves 10 ms of slack.
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::seconds(5)) << "bounded by the budget, not by the callback";
    // The hook refers to local variables and would also hold the compares of the next measurement,
    // so it is removed first.
    kernels.setCallbackHook(nullptr);
    {
        std::lock_guard guard(mutex);
        // The first candidate's compare timed out and ended the call, so the second never reached
        // its own.
        ASSERT_EQ(held.size(), 1u) << "the compare was reached";
        // The callback owns its slot through a shared_ptr, so delivering now writes to live memory
        // although nobody waits for it.
        held[0](); // late: dropped
        held.clear();
    }
    WindowHooks relaxed;
    relaxed.budgetUS = relaxedBudget;
    // Uses the same kernels again to show that a timed-out measurement leaves them usable.
    const auto r = measureHEVCWindowWith(kernels, w.images, w.timestamps, {960, 1280}, 60, 8'000'000, false, true, [] { return true; }, relaxed);
    EXPECT_EQ(r.size(), 2u) << "the next measurement runs";
}

} // namespace
} // namespace ZorvikHEVCQuality
