/*
 * Runs caller-supplied work on one thread that sleeps until the earliest due time in timers_.
 * Callers change the map under mutex_; loop() picks the soonest entry, releases the lock and runs
 * it, so work may itself call every() or cancel(). Pieces of work never overlap, and a slow one
 * delays whatever is due after it.
 */
#include "Kaldrevian/Encoding/EncoderTimerQueue.h"

namespace Kaldrevian {

EncoderTimerQueue::EncoderTimerQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { loop(); });
}

EncoderTimerQueue::~EncoderTimerQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        timers_.clear();
        changed_.notify_all();
    }
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

std::uint64_t EncoderTimerQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) {
    return every(delay, std::chrono::nanoseconds::zero(), std::move(work));
}

std::uint64_t EncoderTimerQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                       std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const auto id = nextID_++;
    timers_[id] = {std::chrono::steady_clock::now() + std::max(first, std::chrono::nanoseconds::zero()), interval,
                   std::move(work)};
    // Wakes loop(), which may be sleeping toward a later due time than the new timer's.
    changed_.notify_all();
    return id;
}

// Unknown ids are ignored; work already started still finishes.
void EncoderTimerQueue::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

void EncoderTimerQueue::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto soonest = timers_.begin();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.due < soonest->second.due) soonest = it;
        const auto now = std::chrono::steady_clock::now();
        if (soonest->second.due > now) {
            changed_.wait_until(lock, soonest->second.due);
            continue;
        }
        const auto id = soonest->first;
        // Copied because the map entry can go away while the lock is released.
        auto work = soonest->second.work;
        // Counts from now, not from the old due time: due at 100 ms, picked at 130, interval 50
        // gives 180, so missed runs don't pile up.
        if (soonest->second.interval > std::chrono::nanoseconds::zero())
            soonest->second.due = now + soonest->second.interval;
        else
            timers_.erase(soonest);
        lock.unlock();
        work();
        lock.lock();
        (void)id;
    }
}

} // namespace Kaldrevian
