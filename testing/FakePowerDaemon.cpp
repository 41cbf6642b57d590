/*
 * Serves a Unix socket from a background thread and answers each request line by the next scripted
 * step, or stays silent, closes or holds the answer back. run() is one poll loop over a wake pipe,
 * the listener and the clients; the test's thread shares the script, the record and the counters
 * with it under mutex_, and reaches it through the pipe with 'r' for release and 'x' for stop. The
 * second class forks a child that listens under another uid and reports through a pipe as 'L' once
 * listening, 'C' for a connection and 'B' before each received byte. The parent gathers that
 * stream in collected_ and parses it on demand.
 */
#include "testing/FakePowerDaemon.h"
#include "testing/ChildProcess.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Error.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <utility>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Testing {
namespace {

sockaddr_un address(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, so a path that exactly fills the array is
    // refused too instead of being cut short.
    if (path.string().size() >= sizeof a.sun_path) throw Platform::Error("socket path too long: " + path.string());
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// A socket file left at this path would make bind() fail, so it is unlinked first. The chmod after
// bind() undoes the umask, as connecting needs write permission on the file. The caller still has
// to listen().
int boundSocket(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Platform::Error("socket failed");
    auto a = address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw Platform::Error("bind failed: " + path.string() + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), 0666);
    return fd;
}

// The socket's folder as a daemon's runtime folder is: root's, 0755.
std::filesystem::path prepareFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    return folder / "power-helper.sock";
}

} // namespace

FakePowerDaemon::FakePowerDaemon(std::filesystem::path folder) : socket_(prepareFolder(folder)) {
    listener_ = boundSocket(socket_);
    if (::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw Platform::Error("listen failed");
    }
    thread_ = std::thread([this] { run(); });
}

FakePowerDaemon::~FakePowerDaemon() {
    // run() ends on a byte other than 'r'. The descriptors are closed only after the join, because
    // the loop polls them until then.
    const char stop = 'x';
    [[maybe_unused]] auto written = ::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
    ::unlink(socket_.c_str());
}

void FakePowerDaemon::script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    for (auto& s : steps) steps_.push_back(std::move(s));
}

std::vector<FakePowerDaemon::Line> FakePowerDaemon::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Takes no lock itself: received() locks mutex_, which is not recursive, and returns a copy.
std::vector<std::string> FakePowerDaemon::words() const {
    std::vector<std::string> out;
    for (const auto& l : received()) out.push_back(l.text);
    return out;
}

int FakePowerDaemon::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// The flag is set before the byte is written, so the loop finds it when it wakes. Two quick calls
// may leave two bytes and one flag; the second byte then releases nothing.
void FakePowerDaemon::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        release_ = true;
    }
    const char wake = 'r';
    [[maybe_unused]] auto written = ::write(wake_[1], &wake, 1);
}

int FakePowerDaemon::openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// One queue serves all connections, so steps go to lines in the order the loop handles them,
// whichever client sent them.
FakePowerDaemon::Step FakePowerDaemon::next(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!steps_.empty()) {
        auto s = std::move(steps_.front());
        steps_.pop_front();
        return s;
    }
    return word(line == "end" ? "off" : "on");
}

void FakePowerDaemon::run() {
    struct Client {
        int id;
        std::string pending;
        bool holding = false;
        std::vector<std::string> held; // answers waiting for releaseHeld()
    };
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return instead of a
    // SIGPIPE that would end the test process.
    auto answer = [](int fd, const std::string& word) {
        const std::string reply = word + "\n";
        [[maybe_unused]] auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
    std::map<int, Client> clients;
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
        // After EINTR the revents are still zero from the setup above, so the pass does nothing
        // and the loop polls again.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char wake = 0;
            if (::read(wake_[0], &wake, 1) != 1 || wake != 'r') break;
            bool release;
            {
                std::lock_guard lock(mutex_);
                release = std::exchange(release_, false);
            }
            if (release)
                for (auto& [fd, c] : clients) {
                    for (const auto& w : c.held) answer(fd, w);
                    c.held.clear();
                    c.holding = false;
                }
            // Clients and listener that were ready in this pass are not lost: poll() reports them
            // again next time.
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // Ids start at 1 and are not reused, unlike descriptors. The new client is not in
                // `fds` yet and is first polled in the next pass.
                clients[fd] = Client{++connections_, {}};
                open_++;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            const int fd = fds[i].fd;
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            bool closeIt = n <= 0;
            if (n > 0) {
                auto& c = clients[fd];
                c.pending.append(buffer, std::size_t(n));
                // A read may end inside a line or hold several: "beg" and then "in\nend\n" give
                // "begin" and "end". After a close step the lines still pending are dropped
                // unrecorded.
                for (auto at = c.pending.find('\n'); at != std::string::npos && !closeIt; at = c.pending.find('\n')) {
                    const std::string line = c.pending.substr(0, at);
                    c.pending.erase(0, at + 1);
                    {
                        std::lock_guard lock(mutex_);
                        // Recorded before the answer goes out, so a client that has its reply can
                        // rely on its line being in received().
                        received_.push_back({line, Platform::uptimeSeconds(), c.id});
                    }
                    const auto step = next(line);
                    if (step.kind == Step::Kind::close) closeIt = true;
                    if (step.kind == Step::Kind::hold) {
                        c.holding = true;
                        c.held.push_back(step.word);
                    } else if (step.kind == Step::Kind::word) {
                        // Later words queue behind a held one to keep their order: hold("on") then
                        // word("off") sends nothing until the release, then "on" and "off". A
                        // close step discards whatever is still held.
                        if (c.holding) c.held.push_back(step.word);
                        else answer(fd, step.word);
                    }
                }
            }
            if (closeIt) {
                ::close(fd);
                clients.erase(fd);
                std::lock_guard lock(mutex_);
                open_--;
            }
        }
    }
    for (const auto& [fd, c] : clients) ::close(fd);
}

ForeignPowerDaemon::ForeignPowerDaemon(std::filesystem::path folder, uid_t uid) : socket_(prepareFolder(folder)) {
    const int listener = boundSocket(socket_);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(listener);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        ::close(report[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The group goes first, since after giving up the uid the process could no longer change
        // it. Listening comes after both, because Linux takes the credentials a connecting peer
        // sees from the moment of listen().
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
        if (::listen(listener, 8) != 0) ::_exit(4);
        const char ready = 'L';
        if (::write(report[1], &ready, 1) != 1) ::_exit(5);
        for (;;) {
            // One connection is served at a time. A second client waits in the backlog and gets
            // its 'C' only after the first has closed.
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            const char mark = 'C';
            if (::write(report[1], &mark, 1) != 1) ::_exit(5);
            char buffer[256];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    // Each byte a peer wrote, marked as such.
                    const char out[2] = {'B', buffer[i]};
                    if (::write(report[1], out, 2) != 2) ::_exit(5);
                }
            }
            ::close(fd);
        }
    }
    ::close(listener);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return;
    }
    report_ = report[0];
    pid_ = pid;
    // Ready once the child listens.
    pollfd p{report_, POLLIN, 0};
    char first = 0;
    // The parent has closed its write end, so a child that exits early gives end of file here, not
    // a ten-second wait. 'L' is consumed now and never reaches collected_.
    if (::poll(&p, 1, 10'000) != 1 || ::read(report_, &first, 1) != 1 || first != 'L') {
        stopChild(pid_);
        pid_ = -1;
    }
}

// Only the first poll waits up to timeoutMS; once something has arrived, the loop just empties the
// pipe.
void ForeignPowerDaemon::drain(int timeoutMS) const {
    if (report_ < 0) return;
    for (;;) {
        pollfd p{report_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMS) != 1) return;
        char buffer[256];
        const ssize_t n = ::read(report_, buffer, sizeof buffer);
        if (n <= 0) return;
        collected_.append(buffer, std::size_t(n));
        timeoutMS = 0;
    }
}

int ForeignPowerDaemon::connections() const {
    drain(0);
    int count = 0;
    for (std::size_t i = 0; i < collected_.size(); ++i) {
        // Skips the payload byte, which may itself be 'C': "CBCBo" is one connection that sent
        // "Co".
        if (collected_[i] == 'B') ++i;
        else if (collected_[i] == 'C') ++count;
    }
    return count;
}

std::string ForeignPowerDaemon::stopAndCollect() {
    // Whatever the peers wrote before the stop is in the pipe by now or soon.
    drain(200);
    if (pid_ > 0) stopChild(pid_);
    pid_ = -1;
    // What the child wrote before it died stays in the pipe while the read end is open, so this
    // picks up the rest.
    drain(0);
    std::string bytes;
    // The bound keeps a final 'B' without its payload byte from reading past the end.
    for (std::size_t i = 0; i + 1 < collected_.size(); ++i)
        if (collected_[i] == 'B') bytes += collected_[++i];
    return bytes;
}

ForeignPowerDaemon::~ForeignPowerDaemon() {
    if (pid_ > 0) stopChild(pid_);
    if (report_ >= 0) ::close(report_);
    ::unlink(socket_.c_str());
}

} // namespace Testing
