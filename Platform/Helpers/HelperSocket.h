#pragma once
// The privileged helpers' local transport: a stream Unix socket in a
// root-owned 0755 folder, every peer identified by its credentials and its
// executable before it may say anything, and one thread that serves the
// connections, the timers and the signals.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::Helpers {

struct Peer {
    pid_t pid = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path executable;
};

// The connected peer of `fd`: SO_PEERCRED's pid and uid, the executable of
// that pid read while a pidfd pins it (and the pidfd still live after). It
// must equal one of `allowed`, and it and every folder above it must be
// root's alone. None with the reason otherwise.
std::optional<Peer> identifyPeer(int fd, const std::vector<std::filesystem::path>& allowed, std::string* why = nullptr);

// Connects to a helper's socket and refuses a server that does not run as
// root (SO_PEERCRED). A blocking descriptor, or -1 with the reason.
int connectToHelper(const std::filesystem::path& socket, std::string* why = nullptr);
// One request line and its reply line over a connected descriptor, each
// bounded by `timeout`; none on time-out, end of file or error.
std::optional<std::string> exchangeLine(int fd, const std::string& line, std::chrono::milliseconds timeout,
                                        std::size_t maximumLine);

// One accepted connection's protocol, called on the service's thread.
class LineSession {
public:
    virtual ~LineSession() = default;
    // The reply line (without its line feed); none closes the connection.
    // The service zeroes the request line after the call and the reply once
    // it is sent (either may carry a secret).
    virtual std::optional<std::string> line(std::string& line) = 0;
    // The connection is gone (closed by the peer, by a refused line, or at
    // the service's end); called once.
    virtual void closed() = 0;
};

// What one local user may hold open at a helper: the protocols need one
// lease or one hand-off at a time, and every connection costs the root
// daemon a descriptor. A connection beyond a bound is closed as soon as it is
// identified; one that has not sent its first line by `firstLine` is closed.
struct ConnectionLimits {
    std::size_t perUser = 4;
    std::size_t total = 64;
    std::chrono::milliseconds firstLine{5000};
};

class HelperService {
public:
    HelperService();
    ~HelperService();
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    void every(std::chrono::milliseconds interval, std::function<void()> work);
    void after(std::chrono::milliseconds delay, std::function<void()> work);
    // The signals are blocked from their default action and delivered here.
    void onSignals(const std::vector<int>& signals, std::function<void(int)> handler);
    // Thread-safe.
    void post(std::function<void()> work);

    // Binds `socket` in its folder (root's, 0755, made if missing; a stale
    // socket file is removed first), makes it 0666 and serves it: each peer
    // is identified against `allowed`, then `accept` makes its session (null
    // refuses it). A line longer than `maximumLine` closes the connection.
    // Out of descriptors, the service waits a moment and accepts again.
    bool listen(const std::filesystem::path& socket, std::vector<std::filesystem::path> allowed, std::size_t maximumLine,
                std::function<std::unique_ptr<LineSession>(const Peer&)> accept, std::string* why = nullptr,
                ConnectionLimits limits = {});

    void run();
    void stop(); // thread-safe

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Helpers
