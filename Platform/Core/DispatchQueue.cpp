/*
 * Runs queued work and repeating timers one at a time on a single thread, started by the first
 * async or every call. Callers change the shared State under its mutex and notify; loop picks the
 * next item under that mutex but runs it unlocked, so work may itself call async, every or cancel.
 * Queued work goes ahead of due timers.
 */
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <pthread.h>

namespace Platform {

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (!state_->thread.joinable()) return;
    // From its own work a join would wait for itself: the thread keeps the
    // state and ends on it.
    if (isCurrent()) state_->thread.detach();
    else state_->thread.join();
}

bool DispatchQueue::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    return std::this_thread::get_id() == state_->threadId;
}

void DispatchQueue::startThread() {
    if (!state_->thread.joinable()) {
        // The thread holds its own reference to the state, so loop can outlive the queue object.
        // The held mutex keeps loop from running work before threadId is set, which isCurrent
        // relies on.
        state_->thread = std::thread(loop, state_, label_);
        state_->threadId = state_->thread.get_id();
    }
}

void DispatchQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
        startThread();
    }
    state_->cv.notify_one();
}

std::uint64_t DispatchQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                   std::function<void()> work) {
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextTimer++;
        auto now = Clock::current().uptime();
        // An interval of zero or less becomes 1 ns, so the due time moves forward at each firing.
        state_->timers.push_back({id, now + first, std::max(interval, std::chrono::nanoseconds(1)),
                                  std::make_shared<std::function<void()>>(std::move(work))});
        startThread();
    }
    state_->cv.notify_one();
    return id;
}

void DispatchQueue::cancel(std::uint64_t timer) {
    std::lock_guard lock(state_->mutex);
    // An unknown id changes nothing. Erasing the entry cannot destroy work that is running, as
    // loop holds its own reference.
    std::erase_if(state_->timers, [&](const Timer& t) { return t.id == timer; });
}

void DispatchQueue::sync(const std::function<void()>& work) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        // An exception escaping on the queue's thread would end the process, so it is carried back
        // to the caller.
        try { work(); } catch (...) { error = std::current_exception(); }
        // Held through the notify, so the waiter cannot return and destroy cv while it is still in
        // use here.
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

void DispatchQueue::loop(std::shared_ptr<State> state, std::string label) {
    // Linux accepts at most 15 characters plus the terminator and refuses longer names.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> w;
        std::shared_ptr<std::function<void()>> timerWork;
        {
            std::unique_lock lock(state->mutex);
            for (;;) {
                if (!state->work.empty()) break;
                // Reached only with no work queued: stopping lets queued work finish but drops the
                // timers.
                if (state->stopping) return;
                if (state->timers.empty()) {
                    state->cv.wait(lock);
                    continue;
                }
                auto now = Clock::current().uptime();
                auto due = std::min_element(state->timers.begin(), state->timers.end(),
                                            [](const Timer& a, const Timer& b) { return a.due < b.due; });
                if (due->due <= now) {
                    // Counting from the old due time makes up missed firings: due at 10 s, every 5
                    // s, seen at 20 s, it fires for 10, 15 and 20.
                    due->due += due->interval;
                    timerWork = due->work;
                    break;
                }
                // A virtual clock moves without telling anyone: look again soon.
                auto wait = Clock::current().isVirtual() ? std::chrono::nanoseconds(std::chrono::milliseconds(1))
                                                         : due->due - now;
                state->cv.wait_for(lock, wait);
            }
            if (!timerWork) {
                w = std::move(state->work.front());
                state->work.pop_front();
            }
        }
        if (timerWork) (*timerWork)();
        else w();
    }
}

} // namespace Platform
