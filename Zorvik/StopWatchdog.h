#pragma once
// Bounds how long a stop may take. A capture or encoder call that never
// returns would otherwise keep a stopped host alive for minutes: once armed,
// a thread of its own ends the process after the limit unless the stop
// finished first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Zorvik {

class StopWatchdog {
public:
    // `expire` runs on the watchdog's thread; the product's says why and
    // ends the process.
    explicit StopWatchdog(std::function<void()> expire);
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

    // Once; later calls keep the first deadline.
    void arm(std::chrono::milliseconds limit);
    // The stop finished: the watchdog does nothing from now on.
    void disarm();
    bool armed() const { return armed_; }

    // What the host does when its stop overruns: one line, exit status 1.
    static void exitProcess(const char* line);

private:
    std::function<void()> expire_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::atomic<bool> armed_{false};
    std::thread thread_;
};

} // namespace Zorvik
