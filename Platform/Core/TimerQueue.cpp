#include "Platform/Core/TimerQueue.h"
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <utility>

namespace Platform {

struct TimerQueue::State {
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::nanoseconds interval;
        std::function<void()> work;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Timer> timers;
    std::uint64_t nextID = 1;
    bool stopping = false;
    std::thread thread;

    // Runs on the queue's thread; owns a reference so that a queue destroyed by
    // its own work leaves this state alive until the loop has returned.
    static void loop(std::shared_ptr<State> self) {
        std::unique_lock lock(self->mutex);
        while (!self->stopping) {
            if (self->timers.empty()) {
                self->changed.wait(lock);
                continue;
            }
            auto soonest = self->timers.begin();
            for (auto it = self->timers.begin(); it != self->timers.end(); ++it)
                if (it->second.due < soonest->second.due) soonest = it; // ties: the oldest id
            const auto now = std::chrono::steady_clock::now();
            // A copy: cancel() may free the timer while this thread waits on its time.
            const auto due = soonest->second.due;
            if (due > now) {
                self->changed.wait_until(lock, due);
                continue;
            }
            std::function<void()> work;
            if (soonest->second.interval > std::chrono::nanoseconds::zero()) {
                work = soonest->second.work;
                soonest->second.due = now + soonest->second.interval;
            } else {
                work = std::move(soonest->second.work);
                self->timers.erase(soonest);
            }
            lock.unlock();
            work();
            work = nullptr; // captured references die here, off the lock
            lock.lock();
        }
    }
};

TimerQueue::TimerQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->thread = std::thread(&State::loop, state_);
    threadID_ = state_->thread.get_id();
}

TimerQueue::~TimerQueue() {
    std::map<std::uint64_t, State::Timer> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->timers);
        state_->changed.notify_all();
    }
    dropped.clear(); // their captures may own other queues: destroy them unlocked
    if (isCurrent()) state_->thread.detach();
    else state_->thread.join();
}

void TimerQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

std::uint64_t TimerQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) {
    return every(delay, std::chrono::nanoseconds::zero(), std::move(work));
}

std::uint64_t TimerQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    const auto id = state_->nextID++;
    state_->timers[id] = {std::chrono::steady_clock::now() + std::max(first, std::chrono::nanoseconds::zero()), interval,
                          std::move(work)};
    state_->changed.notify_all();
    return id;
}

void TimerQueue::cancel(std::uint64_t id) {
    std::function<void()> work;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->timers.find(id);
        if (found == state_->timers.end()) return;
        work = std::move(found->second.work);
        state_->timers.erase(found);
    }
}

} // namespace Platform
