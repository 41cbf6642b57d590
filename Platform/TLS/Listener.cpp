#include "Platform/TLS/Listener.h"
#include "Platform/Core/Log.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Platform::TLS {

namespace {
const Platform::Log& log() {
    static Platform::Log l("com.telvorani.kaldrevian.agent", "ZorvikStreamRTC");
    return l;
}

std::string endpointText(const sockaddr_storage& a, socklen_t n) {
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), n, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    bool v6 = a.ss_family == AF_INET6;
    return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + service;
}
} // namespace

struct Listener::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}
    Options options;
    ConnectionHandler onConnection;
    Limits limits;
    int fd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    mutable std::mutex lock;
    std::size_t handshaking = 0;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    std::atomic<bool> stopping{false};
    bool loggedCap = false;

    ~Impl() {
        for (int f : {fd, wake[0], wake[1]})
            if (f >= 0) ::close(f);
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
            if (stopping) return;
            if (!(fds[0].revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t n = sizeof from;
            int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &n, SOCK_CLOEXEC);
            if (c < 0) {
                // Out of descriptors or similar: pause rather than spin.
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::string remote = endpointText(from, n);
            std::lock_guard l(lock);
            if (handshaking >= limits.maximumHandshakes) {
                if (!loggedCap) {
                    loggedCap = true;
                    log().info("tls_handshake_cap", {Platform::Log::pub("limit", limits.maximumHandshakes)});
                }
                ::close(c);
                continue;
            }
            // Finished handshakes give their threads back here.
            for (auto it = workers.begin(); it != workers.end();) {
                if (*it->done) {
                    it->thread.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            ++handshaking;
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers.push_back({std::thread([this, c, remote, done] {
                                   handshake(c, remote);
                                   *done = true; // the listener may be gone once the handler returned
                               }),
                               done});
        }
    }

    void handshake(int socket, const std::string& remote) {
        std::unique_ptr<Connection> connection;
        try {
            connection = std::make_unique<Connection>(Connection::Role::server, socket, options);
            connection->handshake();
        } catch (const TLSError& e) {
            log().info("tls_connection_refused", {Platform::Log::priv("peer", remote), Platform::Log::pub("reason", std::string(e.what()))});
            connection.reset(); // closes the socket
        }
        {
            std::lock_guard l(lock);
            --handshaking;
        }
        if (connection && !stopping && onConnection) onConnection(std::move(connection), remote);
    }
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { close(); }

std::shared_ptr<Listener> Listener::listen(const std::string& address, std::uint16_t port, Options options, ConnectionHandler onConnection,
                                           Limits limits) {
    if (!options.verifyPeer) throw TLSError("tls_no_peer_verifier");
    auto impl = std::make_shared<Impl>(std::move(options));
    impl->onConnection = std::move(onConnection);
    impl->limits = limits;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &result) != 0 || !result) throw TLSError("tls_listen_address: " + address);
    impl->fd = ::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (impl->fd >= 0) ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = impl->fd >= 0 && ::bind(impl->fd, result->ai_addr, result->ai_addrlen) == 0 && ::listen(impl->fd, 64) == 0;
    ::freeaddrinfo(result);
    if (!ok || ::pipe2(impl->wake, O_CLOEXEC) != 0) throw TLSError(std::string("tls_listen: ") + std::strerror(errno));
    impl->acceptor = std::thread([p = impl.get()] { p->run(); });
    return std::make_shared<Listener>(impl);
}

std::uint16_t Listener::port() const {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

std::size_t Listener::handshakesInProgress() const {
    std::lock_guard l(impl_->lock);
    return impl_->handshaking;
}

void Listener::close() {
    auto& m = *impl_;
    if (m.stopping.exchange(true)) return;
    char c = 1;
    (void)!::write(m.wake[1], &c, 1);
    if (m.acceptor.joinable()) m.acceptor.join();
    std::list<Impl::Worker> workers;
    {
        std::lock_guard l(m.lock);
        workers.swap(m.workers);
    }
    for (auto& w : workers) {
        if (w.thread.get_id() == std::this_thread::get_id())
            w.thread.detach(); // closed from its own handler
        else if (w.thread.joinable())
            w.thread.join();
    }
}

} // namespace Platform::TLS
