#include "Platform/Core/TimerQueue.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using Platform::TimerQueue;
using namespace std::chrono_literals;

TEST(TimerQueue, RunsWorkInOrderOnItsThread) {
    TimerQueue q("test.order");
    std::vector<int> seen;
    bool onQueue = true;
    for (int i = 0; i < 50; ++i)
        q.async([&, i] {
            onQueue = onQueue && q.isCurrent();
            seen.push_back(i);
        });
    q.sync([] {});
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[size_t(i)], i);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    EXPECT_EQ(q.label(), "test.order");
}

TEST(TimerQueue, CancelledWorkNeverRuns) {
    TimerQueue q("test.cancel");
    std::atomic<int> ran{0};
    auto id = q.after(30ms, [&] { ++ran; });
    q.cancel(id);
    std::promise<void> later;
    q.after(60ms, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_EQ(ran.load(), 0);
    q.cancel(id); // twice is harmless
}

TEST(TimerQueue, RepeatsUntilCancelled) {
    TimerQueue q("test.every");
    std::atomic<int> ticks{0};
    std::promise<void> three;
    std::uint64_t id = 0;
    id = q.every(1ms, 1ms, [&] {
        if (++ticks == 3) {
            q.cancel(id);
            three.set_value();
        }
    });
    three.get_future().wait();
    q.sync([] {});
    EXPECT_EQ(ticks.load(), 3);
}

TEST(TimerQueue, MayBeDestroyedFromItsOwnWork) {
    // The last reference goes inside the queue's own work item.
    auto q = std::make_shared<TimerQueue>("test.self");
    std::weak_ptr<TimerQueue> weak = q;
    std::promise<void> released, done;
    auto finished = done.get_future();
    q->async([owner = q, wait = released.get_future().share(), &done]() mutable {
        wait.wait();
        owner.reset();
        done.set_value();
    });
    q.reset();
    released.set_value();
    finished.wait();
    EXPECT_TRUE(weak.expired());
}

TEST(TimerQueue, DestructionDropsPendingWork) {
    std::atomic<int> ran{0};
    {
        TimerQueue q("test.drop");
        q.after(10s, [&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 0);
}

// The thread waits on a timer's due time; cancelling (and freeing) that timer
// while the thread waits must leave the queue working.
TEST(TimerQueue, CancellingTheAwaitedTimer) {
    TimerQueue q("test.cancel-awaited");
    std::atomic<bool> ran{false};
    for (int i = 0; i < 50; ++i) {
        // Far enough ahead that a loaded machine still cancels it first.
        auto id = q.after(30s, [&] { ran = true; });
        std::this_thread::sleep_for(1ms);
        q.cancel(id);
    }
    std::promise<void> later;
    q.after(1ms, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(ran.load());
}
