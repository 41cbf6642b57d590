#include "WindowsRemoteClient/Signalling/SocketPolicy.h"

#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"
#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/TimerQueue.h"
#include "Platform/Web/WebSocket.h"

#include <cmath>

namespace WindowsRemoteClient {

using Platform::Web::URLError;

// ---- ping ----

void WindowsPingCompletion::wait(Continuation continuation) {
    std::unique_lock guard(lock_);
    if (!result_) {
        continuation_ = std::move(continuation);
        return;
    }
    auto result = *result_;
    guard.unlock();
    continuation(result);
}

void WindowsPingCompletion::complete(std::exception_ptr error) {
    std::unique_lock guard(lock_);
    if (result_) return;
    result_ = error;
    auto waiting = std::move(continuation_);
    continuation_ = nullptr;
    guard.unlock();
    if (waiting) waiting(error);
}

namespace {

Platform::TimerQueue& pingQueue() {
    static Platform::TimerQueue queue("zorvik.windows.ping");
    return queue;
}

constexpr auto pingTimeout = std::chrono::seconds(10);

struct PingAwaiter {
    std::shared_ptr<Platform::Web::WebSocket> socket;
    std::shared_ptr<WindowsPingCompletion> completion = std::make_shared<WindowsPingCompletion>();
    std::shared_ptr<std::exception_ptr> outcome = std::make_shared<std::exception_ptr>();
    std::shared_ptr<Platform::CancelState> cancel;
    std::uint64_t timer = 0;

    bool await_ready() const noexcept { return false; }
    template <class P> void await_suspend(std::coroutine_handle<P> h) {
        cancel = Platform::detail::cancelOf(h);
        auto c = completion;
        auto out = outcome;
        if (cancel) cancel->setHook([c] { c->complete(std::make_exception_ptr(Platform::CancellationError())); });
        c->wait([h, out](std::exception_ptr e) {
            *out = e;
            Platform::MainActor::post([h] { h.resume(); });
        });
        socket->ping([c](bool pong) {
            c->complete(pong ? nullptr
                             : std::make_exception_ptr(URLError(URLError::networkConnectionLost,
                                                                "the web socket ended before the pong")));
        });
        timer = pingQueue().after(pingTimeout, [c] {
            c->complete(std::make_exception_ptr(URLError(URLError::timedOut, "no pong within 10 s")));
        });
    }
    void await_resume() {
        if (cancel) cancel->clearHook();
        pingQueue().cancel(timer);
        if (*outcome) std::rethrow_exception(*outcome);
    }
};

} // namespace

Platform::Task<void> sendPing(std::shared_ptr<Platform::Web::WebSocket> socket) {
    // A named awaiter: g++ 12 mishandles temporaries inside co_await.
    PingAwaiter awaiter{std::move(socket)};
    co_await awaiter;
}

// ---- upkeep ----

WindowsSignalMaintenance::WindowsSignalMaintenance() : renewAt(Platform::wallSecondsSince1970() + renewalSeconds) {}

void WindowsSignalMaintenance::setBackgrounded(bool on) {
    if (on == backgrounded) return;
    backgrounded = on;
    if (!on) renewAt = Platform::wallSecondsSince1970();
}

namespace {
bool briefLoss(const std::exception_ptr& e) {
    auto o = platformErrorObject(e);
    return o.isURL(URLError::timedOut) || o.isURL(URLError::networkConnectionLost) || o.isURL(URLError::notConnectedToInternet);
}
} // namespace

Platform::Task<bool> WindowsSignalMaintenance::attempt(std::optional<double> expiry,
                                                       std::weak_ptr<const WindowsSignalOwner> owner,
                                                       std::function<Platform::Task<void>()> operation) {
    auto self = shared_from_this();
    auto alive = [owner] {
        auto o = owner.lock();
        return o && o->alive();
    };
    if (!backgrounded && retryDeadline && expiry) {
        if (co_await Platform::isCancelled()) throw Platform::CancellationError();
        const double now = Platform::wallSecondsSince1970();
        // An expiry from the service has passed once the whole second reaches it.
        if (!alive() || std::floor(now) >= *expiry) throw WindowsAccountError::expired();
        if (now >= *retryDeadline) throw URLError(URLError::timedOut, "the retry window has ended");
    }
    std::exception_ptr failure;
    try {
        auto running = operation();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        retryDeadline.reset();
        retryAttempt = 0;
        co_return true;
    }
    if (co_await Platform::isCancelled() || !alive()) std::rethrow_exception(failure);
    if (backgrounded && briefLoss(failure)) co_return false;
    const double now = Platform::wallSecondsSince1970();
    if (backgrounded || !expiry) std::rethrow_exception(failure);
    const double candidate = retryDeadline ? *retryDeadline : now + retryWindowSeconds;
    const double limit = std::min(candidate, *expiry);
    if (retryAttempt < 2 && now < limit && isTransientNetworkError(failure)) {
        const double delay = retryAttempt == 0 ? 1 : 2;
        if (now + delay < limit) {
            retryDeadline = limit;
            ++retryAttempt;
            renewAt = now + delay;
            co_return false;
        }
    }
    std::rethrow_exception(failure);
}

} // namespace WindowsRemoteClient
