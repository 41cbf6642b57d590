#pragma once
// The upkeep policy of the web-socket signalling routes: the one-shot ping
// meeting point, the ping itself, and the bounded retry of a failed renewal
// or ping. Redirects are never followed by Platform::Web, and the open event
// is the request's onOpen, so the socket delegate has no class here.
#include "Platform/Core/Clock.h"
#include "Platform/Core/Task.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Platform::Web {
class WebSocket;
}

namespace WindowsRemoteClient {

// Whichever of pong, time-out or cancellation comes first decides the wait.
// Any thread; continuations run after the lock is released.
class WindowsPingCompletion {
public:
    using Continuation = std::function<void(std::exception_ptr)>; // null: success
    // Stores the continuation, or resumes it at once when an outcome exists.
    void wait(Continuation continuation);
    // The first outcome wins; later ones do nothing.
    void complete(std::exception_ptr error = nullptr);

private:
    std::mutex lock_;
    Continuation continuation_;
    std::optional<std::exception_ptr> result_;
};

// One web-socket ping: success on its pong, URL -1005 when the socket ends
// first, URL -1001 after 10 s, CancellationError when the task is cancelled.
Platform::Task<void> sendPing(std::shared_ptr<Platform::Web::WebSocket> socket);

// The account session answers it: not closed, the PC's hello arrived, the
// access still valid and the authorization not expired.
class WindowsSignalOwner {
public:
    virtual ~WindowsSignalOwner() = default;
    virtual bool alive() const = 0;
};

// Main actor. Dates are Unix seconds on the installed clock.
class WindowsSignalMaintenance : public std::enable_shared_from_this<WindowsSignalMaintenance> {
public:
    static constexpr double retryWindowSeconds = 20;
    static constexpr double renewalSeconds = 20;

    WindowsSignalMaintenance();

    bool backgrounded = false;
    double renewAt;                       // the next renewal-and-ping probe
    std::optional<double> retryDeadline;  // end of the current retry window
    int retryAttempt = 0;                 // 0, 1 or 2

    // Turning to the foreground makes a probe due at once.
    void setBackgrounded(bool on);

    // True: the operation succeeded. False: its failure was absorbed (a retry
    // is due at renewAt, or a brief loss in the background). Throws the
    // failure the caller must treat as its stage's.
    Platform::Task<bool> attempt(std::optional<double> expiry, std::weak_ptr<const WindowsSignalOwner> owner,
                                 std::function<Platform::Task<void>()> operation);
};

} // namespace WindowsRemoteClient
