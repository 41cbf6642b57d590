/*
 * Checks two timing rules in virtual time, which moves only when a test advances it, so limits can
 * be tested to the millisecond. The fixture sends numbered requests through DesktopFitDebouncer
 * and notes which of them ran and when; a plain test then asks DesktopDisplayPower whether changes
 * are allowed at set moments after a wake.
 */
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DesktopFitDebouncer.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;

struct Ran {
    int request;
    Platform::Duration at;
};

class DebouncerTest : public ::testing::Test {
protected:
    void TearDown() override { Platform::MainActor::loop().discardAll(); }
    void send(int request) {
        debouncer.schedule([this, request] { ran.push_back({request, Platform::Clock::current().continuous() - start}); });
    }
    void advance(Platform::Duration d) { Platform::MainActor::loop().advance(d); }
    // Comes first because start reads the clock in its initialiser, and members are built in the
    // order they are declared.
    Platform::ScopedVirtualClock clock;
    Platform::Duration start = Platform::Clock::current().continuous();
    DesktopFitDebouncer debouncer;
    std::vector<Ran> ran;
};

TEST_F(DebouncerTest, FiveMessagesFiftyMillisecondsApartRunOnlyTheFifthTwoHundredAfterIt) {
    for (int i = 1; i <= 5; ++i) {
        send(i);
        if (i < 5) advance(milliseconds(50));
    }
    // The fifth message went out at 200 ms, so 199 ms more is 399, one short of its run at 400.
    advance(milliseconds(199));
    EXPECT_TRUE(ran.empty());
    advance(milliseconds(1));
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].request, 5);
    EXPECT_EQ(ran[0].at, milliseconds(400));
    advance(milliseconds(1000));
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(DebouncerTest, TwoMessagesThreeHundredApartBothRunInOrder) {
    send(1);
    advance(milliseconds(300));
    send(2);
    advance(milliseconds(300));
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].request, 1);
    EXPECT_EQ(ran[0].at, milliseconds(200));
    EXPECT_EQ(ran[1].request, 2);
    EXPECT_EQ(ran[1].at, milliseconds(500));
}

TEST_F(DebouncerTest, AStartedFitIsNotCancelledByALaterMessage) {
    // The host's action starts a fit task that suspends (a mode switch, a standby poll).
    bool finished = false;
    debouncer.schedule([&] {
        Platform::spawn([](bool* done) -> Platform::Task<void> {
            co_await Platform::sleep(milliseconds(500));
            *done = true;
        }(&finished));
    });
    // The first action ran at 200 ms and its task sleeps until 700. The message at 250 ms can
    // cancel only the debouncer's own task, which has ended, so the fit goes on; request 2 runs at
    // 450 and the clock stops at 850.
    advance(milliseconds(250));
    send(2);
    advance(milliseconds(600));
    EXPECT_TRUE(finished);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].request, 2);
}

TEST(DesktopDisplayPowerTest, ChangesWaitOneSecondAfterTheWake) {
    Platform::ScopedVirtualClock clock;
    const auto wake = Platform::Clock::current().continuous();
    // What the host writes at the screens' wake and sleep.
    DesktopDisplayPower power{false, wake + Platform::seconds(DesktopDisplayPower::settleSeconds)};
    EXPECT_EQ(*power.wakeDeadline - wake, Platform::seconds(1));
    EXPECT_FALSE(power.permitsChanges(false, wake + milliseconds(500)));
    // The deadline binds whatever the first argument is; during sleep, below, that argument
    // decides.
    EXPECT_FALSE(power.permitsChanges(true, wake + milliseconds(999)));
    EXPECT_TRUE(power.permitsChanges(false, wake + milliseconds(1000)));
    EXPECT_TRUE(power.permitsChanges(false, wake + milliseconds(1500)));
    const DesktopDisplayPower asleep{true, std::nullopt};
    EXPECT_FALSE(asleep.permitsChanges(false, wake));
    EXPECT_TRUE(asleep.permitsChanges(true, wake));
    EXPECT_TRUE(DesktopDisplayPower{}.permitsChanges(false, wake));
}

} // namespace
} // namespace Kaldrevian
