#include "Platform/Core/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <thread>
#include <gtest/gtest.h>

namespace {
int niceOfThisThread() {
    errno = 0;
    const int n = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? n : 100;
}
} // namespace

// User-interactive work runs at nice -10 where the system allows it; a thread already ahead of that stays where it is.
TEST(ThreadPriority, UserInteractiveIsNiceMinusTenAndNeverLowersAThread) {
    const int base = niceOfThisThread(); // what a new thread of the process inherits
    ASSERT_GT(base, -12) << "the test runs above the values it sets";
    bool raised = false;
    int after = 100, ahead = 100;
    std::thread([&] {
        raised = Platform::runAsUserInteractive();
        after = niceOfThisThread();
        if (raised && ::setpriority(PRIO_PROCESS, 0, -12) == 0) {
            EXPECT_TRUE(Platform::runAsUserInteractive());
            ahead = niceOfThisThread();
        }
    }).join();
    if (!raised) {
        EXPECT_EQ(after, base) << "refused: the thread keeps what it had";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(after, std::min(base, -10));
    EXPECT_EQ(ahead, -12);
    // A fresh thread of the process is not touched by another's raise.
    int other = 100;
    std::thread([&] { other = niceOfThisThread(); }).join();
    EXPECT_EQ(other, base);
}
