/*
 * Checks the clock estimate and the frame probe with hand-worked times in seconds. The clock tests
 * share one first exchange, whose remote clock runs about 490 s ahead, then merge, replace, shift
 * or query it. The probe tests fill pending directly, as finish only acts on serials found there.
 */
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include <gtest/gtest.h>
#include <bit>
#include <cmath>
#include <limits>

using namespace Kaldrevian;

namespace {
S1RemoteClock firstExchange() {
    S1RemoteClock c;
    // The offset is at least 500.003 - 10.010 - 0.001 = 489.992 and at most 500.002 - 10.000 +
    // 0.001 = 490.003.
    c.update(10.000, 500.002, 500.003, 10.010);
    return c;
}
} // namespace

TEST(S1RemoteClock, FirstExchangeSetsTheBounds) {
    auto c = firstExchange();
    ASSERT_TRUE(c.lower && c.upper);
    EXPECT_NEAR(*c.lower, 489.992, 1e-9);
    EXPECT_NEAR(*c.upper, 490.003, 1e-9);
    EXPECT_DOUBLE_EQ(c.anchor, 10.010);
}

TEST(S1RemoteClock, LaterExchangesNarrowOrReplace) {
    // Inside the stored interval widened by the drift: narrows.
    auto c = firstExchange();
    // After 4.994 s the drift is about 0.001, widening the stored interval to roughly [489.991,
    // 490.004]. The new one lies wholly inside, so the intersection equals the new bounds.
    c.update(15.000, 505.001, 505.002, 15.004); // new [489.997, 490.002]
    EXPECT_NEAR(*c.lower, 489.997, 1e-9);
    EXPECT_NEAR(*c.upper, 490.002, 1e-9);
    EXPECT_DOUBLE_EQ(c.anchor, 15.004);
    // Does not meet the stored one: replaced.
    auto r = firstExchange();
    r.update(15.000, 600.001, 600.002, 15.004);
    EXPECT_NEAR(*r.lower, 584.997, 1e-9);
    EXPECT_NEAR(*r.upper, 585.002, 1e-9);
    // The anchor more than 10 s old: replaced even though they meet.
    auto old = firstExchange();
    // The reply comes 10.992 s after the anchor at 10.010, past the 10 s lifetime.
    old.update(21.000, 511.0, 511.0005, 21.002);
    EXPECT_NEAR(*old.lower, 511.0005 - 21.002 - 0.001, 1e-9);
}

TEST(S1RemoteClock, ImplausibleExchangesChangeNothing) {
    struct Case { const char* name; double t0, t1, t2, t3; };
    // In the third row, processing takes 12.1 ms against a 10 ms round trip plus 2 ms of slack.
    const Case cases[] = {
        {"round trip 2.1 s", 20, 510, 510.001, 22.1},
        {"negative processing", 20, 510.002, 510.001, 20.01},
        {"processing longer than round trip + 2 ms", 20, 510, 510.0121, 20.01},
        {"negative round trip", 20, 510, 510.001, 19.9},
        {"t0 below 0", -1, 510, 510.001, -0.99},
        {"t1 zero", 20, 0, 0.001, 20.01},
        {"not finite", 20, std::numeric_limits<double>::infinity(), 510, 20.01},
    };
    for (const auto& k : cases) {
        auto c = firstExchange();
        auto before = c;
        c.update(k.t0, k.t1, k.t2, k.t3);
        // Equality covers the anchor too: a rejected exchange must not make the old bounds look
        // fresher.
        EXPECT_EQ(c, before) << k.name;
    }
}

TEST(S1RemoteClock, Shifted) {
    auto c = firstExchange();
    auto s = c.shifted(2.5);
    EXPECT_NEAR(*s.lower, 489.992 - 2.5, 1e-9);
    EXPECT_NEAR(*s.upper, 490.003 - 2.5, 1e-9);
    // The anchor moves up while the bounds move down, because the local clock now reads 2.5 s
    // more.
    EXPECT_DOUBLE_EQ(s.anchor, 12.510);
    auto n = c.shifted(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(n.lower);
    EXPECT_FALSE(n.upper);
    EXPECT_EQ(n.anchor, 0);
    EXPECT_FALSE(S1RemoteClock{}.shifted(1).lower);
}

TEST(S1RemoteClock, LocalInterval) {
    auto c = firstExchange();
    double a = 500.5;
    auto t = c.localInterval(a, 11.0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, std::bit_cast<std::uint64_t>(a));
    // The drift is 0.99 * 0.0002, about 0.0002 s, added outward at both ends.
    double drift = (11.0 - 10.010) * 0.0002;
    EXPECT_NEAR(t->earliestSent, a - 490.003 - drift, 1e-9);
    EXPECT_NEAR(t->latestSent, a - 489.992 + drift, 1e-9);
    EXPECT_FALSE(c.localInterval(a, 10.010 + 11));
    EXPECT_FALSE(c.localInterval(0, 11.0));
    EXPECT_FALSE(c.localInterval(a, 10.0)); // before the anchor
    // The earliest send works out at about 14.997, beyond the 11.002 allowed.
    EXPECT_FALSE(c.localInterval(500.0 + 5, 11.0)); // sent more than 2 ms in the future
    EXPECT_FALSE(S1RemoteClock{}.localInterval(a, 11.0));
}

TEST(S1FrameLifecycleProbe, Finish) {
    S1FrameLifecycleProbe p;
    p.leaseUntil = 100;
    p.finish(7, "shown", 1.0, 10); // not pending
    EXPECT_TRUE(p.finished.empty());

    p.pending[1] = {.id = "f1", .complete = 9.9};
    p.finish(1, "shown", 10.016, 10);
    ASSERT_EQ(p.finished.size(), 1u);
    EXPECT_EQ(p.finished[0].ended, 10);
    EXPECT_EQ(p.finished[0].scheduled, 10.016);
    EXPECT_EQ(p.finished[0].outcome, "shown");
    EXPECT_TRUE(p.pending.empty());

    p.pending[2] = {.id = "f2"};
    p.finish(2, "dropped", std::nullopt, 101); // lease over
    EXPECT_TRUE(p.pending.empty());
    EXPECT_EQ(p.finished.size(), 1u);
}

TEST(S1FrameLifecycleProbe, KeepsTheLast240WithinOneAndAHalfSeconds) {
    S1FrameLifecycleProbe p;
    p.leaseUntil = 1000;
    for (std::uint64_t i = 0; i < 241; ++i) {
        p.pending[i] = {.id = std::to_string(i)};
        // The 241 finishes span only 0.24 s, so age removes nothing and the count cap drops id 0.
        p.finish(i, "shown", std::nullopt, 20 + double(i) * 0.001);
    }
    ASSERT_EQ(p.finished.size(), 240u);
    EXPECT_EQ(p.finished.front().id, "1");
    EXPECT_EQ(p.finished.back().id, "240");
    // 1.5 s after the newest plus a bit: all pruned at the next finish.
    p.pending[999] = {.id = "late"};
    // The newest kept entry is now 1.5001 s old. Pruning precedes the append, so the late entry
    // survives alone.
    p.finish(999, "shown", std::nullopt, 20.240 + 1.5001);
    ASSERT_EQ(p.finished.size(), 1u);
    EXPECT_EQ(p.finished[0].id, "late");
}
