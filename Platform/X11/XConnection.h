#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;

namespace Platform::X11 {

// One private connection to an X server. Protocol errors are recorded
// instead of ending the process, and a lost server marks the connection
// failed instead of calling exit(). One thread owns a connection: it opens,
// uses and closes it.
class Connection {
public:
    // The server named by the capture service (or $DISPLAY).
    Connection();
    // The named server; none means $DISPLAY.
    explicit Connection(const std::optional<std::string>& displayName);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* get() const { return dpy_; }
    explicit operator bool() const { return dpy_ != nullptr; }
    // The server went away; make no further calls.
    bool failed() const { return state_->lost.load(); }
    // Protocol errors seen on this connection, and the last one's code.
    std::uint64_t errorCount() const { return state_->errors.load(); }
    int lastErrorCode() const { return state_->lastErrorCode.load(); }

    struct State {
        std::atomic<bool> lost{false};
        std::atomic<std::uint64_t> errors{0};
        std::atomic<int> lastErrorCode{0};
    };

private:
    void open(const char* name);
    _XDisplay* dpy_ = nullptr;
    std::shared_ptr<State> state_;
};

} // namespace Platform::X11
