#include "Kaldrevian/Transport/ZorvikStreamPacingBuffer.h"
#include "Kaldrevian/Transport/ZorvikStreamPresentationWindow.h"
#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace Kaldrevian;

namespace {
using Buffer = ZorvikStreamPacingBuffer<int>;
struct Drops {
    std::vector<int> seen;
    auto handler() {
        return [this](int p) { seen.push_back(p); };
    }
};
} // namespace

TEST(ZorvikStreamPacingBuffer, CreationLimitsTheRate) {
    EXPECT_EQ(Buffer(10).fps, 15);
    EXPECT_EQ(Buffer(240).fps, 120);
    Buffer b(60);
    EXPECT_EQ(b.maximumPictures, 2);
    EXPECT_FALSE(b.primed);
    EXPECT_FALSE(b.nextTarget);
    EXPECT_EQ(b.lastSkip, Buffer::Skip::none);
    EXPECT_DOUBLE_EQ(ZorvikStreamPresentationWindow(10).period, 1.0 / 15);
    EXPECT_DOUBLE_EQ(ZorvikStreamPresentationWindow(240).period, 1.0 / 120);
}

TEST(ZorvikStreamPacingBuffer, SetMaximumPictures) {
    for (std::int64_t ignored : {0, 5, 2}) {
        Buffer b(60);
        Drops d;
        b.primed = true;
        b.nextTarget = 3.0;
        b.setMaximumPictures(ignored, d.handler());
        EXPECT_EQ(b.maximumPictures, 2) << ignored;
        EXPECT_TRUE(b.primed) << ignored;
        EXPECT_EQ(b.nextTarget, 3.0) << ignored;
    }
    Buffer b(60);
    Drops d;
    b.setMaximumPictures(4, d.handler());
    for (int i = 1; i <= 3; ++i) b.append(i, 1 + i * 0.01, d.handler());
    b.primed = true;
    b.nextTarget = 2.0;
    b.setMaximumPictures(1, d.handler());
    EXPECT_EQ(d.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(b.dropped, 2);
    ASSERT_EQ(b.pictures.size(), 1u);
    EXPECT_EQ(b.pictures.front().picture, 3);
    EXPECT_FALSE(b.primed);
    EXPECT_FALSE(b.nextTarget);
}

TEST(ZorvikStreamPacingBuffer, AppendDropsExcessAndStaleGroups) {
    Buffer b(60);
    Drops d;
    for (int i = 1; i <= 3; ++i) b.append(i, 1 + i * 0.01, d.handler());
    EXPECT_EQ(d.seen, (std::vector<int>{1}));
    EXPECT_EQ(b.pictures.size(), 2u);
    // 0.3 s after the previous append: everything waiting is flushed first.
    b.append(4, 1.03 + 0.3, d.handler());
    EXPECT_EQ(d.seen, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(b.pictures.size(), 1u);
    EXPECT_EQ(b.pictures.front().picture, 4);
    EXPECT_EQ(b.lastArrival, 1.33);
    EXPECT_EQ(b.dropped, 3);
    b.reset();
    EXPECT_EQ(b.dropped, 0);
    EXPECT_TRUE(b.pictures.empty());
    EXPECT_FALSE(b.lastArrival);
}

TEST(ZorvikStreamPacingBuffer, TakeThresholds) {
    // fps, age that stays, age that is dropped
    struct Case { std::int64_t fps; double threshold; };
    for (auto c : {Case{60, 0.05}, Case{120, 0.05}, Case{15, 0.2}}) {
        Buffer b(c.fps);
        Drops d;
        b.append(1, 10, d.handler());
        b.append(2, 10.001, d.handler());
        auto kept = b.take(10 + c.threshold - 0.0005, d.handler());
        ASSERT_TRUE(kept) << c.fps;
        EXPECT_EQ(kept->first, 1) << c.fps;
        b.append(3, 10.002, d.handler());
        auto dropped = b.take(10.001 + c.threshold + 0.0005, d.handler());
        ASSERT_TRUE(dropped) << c.fps;
        EXPECT_EQ(dropped->first, 3) << c.fps;
        EXPECT_EQ(d.seen, (std::vector<int>{2})) << c.fps;
    }
}

TEST(ZorvikStreamPacingBuffer, TakeReturnsTheLastPictureHoweverOld) {
    Buffer b(60);
    Drops d;
    b.append(1, 5, d.handler());
    auto one = b.take(6, d.handler());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, 1);
    EXPECT_DOUBLE_EQ(one->second, 1.0);
    b.append(2, 7, d.handler());
    b.append(3, 7, d.handler());
    auto two = b.take(8, d.handler());
    ASSERT_TRUE(two);
    EXPECT_EQ(two->first, 3);
    EXPECT_EQ(d.seen, (std::vector<int>{2}));
    EXPECT_FALSE(b.take(8, d.handler()));
    // A clock that steps back gives age 0, never negative.
    b.append(4, 9, d.handler());
    EXPECT_EQ(b.take(8.5, d.handler())->second, 0.0);
}

TEST(ZorvikStreamPresentationWindow, UpdateAcceptsOnlyPlausibleTicks) {
    ZorvikStreamPresentationWindow w(60);
    w.update(0.0, 0.1, 1.0 / 60);
    EXPECT_EQ(w.target, 0.1);
    w.update(0.0, 0.1001, 1.0 / 60);
    EXPECT_FALSE(w.target);
    for (double period : {0.0009, 0.11}) {
        w.update(1.0, 1.01, 1.0 / 60);
        ASSERT_TRUE(w.target);
        w.update(1.0, 1.01, period);
        EXPECT_FALSE(w.target) << period;
        EXPECT_EQ(w.displayPeriod, 1.0 / 60) << period;
    }
    w.update(1.0, 1.0, 0.01);
    EXPECT_FALSE(w.target);
    w.update(NAN, 1.0, 0.01);
    EXPECT_FALSE(w.target);
}

namespace {
// Drives display ticks at `hz` for `seconds` and returns the targets handed out.
std::vector<double> present(std::int64_t fps, double hz, double seconds) {
    ZorvikStreamPresentationWindow w(fps);
    std::vector<double> shown;
    double tick = 1.0 / hz;
    for (int k = 0; k * tick < seconds; ++k) {
        double now = 100 + k * tick;
        w.update(now, now + tick, tick);
        if (auto t = w.next(now)) shown.push_back(*t);
    }
    return shown;
}
} // namespace

TEST(ZorvikStreamPresentationWindow, SixtyOnOneHundredTwenty) {
    ZorvikStreamPresentationWindow w(60);
    double tick = 1.0 / 120;
    std::vector<int> presentedTicks;
    for (int k = 0; k < 240; ++k) {
        double now = 100 + k * tick;
        w.update(now, now + tick, tick);
        if (w.next(now)) presentedTicks.push_back(k);
    }
    ASSERT_EQ(presentedTicks.size(), 120u);
    for (size_t i = 0; i < presentedTicks.size(); ++i) EXPECT_EQ(presentedTicks[i], int(2 * i));
}

TEST(ZorvikStreamPresentationWindow, ContentRateOnOtherDisplays) {
    for (std::int64_t fps : {24, 30, 60}) {
        for (double hz : {60.0, 144.0}) {
            auto shown = present(fps, hz, 2.0);
            double period = 1.0 / double(fps), tick = 1.0 / hz;
            double tolerance = std::min({tick / 4, period / 4, 0.004});
            EXPECT_NEAR(double(shown.size()), 2.0 * double(fps), 1) << fps << " on " << hz;
            // Each presentation is the first tick at or just before its step of
            // the content cadence, so the cadence never drifts.
            for (size_t i = 1; i < shown.size(); ++i) {
                double late = shown[i] - (shown[0] + double(i) * period);
                EXPECT_GE(late, -tolerance - 1e-9) << fps << " on " << hz << " at " << i;
                EXPECT_LT(late, tick) << fps << " on " << hz << " at " << i;
                if (double(fps) * 2 <= hz) {
                    EXPECT_GE(shown[i] - shown[i - 1], tick * 2 - 1e-9);
                }
            }
        }
    }
}

TEST(ZorvikStreamPresentationWindow, StallKeepsThePhase) {
    ZorvikStreamPresentationWindow w(30);
    double period = 1.0 / 30, tick = 1.0 / 60;
    w.update(10, 10 + tick, tick);
    ASSERT_EQ(w.next(10), 10 + tick);
    double phase = 10 + tick;
    // Several periods without a presentation attempt.
    double now = 10.25;
    w.update(now, now + tick, tick);
    auto t = w.next(now);
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(*t, now + tick);
    ASSERT_TRUE(w.nextTarget);
    EXPECT_GT(*w.nextTarget, *t);
    EXPECT_LE(*w.nextTarget, *t + period + 1e-9);
    double steps = (*w.nextTarget - phase) / period;
    EXPECT_NEAR(steps, std::round(steps), 1e-6);
}

TEST(ZorvikStreamPresentationWindow, NothingWhileAPresentationIsPending) {
    ZorvikStreamPresentationWindow w(120);
    w.update(1.0, 1.02, 0.01);
    ASSERT_EQ(w.next(1.0), 1.02);
    w.update(1.0, 1.03, 0.01);
    EXPECT_FALSE(w.next(1.0));       // reserved 1.02 lies 20 ms ahead
    EXPECT_FALSE(w.next(1.0194));    // still 0.6 ms ahead
    EXPECT_EQ(w.next(1.0196), 1.03); // 0.4 ms ahead: free again
    w.update(2.0, 2.0004, 0.01);
    EXPECT_FALSE(w.next(2.0)); // the tick's target is too close
    EXPECT_FALSE(ZorvikStreamPresentationWindow(60).next(1.0));
}
