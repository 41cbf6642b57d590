#include "Platform/Core/DetachedJobs.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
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

// What a job holds is gone once the wait says no job runs: a process that
// exits then must not still be destroying it on the job's thread.
TEST(DetachedJobs, AJobsCapturesAreGoneWhenTheWaitEnds) {
    ASSERT_TRUE(Platform::DetachedJobs::waitForAll(10s));
    struct SlowToGo {
        std::shared_ptr<std::atomic<bool>> gone;
        ~SlowToGo() {
            if (!gone) return;
            std::this_thread::sleep_for(100ms);
            gone->store(true);
        }
    };
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<SlowToGo>();
    held->gone = gone;
    Platform::DetachedJobs::run([held = std::move(held)] {});
    ASSERT_TRUE(Platform::DetachedJobs::waitForAll(10s));
    EXPECT_TRUE(gone->load()) << "the job counted as done while its captures were still being destroyed";
}

// A test's end may wait for abandoned jobs; an exit while one still runs ends
// the process at once with its status instead of running the exit handlers.
TEST(DetachedJobs, AbandonedJobsCanBeWaitedForAndAnExitBesideOneSkipsTheHandlers) {
    ASSERT_TRUE(Platform::DetachedJobs::waitForAbandoned(10s));
    auto release = std::make_shared<std::promise<void>>();
    auto blocked = release->get_future().share();
    Platform::DetachedJobs::runAbandoned([blocked] { blocked.wait(); });
    EXPECT_FALSE(Platform::DetachedJobs::waitForAbandoned(20ms));
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(99); });
            Platform::DetachedJobs::endNowIfAbandonedRunning(7);
            std::exit(3);
        },
        ::testing::ExitedWithCode(7), "");
    release->set_value();
    EXPECT_TRUE(Platform::DetachedJobs::waitForAbandoned(10s));
    // With none running it returns, and the process goes on.
    Platform::DetachedJobs::endNowIfAbandonedRunning(7);
}
