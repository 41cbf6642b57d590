#include "Platform/Core/DetachedJobs.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Platform::DetachedJobs {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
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

} // namespace

void run(std::function<void()> work) {
    static WaitAtExit waitAtExit;
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++s.running;
    }
    std::thread([work = std::move(work)] {
        work();
        auto& s = state();
        std::lock_guard lock(s.mutex);
        --s.running;
        s.changed.notify_all();
    }).detach();
}

void runAbandoned(std::function<void()> work) { std::thread(std::move(work)).detach(); }

bool waitForAll(std::chrono::milliseconds timeout) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return s.running == 0; });
}

int running() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.running;
}

} // namespace Platform::DetachedJobs
