// The stop's time bound: it fires once after its limit, never after the stop
// finished, and the product's expiry ends the process with status 1 even
// while the main thread is stuck.
#include "Zorvik/StopWatchdog.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::atomic<int>& value, int expected, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (value.load() != expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return value.load() == expected;
}

TEST(StopWatchdog, FiresOnceAfterItsLimitUnlessDisarmed) {
    std::atomic<int> fired{0};
    {
        Zorvik::StopWatchdog dog([&] { ++fired; });
        EXPECT_FALSE(dog.armed());
        dog.arm(50ms);
        dog.arm(1ms); // the first deadline holds
        EXPECT_TRUE(dog.armed());
        EXPECT_TRUE(waitFor(fired, 1, 10s));
    }
    EXPECT_EQ(fired.load(), 1);

    std::atomic<int> late{0};
    {
        Zorvik::StopWatchdog dog([&] { ++late; });
        dog.arm(200ms);
        dog.disarm();
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(late.load(), 0);

    // Never armed: nothing runs, and the destructor does not wait.
    std::atomic<int> never{0};
    { Zorvik::StopWatchdog dog([&] { ++never; }); }
    EXPECT_EQ(never.load(), 0);
}

TEST(StopWatchdog, TheProductsExpiryEndsAStuckProcessWithStatusOne) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 2);
        Zorvik::StopWatchdog dog([] { Zorvik::StopWatchdog::exitProcess("zorvik host: stuck"); });
        dog.arm(100ms);
        // A main thread that never comes back, as a stalled encoder call.
        for (;;) ::pause();
    }
    ::close(out[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said, "zorvik host: stuck\n");
}

} // namespace
