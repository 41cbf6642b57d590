// The file pump in virtual time with a scripted send: the 32-message queue,
// the 3 s blocked rule, one message per step, the timer's life, a reset from
// inside a send, a released peer, and the order of messages.
#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Peer/NativePeer.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::MainActor::loop;

struct Channel {
    bool open = false;
    std::vector<Bytes> taken;
    std::vector<Platform::Duration> attempts; // uptime of every attempt
    std::function<void()> duringSend;
    bool send(ByteView m) {
        attempts.push_back(Platform::Clock::current().uptime());
        if (duringSend) duringSend();
        if (!open) return false;
        taken.emplace_back(m.begin(), m.end());
        return true;
    }
};

struct FilePumpTest : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    Channel channel;
    int blocked = 0;
    std::shared_ptr<FileChannelPump> pump;
    Platform::Duration t0 = Platform::Clock::current().uptime();

    void SetUp() override {
        pump = std::make_shared<FileChannelPump>([this](ByteView m) { return channel.send(m); });
        pump->onBlocked = [this] { ++blocked; };
    }
    void TearDown() override {
        pump.reset();
        loop().discardAll();
    }
    static Bytes message(int i) { return Bytes{std::uint8_t(i)}; }
    Platform::Duration since() const { return Platform::Clock::current().uptime() - t0; }
};

TEST_F(FilePumpTest, TheQueueHoldsThirtyTwoAndAThirtyThirdDropsAll) {
    for (int i = 0; i < 31; ++i) pump->enqueue(message(i));
    ASSERT_EQ(pump->pendingCount(), 31u);
    pump->enqueue(message(31));
    EXPECT_EQ(pump->pendingCount(), 32u);
    EXPECT_EQ(blocked, 0);
    EXPECT_TRUE(pump->hasTimer());
    const auto before = pump->generation();
    pump->enqueue(message(32));
    EXPECT_EQ(pump->pendingCount(), 0u);
    EXPECT_EQ(blocked, 1);
    EXPECT_FALSE(pump->hasTimer());
    EXPECT_NE(pump->generation(), before);
    EXPECT_FALSE(pump->blockedSince());
    // Nothing dropped is sent later, and the give-up is not repeated.
    channel.open = true;
    loop().advance(milliseconds(200));
    EXPECT_TRUE(channel.taken.empty());
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(loop().pendingTimerCount(), 0u);
}

TEST_F(FilePumpTest, AChannelThatNeverTakesIsGivenUpAfterMoreThanThreeSeconds) {
    pump->enqueue(message(1));
    ASSERT_TRUE(pump->blockedSince());
    EXPECT_EQ(*pump->blockedSince(), t0);
    loop().advance(milliseconds(3000));
    // A failure exactly 3.0 s after the first is not yet "more than".
    EXPECT_EQ(channel.attempts.back() - t0, milliseconds(3000));
    EXPECT_EQ(blocked, 0);
    EXPECT_EQ(pump->pendingCount(), 1u);
    loop().advance(milliseconds(20));
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(channel.attempts.back() - t0, milliseconds(3020));
    EXPECT_EQ(pump->pendingCount(), 0u);
    EXPECT_FALSE(pump->hasTimer());
    // One attempt per 20 ms tick, plus the enqueue's own.
    EXPECT_EQ(channel.attempts.size(), 152u);
    loop().advance(milliseconds(1000));
    EXPECT_EQ(channel.attempts.size(), 152u);
    EXPECT_EQ(blocked, 1);
}

TEST_F(FilePumpTest, OneSuccessClearsTheBlockedTimeAndALaterFailureStartsAgain) {
    pump->enqueue(message(1));
    pump->enqueue(message(2));
    loop().advance(milliseconds(2900));
    ASSERT_TRUE(pump->blockedSince());
    channel.open = true;
    loop().advance(milliseconds(20));
    EXPECT_EQ(channel.taken.size(), 1u);
    EXPECT_FALSE(pump->blockedSince());
    channel.open = false;
    loop().advance(milliseconds(20));
    ASSERT_TRUE(pump->blockedSince());
    const auto second = *pump->blockedSince();
    EXPECT_EQ(second - t0, milliseconds(2940));
    loop().advance(milliseconds(3000));
    EXPECT_EQ(blocked, 0) << "a new 3 s from the second period's first failure";
    loop().advance(milliseconds(20));
    EXPECT_EQ(blocked, 1);
}

TEST_F(FilePumpTest, OneMessagePerStepInOrderAndTheTimerEndsOnTheTickAfterTheLast) {
    for (int i = 0; i < 5; ++i) pump->enqueue(message(i));
    channel.open = true;
    pump->enqueue(message(5)); // its own step sends the head only
    EXPECT_EQ(channel.taken, std::vector<Bytes>{message(0)});
    for (std::size_t n = 2; n <= 6; ++n) {
        loop().advance(milliseconds(20));
        EXPECT_EQ(channel.taken.size(), n);
    }
    EXPECT_EQ(channel.taken, (std::vector<Bytes>{message(0), message(1), message(2), message(3), message(4), message(5)}));
    EXPECT_EQ(pump->pendingCount(), 0u);
    EXPECT_TRUE(pump->hasTimer());
    loop().advance(milliseconds(20));
    EXPECT_FALSE(pump->hasTimer());
    EXPECT_EQ(loop().pendingTimerCount(), 0u);
    // An open channel takes a lone message at once; the next tick ends the timer.
    pump->enqueue(message(6));
    EXPECT_EQ(channel.taken.back(), message(6));
    EXPECT_TRUE(pump->hasTimer());
    loop().advance(milliseconds(20));
    EXPECT_FALSE(pump->hasTimer());
}

TEST_F(FilePumpTest, AResetInsideASendLeavesNothingBehind) {
    pump->enqueue(message(1));
    pump->enqueue(message(2));
    ASSERT_TRUE(pump->blockedSince());
    channel.open = true;
    channel.duringSend = [this] {
        channel.duringSend = nullptr;
        pump->reset();
    };
    loop().advance(milliseconds(20));
    ASSERT_EQ(channel.taken.size(), 1u); // the channel had taken it
    EXPECT_EQ(channel.taken[0], message(1)); // read whole, after the reset inside its send
    EXPECT_EQ(pump->pendingCount(), 0u);
    EXPECT_FALSE(pump->blockedSince());
    EXPECT_FALSE(pump->hasTimer());
    // A failed send with a reset inside sets no blocked time either.
    channel.open = false;
    pump->enqueue(message(3));
    pump->enqueue(message(4));
    channel.duringSend = [this] {
        channel.duringSend = nullptr;
        pump->reset();
    };
    loop().advance(milliseconds(20));
    EXPECT_EQ(pump->pendingCount(), 0u);
    EXPECT_FALSE(pump->blockedSince());
    EXPECT_EQ(blocked, 0);
    // The pump works on afterwards.
    channel.open = true;
    pump->enqueue(message(5));
    EXPECT_EQ(channel.taken.back(), message(5));
}

TEST_F(FilePumpTest, AMessageQueuedInsideASendGoesAfterIt) {
    channel.open = true;
    channel.duringSend = [this] {
        channel.duringSend = nullptr;
        pump->enqueue(message(2));
    };
    pump->enqueue(message(1));
    loop().advance(milliseconds(100));
    ASSERT_EQ(channel.taken.size(), 2u);
    EXPECT_EQ(channel.taken[0], message(1));
    EXPECT_EQ(channel.taken[1], message(2));
    EXPECT_EQ(pump->pendingCount(), 0u);
    // A refused head stays first, ahead of what its send queued.
    channel.open = false;
    channel.duringSend = [this] {
        channel.duringSend = nullptr;
        pump->enqueue(message(4));
    };
    pump->enqueue(message(3));
    EXPECT_EQ(pump->pendingCount(), 2u);
    channel.open = true;
    loop().advance(milliseconds(100));
    ASSERT_EQ(channel.taken.size(), 4u);
    EXPECT_EQ(channel.taken[2], message(3));
    EXPECT_EQ(channel.taken[3], message(4));
}

TEST_F(FilePumpTest, AReleasedPeerWithoutExternalSendGivesUpAfterThreeSeconds) {
    SessionPeerConfiguration config;
    config.host = true;
    auto peer = NativePeer::create(config);
    auto peerPump = std::make_shared<FileChannelPump>(std::weak_ptr<NativePeer>(peer));
    int peerBlocked = 0;
    peerPump->onBlocked = [&] { ++peerBlocked; };
    // A peer without an open channel takes nothing either.
    peerPump->enqueue(message(1));
    EXPECT_EQ(peerPump->pendingCount(), 1u);
    peer->close();
    peer.reset();
    loop().drain();
    loop().advance(milliseconds(3000));
    EXPECT_EQ(peerBlocked, 0);
    loop().advance(milliseconds(20));
    EXPECT_EQ(peerBlocked, 1);
    EXPECT_EQ(peerPump->pendingCount(), 0u);
    EXPECT_FALSE(peerPump->hasTimer());
}

TEST_F(FilePumpTest, DestroyingThePumpStopsItsTimer) {
    pump->enqueue(message(1));
    ASSERT_EQ(loop().pendingTimerCount(), 1u);
    pump.reset();
    loop().advance(milliseconds(100));
    EXPECT_EQ(loop().pendingTimerCount(), 0u);
    EXPECT_EQ(channel.attempts.size(), 1u);
}

} // namespace
} // namespace Kaldrevian
