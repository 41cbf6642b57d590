// Test-fixture server: Beast over TLS on a loopback port.
#include "Platform/Web/HTTPSServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>

#include <strings.h>
#include <thread>

namespace Platform::Web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> HTTPSServer::ServerRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

struct HTTPSServer::Responder::State : std::enable_shared_from_this<State> {
    asio::io_context& io;
    asio::steady_timer wake;
    std::mutex mutex;
    bool answered = false;
    std::optional<ServerResponse> response; // none with answered: dropped
    explicit State(asio::io_context& io) : io(io), wake(io) { wake.expires_at(asio::steady_timer::time_point::max()); }
    void finish(std::optional<ServerResponse> r) {
        {
            std::lock_guard g(mutex);
            if (answered) return;
            answered = true;
            response = std::move(r);
        }
        asio::post(io, [self = shared_from_this()] { self->wake.cancel(); });
    }
};

// The last copy of a responder that never answered drops the connection.
struct HTTPSServer::Responder::Guard {
    std::shared_ptr<State> state;
    ~Guard() {
        if (state) state->finish(std::nullopt);
    }
};

HTTPSServer::Responder::Responder(std::shared_ptr<State> state) : guard_(std::make_shared<Guard>()) {
    guard_->state = std::move(state);
}
void HTTPSServer::Responder::respond(ServerResponse response) const { guard_->state->finish(std::move(response)); }
void HTTPSServer::Responder::drop() const { guard_->state->finish(std::nullopt); }

namespace {

// Lets a test hold a connection's incoming bytes entirely, control frames
// included: a ping in flight then stays unanswered.
class HoldablePolicy {
public:
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);

private:
    friend class beast::rate_policy_access;
    static constexpr std::size_t all = (std::numeric_limits<std::size_t>::max)();
    std::size_t available_read_bytes() const noexcept { return held->load() ? 0 : all; }
    std::size_t available_write_bytes() const noexcept { return all; }
    void transfer_read_bytes(std::size_t) const noexcept {}
    void transfer_write_bytes(std::size_t) const noexcept {}
    void on_timer() const noexcept {}
};
using ServerStream = beast::basic_stream<tcp, asio::any_io_executor, HoldablePolicy>;
using SSLStream = beast::ssl_stream<ServerStream>;

class ServerSocket : public HTTPSServer::Socket, public std::enable_shared_from_this<ServerSocket> {
public:
    ServerSocket(SSLStream stream, asio::io_context& io) : ws(std::move(stream)), io(io) {}
    websocket::stream<SSLStream> ws;
    asio::io_context& io;

    struct Out {
        int kind; // 0 text, 1 binary, 2 close, 3 ping
        std::string data; // the close reason for a close
        int code = 0;
    };
    std::deque<Out> outbox; // server thread only
    bool writing = false, closed = false;

    void sendText(std::string text) override { queue({0, std::move(text)}); }
    void sendBinary(Bytes data) override { queue({1, std::string(data.begin(), data.end())}); }
    void close(int code) override { queue({2, {}, code}); }
    void close(int code, std::string reason) override { queue({2, std::move(reason), code}); }
    void pauseReading(bool p) override { paused.store(p); }
    void drop() override {
        asio::post(io, [self = shared_from_this()] {
            self->closed = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().close(ignored);
        });
    }
    void holdIncoming(bool h) override {
        held->store(h);
        // The read in flight still takes what comes next: a ping of our own
        // draws the client's pong into it, so the client's own frames wait.
        if (h) queue({3, {}});
    }
    std::shared_ptr<std::atomic<bool>> held = beast::get_lowest_layer(ws).rate_policy().held;
    std::atomic<bool> paused{false};

    void queue(Out o) {
        asio::post(io, [self = shared_from_this(), o = std::move(o)]() mutable {
            if (self->closed) return;
            self->outbox.push_back(std::move(o));
            if (!self->writing) {
                self->writing = true;
                asio::co_spawn(self->io, writer(self), asio::detached);
            }
        });
    }
    static asio::awaitable<void> writer(std::shared_ptr<ServerSocket> self) {
        try {
            while (!self->outbox.empty() && !self->closed) {
                Out o = std::move(self->outbox.front());
                self->outbox.pop_front();
                if (o.kind == 2) {
                    self->closed = true;
                    websocket::close_reason reason(static_cast<std::uint16_t>(o.code));
                    reason.reason = o.data;
                    co_await self->ws.async_close(reason, asio::use_awaitable);
                    break;
                }
                if (o.kind == 3) {
                    co_await self->ws.async_ping({}, asio::use_awaitable);
                    continue;
                }
                self->ws.binary(o.kind == 1);
                co_await self->ws.async_write(asio::buffer(o.data), asio::use_awaitable);
            }
        } catch (const std::exception&) {
            self->closed = true;
        }
        self->outbox.clear();
        self->writing = false;
    }
};

} // namespace

struct HTTPSServer::Impl {
    asio::io_context io;
    WebSocketHandlers webSockets;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Handler handler;
    AsyncHandler asyncHandler; // used instead of handler when set
    std::unique_ptr<asio::thread_pool> pool;
    std::thread thread;
    std::uint16_t port = 0;
    bool stopped = false;
    std::mutex observerLock;
    std::function<void(const ServerRequest&, int)> observer;
    void observed(const ServerRequest& req, int status) {
        std::function<void(const ServerRequest&, int)> o;
        {
            std::lock_guard g(observerLock);
            o = observer;
        }
        if (o) o(req, status);
    }

    // Connections served at once; beyond this a new one is closed on accept,
    // so a flood of idle connections cannot take the process's memory.
    static constexpr int maximumConnections = 256;
    int connections = 0; // on the server's thread only

    asio::awaitable<void> serve(tcp::socket socket) {
        ++connections;
        struct Served {
            int& count;
            ~Served() { --count; }
        } counted{connections};
        try {
            SSLStream stream(std::move(socket), ctx);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            beast::flat_buffer buffer;
            for (int served = 0; served < 10'000; ++served) {
                http::request_parser<http::vector_body<std::uint8_t>> parser;
                parser.body_limit(4 * 1024 * 1024);
                beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto& msg = parser.get();
                ServerRequest req;
                req.method = std::string(msg.method_string());
                req.target = std::string(msg.target());
                for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                req.body = std::move(msg.body());
                if (websocket::is_upgrade(msg) && (webSockets.accept || webSockets.upgrade)) {
                    ServerResponse answer;
                    if (webSockets.upgrade) answer = webSockets.upgrade(req);
                    else answer.status = webSockets.accept(req);
                    observed(req, answer.status);
                    if (answer.status == 101) {
                        beast::get_lowest_layer(stream).expires_never();
                        auto socket = std::make_shared<ServerSocket>(std::move(stream), io);
                        co_await serveWebSocket(socket, std::move(msg), std::move(req));
                        co_return;
                    }
                    http::response<http::vector_body<std::uint8_t>> refusal;
                    refusal.version(11);
                    refusal.result(static_cast<unsigned>(answer.status));
                    for (const auto& [k, v] : answer.headers) refusal.set(k, v);
                    refusal.body() = std::move(answer.body);
                    refusal.keep_alive(false);
                    refusal.prepare_payload();
                    co_await http::async_write(stream, refusal, asio::use_awaitable);
                    break;
                }
                ServerResponse r;
                if (asyncHandler) {
                    auto pending = std::make_shared<Responder::State>(io);
                    asyncHandler(req, Responder(pending));
                    beast::get_lowest_layer(stream).expires_never();
                    while (true) {
                        {
                            std::lock_guard g(pending->mutex);
                            if (pending->answered) break;
                        }
                        boost::system::error_code waited;
                        co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, waited));
                    }
                    if (!pending->response) break; // dropped without an answer
                    r = std::move(*pending->response);
                    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
                } else if (pool) {
                    r = co_await asio::co_spawn(
                        pool->get_executor(), [this, &req]() -> asio::awaitable<ServerResponse> { co_return handler(req); },
                        asio::use_awaitable);
                } else {
                    r = handler(req);
                }
                if (r.dropConnection) break;
                observed(req, r.status);
                http::response<http::vector_body<std::uint8_t>> out;
                out.version(11);
                out.result(static_cast<unsigned>(r.status));
                for (const auto& [k, v] : r.headers) out.set(k, v);
                out.body() = std::move(r.body);
                out.keep_alive(msg.keep_alive());
                out.prepare_payload();
                boost::system::error_code wrote;
                co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, wrote));
                if (r.afterAnswer) r.afterAnswer();
                if (wrote || !msg.keep_alive()) break;
            }
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        } catch (const std::exception&) {
            // A client that goes away or fails the handshake ends its session only.
        }
    }

    asio::awaitable<void> serveWebSocket(std::shared_ptr<ServerSocket> socket,
                                         http::request<http::vector_body<std::uint8_t>> upgrade, ServerRequest req) {
        socket->ws.read_message_max(8 * 1024 * 1024);
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::seconds(5);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        socket->ws.set_option(limits);
        boost::system::error_code ec;
        co_await socket->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (webSockets.ping) {
            std::weak_ptr<ServerSocket> weak = socket;
            socket->ws.control_callback([this, weak](websocket::frame_type kind, beast::string_view) {
                if (kind != websocket::frame_type::ping) return;
                if (auto s = weak.lock()) webSockets.ping(s);
            });
        }
        if (webSockets.opened) webSockets.opened(socket, req);
        beast::flat_buffer buffer;
        while (true) {
            for (int waits = 0; socket->paused.load() && !socket->closed && waits < 100'000; ++waits) {
                asio::steady_timer pause(io, std::chrono::milliseconds(10));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_await socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto data = buffer.data();
            std::string text(static_cast<const char*>(data.data()), data.size());
            buffer.consume(buffer.size());
            if (socket->ws.got_text()) {
                if (webSockets.text) webSockets.text(socket, text);
            } else if (webSockets.binary) {
                webSockets.binary(socket, Bytes(text.begin(), text.end()));
            }
        }
        socket->closed = true;
        std::optional<int> code;
        // When our own close is under way as the client's close frame comes
        // in, the read ends "aborted" though the client's code was read.
        if (ec == websocket::error::closed || socket->ws.reason().code != websocket::close_code::none)
            code = int(socket->ws.reason().code);
        if (webSockets.closed) webSockets.closed(socket, code);
    }

    asio::awaitable<void> acceptLoop() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (connections >= maximumConnections) {
                s.close(ec);
                continue;
            }
            // Request/response and web-socket traffic: no Nagle delay on small writes.
            s.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
};

HTTPSServer::HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, Handler handler,
                         WebSocketHandlers webSockets, size_t handlerThreads)
    : impl_(std::make_unique<Impl>()) {
    if (handlerThreads > 0) impl_->pool = std::make_unique<asio::thread_pool>(handlerThreads);
    impl_->handler = std::move(handler);
    impl_->webSockets = std::move(webSockets);
    start(certificatePEM, keyPEM);
}

HTTPSServer::HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, AsyncHandler handler,
                         WebSocketHandlers webSockets, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    impl_->asyncHandler = std::move(handler);
    impl_->webSockets = std::move(webSockets);
    start(certificatePEM, keyPEM, port);
}

void HTTPSServer::observeResponses(std::function<void(const ServerRequest&, int)> observer) {
    std::lock_guard g(impl_->observerLock);
    impl_->observer = std::move(observer);
}

void HTTPSServer::start(const std::string& certificatePEM, const std::string& keyPEM, std::uint16_t port) {
    impl_->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->ctx.use_certificate_chain(asio::buffer(certificatePEM));
    impl_->ctx.use_private_key(asio::buffer(keyPEM), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HTTPSServer::~HTTPSServer() { stop(); }

std::uint16_t HTTPSServer::port() const { return impl_->port; }

void HTTPSServer::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->pool) impl_->pool->join();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

} // namespace Platform::Web
