// The fixture server's HTTP exchange: one TLS connection's requests and answers.
#include "Platform/Web/HTTPSServerImpl.h"
#include "Platform/Web/ReplyReading.h"

namespace Platform::Web {

// Owns one connection from the TLS handshake to its end. Thrown errors, a read that passes its
// deadline included, land in the catch below and end this session alone.
asio::awaitable<void> HTTPSServer::Impl::serve(tcp::socket socket) {
    ++connections;
    // Takes the count back on every way out, the early return and exceptions included, so
    // connections matches the sessions still running.
    struct Served {
        int& count;
        ~Served() { --count; }
    } counted{connections};
    try {
        detail::SSLStream stream(std::move(socket), ctx);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        // Lives outside the loop because a read may already take in bytes of the next request; the
        // parser holds one message and is made anew each turn.
        beast::flat_buffer buffer;
        for (int served = 0; served < 10'000; ++served) {
            http::request_parser<http::vector_body<std::uint8_t>> parser;
            // 4 MiB, or 4,194,304 bytes. A larger body makes the read throw, so the session ends
            // without a reply.
            parser.body_limit(4 * 1024 * 1024);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto& msg = parser.get();
            ServerRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            // Moves out the body only; the head stays in msg for the upgrade check, the web-socket
            // accept and keep_alive() below.
            req.body = std::move(msg.body());
            if (websocket::is_upgrade(msg) && (webSockets.accept || webSockets.upgrade)) {
                ServerResponse answer;
                // With both handlers set, upgrade wins, as it can also supply the headers and body
                // of a refusal.
                if (webSockets.upgrade) answer = webSockets.upgrade(req);
                else answer.status = webSockets.accept(req);
                observed(req, answer.status);
                if (answer.status == 101) {
                    beast::get_lowest_layer(stream).expires_never();
                    co_await serveWebSocket(std::move(stream), std::move(msg), std::move(req));
                    co_return;
                }
                auto refusal = detail::servedReply(answer.status, answer.headers, std::move(answer.body), false);
                co_await http::async_write(stream, refusal, asio::use_awaitable);
                break;
            }
            ServerResponse r;
            if (asyncHandler) {
                auto pending = std::make_shared<Responder::State>(io);
                asyncHandler(req, Responder(pending));
                beast::get_lowest_layer(stream).expires_never();
                // The timer never expires by itself; finish() cancels it. It sets answered before
                // posting that cancel to this context, so an answer landing between the check and
                // the wait still wakes the coroutine.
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
                // The handler runs on a pool thread while this coroutine is suspended, so the
                // captured reference to req stays valid until the reply is back.
                r = co_await asio::co_spawn(
                    pool->get_executor(), [this, &req]() -> asio::awaitable<ServerResponse> { co_return handler(req); },
                    asio::use_awaitable);
            } else {
                r = handler(req);
            }
            if (r.dropConnection) break;
            observed(req, r.status);
            auto out = detail::servedReply(r.status, r.headers, std::move(r.body), msg.keep_alive());
            boost::system::error_code wrote;
            // The error is kept rather than thrown, so afterAnswer runs even when the reply did
            // not get through.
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

} // namespace Platform::Web
