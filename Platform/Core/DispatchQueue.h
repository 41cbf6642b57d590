#pragma once
#include "Platform/Core/Task.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Platform {

// A named serial queue with its own thread, started on first use.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);
    ~DispatchQueue(); // finishes queued work, then joins
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> work);
    // Runs work on the queue and waits for it (never call from the queue itself).
    void sync(const std::function<void()>& work);
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

    // co_await queue.run(fn): runs fn on the queue, resumes on the main actor.
    template <class F> auto run(F fn) {
        using R = std::invoke_result_t<F>;
        return awaitCallback<R>([this, fn = std::move(fn)](Completion<R> done) mutable {
            async([fn = std::move(fn), done]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) { fn(); done.resolve(); }
                    else done.resolve(fn());
                } catch (...) { done.reject(std::current_exception()); }
            });
        });
    }

private:
    void loop();
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

} // namespace Platform
