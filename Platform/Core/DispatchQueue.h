#pragma once
#include "Platform/Core/Task.h"
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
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

    // A repeating timer on the queue, measured on the installed clock's
    // uptime: with a virtual clock it fires as the test moves time (checked
    // every millisecond of real time), once per interval passed. Returns an id
    // for cancel(); a cancelled timer's work is not started again.
    std::uint64_t every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> work);
    void cancel(std::uint64_t timer);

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
    struct Timer {
        std::uint64_t id;
        std::chrono::nanoseconds due;
        std::chrono::nanoseconds interval;
        std::shared_ptr<std::function<void()>> work;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> work;
        std::vector<Timer> timers;
        std::uint64_t nextTimer = 1;
        bool stopping = false;
        std::thread thread;
        std::thread::id threadId;
    };
    static void loop(std::shared_ptr<State> state, std::string label);
    void startThread(); // with the mutex held
    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace Platform
