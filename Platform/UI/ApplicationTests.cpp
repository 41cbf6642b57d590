/*
 * Checks that the main actor's work and Qt's event loop run on one thread without blocking each
 * other. Some tests enter the loop through exec() and must leave it through an exit code; others
 * wait with runBlocking or runUntil and look at what Qt ran meanwhile. Callbacks write to locals
 * of the test body, so each test ends its loop or wait before it reads them.
 */
#include "Platform/UI/Application.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include "testing/QtDisplay.h"
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

using namespace Platform;

namespace {

TEST(QtMainActor, PostsFromOtherThreadsAndTimersRunInQtsLoopUntilQuit) {
    ZORVIK_REQUIRE_QT(app);
    // Needs no lock: the other thread only posts the closure, and all three pushes run on the main
    // actor.
    std::vector<int> order;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        MainActor::post([&] { order.push_back(1); });
        posted = true;
    });
    MainActor::after(milliseconds(30), [&] {
        EXPECT_TRUE(MainActor::isCurrent());
        order.push_back(2);
    });
    MainActor::after(milliseconds(60), [&] {
        order.push_back(3);
        app->quit(7);
    });
    // A guard: a loop that never quits fails instead of hanging.
    QObject scope;
    // Code 99 differs from the expected 7, so a timeout shows up in the comparison. The timer is
    // bound to scope, so it dies with this test and cannot end a later test's loop.
    QTimer::singleShot(5000, &scope, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(app->exec(), 7);
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainActor, QtEventsFlowWhileTheMainActorWaits) {
    ZORVIK_REQUIRE_QT(app);
    bool qtFired = false;
    QObject scope;
    QTimer::singleShot(20, &scope, [&] { qtFired = true; });
    // A task that sleeps: runBlocking waits on the main actor's loop, which
    // must hand the wait to Qt so Qt's own timer fires meanwhile.
    auto task = []() -> Task<int> {
        // Outlasts the 20 ms Qt timer, which therefore falls due during the wait.
        co_await sleep(milliseconds(80));
        co_return 5;
    };
    EXPECT_EQ(runBlocking(task(), seconds(5)), 5);
    EXPECT_TRUE(qtFired);
}

TEST(QtMainActor, EndlessPostingDoesNotStarveQt) {
    ZORVIK_REQUIRE_QT(app);
    bool qtFired = false;
    QObject timers;
    QTimer::singleShot(10, &timers, [&] { qtFired = true; });
    int chain = 0;
    std::function<void()> step = [&] {
        // Each step posts the next, so work stays ready until Qt's timer fires. If Qt never got a
        // turn, the chain would stop at 1,000,000 and fail the last check.
        if (!qtFired && ++chain < 1'000'000) MainActor::post(step);
        else app->quit(0);
    };
    MainActor::post(step);
    QObject scope;
    QTimer::singleShot(5000, &scope, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(app->exec(), 0);
    EXPECT_TRUE(qtFired);
    EXPECT_LT(chain, 1'000'000);
}

// Nothing but the wait's own deadline wakes the loop: each wait, also one
// inside a Qt handler of another, ends by its deadline instead of blocking.
TEST(QtMainActor, AWaitEndsByItsDeadlineAlsoInsideAnother) {
    ZORVIK_REQUIRE_QT(app);
    using Clock = std::chrono::steady_clock;
    auto& loop = MainActor::loop();
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        EXPECT_FALSE(loop.runUntil([] { return false; }, milliseconds(40)));
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, milliseconds(40));
        EXPECT_LT(took, seconds(5));
    }
    std::optional<Clock::duration> inner;
    QObject scope;
    // Fires about 10 ms into the 120 ms wait below and nests a 30 ms one, which leaves the outer
    // deadline still ahead when it returns.
    QTimer::singleShot(10, &scope, [&] {
        const auto t0 = Clock::now();
        loop.runUntil([] { return false; }, milliseconds(30));
        inner = Clock::now() - t0;
    });
    const auto t0 = Clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, milliseconds(120)));
    const auto outer = Clock::now() - t0;
    // Stops here if the handler never ran, since the lines below dereference inner.
    ASSERT_TRUE(inner);
    EXPECT_GE(*inner, milliseconds(30));
    EXPECT_LT(*inner, seconds(5));
    EXPECT_GE(outer, milliseconds(120));
    EXPECT_LT(outer, seconds(5));
}

TEST(QtMainActor, StartingAgainGivesTheSameApplication) {
    ZORVIK_REQUIRE_QT(app);
    EXPECT_EQ(&UI::Application::start({":9999", "Other"}), app);
    EXPECT_EQ(UI::Application::current(), app);
}

} // namespace
