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

namespace {

using SSLStream = beast::ssl_stream<beast::tcp_stream>;

class ServerSocket : public HTTPSServer::Socket, public std::enable_shared_from_this<ServerSocket> {
public:
    ServerSocket(SSLStream stream, asio::io_context& io) : ws(std::move(stream)), io(io) {}
    websocket::stream<SSLStream> ws;
    asio::io_context& io;

    struct Out {
        int kind; // 0 text, 1 binary, 2 close
        std::string data;
        int code = 0;
    };
    std::deque<Out> outbox; // server thread only
    bool writing = false, closed = false;

    void sendText(std::string text) override { queue({0, std::move(text)}); }
    void sendBinary(Bytes data) override { queue({1, std::string(data.begin(), data.end())}); }
    void close(int code) override { queue({2, {}, code}); }
    void pauseReading(bool p) override { paused.store(p); }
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
                    co_await self->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(o.code)),
                                                  asio::use_awaitable);
                    break;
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
    std::unique_ptr<asio::thread_pool> pool;
    std::thread thread;
    std::uint16_t port = 0;
    bool stopped = false;

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx);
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
                if (websocket::is_upgrade(msg) && webSockets.accept) {
                    int status = webSockets.accept(req);
                    if (status == 101) {
                        beast::get_lowest_layer(stream).expires_never();
                        auto socket = std::make_shared<ServerSocket>(std::move(stream), io);
                        co_await serveWebSocket(socket, std::move(msg), std::move(req));
                        co_return;
                    }
                    http::response<http::vector_body<std::uint8_t>> refusal;
                    refusal.version(11);
                    refusal.result(static_cast<unsigned>(status));
                    refusal.keep_alive(false);
                    refusal.prepare_payload();
                    co_await http::async_write(stream, refusal, asio::use_awaitable);
                    break;
                }
                ServerResponse r;
                if (pool) {
                    r = co_await asio::co_spawn(
                        pool->get_executor(), [this, &req]() -> asio::awaitable<ServerResponse> { co_return handler(req); },
                        asio::use_awaitable);
                } else {
                    r = handler(req);
                }
                if (r.dropConnection) break;
                http::response<http::vector_body<std::uint8_t>> out;
                out.version(11);
                out.result(static_cast<unsigned>(r.status));
                for (const auto& [k, v] : r.headers) out.set(k, v);
                out.body() = std::move(r.body);
                out.keep_alive(msg.keep_alive());
                out.prepare_payload();
                co_await http::async_write(stream, out, asio::use_awaitable);
                if (!msg.keep_alive()) break;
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
            if (socket->ws.got_text() && webSockets.text) webSockets.text(socket, text);
        }
        socket->closed = true;
        std::optional<int> code;
        if (ec == websocket::error::closed) code = int(socket->ws.reason().code);
        if (webSockets.closed) webSockets.closed(socket, code);
    }

    asio::awaitable<void> acceptLoop() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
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
    impl_->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->ctx.use_certificate_chain(asio::buffer(certificatePEM));
    impl_->ctx.use_private_key(asio::buffer(keyPEM), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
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
