#pragma once
#include "Platform/Core/Error.h"
#include "Platform/Core/RunLoop.h"
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// Coroutine tasks that run on the main actor. A Task<T> is lazy: it starts
// when awaited or when handed to spawn(). Every resumption after a
// suspension happens on the main actor's run loop.
namespace Platform {

class CancelState {
public:
    void cancel() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_.exchange(true)) return;
            hook = std::move(onCancel_);
        }
        if (hook) hook();
    }
    bool isCancelled() const { return cancelled_.load(); }
    // The hook runs once, on cancel (or at once when already cancelled).
    void setHook(std::function<void()> hook) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) { onCancel_ = std::move(hook); return; }
        }
        hook();
    }
    void clearHook() {
        std::lock_guard lock(mutex_);
        onCancel_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::function<void()> onCancel_;
};

template <class T = void> class Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    bool detached = false;
    std::function<void(std::exception_ptr)> onDone; // detached tasks only

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P> std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto& p = h.promise();
            if (p.detached) {
                auto done = std::move(p.onDone);
                auto err = p.error;
                h.destroy();
                if (done) done(err);
                return std::noop_coroutine();
            }
            return p.continuation ? p.continuation : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }

    template <class U> decltype(auto) await_transform(Task<U>&& child);
    template <class A> A&& await_transform(A&& a) { return std::forward<A>(a); }
};

template <class T> struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <class V> void return_value(V&& v) { value.emplace(std::forward<V>(v)); }
};
template <> struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() {}
};

} // namespace detail

template <class T> class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) { reset(); h_ = std::exchange(o.h_, {}); }
        return *this;
    }
    ~Task() { reset(); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h_.promise().continuation = awaiting;
        return h_;
    }
    T await_resume() {
        auto& p = h_.promise();
        if (p.error) std::rethrow_exception(p.error);
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

    Handle release() { return std::exchange(h_, {}); }
    Handle handle() const { return h_; }

private:
    void reset() {
        if (h_) { h_.destroy(); h_ = {}; }
    }
    Handle h_;
};

namespace detail {
template <class T> Task<T> Promise<T>::get_return_object() { return Task<T>(Task<T>::Handle::from_promise(*this)); }
inline Task<void> Promise<void>::get_return_object() { return Task<void>(Task<void>::Handle::from_promise(*this)); }

template <class U> decltype(auto) PromiseBase::await_transform(Task<U>&& child) {
    // A child shares its parent's cancellation.
    child.handle().promise().cancel = cancel;
    return std::move(child);
}
} // namespace detail

// A running detached task.
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(std::shared_ptr<CancelState> c, std::shared_ptr<std::atomic<bool>> done)
        : cancel_(std::move(c)), done_(std::move(done)) {}
    void cancel() const { if (cancel_) cancel_->cancel(); }
    bool isCancelled() const { return cancel_ && cancel_->isCancelled(); }
    bool isDone() const { return done_ && done_->load(); }
    bool isValid() const { return bool(cancel_); }

private:
    std::shared_ptr<CancelState> cancel_;
    std::shared_ptr<std::atomic<bool>> done_;
};

namespace detail {
// Detached tasks still running, so that their end can be asked for all at
// once (Task.cpp).
void registerDetached(const std::shared_ptr<CancelState>& cancel);
void forgetDetached(const CancelState* cancel);
} // namespace detail

// Cancels every detached task still running and returns how many. Their
// cancelled waits resume through the main loop: drain it afterwards, while
// what they refer to is still alive (a test's end, before the loop's work is
// dropped), or their frames stay allocated for good.
size_t cancelDetachedTasks();

// Starts a task on the main actor (posted, like a new task). An error that
// escapes it other than cancellation goes to onError, if given.
inline TaskHandle spawn(Task<void> task, std::function<void(std::exception_ptr)> onError = {}) {
    auto h = task.release();
    auto& p = h.promise();
    p.detached = true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    detail::registerDetached(p.cancel);
    p.onDone = [done, key = p.cancel.get(), onError = std::move(onError)](std::exception_ptr e) {
        detail::forgetDetached(key);
        done->store(true);
        if (e && onError) {
            try { std::rethrow_exception(e); }
            catch (const CancellationError&) {}
            catch (...) { onError(std::current_exception()); }
        }
    };
    TaskHandle handle(p.cancel, done);
    MainActor::post([h] { h.resume(); });
    return handle;
}

// Runs a task to its end from outside the main loop (tests, main()).
// Drives the main run loop in real time; throws what the task threw.
template <class T> T runBlocking(Task<T> task, Duration timeout = seconds(30)) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool finished = false;
    auto wrapper = [](Task<T> t, auto& result, std::exception_ptr& error, bool& finished) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) { co_await std::move(t); result.emplace(true); }
            else result.emplace(co_await std::move(t));
        } catch (...) { error = std::current_exception(); }
        finished = true;
    };
    spawn(wrapper(std::move(task), result, error, finished));
    if (!MainActor::loop().runUntil([&] { return finished; }, timeout)) throw Error("runBlocking: task did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Awaitable pieces. Each one resumes the awaiting task on the main actor.
namespace detail {
template <class P> std::shared_ptr<CancelState> cancelOf(std::coroutine_handle<P> h) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) return h.promise().cancel;
    else return nullptr;
}
} // namespace detail

// Sleeps on the main actor's clock; a cancelled task wakes at once and
// throws CancellationError.
struct SleepAwaiter {
    Duration delay;
    std::shared_ptr<CancelState> cancel;
    bool await_ready() const noexcept { return false; }
    template <class P> bool await_suspend(std::coroutine_handle<P> h) {
        cancel = detail::cancelOf(h);
        if (cancel && cancel->isCancelled()) return false;
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto timer = MainActor::after(delay, [h, once] { if (!once->exchange(true)) h.resume(); });
        if (cancel)
            cancel->setHook([h, once, timer]() mutable {
                timer.cancel();
                MainActor::post([h, once] { if (!once->exchange(true)) h.resume(); });
            });
        return true;
    }
    void await_resume() {
        if (cancel) {
            cancel->clearHook();
            if (cancel->isCancelled()) throw CancellationError();
        }
    }
};
inline SleepAwaiter sleep(Duration d) { return SleepAwaiter{d, nullptr}; }

// Answers whether the current task was cancelled, without suspending.
struct CancelledQuery {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <class P> bool await_suspend(std::coroutine_handle<P> h) {
        auto c = detail::cancelOf(h);
        cancelled = c && c->isCancelled();
        return false;
    }
    bool await_resume() const noexcept { return cancelled; }
};
inline CancelledQuery isCancelled() { return {}; }

// Lets other main-actor work run before going on.
struct YieldAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { MainActor::post([h] { h.resume(); }); }
    void await_resume() const noexcept {}
};
inline YieldAwaiter yield() { return {}; }

// Completion of a callback-style operation; may be called from any thread,
// at most once counts.
template <class T> class Completion {
public:
    struct State {
        std::atomic<bool> done{false};
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
    };
    explicit Completion(std::shared_ptr<State> s) : s_(std::move(s)) {}
    template <class... V> void resolve(V&&... v) const {
        if (s_->done.exchange(true)) return;
        if constexpr (std::is_void_v<T>) s_->value.emplace(true);
        else s_->value.emplace(std::forward<V>(v)...);
        auto s = s_;
        MainActor::post([s] { s->waiter.resume(); });
    }
    void reject(std::exception_ptr e) const {
        if (s_->done.exchange(true)) return;
        s_->error = e;
        auto s = s_;
        MainActor::post([s] { s->waiter.resume(); });
    }
    template <class E> void fail(E e) const { reject(std::make_exception_ptr(std::move(e))); }

private:
    std::shared_ptr<State> s_;
};

template <class T> struct CallbackAwaiter {
    std::function<void(Completion<T>)> start;
    std::shared_ptr<typename Completion<T>::State> state = std::make_shared<typename Completion<T>::State>();
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        state->waiter = h;
        start(Completion<T>(state));
    }
    T await_resume() {
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
};
// co_await awaitCallback<int>([](Completion<int> done) { ...; done.resolve(5); });
template <class T> CallbackAwaiter<T> awaitCallback(std::function<void(Completion<T>)> start) {
    return CallbackAwaiter<T>{std::move(start)};
}

} // namespace Platform
