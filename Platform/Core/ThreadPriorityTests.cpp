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

// Raised alone: the raised thread is at nice -10, and the threads it starts afterwards begin at the default, not at
// its value (the main thread starts the libraries' threads, which no queue raised).
TEST(ThreadPriority, RaisedAloneTheThreadsChildrenStartAtTheDefault) {
    const int base = niceOfThisThread();
    if (base != 0) GTEST_SKIP() << "the test runs at nice 0, the value a raised thread's children start at";
    bool raised = false;
    int after = 100, child = 100, grandchild = 100, again = 100;
    std::thread([&] {
        raised = Platform::runAloneAsUserInteractive();
        after = niceOfThisThread();
        if (!raised) return;
        std::thread([&] {
            child = niceOfThisThread();
            // A child may raise itself as its own queue asks.
            if (Platform::runAsUserInteractive()) std::thread([&] { grandchild = niceOfThisThread(); }).join();
        }).join();
        // Asked again, the thread stays raised.
        EXPECT_TRUE(Platform::runAloneAsUserInteractive());
        again = niceOfThisThread();
    }).join();
    if (!raised) {
        EXPECT_EQ(after, base) << "refused: the thread keeps what it had";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(after, -10);
    EXPECT_EQ(child, 0);
    EXPECT_EQ(again, -10);
    // Without the reset of its own, a raised child's children inherit its value, as before.
    EXPECT_EQ(grandchild, -10);
}

// Under a nice value the user gave the process, the thread is left alone: its children would start above it.
TEST(ThreadPriority, RaisedAloneLeavesAThreadUnderAPositiveNiceValue) {
    int before = 100, after = 100;
    bool raised = true;
    std::thread([&] {
        if (::setpriority(PRIO_PROCESS, 0, 5) != 0) return;
        before = niceOfThisThread();
        raised = Platform::runAloneAsUserInteractive();
        after = niceOfThisThread();
    }).join();
    if (before == 100) GTEST_SKIP() << "this thread's nice value cannot be set to 5";
    EXPECT_FALSE(raised);
    EXPECT_EQ(after, 5);
}
