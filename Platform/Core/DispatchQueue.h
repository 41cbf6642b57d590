#pragma once
#include "Platform/Core/Task.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Platform {

// A named serial queue with its own thread, started on first use. It may be
// destroyed from its own work (the work dropped its owner's last reference):
// the thread then finishes what is queued on its own and exits.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);
    ~DispatchQueue(); // finishes queued work, then joins (unless called from it)
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> work);
    // Runs work on the queue and waits for it (never call from the queue itself).
    void sync(const std::function<void()>& work);
    bool isCurrent() const;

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
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> work;
        bool stopping = false;
        std::thread thread;
        std::thread::id threadId;
    };
    static void loop(std::shared_ptr<State> state, std::string label);
    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace Platform
