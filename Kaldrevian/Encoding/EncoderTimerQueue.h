#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Kaldrevian {

// A named serial queue with one-shot and repeating timers on its own thread.
// Delays are real time; the work reads the installed clock itself.
class EncoderTimerQueue {
public:
    explicit EncoderTimerQueue(std::string label);
    ~EncoderTimerQueue(); // drops pending timers, waits for running work
    EncoderTimerQueue(const EncoderTimerQueue&) = delete;
    EncoderTimerQueue& operator=(const EncoderTimerQueue&) = delete;

    const std::string& label() const { return label_; }
    std::uint64_t after(std::chrono::nanoseconds delay, std::function<void()> work);
    std::uint64_t every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> work);
    void cancel(std::uint64_t id);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::nanoseconds interval;
        std::function<void()> work;
    };
    void loop();
    std::string label_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Timer> timers_;
    std::uint64_t nextID_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Kaldrevian
