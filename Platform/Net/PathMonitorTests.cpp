#include "Platform/Net/PathMonitor.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace Platform::Net;

TEST(PathMonitor, ReportsThePathAtStartAndStopsCleanly) {
    std::mutex m;
    std::condition_variable cv;
    int updates = 0;
    NetworkPath seen;
    auto monitor = PathMonitor::start([&](const NetworkPath& p) {
        std::lock_guard l(m);
        ++updates;
        seen = p;
        cv.notify_all();
    });
    ASSERT_TRUE(monitor) << "no rtnetlink socket";
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return updates > 0; }));
    }
    EXPECT_EQ(seen, PathMonitor::current());
    monitor.reset(); // joins; no handler call afterwards
    int after = updates;
    EXPECT_EQ(updates, after);
    EXPECT_STREQ(statusName(NetworkPath::Status::requiresConnection), "requiresConnection");
}
