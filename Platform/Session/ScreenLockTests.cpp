#include "Platform/Session/ScreenLock.h"
#include "testing/RequireServer.h"
#include "testing/DBusDaemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <unistd.h>
#include <thread>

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
    // The state arrives by signal: wait for it, at most `limit`.
    static bool becomes(LockStateService& service, ScreenLockState wanted,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (service.screenLockState() != wanted) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::unique_ptr<Testing::DBusDaemon> bus;
};

} // namespace

TEST_F(LockStateTest, FollowsTheSessionsLockedHint) {
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    LockStateService service(bus->address());
    // The first answer is there when the service is made.
    EXPECT_EQ(service.screenLockState(), ScreenLockState::unlocked);
    logind.setLocked(true);
    EXPECT_TRUE(becomes(service, ScreenLockState::locked, std::chrono::seconds(1)));
    logind.setLocked(false);
    EXPECT_TRUE(becomes(service, ScreenLockState::unlocked, std::chrono::seconds(1)));
    // The session is looked up once and its hint read once: changes come by signal.
    EXPECT_EQ(logind.managerCalls(), 1);
    EXPECT_EQ(logind.lockedHintReads(), 1);
    EXPECT_EQ(int(ScreenLockState::unlocked), 0);
    EXPECT_EQ(int(ScreenLockState::locked), 1);
    EXPECT_EQ(int(ScreenLockState::notDetermined), 2);
}

TEST_F(LockStateTest, ReadsNeverWaitForASlowLogind) {
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    logind.setLatency(std::chrono::milliseconds(20));
    LockStateService service(bus->address());
    EXPECT_EQ(service.screenLockState(), ScreenLockState::unlocked);
    logind.setLatency(std::chrono::milliseconds(300));
    // As many reads as a session's input path makes in several seconds.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(service.screenLockState(), ScreenLockState::unlocked);
    EXPECT_EQ(logind.lockedHintReads(), 1);
    logind.setLocked(true);
    EXPECT_TRUE(becomes(service, ScreenLockState::locked, std::chrono::seconds(1)));
    EXPECT_EQ(logind.lockedHintReads(), 1);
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
        EXPECT_TRUE(becomes(service, ScreenLockState::locked));
    }
    EXPECT_TRUE(becomes(service, ScreenLockState::notDetermined));
    FakeLogind again(bus->address());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(becomes(service, ScreenLockState::unlocked));
}

TEST_F(LockStateTest, ASessionMissingAtStartIsLookedUpAgain) {
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    logind.setHasSession(false);
    LockStateService service(bus->address());
    EXPECT_EQ(service.screenLockState(), ScreenLockState::notDetermined);
    // logind learns of the session later, without leaving the bus: only the
    // service's own retry can find it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    logind.setHasSession(true);
    logind.setLocked(true);
    EXPECT_TRUE(becomes(service, ScreenLockState::locked, std::chrono::seconds(6)));
}

TEST_F(LockStateTest, ALogindAbsentAtStartIsFoundWhenItArrives) {
    LockStateService service(bus->address());
    EXPECT_EQ(service.screenLockState(), ScreenLockState::notDetermined);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    logind.setLocked(true);
    EXPECT_TRUE(becomes(service, ScreenLockState::locked, std::chrono::seconds(3)));
}

// Only a finished login of this user, active on its seat, has a lock state.
TEST_F(LockStateTest, OnlyThisUsersActiveFinishedSessionHasALockState) {
    struct Case {
        const char* name;
        std::uint32_t uid;
        bool active;
        const char* state;
        bool locked;
        ScreenLockState expected;
    };
    const std::uint32_t me = ::geteuid();
    const Case cases[] = {
        {"another uid", me + 1, true, "active", true, ScreenLockState::notDetermined},
        {"inactive", me, false, "active", true, ScreenLockState::notDetermined},
        {"closing", me, true, "closing", true, ScreenLockState::notDetermined},
        {"online and locked", me, true, "online", true, ScreenLockState::locked},
        {"active and locked", me, true, "active", true, ScreenLockState::locked},
        {"active and unlocked", me, true, "active", false, ScreenLockState::unlocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLogind logind(bus->address());
        ASSERT_TRUE(logind.ok());
        logind.setSessionUser(c.uid);
        logind.setSessionActive(c.active);
        logind.setSessionState(c.state);
        logind.setLocked(c.locked);
        LockStateService service(bus->address());
        EXPECT_TRUE(becomes(service, c.expected));
        EXPECT_EQ(service.screenLockState(), c.expected);
    }
}

TEST_F(LockStateTest, FollowsTheSessionLeavingAndRegainingTheSeat) {
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    logind.setLocked(true);
    LockStateService service(bus->address());
    ASSERT_TRUE(becomes(service, ScreenLockState::locked));
    logind.setSessionActive(false);
    EXPECT_TRUE(becomes(service, ScreenLockState::notDetermined));
    logind.setSessionActive(true);
    EXPECT_TRUE(becomes(service, ScreenLockState::locked));
    logind.setSessionState("closing");
    EXPECT_TRUE(becomes(service, ScreenLockState::notDetermined));
    logind.setSessionState("active");
    EXPECT_TRUE(becomes(service, ScreenLockState::locked));
    logind.setSessionUser(::geteuid() + 1);
    EXPECT_TRUE(becomes(service, ScreenLockState::notDetermined));
}
