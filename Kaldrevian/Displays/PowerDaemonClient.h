#pragma once
// The application's side of the power daemon's protocol: one stream
// connection on the daemon's Unix socket per lease session; each request is
// one line ("begin", "renew" or "end"), each answer one line holding one word,
// in order. Closing the connection ends the daemon's session and its lease.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace Kaldrevian {

class PowerDaemonConnection {
public:
    static constexpr const char* defaultSocket = "/run/zorvik/power-helper.sock";
    // A reply line longer than this is no reply word.
    static constexpr std::size_t maximumLine = 64;

    using Reply = std::function<void(const std::string& word)>;
    using Invalidated = std::function<void()>;

    // Connects in the background. Before anything is written the server is
    // checked: the socket's folder belongs to root and is writable by nobody
    // else, and the peer (SO_PEERCRED) runs as root; a refusal is logged as
    // "power_helper_peer_refused". A refusal, a failed connect, end of file,
    // an error or a line that is not a reply ends the connection and calls
    // onInvalidated once. Every callback runs on the main actor.
    static std::shared_ptr<PowerDaemonConnection> open(std::filesystem::path socket, Invalidated onInvalidated);
    ~PowerDaemonConnection();
    PowerDaemonConnection(const PowerDaemonConnection&) = delete;
    PowerDaemonConnection& operator=(const PowerDaemonConnection&) = delete;

    // Queues one request line; the answer's line goes to onReply.
    void request(const std::string& word, Reply onReply);
    // Closes the connection; no callback runs after it. Idempotent.
    void invalidate();

    struct Impl;
    explicit PowerDaemonConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Kaldrevian
