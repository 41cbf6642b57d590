#include "Kaldrevian/Protocol/RemoteInputClock.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Exchange = RemoteInputClock::Exchange;

namespace {

const UUID kSession = UUID::random();
constexpr double kWall = 1'700'000'000'000;

// Sends a probe at uptime t0 and answers it as a host whose clock runs `offset` ahead.
struct Round {
    RemoteInputClock& clock;
    Exchange probe;
    double t0;
    Round(RemoteInputClock& c, double uptime) : clock(c), t0(uptime) {
        probe = *clock.makeProbe(kSession, kWall + uptime * 1000, uptime);
    }
    Exchange reply(double hostReceived, double hostSent) const {
        Exchange r = probe;
        r.hostReceivedMS = hostReceived;
        r.hostSentMS = hostSent;
        return r;
    }
    bool answer(double rttMS, double offset, double processing = 1) {
        double received = kWall + t0 * 1000 + rttMS / 2 + offset;
        return clock.receive(reply(received, received + processing), kWall + t0 * 1000 + rttMS, t0 + rttMS / 1000);
    }
};

} // namespace

TEST(RemoteInputClock, ExchangeValidity) {
    struct Case { double viewer; std::optional<double> received, sent; bool ok; };
    const Case cases[] = {
        {kWall, std::nullopt, std::nullopt, true}, {kWall, kWall, kWall, true}, {kWall, kWall, std::nullopt, false},
        {0, std::nullopt, std::nullopt, false},    {1e15, std::nullopt, std::nullopt, false},
        {kWall, kWall, 1e15, false},               {kWall, -1, kWall, false},
    };
    for (const auto& c : cases) EXPECT_EQ((Exchange{kSession, UUID::random(), c.viewer, c.received, c.sent}.isValid()), c.ok) << c.viewer;
}

TEST(RemoteInputClock, ProbesAreSpacedThreeSeconds) {
    RemoteInputClock clock;
    ASSERT_TRUE(clock.makeProbe(kSession, kWall, 10));
    EXPECT_FALSE(clock.makeProbe(kSession, kWall, 12.9));
    EXPECT_FALSE(clock.makeProbe(kSession, 0, 13));
    auto second = clock.makeProbe(kSession, kWall, 13);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->isProbe());
    EXPECT_EQ(clock.pending->probe, *second); // replaces the unanswered one
}

TEST(RemoteInputClock, ReplyChecks) {
    RemoteInputClock clock;
    Round round(clock, 100);
    // Wrong nonce: the probe stays pending.
    auto wrong = round.reply(kWall + 1, kWall + 2);
    wrong.nonce = UUID::random();
    EXPECT_FALSE(clock.receive(wrong, kWall + 100'000 + 20, 100.02));
    EXPECT_TRUE(clock.pending);
    // rtt above 2000 ms: cleared, nothing learnt.
    EXPECT_FALSE(round.answer(2001, 0));
    EXPECT_FALSE(clock.pending);
    EXPECT_FALSE(clock.bounds);

    Round slow(clock, 200);
    EXPECT_FALSE(slow.answer(20, 0, 22.5)); // processing above rtt + 2
    EXPECT_FALSE(clock.pending);
    EXPECT_FALSE(clock.bounds);

    Round jump(clock, 300);
    double received = kWall + 300'000 + 10;
    // The viewer's wall clock jumped 150 ms during a 20 ms exchange.
    EXPECT_FALSE(clock.receive(jump.reply(received, received + 1), kWall + 300'000 + 170, 300.02));
    EXPECT_FALSE(clock.bounds);

    Round good(clock, 400);
    EXPECT_TRUE(good.answer(20, 5000));
    ASSERT_TRUE(clock.bounds);
    EXPECT_EQ(clock.bounds->at, 400.02);
    EXPECT_FALSE(clock.receive(good.reply(1, 2), kWall, 401)); // nothing pending any more
}

TEST(RemoteInputClock, HostTimeEstimate) {
    RemoteInputClock clock;
    clock.bounds = RemoteInputClock::Bounds{1000, 1600, 50};
    EXPECT_EQ(clock.hostTime(50), 1200); // capped 200 above the lower bound
    clock.bounds = RemoteInputClock::Bounds{1000, 1100, 50};
    EXPECT_EQ(clock.hostTime(50), 1050);
    EXPECT_EQ(clock.hostTime(51), 2050);
    EXPECT_EQ(clock.hostTime(80), 31050);
    EXPECT_FALSE(clock.hostTime(81));
    EXPECT_FALSE(clock.hostTime(49));
    EXPECT_FALSE(RemoteInputClock{}.hostTime(1));
}

TEST(RemoteInputClock, BoundsNarrowAndFallBackWhenContradicted) {
    RemoteInputClock clock;
    Round first(clock, 10);
    ASSERT_TRUE(first.answer(40, 5000));
    auto b1 = *clock.bounds;
    Round second(clock, 13);
    ASSERT_TRUE(second.answer(10, 5000));
    auto b2 = *clock.bounds;
    EXPECT_LE(b2.upper - b2.lower, b1.upper - b1.lower);
    EXPECT_LE(b2.upper - b2.lower, 10 + 2 + 0.001);

    // The host clock stepped forward 10 s: the carried bounds contradict the new ones.
    Round third(clock, 16);
    ASSERT_TRUE(third.answer(10, 15000));
    double expectedLower = kWall + 16'000 + 5 + 15000 + 1 - 1;
    EXPECT_DOUBLE_EQ(clock.bounds->lower, expectedLower);
}
