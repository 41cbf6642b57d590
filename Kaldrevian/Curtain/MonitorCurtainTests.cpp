#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Platform/Core/Log.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

TEST(MonitorCurtainTest, CoveringMakesNoWindowSoItFailsHonestly) {
    MonitorCurtain curtain;
    EXPECT_TRUE(curtain.cover({MonitorCurtain::Frame{0, 0, 1920, 1080}}).empty());
    EXPECT_STREQ(MonitorCurtain::capability, "unsupported here");
}

TEST(MonitorCurtainTest, LockStateReadsThroughItsSource) {
    EXPECT_EQ(screenLockState([] { return 1; }), 1);
    EXPECT_EQ(screenLockState([] { return 0; }), 0);
    EXPECT_EQ(screenLockState([] { return 7; }), 2);
    EXPECT_EQ(screenLockState(nullptr), 2);
    Platform::LogCapture logs;
    auto standIn = standInScreenLockSource();
    EXPECT_EQ(screenLockState(standIn), 0);
    EXPECT_EQ(screenLockState(standIn), 0);
    int said = 0;
    for (const auto& line : logs.lines()) said += line.find("screen_lock_state_not_observed") != std::string::npos;
    EXPECT_LE(said, 1); // once per process
}

} // namespace
} // namespace Kaldrevian
