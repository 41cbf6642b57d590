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

// An abandoned job (a call that already overran its limit) holds no wait.
TEST(DetachedJobs, AnAbandonedJobHoldsNoWait) {
    ASSERT_TRUE(Platform::DetachedJobs::waitForAll(10s));
    auto release = std::make_shared<std::promise<void>>();
    auto blocked = release->get_future().share();
    auto ran = std::make_shared<std::promise<void>>();
    auto finished = ran->get_future();
    Platform::DetachedJobs::runAbandoned([blocked, ran] {
        blocked.wait();
        ran->set_value();
    });
    EXPECT_EQ(Platform::DetachedJobs::running(), 0);
    EXPECT_TRUE(Platform::DetachedJobs::waitForAll(0ms));
    release->set_value();
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready) << "the job still runs to its end";
}
