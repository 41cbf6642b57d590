#pragma once
// One piece of work started once on the main actor and awaited by any number
// of tasks. An awaiter that is cancelled keeps waiting for the work's end (its
// optional cancellation hook runs at once); only the owner's cancel() stops
// the work itself.
#include "Platform/Core/Task.h"
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace Platform {

template <class T> class SharedTask {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        TaskHandle handle;
    };

    SharedTask() = default;
    // Starts the work now (posted to the main actor like any new task).
    static SharedTask start(Task<T> work) {
        SharedTask t;
        t.state_ = std::make_shared<State>();
        t.state_->handle = spawn(run(std::move(work), t.state_));
        return t;
    }

    bool isValid() const { return bool(state_); }
    bool isDone() const { return state_ && state_->done; }
    void cancel() const {
        if (state_) state_->handle.cancel();
    }
    bool operator==(const SharedTask& o) const { return state_ == o.state_; }

    struct Awaiter {
        std::shared_ptr<State> state;
        std::function<void()> onCancel;
        std::shared_ptr<CancelState> cancel;
        bool await_ready() const noexcept { return state->done; }
        template <class P> void await_suspend(std::coroutine_handle<P> h) {
            state->waiters.push_back(h);
            cancel = detail::cancelOf(h);
            if (cancel && onCancel) cancel->setHook(onCancel);
        }
        T await_resume() {
            if (cancel) cancel->clearHook();
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return *state->value;
        }
    };
    // Waits for the work's outcome (its value or its error).
    Awaiter value(std::function<void()> onCancel = {}) const { return Awaiter{state_, std::move(onCancel), nullptr}; }

private:
    static Task<void> run(Task<T> work, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                state->value.emplace();
            } else {
                state->value.emplace(co_await std::move(work));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto h : waiters) MainActor::post([h] { h.resume(); });
    }

    std::shared_ptr<State> state_;
};

} // namespace Platform
