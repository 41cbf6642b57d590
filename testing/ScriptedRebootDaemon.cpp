/*
 * Replies to one line-based request per connection on a Unix stream socket with whatever the test
 * has put in the answers table. One thread accepts, polling the listening socket beside a stop
 * pipe, and hands each connection to a thread that reads a line, sorts it into a request kind,
 * logs it and looks up the reply. One mutex guards table, log and flags, and a condition variable
 * parks the threads whose reply is withheld.
 */
#include "testing/ScriptedRebootDaemon.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Testing {

ScriptedRebootDaemon::ScriptedRebootDaemon(std::filesystem::path socket) : socket_(std::move(socket)) {
    answers_["status"] = word("disabled");
    answers_["configure true"] = word("enabled");
    answers_["configure false"] = word("disabled");
    std::filesystem::create_directories(socket_.parent_path());
    // A socket file left by an earlier run would make bind fail with "address in use".
    std::filesystem::remove(socket_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison keeps a byte for the closing zero: with Linux's 108-byte sun_path, the
    // longest path taken has 107 characters.
    if (socket_.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, socket_.c_str(), socket_.string().size());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("scripted reboot helper: ") + std::strerror(errno));
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedRebootDaemon::~ScriptedRebootDaemon() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The notification wakes threads parked on a withheld reply, this byte those in poll. Nobody
    // reads it, so the pipe stays readable for all of them.
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    // The acceptor goes first because it appends to connections_. After that the list can be
    // walked without the mutex, which the serving threads still need to finish.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : connections_) t.join();
    if (listen_ >= 0) ::close(listen_);
    for (int fd : stop_)
        if (fd >= 0) ::close(fd);
}

void ScriptedRebootDaemon::answer(const std::string& request, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[request] = std::move(a);
}

void ScriptedRebootDaemon::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> ScriptedRebootDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedRebootDaemon::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedRebootDaemon::serve(int fd) {
    std::string line;
    char buffer[512];
    while (line.find('\n') == std::string::npos && line.size() < 64 * 1024) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        if (p[1].revents) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, std::size_t(n));
    }
    if (auto end = line.find('\n'); end != std::string::npos) {
        line.resize(end);
        std::string request = line;
        // The match is on exact text without spaces. An unrecognised line is logged raw and meets
        // silence unless answer() was given that same line.
        if (line.find("\"method\":\"status\"") != std::string::npos) request = "status";
        else if (line.find("\"method\":\"configure\"") != std::string::npos)
            request = line.find("\"enable\":true") != std::string::npos ? "configure true" : "configure false";
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        const auto it = answers_.find(request);
        // Copied, because waiting releases the mutex and answer() may replace the entry meanwhile.
        const Answer a = it == answers_.end() ? silence() : it->second;
        if (a.kind == Answer::Kind::silence) changed_.wait(lock, [&] { return stopping_; });
        // released_ is not reset, so later held replies go out at once.
        if (a.kind == Answer::Kind::hold) changed_.wait(lock, [&] { return stopping_ || released_; });
        const bool send = !stopping_ && a.kind != Answer::Kind::silence;
        lock.unlock();
        if (send) {
            const std::string out = "{\"reply\":\"" + a.text + "\"}\n";
            (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

} // namespace Testing
