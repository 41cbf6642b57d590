#pragma once
// An awaitable callback operation that a cancelled task does not wait for:
// cancelling the awaiting task resumes it at once with CancellationError and
// then runs the abort action, whatever the operation does later.
#include "Platform/Core/Task.h"

namespace Platform::Web {

template <class T> struct CancellableCallbackAwaiter {
    std::function<void(Completion<T>)> start;
    std::function<void()> abort;
    std::shared_ptr<typename Completion<T>::State> state = std::make_shared<typename Completion<T>::State>();
    std::shared_ptr<CancelState> cancel;

    bool await_ready() const noexcept { return false; }
    template <class P> bool await_suspend(std::coroutine_handle<P> h) {
        cancel = detail::cancelOf(h);
        if (cancel && cancel->isCancelled()) return false;
        state->waiter = h;
        Completion<T> done(state);
        start(done);
        if (cancel)
            cancel->setHook([done, abort = abort] {
                // Failed first: the aborted exchange completes too, and must not win.
                done.fail(CancellationError());
                if (abort) abort();
            });
        return true;
    }
    T await_resume() {
        if (cancel) cancel->clearHook();
        // Whatever the operation reported meanwhile, a cancelled task ends as cancelled.
        if (cancel && cancel->isCancelled()) throw CancellationError();
        if (state->error) std::rethrow_exception(state->error);
        if (!state->value) throw CancellationError();
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
};

template <class T>
CancellableCallbackAwaiter<T> awaitCancellable(std::function<void(Completion<T>)> start, std::function<void()> abort) {
    CancellableCallbackAwaiter<T> awaiter;
    awaiter.start = std::move(start);
    awaiter.abort = std::move(abort);
    return awaiter;
}

} // namespace Platform::Web
