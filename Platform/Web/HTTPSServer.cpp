// Test-fixture server: Beast over TLS on a loopback port.
#include "Platform/Web/HTTPSServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <strings.h>
#include <thread>

namespace Platform::Web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> HTTPSServer::ServerRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

struct HTTPSServer::Impl {
    asio::io_context io;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Handler handler;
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
                ServerResponse r = handler(req);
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

    asio::awaitable<void> acceptLoop() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
};

HTTPSServer::HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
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
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

} // namespace Platform::Web
