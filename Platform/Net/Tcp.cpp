#include "Platform/Net/Tcp.h"
#include "Platform/Net/IOThread.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace Platform::Net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// The process's I/O thread (stopped and joined at exit).
class IOThread {
public:
    static IOThread& shared() {
        static IOThread instance;
        return instance;
    }
    asio::io_context& context() { return ioContext(); }
};
} // namespace

struct TcpConnection::Impl : std::enable_shared_from_this<TcpConnection::Impl> {
    explicit Impl(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string host;
    std::uint16_t port = 0;
    bool outgoing = false;
    std::atomic<bool> cancelled{false};
    Handlers handlers; // read on the main actor only
    std::array<std::uint8_t, readChunkSize> buffer{};
    // Bytes read from the socket that the consumer has not taken yet; the
    // next read starts only once it is back to zero, so a fast sender waits
    // in its own socket buffer instead of in our memory.
    std::atomic<std::size_t> queued{0};
    struct Pending { Bytes data; Completion completion; };
    std::deque<Pending> queue; // I/O thread only
    bool writing = false;
    mutable std::mutex endpointLock;
    std::string endpoint;
    bool noDelay = false; // read back from the socket when it became ready

    // Runs fn on the main actor unless cancelled by then.
    void deliver(std::function<void(Impl&)> fn) {
        auto self = shared_from_this();
        MainActor::post([self, fn = std::move(fn)] {
            if (!self->cancelled) fn(*self);
        });
    }

    void fail(const std::string& reason) {
        deliver([reason](Impl& i) {
            if (i.handlers.onClosed) i.handlers.onClosed(reason);
        });
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    void becameReady() {
        {
            std::lock_guard lock(endpointLock);
            boost::system::error_code ec;
            auto ep = socket.remote_endpoint(ec);
            if (!ec) endpoint = ep.address().to_string() + ":" + std::to_string(ep.port());
            // Signalling and request/response traffic: small messages must not wait for Nagle.
            socket.set_option(tcp::no_delay(true), ec);
            tcp::no_delay option;
            socket.get_option(option, ec);
            noDelay = !ec && option.value();
        }
        deliver([](Impl& i) {
            if (i.handlers.onReady) i.handlers.onReady();
        });
        read();
        write();
    }

    void read() {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buffer), [self](const boost::system::error_code& ec, size_t n) {
            if (self->cancelled) return;
            if (ec) {
                self->fail(ec == asio::error::eof ? std::string("The connection ended.") : ec.message());
                return;
            }
            Bytes chunk(self->buffer.begin(), self->buffer.begin() + std::ptrdiff_t(n));
            self->queued += n;
            self->deliver([n, chunk = std::move(chunk)](Impl& i) mutable {
                if (i.handlers.onData) i.handlers.onData(std::move(chunk));
                i.queued -= n;
                // Taken: read the next chunk.
                asio::post(IOThread::shared().context(), [self = i.shared_from_this()] {
                    if (!self->cancelled) self->read();
                });
            });
        });
    }

    void write() {
        if (writing || queue.empty() || !socket.is_open()) return;
        writing = true;
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(queue.front().data), [self](const boost::system::error_code& ec, size_t) {
            self->writing = false;
            auto done = std::move(self->queue.front().completion);
            self->queue.pop_front();
            if (done) {
                std::optional<std::string> error;
                if (ec) error = ec.message();
                MainActor::post([done = std::move(done), error] { done(error); });
            }
            if (ec) {
                if (!self->cancelled) self->fail(ec.message());
                return;
            }
            self->write();
        });
    }
};

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() { cancel(); }

std::shared_ptr<TcpConnection> TcpConnection::connect(std::string host, std::uint16_t port) {
    auto impl = std::make_shared<Impl>(tcp::socket(IOThread::shared().context()));
    impl->host = std::move(host);
    impl->port = port;
    impl->outgoing = true;
    return std::make_shared<TcpConnection>(impl);
}

void TcpConnection::start(Handlers handlers) {
    impl_->handlers = std::move(handlers);
    auto impl = impl_;
    asio::post(IOThread::shared().context(), [impl] {
        if (impl->cancelled) return;
        if (!impl->outgoing) {
            impl->becameReady();
            return;
        }
        auto resolver = std::make_shared<tcp::resolver>(IOThread::shared().context());
        resolver->async_resolve(impl->host, std::to_string(impl->port),
            [impl, resolver](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                if (impl->cancelled) return;
                if (ec) { impl->fail(ec.message()); return; }
                asio::async_connect(impl->socket, results, [impl](const boost::system::error_code& ec2, const tcp::endpoint&) {
                    if (impl->cancelled) return;
                    if (ec2) { impl->fail(ec2.message()); return; }
                    impl->becameReady();
                });
            });
    });
}

void TcpConnection::send(Bytes data, Completion completion) {
    auto impl = impl_;
    asio::post(IOThread::shared().context(), [impl, data = std::move(data), completion = std::move(completion)]() mutable {
        if (impl->cancelled || !impl->socket.is_open()) {
            if (completion) MainActor::post([completion = std::move(completion)] { completion(std::string("The connection ended.")); });
            return;
        }
        impl->queue.push_back({std::move(data), std::move(completion)});
        impl->write();
    });
}

void TcpConnection::cancel() {
    if (impl_->cancelled.exchange(true)) return;
    auto impl = impl_;
    asio::post(IOThread::shared().context(), [impl] {
        boost::system::error_code ignored;
        impl->socket.shutdown(tcp::socket::shutdown_both, ignored);
        impl->socket.close(ignored);
    });
}

bool TcpConnection::isCancelled() const { return impl_->cancelled; }

std::size_t TcpConnection::queuedBytes() const { return impl_->queued; }

bool TcpConnection::noDelay() const {
    std::lock_guard lock(impl_->endpointLock);
    return impl_->noDelay;
}

std::string TcpConnection::remoteEndpoint() const {
    std::lock_guard lock(impl_->endpointLock);
    return impl_->endpoint;
}

struct TcpListener::Impl : std::enable_shared_from_this<TcpListener::Impl> {
    explicit Impl(tcp::acceptor a) : acceptor(std::move(a)), retry(acceptor.get_executor()) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    AcceptHandler onAccept;
    std::atomic<bool> closed{false};
    std::uint16_t port = 0;
    std::chrono::milliseconds backoff{0}; // I/O thread only
    bool failureLogged = false;

    void accept() {
        auto self = shared_from_this();
        acceptor.async_accept([self](const boost::system::error_code& ec, tcp::socket socket) {
            if (self->closed || ec == asio::error::operation_aborted) return;
            if (ec) {
                self->failed(ec);
                return;
            }
            if (self->failureLogged) Log("com.telvorani.kaldrevian", "Network").info("tcp_accept_recovered", {Log::pub("port", self->port)});
            self->backoff = std::chrono::milliseconds(0);
            self->failureLogged = false;
            auto conn = std::make_shared<TcpConnection>(std::make_shared<TcpConnection::Impl>(std::move(socket)));
            MainActor::post([self, conn] {
                if (!self->closed && self->onAccept) self->onAccept(conn);
            });
            self->accept();
        });
    }

    // A persistent failure (out of descriptors, say) would otherwise fail at
    // once forever: wait longer each time, up to a second, and say so once.
    void failed(const boost::system::error_code& ec) {
        if (!failureLogged) {
            failureLogged = true;
            Log("com.telvorani.kaldrevian", "Network").error("tcp_accept_failed", {Log::pub("port", port), Log::pub("error", ec.message())});
        }
        backoff = std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(10), backoff * 2));
        retry.expires_after(backoff);
        auto self = shared_from_this();
        retry.async_wait([self](const boost::system::error_code& e) {
            if (!e && !self->closed) self->accept();
        });
    }
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() { close(); }

std::shared_ptr<TcpListener> TcpListener::listen(const std::string& address, std::uint16_t port, AcceptHandler onAccept) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) throw Error("invalid listen address: " + address);
    tcp::acceptor acceptor(IOThread::shared().context());
    tcp::endpoint endpoint(addr, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    auto impl = std::make_shared<Impl>(std::move(acceptor));
    impl->port = impl->acceptor.local_endpoint().port();
    impl->onAccept = std::move(onAccept);
    asio::post(IOThread::shared().context(), [impl] { impl->accept(); });
    return std::make_shared<TcpListener>(impl);
}

std::uint16_t TcpListener::port() const { return impl_->port; }

void TcpListener::close() {
    if (impl_->closed.exchange(true)) return;
    auto impl = impl_;
    asio::post(IOThread::shared().context(), [impl] {
        boost::system::error_code ignored;
        impl->retry.cancel();
        impl->acceptor.close(ignored);
    });
}

} // namespace Platform::Net
