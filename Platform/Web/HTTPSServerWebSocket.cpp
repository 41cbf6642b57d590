// The fixture server's web-socket session after an accepted upgrade.
#include "Platform/Web/HTTPSServerImpl.h"

#include <deque>

namespace Platform::Web {

namespace detail {

// Handle through which handlers drive a session from any thread. Sends, closes and drops are
// posted to io, where the outbox and both flags are used without a lock; paused and held are set
// directly and so are atomic.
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
    // One writer runs at a time, since Beast allows no overlapping writes. Once closed is set, new
    // frames are discarded and the writer stops.
    bool writing = false, closed = false;

    void sendText(std::string text) override { queue({0, std::move(text)}); }
    void sendBinary(Bytes data) override { queue({1, std::string(data.begin(), data.end())}); }
    void close(int code) override { queue({2, {}, code}); }
    void close(int code, std::string reason) override { queue({2, std::move(reason), code}); }
    void pauseReading(bool p) override { paused.store(p); }
    // Cuts the TCP connection with no close frame, so the read under way ends with an error.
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
    // Shares the flag inside the stream's rate policy. Its initializer reads ws, so it must stay
    // declared after ws.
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
    // Takes self by value, so the socket outlives the writes still under way even if the session
    // has ended.
    static asio::awaitable<void> writer(std::shared_ptr<ServerSocket> self) {
        try {
            while (!self->outbox.empty() && !self->closed) {
                Out o = std::move(self->outbox.front());
                self->outbox.pop_front();
                if (o.kind == 2) {
                    // Set before the wait for the peer's close frame, so frames queued meanwhile
                    // are dropped. For example, close(1000) arrives here as kind 2 with code 1000
                    // and an empty reason.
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
                // The stream remembers this mode, so it is set for each message; otherwise text
                // after a binary message would go out as binary.
                self->ws.binary(o.kind == 1);
                co_await self->ws.async_write(asio::buffer(o.data), asio::use_awaitable);
            }
        } catch (const std::exception&) {
            self->closed = true;
        }
        self->outbox.clear();
        // Nothing suspends between the loop's last check and this line, so no queue() handler can
        // slip in and leave a frame without a writer.
        self->writing = false;
    }
};

} // namespace detail

// Runs the session: answers the upgrade that serve() already read, reports messages to the
// handlers one after another, then reports the end.
asio::awaitable<void> HTTPSServer::Impl::serveWebSocket(detail::SSLStream stream,
                                                        http::request<http::vector_body<std::uint8_t>> upgrade,
                                                        ServerRequest req) {
    auto socket = std::make_shared<detail::ServerSocket>(std::move(stream), io);
    socket->ws.read_message_max(8 * 1024 * 1024);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(5);
    // With no idle limit or keep-alive pings, a client kept waiting by a paused or held socket is
    // not timed out.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    socket->ws.set_option(limits);
    boost::system::error_code ec;
    co_await socket->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (webSockets.ping) {
        // The callback is stored in the stream that the socket owns; a shared pointer here would
        // form a cycle and keep both alive.
        std::weak_ptr<detail::ServerSocket> weak = socket;
        socket->ws.control_callback([this, weak](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::ping) return;
            if (auto s = weak.lock()) webSockets.ping(s);
        });
    }
    if (webSockets.opened) webSockets.opened(socket, req);
    beast::flat_buffer buffer;
    while (true) {
        // Polls every 10 ms. 100,000 waits make about 1,000 seconds, after which one read goes
        // ahead even while paused.
        for (int waits = 0; socket->paused.load() && !socket->closed && waits < 100'000; ++waits) {
            asio::steady_timer pause(io, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto data = buffer.data();
        // Copied out before consume(), which gives up the buffer's bytes to make room for the next
        // message.
        std::string text(static_cast<const char*>(data.data()), data.size());
        buffer.consume(buffer.size());
        if (socket->ws.got_text()) {
            if (webSockets.text) webSockets.text(socket, text);
        } else if (webSockets.binary) {
            webSockets.binary(socket, Bytes(text.begin(), text.end()));
        }
    }
    // Set before the closed handler runs, so whatever that handler sends is discarded. The code
    // passed to it stays empty when the connection broke without a close frame.
    socket->closed = true;
    std::optional<int> code;
    // When our own close is under way as the client's close frame comes
    // in, the read ends "aborted" though the client's code was read.
    if (ec == websocket::error::closed || socket->ws.reason().code != websocket::close_code::none)
        code = int(socket->ws.reason().code);
    if (webSockets.closed) webSockets.closed(socket, code);
}

} // namespace Platform::Web
