/*
 * Checks the limits applied to target and ceiling, and which round-trip samples the baseline
 * accepts, expires or pushes out. Times are plain numbers passed in, so no clock is involved.
 */
#include "Kaldrevian/Transport/ZorvikStreamS2RateRecords.h"
#include <gtest/gtest.h>
#include <cmath>

using namespace Kaldrevian;

TEST(ZorvikStreamS2Controller, Configure) {
    struct Case { std::int64_t bitrate; bool reset; std::int64_t targetBefore; std::int64_t ceiling; std::int64_t target; };
    // The rows cover a rate below the floor, one above the ceiling, and two without reset where
    // the old target lies above and below the new ceiling.
    const Case cases[] = {
        {1000000, true, 0, 3000000, 3000000},
        {50000000, true, 0, 30000000, 10000000},
        {5000000, false, 8000000, 5000000, 5000000},
        {5000000, false, 4000000, 5000000, 4000000},
    };
    for (auto c : cases) {
        ZorvikStreamS2Controller s;
        s.target = c.targetBefore;
        // Values that a reset would overwrite, so the rows without one can show that they survive.
        s.reason = "engine";
        s.healthySince = 3;
        s.reducedThisEpisode = true;
        s.sampled = 9;
        s.configure(c.bitrate, c.reset);
        EXPECT_EQ(s.ceiling, c.ceiling) << c.bitrate;
        EXPECT_EQ(s.target, c.target) << c.bitrate;
        if (c.reset) {
            EXPECT_EQ(s.reason, "시작 전송량");
            EXPECT_FALSE(s.healthySince);
            EXPECT_FALSE(s.reducedThisEpisode);
            EXPECT_EQ(s.sampled, -INFINITY);
            EXPECT_EQ(s.changed, -INFINITY);
        } else {
            EXPECT_EQ(s.reason, "engine");
            EXPECT_EQ(s.healthySince, 3.0);
            EXPECT_EQ(s.sampled, 9.0);
        }
    }
}

TEST(ZorvikStreamS2Baseline, Record) {
    ZorvikStreamS2Baseline b;
    b.record(false, 0.05, 1);
    EXPECT_TRUE(b.samples.empty()) << "an untrusted sample into an empty baseline";
    b.record(true, 0.05, 1);
    EXPECT_EQ(b.reference, 0.05);
    b.record(false, 0.05, 2);
    EXPECT_EQ(b.samples.size(), 1u) << "equal to the minimum";
    b.record(false, 0.04, 3);
    EXPECT_EQ(b.samples.size(), 2u);
    EXPECT_EQ(b.reference, 0.04);
    // 30 is the first value out of range at the top, while 0 is still valid, as the next record
    // shows.
    for (double bad : {30.0, -0.001, double(INFINITY), double(NAN)}) b.record(true, bad, 4);
    EXPECT_EQ(b.samples.size(), 2u);
    b.record(true, 0.0, 4);
    EXPECT_EQ(b.reference, 0.0);
    // A time of NaN is refused before anything expires, so the three samples stay.
    b.record(true, 0.1, NAN);
    EXPECT_EQ(b.samples.size(), 3u);
}

TEST(ZorvikStreamS2Baseline, WindowAndCap) {
    ZorvikStreamS2Baseline b;
    // All 129 samples fall within 1.28 s, so the cap and not the window removes the first, 0.010.
    for (int i = 0; i < 129; ++i) b.record(true, 0.01 + i * 0.001, 100 + i * 0.01);
    ASSERT_EQ(b.samples.size(), 128u);
    EXPECT_DOUBLE_EQ(b.samples.front().value, 0.011) << "the 129th pushes out the oldest";
    b.record(true, 0.5, 200); // 30 s after nothing of the above is left
    ASSERT_EQ(b.samples.size(), 1u);
    EXPECT_EQ(b.reference, 0.5);
    std::vector<ZorvikStreamS2Baseline::Sample> stale{{10, 0.02}, {15, 0.01}};
    // At 46 the samples are 36 and 31 s old, both expired. At 40 the older is exactly 30 s old and
    // still counts, but 0.01 is smaller. At 12 the sample from 15 lies ahead.
    EXPECT_FALSE(ZorvikStreamS2Baseline::minimum(stale, 46));
    EXPECT_EQ(ZorvikStreamS2Baseline::minimum(stale, 40), 0.01);
    EXPECT_EQ(ZorvikStreamS2Baseline::minimum(stale, 12), 0.02) << "later samples are not counted";
}
