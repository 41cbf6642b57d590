// The HTTPS fixture server's shared state. The HTTP exchange and the web-socket
// session are compiled apart (their Beast templates are the slow part), so this
// header is for the server's own sources only.
#pragma once
#include "Platform/Web/HTTPSServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

namespace Platform::Web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

namespace detail {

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

} // namespace detail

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

    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> serveWebSocket(detail::SSLStream stream, http::request<http::vector_body<std::uint8_t>> upgrade,
                                         ServerRequest req);
    asio::awaitable<void> acceptLoop();
};

} // namespace Platform::Web
