#include "Platform/Core/DetachedJobs.h"

#include <future>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(DetachedJobs, WaitingEndsOnlyWhenEveryJobHasFinished) {
    ASSERT_TRUE(Platform::DetachedJobs::waitForAll(10s));
    std::promise<void> releaseFirst, releaseSecond;
    auto first = releaseFirst.get_future().share();
    auto second = releaseSecond.get_future().share();
    Platform::DetachedJobs::run([first] { first.wait(); });
    Platform::DetachedJobs::run([second] { second.wait(); });
    EXPECT_EQ(Platform::DetachedJobs::running(), 2);
    EXPECT_FALSE(Platform::DetachedJobs::waitForAll(20ms)) << "a blocked job must hold the wait up";

    releaseFirst.set_value();
    EXPECT_FALSE(Platform::DetachedJobs::waitForAll(50ms)) << "one job still runs";
    releaseSecond.set_value();
    EXPECT_TRUE(Platform::DetachedJobs::waitForAll(10s));
    EXPECT_EQ(Platform::DetachedJobs::running(), 0);
}
