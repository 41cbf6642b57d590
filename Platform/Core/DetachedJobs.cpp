#include "Platform/Core/DetachedJobs.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Platform::DetachedJobs {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int abandoned = 0;
};

// Never destroyed: a job that outlives the wait at exit still finds it.
State& state() {
    static State* s = new State;
    return *s;
}

// Made with the first job: at exit it waits before anything made earlier
// (logs, clocks) goes, for an entry point that did not wait itself. It never
// waits for a stuck job for long.
struct WaitAtExit {
    ~WaitAtExit() { waitForAll(std::chrono::seconds(5)); }
};

// Runs work on a detached thread, counted in `count` until it has ended.
void start(int State::*count, std::function<void()> work) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++(s.*count);
    }
    std::thread([count, work = std::move(work)]() mutable {
        work();
        // What the work holds (an encoder session) goes before the job counts
        // as done: a process that exits once told must find none of it left.
        work = nullptr;
        auto& s = state();
        std::lock_guard lock(s.mutex);
        --(s.*count);
        s.changed.notify_all();
    }).detach();
}

bool waitUntilNone(int State::*count, std::chrono::milliseconds timeout) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return s.*count == 0; });
}

} // namespace

void run(std::function<void()> work) {
    static WaitAtExit waitAtExit;
    start(&State::running, std::move(work));
}

void runAbandoned(std::function<void()> work) { start(&State::abandoned, std::move(work)); }

bool waitForAbandoned(std::chrono::milliseconds timeout) { return waitUntilNone(&State::abandoned, timeout); }

void endNowIfAbandonedRunning(int status) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.abandoned == 0) return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

bool waitForAll(std::chrono::milliseconds timeout) { return waitUntilNone(&State::running, timeout); }

int running() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.running;
}

} // namespace Platform::DetachedJobs
