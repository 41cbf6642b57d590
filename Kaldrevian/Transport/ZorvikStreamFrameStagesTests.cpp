/*
 * Checks the frame stage recorder through its public methods: medians for odd and even frame
 * counts, the frames it refuses, and replacement once it is full. Medians are compared with a
 * tolerance, as differences such as 10.001 - 10.0 are not exact in binary floating point.
 */
#include "Kaldrevian/Transport/ZorvikStreamFrameStages.h"
#include <gtest/gtest.h>
#include <cmath>

using Kaldrevian::ZorvikStreamFrameStages;

TEST(ZorvikStreamFrameStages, MediansOfEachIntervalInMilliseconds) {
    ZorvikStreamFrameStages stages(3);
    EXPECT_TRUE(stages.mediansMS().empty());
    // The names match the stage count, so the empty text comes from having no frame.
    EXPECT_EQ(stages.describe({"a", "b", "c"}), "");
    // Intervals a→b 1, 2, 9 ms and b→c 4, 5, 6 ms: medians 2 and 5.
    stages.record({10.0, 10.001, 10.005});
    stages.record({20.0, 20.009, 20.015});
    stages.record({30.0, 30.002, 30.007});
    ASSERT_EQ(stages.frames(), 3u);
    const auto m = stages.mediansMS();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NEAR(m[0], 2, 1e-6);
    EXPECT_NEAR(m[1], 5, 1e-6);
    EXPECT_EQ(stages.describe({"a", "b", "c"}), "a→b 2.00 ms, b→c 5.00 ms");
    // An even count: the mean of the two middle values.
    stages.record({40.0, 40.004, 40.012});
    // The a→b intervals are now 1, 2, 4 and 9 ms, and b→c 4, 5, 6 and 8 ms.
    EXPECT_NEAR(stages.mediansMS()[0], 3, 1e-6);
    EXPECT_NEAR(stages.mediansMS()[1], 5.5, 1e-6);
    stages.clear();
    EXPECT_EQ(stages.frames(), 0u);
}

TEST(ZorvikStreamFrameStages, IncompleteOrBackwardFramesAreNotCounted) {
    ZorvikStreamFrameStages stages(3);
    struct Case {
        const char* what;
        std::vector<std::optional<double>> stamps;
    };
    for (const Case& c : std::vector<Case>{{"a stamp missing", {1.0, std::nullopt, 2.0}},
                                           {"a stage before the last", {1.0, 2.0, 1.5}},
                                           {"not a number", {1.0, std::nan(""), 2.0}},
                                           {"too few stamps", {1.0, 2.0}}}) {
        stages.record(c.stamps);
        // One recorder serves all cases, so the count has to stay 0 from the first to the last.
        EXPECT_EQ(stages.frames(), 0u) << c.what;
    }
    // Equal stamps are a stage of no time, not a fault.
    stages.record({1.0, 1.0, 1.0});
    EXPECT_EQ(stages.frames(), 1u);
}

TEST(ZorvikStreamFrameStages, KeepsTheNewestFramesWithinItsLimit) {
    ZorvikStreamFrameStages stages(2);
    EXPECT_EQ(ZorvikStreamFrameStages::maximumFrames, 18'000u);
    for (std::size_t i = 0; i < ZorvikStreamFrameStages::maximumFrames; ++i) stages.record({0.0, 0.001});
    // As many newer frames of 7 ms replace every old one.
    for (std::size_t i = 0; i < ZorvikStreamFrameStages::maximumFrames; ++i) stages.record({0.0, 0.007});
    // Twice the limit was recorded, yet the count stops at the limit.
    EXPECT_EQ(stages.frames(), ZorvikStreamFrameStages::maximumFrames);
    EXPECT_NEAR(stages.mediansMS()[0], 7, 1e-6);
}
