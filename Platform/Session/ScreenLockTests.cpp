#include "Platform/Session/ScreenLock.h"
#include "testing/RequireServer.h"
#include "testing/DBusDaemon.h"

#include <gtest/gtest.h>

using Platform::Session::LockStateService;
using Platform::Session::ScreenLockState;
using Testing::FakeLogind;

namespace {

class LockStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    }
    std::unique_ptr<Testing::DBusDaemon> bus;
};

} // namespace

TEST_F(LockStateTest, FollowsTheSessionsLockedHint) {
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    LockStateService service(bus->address());
    EXPECT_EQ(service.screenLockState(), ScreenLockState::unlocked);
    logind.setLocked(true);
    EXPECT_EQ(service.screenLockState(), ScreenLockState::locked);
    logind.setLocked(false);
    EXPECT_EQ(service.screenLockState(), ScreenLockState::unlocked);
    // The session is looked up once, not on every read.
    EXPECT_EQ(logind.managerCalls(), 1);
    EXPECT_EQ(int(ScreenLockState::unlocked), 0);
    EXPECT_EQ(int(ScreenLockState::locked), 1);
    EXPECT_EQ(int(ScreenLockState::notDetermined), 2);
}

TEST_F(LockStateTest, NotDeterminedWithoutLogindOrASessionOrABus) {
    {
        LockStateService service(bus->address()); // nobody owns the logind name
        EXPECT_EQ(service.screenLockState(), ScreenLockState::notDetermined);
    }
    {
        FakeLogind logind(bus->address());
        ASSERT_TRUE(logind.ok());
        logind.setHasSession(false); // and no display session answers at the fallback path either
        LockStateService service(bus->address());
        EXPECT_EQ(service.screenLockState(), ScreenLockState::notDetermined);
    }
    LockStateService nowhere("unix:path=/nonexistent/zorvik-bus");
    EXPECT_EQ(nowhere.screenLockState(), ScreenLockState::notDetermined);
}

TEST_F(LockStateTest, ALogindThatGoesAwayIsNotDeterminedThenFoundAgain) {
    LockStateService service(bus->address());
    {
        FakeLogind logind(bus->address());
        ASSERT_TRUE(logind.ok());
        logind.setLocked(true);
        EXPECT_EQ(service.screenLockState(), ScreenLockState::locked);
    }
    EXPECT_EQ(service.screenLockState(), ScreenLockState::notDetermined);
    FakeLogind again(bus->address());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(service.screenLockState(), ScreenLockState::unlocked);
}
