#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include <gtest/gtest.h>
#include <future>
#include <vector>

using namespace Platform;

TEST(RunLoop, VirtualTimeFiresTimersInOrder) {
    ScopedVirtualClock clock;
    auto& loop = MainActor::loop();
    std::vector<std::pair<int, double>> fired;
    double start = uptimeSeconds();
    for (double at : {36.0, 12.0, 24.0})
        loop.after(seconds(at), [&, at] { fired.push_back({int(at), uptimeSeconds() - start}); });
    auto cancelled = loop.after(seconds(20), [&] { fired.push_back({-1, 0}); });
    cancelled.cancel();
    loop.advance(seconds(35));
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].first, 12);
    EXPECT_DOUBLE_EQ(fired[0].second, 12.0);
    EXPECT_EQ(fired[1].first, 24);
    loop.advance(seconds(1));
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_DOUBLE_EQ(fired[2].second, 36.0);
    EXPECT_DOUBLE_EQ(uptimeSeconds() - start, 36.0);
}

TEST(RunLoop, RepeatingTimerKeepsItsCadence) {
    ScopedVirtualClock clock;
    int ticks = 0;
    auto t = MainActor::every(seconds(0.5), [&] { ++ticks; });
    MainActor::loop().advance(seconds(2.2));
    EXPECT_EQ(ticks, 4);
    t.cancel();
    MainActor::loop().advance(seconds(2));
    EXPECT_EQ(ticks, 4);
}

namespace {
Task<int> addLater(int a, int b) {
    co_await sleep(seconds(1));
    co_return a + b;
}
Task<void> chain(std::vector<int>& out) {
    out.push_back(co_await addLater(1, 2));
    co_await sleep(seconds(5));
    out.push_back(co_await addLater(3, 4));
}
} // namespace

TEST(Task, SleepsRunInVirtualTime) {
    ScopedVirtualClock clock;
    std::vector<int> out;
    auto h = spawn(chain(out));
    MainActor::loop().advance(seconds(1));
    EXPECT_EQ(out, std::vector<int>{3});
    MainActor::loop().advance(seconds(5.5));
    EXPECT_EQ(out.size(), 1u);
    MainActor::loop().advance(seconds(0.5));
    EXPECT_EQ(out, (std::vector<int>{3, 7}));
    EXPECT_TRUE(h.isDone());
}

TEST(Task, CancelWakesASleepingTaskWithCancellation) {
    ScopedVirtualClock clock;
    bool sawCancel = false, after = false;
    auto body = [&]() -> Task<void> {
        try {
            co_await sleep(seconds(100));
            after = true;
        } catch (const CancellationError&) {
            sawCancel = true;
        }
    };
    auto h = spawn(body());
    MainActor::loop().advance(seconds(1));
    h.cancel();
    MainActor::loop().drain();
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(after);
    EXPECT_TRUE(h.isDone());
}

TEST(Task, CancellingAllDetachedTasksEndsTheOnesStillRunningAndOnlyThose) {
    ScopedVirtualClock clock;
    cancelDetachedTasks(); // earlier tests' leftovers
    MainActor::loop().drain();
    int cancelled = 0, finished = 0;
    auto body = [&](Duration d) -> Task<void> {
        try {
            co_await sleep(d);
            ++finished;
        } catch (const CancellationError&) {
            ++cancelled;
        }
    };
    auto quick = spawn(body(seconds(1)));
    auto slow1 = spawn(body(seconds(3600)));
    auto outer = [&](Duration d) -> Task<void> { co_await body(d); };
    auto slow2 = spawn(outer(seconds(7200)));
    MainActor::loop().advance(seconds(2));
    ASSERT_TRUE(quick.isDone());
    EXPECT_EQ(cancelDetachedTasks(), 2u);
    MainActor::loop().drain();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cancelled, 2); // the awaited child's sleep is cancelled with its parent
    EXPECT_TRUE(slow1.isDone());
    EXPECT_TRUE(slow2.isDone());
    EXPECT_FALSE(quick.isCancelled());
    EXPECT_EQ(cancelDetachedTasks(), 0u);
}

TEST(Task, QueueWorkResumesOnMainActor) {
    DispatchQueue queue("Quorrelix.test");
    auto body = [&]() -> Task<bool> {
        int v = co_await queue.run([] { return 41; });
        co_return v == 41 && MainActor::isCurrent();
    };
    EXPECT_TRUE(runBlocking(body()));
}

TEST(DispatchQueue, MayBeDestroyedFromItsOwnWorkAndFinishesWhatIsQueued) {
    // The owner's last reference goes inside the queue's own work item, as
    // when a device's conversion outlives the device's other holders.
    struct Owner {
        DispatchQueue queue{"test.self"};
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    std::promise<void> released, laterRan;
    auto later = laterRan.get_future();
    owner->queue.async([held = owner, wait = released.get_future().share()]() mutable {
        wait.wait();
        held.reset(); // ~Owner, so ~DispatchQueue, on the queue's own thread
    });
    owner->queue.async([&laterRan] { laterRan.set_value(); });
    owner.reset();
    released.set_value();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
}
