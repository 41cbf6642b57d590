/*
 * Runs a callback on its own thread if the deadline passes before disarm() is called. disarm()
 * sets a flag under the mutex and wakes the waiting thread; the destructor does the same, then
 * joins.
 */
#include "Zorvik/StopWatchdog.h"

#include <cstdio>
#include <unistd.h>

namespace Zorvik {

StopWatchdog::StopWatchdog(std::function<void()> expire) : expire_(std::move(expire)) {}

StopWatchdog::~StopWatchdog() {
    disarm();
    if (thread_.joinable()) thread_.join();
}

void StopWatchdog::arm(std::chrono::milliseconds limit) {
    if (armed_.exchange(true)) return;
    thread_ = std::thread([this, deadline = std::chrono::steady_clock::now() + limit] {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
        // Released first, so disarm() does not block while expire_ runs.
        lock.unlock();
        expire_();
    });
}

void StopWatchdog::disarm() {
    {
        std::lock_guard lock(mutex_);
        disarmed_ = true;
    }
    changed_.notify_all();
}

void StopWatchdog::exitProcess(const char* line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    // Destructors would wait on the very call that stalled.
    ::_exit(1);
}

} // namespace Zorvik
