#include "Platform/Core/DispatchQueue.h"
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

void DispatchQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
        if (!state_->thread.joinable()) {
            state_->thread = std::thread(loop, state_, label_);
            state_->threadId = state_->thread.get_id();
        }
    }
    state_->cv.notify_one();
}

void DispatchQueue::sync(const std::function<void()>& work) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try { work(); } catch (...) { error = std::current_exception(); }
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

void DispatchQueue::loop(std::shared_ptr<State> state, std::string label) {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> w;
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->stopping || !state->work.empty(); });
            if (state->work.empty()) return;
            w = std::move(state->work.front());
            state->work.pop_front();
        }
        w();
    }
}

} // namespace Platform
