#pragma once
// A stream of values on the main actor that keeps only the newest value not
// yet taken. The producer yields values and finishes, normally or with an
// error; the consumer awaits the next value. Either end going away runs the
// termination hook once (posted).
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace Platform {

template <class T> class LatestValueChannel {
    struct State {
        std::optional<T> pending;
        bool finished = false;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        std::shared_ptr<CancelState> waiterCancel;
        std::function<void()> onTermination;
        bool terminated = false;

        void terminate() {
            if (terminated) return;
            terminated = true;
            auto hook = std::move(onTermination);
            onTermination = nullptr;
            if (hook) MainActor::post(std::move(hook));
        }
        void wake() {
            if (!waiter) return;
            auto h = waiter;
            waiter = {};
            if (waiterCancel) waiterCancel->clearHook();
            waiterCancel.reset();
            MainActor::post([h] { h.resume(); });
        }
    };

public:
    class Producer {
    public:
        Producer() = default;
        explicit Producer(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void yield(T value) const {
            if (!s_ || s_->finished || s_->terminated) return;
            s_->pending = std::move(value);
            s_->wake();
        }
        void finish(std::exception_ptr error = nullptr) const {
            if (!s_ || s_->finished) return;
            s_->finished = true;
            s_->error = error;
            s_->wake();
            s_->terminate();
        }
        void onTermination(std::function<void()> hook) const {
            if (!s_) return;
            if (s_->terminated) MainActor::post(std::move(hook));
            else s_->onTermination = std::move(hook);
        }
        bool isTerminated() const { return !s_ || s_->terminated; }

    private:
        std::shared_ptr<State> s_;
    };

    class Consumer {
    public:
        explicit Consumer(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Consumer(Consumer&& o) noexcept = default;
        Consumer& operator=(Consumer&&) = delete;
        Consumer(const Consumer&) = delete;
        ~Consumer() {
            if (!s_) return;
            s_->waiter = {};
            if (s_->waiterCancel) s_->waiterCancel->clearHook();
            s_->waiterCancel.reset();
            s_->terminate();
        }

        struct NextAwaiter {
            std::shared_ptr<State> s;
            std::shared_ptr<CancelState> cancel;
            bool await_ready() const noexcept { return s->pending || s->finished; }
            template <class P> bool await_suspend(std::coroutine_handle<P> h) {
                cancel = detail::cancelOf(h);
                if (cancel && cancel->isCancelled()) return false;
                s->waiter = h;
                s->waiterCancel = cancel;
                if (cancel) {
                    std::weak_ptr<State> weak = s;
                    std::coroutine_handle<> handle = h;
                    cancel->setHook([weak, handle] {
                        MainActor::post([weak, handle] {
                            auto state = weak.lock();
                            if (!state || state->waiter != handle) return;
                            state->waiter = {};
                            state->waiterCancel.reset();
                            handle.resume();
                        });
                    });
                }
                return true;
            }
            // The next value; nothing when the stream ended normally; the
            // producer's error; CancellationError (ending the stream) when
            // the awaiting task was cancelled first.
            std::optional<T> await_resume() {
                if (s->pending) {
                    std::optional<T> v = std::move(s->pending);
                    s->pending.reset();
                    return v;
                }
                if (s->finished) {
                    if (s->error) std::rethrow_exception(s->error);
                    return std::nullopt;
                }
                s->terminate();
                throw CancellationError();
            }
        };
        NextAwaiter next() { return NextAwaiter{s_, nullptr}; }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Producer, Consumer> make() {
        auto s = std::make_shared<State>();
        return {Producer(s), Consumer(s)};
    }
};

} // namespace Platform
