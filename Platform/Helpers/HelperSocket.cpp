/*
 * Serves line-based sessions to local peers over a Unix socket, on an Asio loop run by one thread.
 * An accepted socket passes the peer check, the connection limits and the caller's accept function
 * before a connection object starts reading. That object cuts the input into lines, hands them to
 * its session and queues the replies. Its pending handlers keep it alive, and ending it returns
 * its place to the counters and tells the session. Listening only arms the first accept;
 * connections are served while the loop runs.
 */
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/Secret.h"

#include <boost/asio.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform::Helpers {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

std::string helperSocketFailure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool pidfdLive(int pidfd) {
    // A zero time-out makes this a query, not a wait. An error from poll counts as not live.
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0; // readable once the process has ended
}

} // namespace

std::optional<Peer> identifyPeer(int fd, const std::vector<std::filesystem::path>& allowed, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<Peer> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred || cred.pid <= 0)
        return fail("no peer credentials");
    // The pidfd pins the process: its /proc entry cannot be another's while
    // the pidfd reads as live.
    const int pidfd = int(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0) return fail(helperSocketFailure("pidfd_open"));
    char target[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    // readlink adds no terminating null, so the path below is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    // Asked after the link is read. Had the process ended earlier, its number could have passed to
    // another process and the link could be that one's.
    const bool live = pidfdLive(pidfd);
    ::close(pidfd);
    if (n <= 0) return fail(helperSocketFailure(link));
    if (!live) return fail("the peer ended while it was checked");
    Peer peer{cred.pid, cred.uid, cred.gid, std::filesystem::path(std::string(target, std::size_t(n)))};
    bool listed = false;
    // Compares whole paths exactly, so an empty list refuses everyone. Linux adds " (deleted)" to
    // the link of a removed file, so a program whose file was deleted while it runs does not match
    // its plain path.
    for (const auto& a : allowed) listed = listed || a == peer.executable;
    if (!listed) return fail("executable not allowed: " + peer.executable.string());
    if (auto problem = unsafePathReason(peer.executable); !problem.empty()) return fail(problem);
    return peer;
}

namespace {

// One identified peer with its session. The handlers hold shared pointers to it while the service
// keeps only a weak one, so it goes away once no read, write or timer is pending.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Local::socket s, std::unique_ptr<LineSession> sess, std::size_t max, std::function<void()> gone)
        : socket(std::move(s)), session(std::move(sess)), maximumLine(max), firstLine(socket.get_executor()),
          gone(std::move(gone)) {}
    Local::socket socket;
    std::unique_ptr<LineSession> session;
    std::size_t maximumLine;
    asio::steady_timer firstLine;
    std::function<void()> gone; // gives the connection's place back
    std::string incoming;
    // A deque, because appending leaves the front string in place while a running write points
    // into it.
    std::deque<std::string> outgoing;
    std::array<char, 1024> buffer{};
    // writing means a write is using the front reply, ended that end() has run, and spoke that a
    // complete first line has arrived.
    bool writing = false, ended = false, spoke = false;

    // The way out for time-outs, errors, refused lines and service shutdown. The flag is set
    // before anything else, so later calls return at once and both the place and the session are
    // released a single time.
    void end() {
        if (ended) return;
        ended = true;
        firstLine.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        wipe(incoming);
        if (!writing)
            for (auto& o : outgoing) wipe(o);
        if (gone) gone();
        session->closed();
    }

    // A silent connection would hold one of its user's few places for good.
    void closeIfSilent(std::chrono::milliseconds bound) {
        firstLine.expires_after(bound);
        firstLine.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // The timer may have expired just before it was cancelled, with its handler already
            // queued without an error; spoke catches that case.
            if (!ec && !self->spoke) self->end();
        });
    }

    // Keeps one read outstanding and starts the next after the buffered lines are handled. A read
    // may bring part of a line or several lines.
    void read() {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buffer), [self](const boost::system::error_code& ec, std::size_t n) {
            if (self->ended) return;
            if (ec) return self->end();
            // At most maximumLine bytes stay behind after a round and a read adds at most 1024, so
            // this capacity is enough: a maximum of 4096 reserves 5120.
            if (self->incoming.capacity() < self->maximumLine + self->buffer.size())
                self->incoming.reserve(self->maximumLine + self->buffer.size()); // never moved, so wiping reaches every copy
            self->incoming.append(self->buffer.data(), n);
            wipe(self->buffer.data(), n);
            for (auto at = self->incoming.find('\n'); at != std::string::npos; at = self->incoming.find('\n')) {
                if (!self->spoke) {
                    self->spoke = true;
                    self->firstLine.cancel();
                }
                std::string line;
                // Reserved first, so the line is written into one allocation that can be wiped
                // afterwards.
                line.reserve(at + 1);
                line.assign(self->incoming, 0, at);
                wipe(self->incoming.data(), at + 1);
                self->incoming.erase(0, at + 1);
                // Erasing moved the rest forward and left its old bytes behind the new end. With
                // "ab", a line feed and "cd", at is 2 and "cd" moves to offset 0; wiping three
                // bytes from offset 2 clears the old copy at 3 and 4.
                wipe(self->incoming.data() + self->incoming.size(), at + 1);
                auto reply = self->session->line(line);
                wipe(line);
                if (!reply) return self->end();
                self->send(std::move(*reply));
                if (self->ended) return;
            }
            // What is left has no line feed. Exactly maximumLine bytes may still be completed by a
            // later read.
            if (self->incoming.size() > self->maximumLine) return self->end();
            self->read();
        });
    }

    void send(std::string text) {
        outgoing.push_back(std::move(text));
        write();
    }

    // Runs one write at a time, since overlapping writes on a stream could mix their bytes. The
    // completion handler calls it again until the queue is empty.
    void write() {
        if (writing || outgoing.empty() || ended) return;
        writing = true;
        auto self = shared_from_this();
        // Static because the write goes on after this function returns and still points at it.
        static const char lineFeed = '\n';
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(outgoing.front()), asio::buffer(&lineFeed, 1)};
        asio::async_write(socket, buffers, [self](const boost::system::error_code& ec, std::size_t) {
            self->writing = false;
            // Done before the ended check, so the reply is wiped even when the connection closed
            // during the write.
            wipe(self->outgoing.front());
            self->outgoing.pop_front();
            if (self->ended) return;
            if (ec) return self->end();
            self->write();
        });
    }
};

} // namespace

struct HelperService::Impl {
    asio::io_context io;
    // Held by pointer, because repeat keeps a reference to the timer while this vector may grow.
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    std::unique_ptr<asio::signal_set> signals;
    std::unique_ptr<Local::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptPause;
    // The current wait after a failed accept; zero while accepting works.
    std::chrono::milliseconds pause{0};
    std::vector<std::weak_ptr<Connection>> connections;
    std::map<uid_t, std::size_t> perUser;
    std::size_t open = 0;
    ConnectionLimits limits;
    std::vector<std::filesystem::path> allowed;
    std::size_t maximumLine = 0;
    std::function<std::unique_ptr<LineSession>(const Peer&)> accept;

    void repeat(asio::steady_timer& timer, std::chrono::milliseconds interval, std::function<void()> work) {
        // Counts from the last due time, not from now, so delays do not add up: a run due at 100
        // ms with a 50 ms interval is followed by one due at 150, even if it started at 120.
        timer.expires_at(timer.expiry() + interval);
        timer.async_wait([this, &timer, interval, work = std::move(work)](const boost::system::error_code& ec) {
            if (ec) return;
            work();
            repeat(timer, interval, work);
        });
    }

    void waitSignals(std::function<void(int)> handler) {
        signals->async_wait([this, handler = std::move(handler)](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            handler(signal);
            // A wait delivers one signal, so it is armed again after the handler returns.
            waitSignals(handler);
        });
    }

    // Places are counted by the kernel's uid of the peer, so no process of
    // that user can take more of them by any program it runs.
    bool hasPlaceFor(uid_t uid) const {
        if (open >= limits.total) return false;
        const auto it = perUser.find(uid);
        return it == perUser.end() || it->second < limits.perUser;
    }

    void release(uid_t uid) {
        --open;
        // Dropping a user at zero keeps the map to users with open connections.
        if (auto it = perUser.find(uid); it != perUser.end() && --it->second == 0) perUser.erase(it);
    }

    void serve(Local::socket socket) {
        // Identified before anything is read: a refused peer's bytes are never looked at.
        const auto peer = identifyPeer(socket.native_handle(), allowed);
        if (!peer || !hasPlaceFor(peer->uid)) return; // the socket closes here
        auto session = accept(*peer);
        if (!session) return;
        // Counted only after the last possible refusal, so the early returns above have nothing to
        // give back. From here end() does it through the callback.
        ++open;
        ++perUser[peer->uid];
        auto c = std::make_shared<Connection>(std::move(socket), std::move(session), maximumLine,
                                              [this, uid = peer->uid] { release(uid); });
        // Without this the list would grow with every connection ever served.
        std::erase_if(connections, [](const auto& w) { return w.expired(); });
        connections.push_back(c);
        c->closeIfSilent(limits.firstLine);
        c->read();
    }

    void acceptNext() {
        acceptor->async_accept([this](const boost::system::error_code& ec, Local::socket socket) {
            // The acceptor was closed or cancelled, so the loop ends here.
            if (ec == asio::error::operation_aborted) return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                // The waiting peers stay queued; accepting again at once would only spin.
                pause = std::min(std::max(pause * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
                // Repeated shortages wait 50, 100, 200, 400, 800 and then 1000 ms each time.
                acceptPause->expires_after(pause);
                acceptPause->async_wait([this](const boost::system::error_code& e) {
                    if (!e) acceptNext();
                });
                return;
            }
            // Other errors land here too; they serve nothing and the loop goes on.
            pause = std::chrono::milliseconds(0);
            if (!ec) serve(std::move(socket));
            acceptNext();
        });
    }
};

HelperService::HelperService() : impl_(std::make_shared<Impl>()) {}

// Ends the connections that still exist, so their sessions hear closed() even when the loop was
// stopped.
HelperService::~HelperService() {
    for (auto& w : impl_->connections)
        if (auto c = w.lock()) c->end();
}

void HelperService::every(std::chrono::milliseconds interval, std::function<void()> work) {
    auto timer = std::make_unique<asio::steady_timer>(impl_->io);
    // repeat adds the interval to this time, so the first run comes one interval from now.
    timer->expires_at(std::chrono::steady_clock::now());
    impl_->repeat(*timer, interval, std::move(work));
    // Moving the pointer leaves the timer where it is, so the reference held by repeat stays
    // valid.
    impl_->timers.push_back(std::move(timer));
}

void HelperService::after(std::chrono::milliseconds delay, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    // The handler holds the timer itself, which would otherwise be destroyed on return and cancel
    // the wait.
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
        if (!ec) work();
    });
}

void HelperService::onSignals(const std::vector<int>& signals, std::function<void(int)> handler) {
    // A later call replaces the set, which cancels the wait of the earlier one.
    impl_->signals = std::make_unique<asio::signal_set>(impl_->io);
    for (int s : signals) impl_->signals->add(s);
    impl_->waitSignals(std::move(handler));
}

void HelperService::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

bool HelperService::listen(const std::filesystem::path& socket, std::vector<std::filesystem::path> allowed,
                           std::size_t maximumLine, std::function<std::unique_ptr<LineSession>(const Peer&)> accept,
                           std::string* why, ConnectionLimits limits) {
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    const int folder = openCheckedFolder(socket.parent_path(), 0755, true, why);
    if (folder < 0) return false;
    const std::string name = socket.filename().string();
    // Only root can put anything into the checked folder, so what is there
    // is a socket of an earlier run (or some other leftover of root's).
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        auto reason = helperSocketFailure(socket.string());
        ::close(folder);
        return fail(reason);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.string().size() >= sizeof address.sun_path) {
        ::close(folder);
        return fail("socket path too long");
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stops at the first failure, so errno belongs to that step. The mode is set before listen, so
    // nobody can connect while the umask still decides it. Mode 0666 lets any user connect;
    // identifyPeer decides who is served.
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::fchmodat(folder, name.c_str(), 0666, 0) == 0 && ::listen(fd, 64) == 0;
    // Built before the closes below can change errno.
    const std::string reason = ok ? "" : helperSocketFailure(socket.string());
    ::close(folder);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        return fail(reason);
    }
    // The accept handlers read these fields, so they are set before the first accept is armed.
    impl_->limits = limits;
    impl_->acceptPause = std::make_unique<asio::steady_timer>(impl_->io);
    impl_->allowed = std::move(allowed);
    impl_->maximumLine = maximumLine;
    impl_->accept = std::move(accept);
    impl_->acceptor = std::make_unique<Local::acceptor>(impl_->io);
    // The acceptor owns the descriptor from here and closes it.
    impl_->acceptor->assign(Local(), fd);
    impl_->acceptNext();
    return true;
}

void HelperService::run() {
    // Keeps the loop running while nothing is pending, so it returns on stop() and not for lack of
    // work.
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
}

void HelperService::stop() { impl_->io.stop(); }

} // namespace Platform::Helpers
