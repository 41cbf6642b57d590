// Test-fixture server: Beast over TLS on a loopback port.
#include "Platform/Web/HTTPSServerImpl.h"

#include <strings.h>

namespace Platform::Web {

std::optional<std::string> HTTPSServer::ServerRequest::header(std::string_view name) const {
    // Lengths are compared first, so "Auth" does not match "Authorization". When a header is
    // repeated, the first one is returned.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

// The last copy of a responder that never answered drops the connection.
struct HTTPSServer::Responder::Guard {
    // Copies of a responder share one Guard, so its destructor runs once, when the last copy goes.
    std::shared_ptr<State> state;
    ~Guard() {
        // Also reached after a real answer, where it changes nothing because the first call
        // counts.
        if (state) state->finish(std::nullopt);
    }
};

HTTPSServer::Responder::Responder(std::shared_ptr<State> state) : guard_(std::make_shared<Guard>()) {
    guard_->state = std::move(state);
}
void HTTPSServer::Responder::respond(ServerResponse response) const { guard_->state->finish(std::move(response)); }
void HTTPSServer::Responder::drop() const { guard_->state->finish(std::nullopt); }

// Each connection gets its own coroutine, so one that waits does not hold up the next accept. An
// accept error ends the loop for good.
asio::awaitable<void> HTTPSServer::Impl::acceptLoop() {
    while (true) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // At the cap a connection is taken and closed at once, so its client sees an end instead
        // of waiting in the backlog.
        if (connections >= maximumConnections) {
            s.close(ec);
            continue;
        }
        // Request/response and web-socket traffic: no Nagle delay on small writes.
        s.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
}

HTTPSServer::HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, Handler handler,
                         WebSocketHandlers webSockets, size_t handlerThreads)
    : impl_(std::make_unique<Impl>()) {
    if (handlerThreads > 0) impl_->pool = std::make_unique<asio::thread_pool>(handlerThreads);
    impl_->handler = std::move(handler);
    impl_->webSockets = std::move(webSockets);
    // Comes last: requests can arrive as soon as the thread runs, so the handlers and the pool
    // must be in place.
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
    // The observer may be replaced while the server thread is reporting answers.
    std::lock_guard g(impl_->observerLock);
    impl_->observer = std::move(observer);
}

// The setup calls throw on failure, so a bad key or a taken port leaves the constructor before a
// thread exists.
void HTTPSServer::start(const std::string& certificatePEM, const std::string& keyPEM, std::uint16_t port) {
    impl_->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->ctx.use_certificate_chain(asio::buffer(certificatePEM));
    impl_->ctx.use_private_key(asio::buffer(keyPEM), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // With port 0 this is the one the system chose; stored, it can still be read after stop().
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before run(), which would return at once if it had no work.
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HTTPSServer::~HTTPSServer() { stop(); }

std::uint16_t HTTPSServer::port() const { return impl_->port; }

void HTTPSServer::stop() {
    // Lets the destructor follow an explicit stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Makes run() return without finishing pending exchanges.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Waits for handlers already running on the pool.
    if (impl_->pool) impl_->pool->join();
    boost::system::error_code ignored;
    // Closed after the join, as the accept loop uses the acceptor until then.
    impl_->acceptor.close(ignored);
}

} // namespace Platform::Web
