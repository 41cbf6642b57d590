#include "Kaldrevian/Protocol/ZorvikStreamScrollState.h"
#include <gtest/gtest.h>
#include <limits>

using namespace Kaldrevian;
using P = ZorvikStreamScrollPhase;
using Out = ZorvikStreamScrollState::Output;
using Steps = std::vector<Out>;

TEST(ZorvikStreamScrollState, AccumulatesRemaindersAcrossAGesture) {
    ZorvikStreamScrollState s;
    EXPECT_EQ(s.apply(P::began, 0.4, 0, 1), (Steps{{0, 0, 1, 0}}));
    EXPECT_DOUBLE_EQ(s.remainderX, 0.4);
    EXPECT_EQ(s.apply(P::changed, 0.4, 0, 1.1), (Steps{{1, 0, 2, 0}}));
    EXPECT_NEAR(s.remainderX, -0.2, 1e-12);
    EXPECT_EQ(s.apply(P::ended, 0, 0, 1.2), (Steps{{0, 0, 4, 0}}));
    EXPECT_FALSE(s.active);
}

TEST(ZorvikStreamScrollState, PhaseRules) {
    struct Case { const char* name; std::vector<std::tuple<std::optional<P>, double, double>> events; Steps last; };
    const Case cases[] = {
        {"changed without began opens an ordinary gesture", {{P::changed, 3, 0}}, {{3, 0, 1, 0}}},
        {"began with no delta only ends the previous gesture", {{P::began, 0, 5}, {P::began, 0, 0}}, {{0, 0, 4, 0}}},
        {"momentumEnded with a delta and no gesture", {{P::momentumEnded, 0, 2}}, {{0, 2, 0, 1}, {0, 0, 0, 3}}},
        {"momentumEnded inside a momentum gesture", {{P::momentumBegan, 0, 1}, {P::momentumEnded, 0, 2}}, {{0, 2, 0, 2}, {0, 0, 0, 3}}},
        {"momentumEnded inside an ordinary gesture", {{P::began, 0, 1}, {P::momentumEnded, 0, 2}}, {{0, 2, 2, 0}, {0, 0, 4, 0}}},
        {"momentumChanged after an explicit end starts momentum", {{P::began, 0, 1}, {P::ended, 0, 0}, {P::momentumChanged, 0, 1}}, {{0, 1, 0, 1}}},
        {"a zero step is still emitted", {{P::changed, 0.2, 0}}, {{0, 0, 1, 0}}},
    };
    for (const auto& c : cases) {
        ZorvikStreamScrollState s;
        Steps got;
        double t = 0;
        for (auto& [phase, dx, dy] : c.events) got = s.apply(phase, dx, dy, t += 0.01);
        EXPECT_EQ(got, c.last) << c.name;
    }
}

TEST(ZorvikStreamScrollState, IgnoresOutOfRangeDeltas) {
    ZorvikStreamScrollState s;
    s.apply(P::began, 1, 0, 5);
    auto before = s;
    EXPECT_TRUE(s.apply(P::changed, 1000.5, 0, 6).empty());
    EXPECT_TRUE(s.apply(P::changed, 0, std::numeric_limits<double>::infinity(), 7).empty());
    EXPECT_EQ(s, before);
}

TEST(ZorvikStreamScrollState, IdleEndsButKeepsTheGestureKind) {
    ZorvikStreamScrollState s;
    s.apply(P::momentumBegan, 0, 4, 10);
    EXPECT_TRUE(s.idle(10.4).empty());
    EXPECT_EQ(s.idle(10.5), (Steps{{0, 0, 0, 3}}));
    EXPECT_EQ(s.active, P::momentumBegan);
    ZorvikStreamScrollState o;
    o.apply(P::began, 0, 4, 10);
    EXPECT_TRUE(o.idle(11.9).empty());
    EXPECT_EQ(o.idle(12.0), (Steps{{0, 0, 4, 0}}));
    // After idling an ordinary gesture, momentumChanged continues it as ordinary, starting again at began.
    EXPECT_EQ(o.apply(P::momentumChanged, 0, 1, 12.1), (Steps{{0, 1, 1, 0}}));
    EXPECT_TRUE(ZorvikStreamScrollState{}.idle(100).empty());
}
