#pragma once
#include <atomic>
#include <memory>

struct _XDisplay;

namespace Platform::X11 {

// One private connection to the X server named by the service (or $DISPLAY).
// Protocol errors are recorded instead of ending the process, and a lost
// server marks the connection failed instead of calling exit().
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* get() const { return dpy_; }
    explicit operator bool() const { return dpy_ != nullptr; }
    // The server went away; make no further calls.
    bool failed() const { return state_->lost.load(); }

    struct State {
        std::atomic<bool> lost{false};
    };

private:
    _XDisplay* dpy_ = nullptr;
    std::shared_ptr<State> state_;
};

} // namespace Platform::X11
