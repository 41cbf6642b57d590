#include "Kaldrevian/Displays/PowerDaemonClient.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/IOThread.h"

#include <boost/asio.hpp>

#include <atomic>
#include <deque>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {
const Platform::Log& powerDaemonClientLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "ClosedDisplay");
    return l;
}

// Why the folder cannot be trusted to hold only the daemon's socket; empty when it can.
std::string folderProblem(const std::filesystem::path& socket) {
    const auto folder = socket.parent_path().empty() ? std::filesystem::path(".") : socket.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "folder_unreadable";
    struct stat st{};
    const int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return "folder_unreadable";
    if (st.st_uid != 0) return "folder_owner";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "folder_writable";
    return {};
}
} // namespace

struct PowerDaemonConnection::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(std::filesystem::path p) : path(std::move(p)), socket(Platform::Net::ioContext()) {}

    std::filesystem::path path;
    Local::socket socket; // I/O thread only
    std::atomic<bool> invalidated{false};
    Invalidated onInvalidated;        // main actor only
    std::deque<Reply> awaiting;        // main actor only
    std::deque<std::string> outgoing;  // I/O thread only
    bool ready = false, writing = false, ended = false; // I/O thread only
    std::string incoming;              // I/O thread only
    std::array<char, 256> buffer{};

    // Runs on the main actor unless the connection was invalidated by then.
    void deliver(std::function<void(Impl&)> fn) {
        auto self = shared_from_this();
        Platform::MainActor::post([self, fn = std::move(fn)] {
            if (!self->invalidated) fn(*self);
        });
    }

    // I/O thread: the connection is over; tell the owner once.
    void end() {
        if (ended) return;
        ended = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        deliver([](Impl& i) {
            i.invalidated = true;
            auto handler = std::move(i.onInvalidated);
            i.awaiting.clear();
            if (handler) handler();
        });
    }

    void start() {
        if (auto problem = folderProblem(path); !problem.empty()) {
            powerDaemonClientLog().error("power_helper_peer_refused", {Platform::Log::pub("reason", problem),
                                                      Platform::Log::pub("socket", path.string())});
            end();
            return;
        }
        auto self = shared_from_this();
        socket.async_connect(Local::endpoint(path.string()), [self](const boost::system::error_code& ec) {
            if (self->ended) return;
            if (ec) {
                powerDaemonClientLog().notice("power_helper_connect_failed", {Platform::Log::pub("error", ec.message())});
                self->end();
                return;
            }
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(self->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                length != sizeof peer || peer.uid != 0) {
                powerDaemonClientLog().error("power_helper_peer_refused", {Platform::Log::pub("reason", std::string("peer_uid")),
                                                          Platform::Log::pub("uid", long(peer.uid)),
                                                          Platform::Log::pub("pid", long(peer.pid))});
                self->end();
                return;
            }
            self->ready = true;
            self->read();
            self->write();
        });
    }

    void read() {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buffer), [self](const boost::system::error_code& ec, std::size_t n) {
            if (self->ended) return;
            if (ec) {
                self->end();
                return;
            }
            self->incoming.append(self->buffer.data(), n);
            for (auto at = self->incoming.find('\n'); at != std::string::npos; at = self->incoming.find('\n')) {
                std::string line = self->incoming.substr(0, at);
                self->incoming.erase(0, at + 1);
                self->deliver([line](Impl& i) {
                    if (i.awaiting.empty()) {
                        // An answer nobody asked for: this is not the daemon's protocol.
                        auto handler = std::move(i.onInvalidated);
                        i.invalidate();
                        if (handler) handler();
                        return;
                    }
                    auto reply = std::move(i.awaiting.front());
                    i.awaiting.pop_front();
                    reply(line);
                });
            }
            if (self->incoming.size() > maximumLine) {
                self->end();
                return;
            }
            self->read();
        });
    }

    void write() {
        if (!ready || writing || outgoing.empty() || ended) return;
        writing = true;
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(outgoing.front()), [self](const boost::system::error_code& ec, std::size_t) {
            self->writing = false;
            if (self->ended) return;
            if (ec) {
                self->end();
                return;
            }
            self->outgoing.pop_front();
            self->write();
        });
    }

    // Main actor.
    void invalidate() {
        if (invalidated.exchange(true)) return;
        onInvalidated = nullptr;
        awaiting.clear();
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self] {
            self->ended = true;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
    }
};

std::shared_ptr<PowerDaemonConnection> PowerDaemonConnection::open(std::filesystem::path socket, Invalidated onInvalidated) {
    auto impl = std::make_shared<Impl>(std::move(socket));
    impl->onInvalidated = std::move(onInvalidated);
    asio::post(impl->socket.get_executor(), [impl] { impl->start(); });
    return std::make_shared<PowerDaemonConnection>(impl);
}

PowerDaemonConnection::PowerDaemonConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PowerDaemonConnection::~PowerDaemonConnection() { impl_->invalidate(); }

void PowerDaemonConnection::request(const std::string& word, Reply onReply) {
    if (impl_->invalidated) return;
    impl_->awaiting.push_back(std::move(onReply));
    auto impl = impl_;
    asio::post(impl->socket.get_executor(), [impl, line = word + "\n"] {
        if (impl->ended) return;
        impl->outgoing.push_back(line);
        impl->write();
    });
}

void PowerDaemonConnection::invalidate() { impl_->invalidate(); }

} // namespace Kaldrevian
