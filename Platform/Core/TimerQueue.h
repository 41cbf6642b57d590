#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Platform {

// A named serial queue with cancellable one-shot and repeating timers on its
// own thread. Delays are real time; the work reads the installed clock itself.
// The queue may be destroyed from its own work: the thread then finishes the
// running item and exits without touching the destroyed queue.
class TimerQueue {
public:
    explicit TimerQueue(std::string label);
    ~TimerQueue(); // drops pending work, waits for running work (unless called from it)
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> work) { after(std::chrono::nanoseconds::zero(), std::move(work)); }
    // Runs work on the queue and waits for it (never call from the queue itself).
    void sync(const std::function<void()>& work);
    std::uint64_t after(std::chrono::nanoseconds delay, std::function<void()> work);
    std::uint64_t every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> work);
    void cancel(std::uint64_t id);
    bool isCurrent() const { return std::this_thread::get_id() == threadID_; }

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread::id threadID_;
};

} // namespace Platform
