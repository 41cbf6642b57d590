// The pacing buffer's choice of picture per refresh and the frame probe's
// lease, motion grid and rows.
#include "WindowsRemoteClient/Video/FrameProbe.h"
#include "WindowsRemoteClient/Video/PacingBuffer.h"
#include <gtest/gtest.h>
#include <cmath>

namespace WindowsRemoteClient {
namespace {

using Buffer = ZorvikStreamPacingBuffer<int>;

// Sets the fields directly. The buffer starts unprimed, with no schedule and no last arrival.
Buffer buffer(int fps, int capacity = 2) {
    Buffer b;
    b.fps = fps;
    b.maximumPictures = capacity;
    return b;
}

// Lists the waiting pictures oldest first, the order in which next() hands them out.
std::vector<int> waiting(const Buffer& b) {
    std::vector<int> out;
    for (auto& w : b.pictures) out.push_back(w.picture);
    return out;
}

// Each case starts from a fresh 60 fps buffer of capacity 2, which setUp changes before one call
// of next(). Limits are tried on both sides, such as 199 and 201 ms.
TEST(WindowsPacingBuffer, TheEdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Buffer&)> setUp;
        double now, target;
        std::optional<int> shown;
        std::vector<int> left;
        std::int64_t dropped;
    };
    const double p60 = 1.0 / 60;
    // The stale limit is the larger of three periods and 50 ms: 3/60 s is 50 ms, 3/15 s is 200 ms.
    // Only a picture with another behind it can go as stale, so the last one is kept however old
    // it is.
    const Case cases[] = {
        {"60 fps: the oldest of two, 60 ms old, goes (threshold 50 ms)",
         [](Buffer& b) { b.fps = 60, b.primed = true, b.push(1, 10.0), b.push(2, 10.05); }, 10.06, 10.07, 2, {}, 1},
        {"15 fps: 199 ms old stays (threshold 200 ms)",
         [](Buffer& b) { b.fps = 15, b.primed = true, b.push(1, 10.0), b.push(2, 10.1); }, 10.199, 10.2, 1, {2}, 0},
        {"15 fps: 201 ms old goes",
         [](Buffer& b) { b.fps = 15, b.primed = true, b.push(1, 10.0), b.push(2, 10.1); }, 10.201, 10.21, 2, {}, 1},
        {"a single young picture waits for a second with capacity 2",
         [](Buffer& b) { b.push(1, 10.0); }, 10.01, 10.02, std::nullopt, {1}, 0},
        {"a single picture one period old is shown", [](Buffer& b) { b.push(1, 10.0); }, 10.0 + p60, 10.03, 1, {}, 0},
        {"capacity 1 shows a single young picture at once",
         [](Buffer& b) { b.maximumPictures = 1, b.push(1, 10.0); }, 10.001, 10.01, 1, {}, 0},
        {"an arrival 251 ms after the last drops what waits",
         [](Buffer& b) { b.push(1, 10.0), b.push(2, 10.0), b.push(3, 10.251); }, 10.252, 10.26, std::nullopt, {3}, 2},
        {"nextTarget 16.7 ms after the target: not due, nothing moves",
         [](Buffer& b) { b.primed = true, b.nextTarget = 10.0167, b.push(1, 9.99), b.push(2, 9.995); }, 9.996, 10.0,
         std::nullopt, {1, 2}, 0},
        {"the target exactly 0.5 ms before nextTarget is due",
         [](Buffer& b) { b.primed = true, b.nextTarget = 10.0005, b.push(1, 9.99), b.push(2, 9.995); }, 9.996, 10.0,
         1, {2}, 0},
        {"now not before the target: nothing", [](Buffer& b) { b.primed = true, b.push(1, 9.9); }, 10.0, 10.0,
         std::nullopt, {1}, 0},
        {"a target that is not finite: nothing", [](Buffer& b) { b.primed = true, b.push(1, 9.9); }, 10.0, NAN,
         std::nullopt, {1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = buffer(60);
        c.setUp(b);
        auto got = b.next(c.now, c.target);
        EXPECT_EQ(got ? std::optional<int>(got->first) : std::nullopt, c.shown);
        // Also checked when nothing is shown: a refused refresh must leave the waiting pictures
        // for the next one.
        EXPECT_EQ(waiting(b), c.left);
        EXPECT_EQ(b.dropped, c.dropped);
    }
}

TEST(WindowsPacingBuffer, TheScheduleFollowsTheStreamAndCatchesUpOnItsOwnGrid) {
    const double p = 1.0 / 60;
    // The first picture: the next is due one period after this refresh.
    Buffer b = buffer(60);
    b.primed = true;
    b.push(1, 10.0), b.push(2, 10.001);
    auto got = b.next(10.002, 10.01);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 1);
    // The second value is the picture's age at the refresh: 10.002 less its arrival at 10.0.
    EXPECT_NEAR(got->second, 0.002, 1e-9);
    ASSERT_TRUE(b.nextTarget);
    // With no earlier schedule the target itself is the base, so the next picture is due at 10.01
    // plus one period.
    EXPECT_NEAR(*b.nextTarget, 10.01 + p, 1e-9);
    // A target 2.5 periods past nextTarget: the first multiple after it, counted from the old schedule.
    Buffer late = buffer(60);
    late.primed = true;
    late.nextTarget = 20.0;
    // Both pictures arrive shortly before now, so neither is stale and only the schedule is under
    // test.
    late.push(1, 20.0 + 2.4 * p), late.push(2, 20.0 + 2.45 * p);
    ASSERT_TRUE(late.next(20.0 + 2.46 * p, 20.0 + 2.5 * p));
    // The base is 20 + p and the target 20 + 2.5p, 1.5 periods later. floor(1.5) + 1 = 2 more
    // periods give 20 + 3p. Counting from the target would give 20 + 3.5p and shift the grid.
    EXPECT_NEAR(*late.nextTarget, 20.0 + 3 * p, 1e-9);
    // The rate is clamped for the period: 240 counts as 120.
    Buffer fast = buffer(240);
    EXPECT_DOUBLE_EQ(fast.period(), 1.0 / 120);
}

TEST(WindowsPacingBuffer, CapacityAndFlush) {
    Buffer b = buffer(60, 4);
    b.primed = true, b.nextTarget = 5;
    b.push(1, 1), b.push(2, 1), b.push(3, 1);
    // Values outside 1 to 4 are ignored whole: no picture goes and the run is not restarted.
    for (int ignored : {0, 5, -1}) {
        b.setMaximumPictures(ignored);
        EXPECT_EQ(b.maximumPictures, 4);
        EXPECT_EQ(waiting(b), (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(b.primed);
    }
    b.setMaximumPictures(1);
    EXPECT_EQ(b.maximumPictures, 1);
    // Shrinking from three waiting pictures to one drops 1 and 2, the oldest, and keeps the
    // newest.
    EXPECT_EQ(waiting(b), (std::vector<int>{3}));
    EXPECT_EQ(b.dropped, 2);
    EXPECT_FALSE(b.primed);
    EXPECT_FALSE(b.nextTarget);
    // Unlike the Mac viewer's buffer, the same capacity again still restarts the run.
    b.primed = true, b.nextTarget = 7;
    b.setMaximumPictures(1);
    EXPECT_FALSE(b.primed);
    EXPECT_FALSE(b.nextTarget);
    // More than the capacity on push: the oldest goes.
    b.push(4, 1.1);
    // The arrival is 0.1 s after the last, under the 0.25 s gap, so picture 3 goes through the
    // capacity limit and not as an old burst.
    EXPECT_EQ(waiting(b), (std::vector<int>{4}));
    EXPECT_EQ(b.dropped, 3);
    b.flush();
    EXPECT_TRUE(b.pictures.empty());
    EXPECT_EQ(b.dropped, 0);
    EXPECT_FALSE(b.lastArrival);
    // flush() resets the run and the drop total, but capacity and rate are settings and stay.
    EXPECT_EQ(b.maximumPictures, 1);
    EXPECT_EQ(b.fps, 60);
}

// Makes a uniform grey. BGRA gets v in all three colours, the other formats get luma v with
// neutral chroma 128, so one v means the same brightness in every format.
std::shared_ptr<Platform::Video::PixelBuffer> image(Platform::Video::PixelFormat format, int w, int h, std::uint8_t v) {
    auto b = Platform::Video::PixelBuffer::create(format, w, h);
    if (format == Platform::Video::PixelFormat::bgra) b->fill({v, v, v, 255});
    else b->fill({v, 128, 128});
    return b;
}

TEST(WindowsFrameProbe, TheLeaseKeepsValuesForFiveSecondsAndANewLeaseStartsEmpty) {
    S1FrameProbe probe;
    probe.recordValue("디코더 앞 대기 최대", 3, 9);
    EXPECT_TRUE(probe.values.empty()) << "nothing records before a lease";
    // The first read opens the lease at 10, and recording works from here on.
    auto rows = probe.statisticsRows(10);
    EXPECT_EQ(rows.count("표시 제출 FPS"), 0u) << "not in the lease's first second";
    EXPECT_EQ(rows.at("복구 감지"), 0);
    probe.recordValue("디코더 앞 대기 최대", 3, 10.2);
    probe.recordValue("디코더 앞 대기 최대", 7, 10.4);
    probe.recordValue("디코더 앞 대기 최대", -1, 10.5);
    // An infinite value would become the maximum; the 7 expected below shows that it was not
    // recorded.
    probe.recordValue("디코더 앞 대기 최대", INFINITY, 10.5);
    probe.recordValue("화면 변화율", 10, 10.5);
    probe.recordValue("화면 변화율", 30, 10.6);
    for (double t : {10.3, 10.5, 10.9}) probe.recordSubmission(t);
    rows = probe.statisticsRows(11);
    EXPECT_EQ(rows.at("디코더 앞 대기 최대"), 7) << "the maximum";
    EXPECT_EQ(rows.at("화면 변화율"), 20) << "the mean";
    EXPECT_EQ(rows.at("표시 제출 FPS"), 3);
    // Values older than a second give no row.
    rows = probe.statisticsRows(11.55);
    // The window now starts at 10.55, so the values from 10.2 and 10.4 are out. Of the two change
    // rates only the 30 from 10.6 remains, and the mean moves from 20 to 30.
    EXPECT_EQ(rows.count("디코더 앞 대기 최대"), 0u);
    EXPECT_EQ(rows.at("화면 변화율"), 30);
    // 6 s after the last read: a new lease.
    rows = probe.statisticsRows(17.6);
    // The read at 11.55 kept the lease until 16.55. This one comes later, so a new lease begins
    // and the old values are gone.
    EXPECT_TRUE(probe.values.empty());
    EXPECT_EQ(rows.count("표시 제출 FPS"), 0u);
    EXPECT_EQ(rows.count("화면 변화율"), 0u);
    EXPECT_DOUBLE_EQ(probe.leaseStart, 17.6);
    EXPECT_DOUBLE_EQ(probe.leaseUntil, 22.6);
    // At most 240 samples per name.
    for (int i = 0; i < 300; ++i) probe.recordValue("a", i, 17.7 + i * 0.001);
    EXPECT_EQ(probe.values["a"].size(), 240u);
    // Of the values 0 to 299 the oldest 60 were pushed out, so 60 is now the first.
    EXPECT_EQ(probe.values["a"].front().second, 60);
}

TEST(WindowsFrameProbe, ScreenChangeRateForEachFormat) {
    using F = Platform::Video::PixelFormat;
    for (F format : {F::bgra, F::nv12, F::i420, F::i444}) {
        SCOPED_TRACE(int(format));
        // A luma step of 10 counts as a change and 9 does not. The images are uniform, so either
        // the whole grid changes or none of it: 100 or 0.
        for (int step : {0, 10, 9}) {
            S1FrameProbe probe;
            // Opens the lease, without which no rate would be recorded.
            probe.statisticsRows(10);
            probe.sampleMotion(*image(format, 64, 36, 100), 10.1);
            // If this were not skipped, it would record 100 and become the new reference. The next
            // image would then record 0, and the mean would be 50.
            probe.sampleMotion(*image(format, 64, 36, 100 + step), 10.2); // under 0.25 s: skipped
            probe.sampleMotion(*image(format, 64, 36, 100 + step), 10.4);
            auto rows = probe.statisticsRows(10.5);
            ASSERT_EQ(rows.count("화면 변화율"), 1u);
            // BGRA luma is 0.114 B + 0.587 G + 0.299 R: grey v has luma v.
            EXPECT_NEAR(rows.at("화면 변화율"), step >= 10 ? 100 : 0, 1e-9) << step;
        }
    }
    // Too small, and more than 1 s apart: no rate.
    S1FrameProbe probe;
    probe.statisticsRows(10);
    // One image is too narrow at 15 and the other too low at 8, and neither may leave a grid to
    // compare with.
    probe.sampleMotion(*image(F::bgra, 15, 36, 0), 10.1);
    probe.sampleMotion(*image(F::bgra, 64, 8, 0), 10.4);
    EXPECT_FALSE(probe.lastGrid);
    probe.sampleMotion(*image(F::bgra, 64, 36, 0), 10.5);
    // 1.1 s after the stored grid, so even a step of 50 gives no rate.
    probe.sampleMotion(*image(F::bgra, 64, 36, 50), 11.6);
    EXPECT_EQ(probe.statisticsRows(11.7).count("화면 변화율"), 0u);
}

TEST(WindowsFrameProbe, SendTimeEstimatesOnlyWithAFreshTraceAndDefinedEstimates) {
    S1FrameProbe probe;
    probe.statisticsRows(10);
    // The send time is a window from 10.0 to 10.01, middle 10.005, which gives the error of 5 ms.
    // Submission at 10.04 is then 35 ms after the middle, 30 after the latest and 40 after the
    // earliest possible send.
    probe.trace = S1FrameTrace{Kaldrevian::S1FrameTiming{0x1234567890ABCDEFull, 10.0, 10.01}, 10.02, 10.03, 10.04, 10.05};
    auto rows = probe.statisticsRows(10.5);
    const std::map<std::string, double> want = {
        {"송신→표시 제출 추정", 35}, {"송신→표시 예약 추정", 45}, {"송신→표시 제출 하한", 30},
        {"송신→표시 제출 상한", 40}, {"시계 오차 ±", 5},          {"송신→수신 추정", 15},
        {"송신→디코딩 완료 추정", 25}, {"frameIDHigh", 0x12345678}, {"frameIDLow", 0x90ABCDEF}};
    // The 64-bit frame id is split in two because the rows are doubles, which hold whole numbers
    // exactly only up to 53 bits.
    for (auto& [name, value] : want) {
        ASSERT_EQ(rows.count(name), 1u) << name;
        EXPECT_NEAR(rows.at(name), value, 1e-6) << name;
    }
    // More than 1 s after the submission: none of them.
    rows = probe.statisticsRows(11.1);
    for (auto& [name, value] : want) EXPECT_EQ(rows.count(name), 0u) << name;
    // A window that makes no sense (earliest after latest): none.
    probe.trace = S1FrameTrace{Kaldrevian::S1FrameTiming{1, 10.02, 10.0}, std::nullopt, 10.03, 11.0, 11.01};
    // The submission at 11.0 is only 0.2 s old, so age is not the reason here: the reversed window
    // alone has to suppress the rows.
    rows = probe.statisticsRows(11.2);
    for (auto& [name, value] : want) EXPECT_EQ(rows.count(name), 0u) << name;
}

TEST(WindowsFrameProbe, RecoveryIsReportedOnceAfterAFlush) {
    S1FrameProbe probe;
    probe.statisticsRows(10);
    probe.recordValue("디코더 앞 대기 최대", 3, 10.1);
    // Drops the recorded values and marks a recovery, but leaves the lease, so recording goes on
    // without a new read.
    probe.flush();
    EXPECT_TRUE(probe.values.empty());
    EXPECT_DOUBLE_EQ(probe.leaseUntil, 15) << "the lease stays";
    EXPECT_EQ(probe.statisticsRows(10.2).at("복구 감지"), 1);
    // The read before has used up the mark, so one flush is reported in one read only.
    EXPECT_EQ(probe.statisticsRows(10.3).at("복구 감지"), 0);
}

} // namespace
} // namespace WindowsRemoteClient
