/*
 * Checks how awaitCancellable() settles a task when cancelling competes with the operation's own
 * result. await() turns the way the co_await ends into an Outcome, and the tests run the main loop
 * by hand until that Outcome changes, for at most five seconds. Two of them keep the Completion
 * outside the task, to choose when the operation reports.
 */
#include "Platform/Web/CancellableCallback.h"
#include "Platform/Core/RunLoop.h"
#include <gtest/gtest.h>
#include <thread>

using namespace Platform;
using Platform::MainActor::loop;

namespace {

enum class Outcome { none, value, cancelled, otherError };

Task<void> await(std::function<void(Completion<int>)> start, std::function<void()> abort, Outcome& outcome) {
    try {
        auto awaiter = Web::awaitCancellable<int>(std::move(start), std::move(abort));
        co_await awaiter;
        outcome = Outcome::value;
    } catch (const CancellationError&) {
        outcome = Outcome::cancelled;
    } catch (...) {
        outcome = Outcome::otherError;
    }
}

// The operation's abort fails it at once with its own error, as a network
// exchange torn down mid-way does; the task must still end as cancelled.
TEST(CancellableCallback, AnAbortThatFailsTheOperationStillEndsAsCancelled) {
    std::optional<Completion<int>> pending;
    Outcome outcome = Outcome::none;
    auto handle = spawn(await([&](Completion<int> done) { pending = done; },
                              [&] { pending->fail(Error("connection reset by the abort")); }, outcome));
    // Lets the task reach its co_await, so that start has run and pending is filled before the
    // cancel.
    loop().drain();
    ASSERT_TRUE(pending);
    handle.cancel();
    ASSERT_TRUE(loop().runUntil([&] { return outcome != Outcome::none; }, seconds(5)));
    EXPECT_EQ(outcome, Outcome::cancelled);
}

// A result that arrives from another thread at the moment of cancelling.
TEST(CancellableCallback, AResultRacingTheCancelStillEndsAsCancelled) {
    // Repeated because thread timing decides whether the value or the cancel lands first; both
    // orders must give the same outcome.
    for (int round = 0; round < 200; ++round) {
        std::optional<Completion<int>> pending;
        Outcome outcome = Outcome::none;
        auto handle = spawn(await([&](Completion<int> done) { pending = done; }, [] {}, outcome));
        loop().drain();
        ASSERT_TRUE(pending);
        // The thread gets its own copy of the Completion and never touches pending.
        std::thread network([done = *pending] { done.resolve(7); });
        handle.cancel();
        network.join();
        ASSERT_TRUE(loop().runUntil([&] { return outcome != Outcome::none; }, seconds(5)));
        ASSERT_EQ(outcome, Outcome::cancelled) << "round " << round;
    }
}

// With no cancel, await_resume() passes the value through, although it was reported from another
// thread.
TEST(CancellableCallback, AnUncancelledOperationGivesItsValue) {
    Outcome outcome = Outcome::none;
    spawn(await([](Completion<int> done) { std::thread([done] { done.resolve(3); }).detach(); }, [] {}, outcome));
    ASSERT_TRUE(loop().runUntil([&] { return outcome != Outcome::none; }, seconds(5)));
    EXPECT_EQ(outcome, Outcome::value);
}

} // namespace
