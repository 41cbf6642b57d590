#include "Platform/Session/SleepWatcher.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// logind's PrepareForSleep from the stand-in logind on a private bus (no
// system bus runs here).
TEST(SleepWatcherTest, ReportsPrepareForSleepBothWays) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    Testing::FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> seen;
    auto watcher = Platform::Session::SleepWatcher::start(
        [&](bool sleeping) {
            std::lock_guard lock(mutex);
            seen.push_back(sleeping);
            changed.notify_all();
        },
        bus->address());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(SleepWatcherTest, NothingAfterTheWatcherIsGone) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    Testing::FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    std::atomic<int> calls{0};
    auto watcher = Platform::Session::SleepWatcher::start([&](bool) { ++calls; }, bus->address());
    ASSERT_TRUE(watcher);
    watcher.reset();
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    // A later watcher sees its own signal, so the first one had its chance.
    std::atomic<int> later{0};
    auto second = Platform::Session::SleepWatcher::start([&](bool) { ++later; }, bus->address());
    ASSERT_TRUE(second);
    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    for (int i = 0; i < 500 && later.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(later.load(), 1);
    EXPECT_EQ(calls.load(), 0);
}

TEST(SleepWatcherTest, NoBusNoWatcher) {
    EXPECT_FALSE(Platform::Session::SleepWatcher::start([](bool) {}, std::string("unix:path=/nonexistent/bus")));
}

} // namespace
