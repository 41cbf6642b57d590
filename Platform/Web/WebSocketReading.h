#pragma once
// How the client web socket is set up after its transport is ready and how
// it reads messages against its limit; for the Beast sources of Platform/Web
// only.
#include "Platform/Web/WebSocket.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace Platform::Web::detail {

template <class Stream> void configureClientSocket(Stream& ws, std::size_t maximumMessageBytes) {
    namespace websocket = boost::beast::websocket;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(5); // also bounds the close handshake
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // The limit is counted while reading (readMessages); this only backs it up.
    ws.read_message_max(maximumMessageBytes + 64);
}

struct MessagesEnd {
    enum class Kind { closed, tooLarge, failed } kind;
    // Empty when a message passed the limit by the count kept while reading.
    boost::system::error_code error;
};

// Whole messages of at most `limit` bytes, each handed to deliver as it
// completes; a message is cut off as soon as its bytes pass the limit, so
// no more than limit + 1 of them are ever read into memory.
template <class Stream, class Deliver>
boost::asio::awaitable<MessagesEnd> readMessages(Stream& ws, std::size_t limit, Deliver deliver) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    while (true) {
        boost::system::error_code ec;
        std::size_t total = 0;
        bool oversize = false;
        do {
            total += co_await ws.async_read_some(buffer, limit + 1 - total, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && total > limit) oversize = true;
        } while (!ec && !oversize && !ws.is_message_done());
        if (oversize) co_return MessagesEnd{MessagesEnd::Kind::tooLarge, {}};
        if (ec == websocket::error::closed) co_return MessagesEnd{MessagesEnd::Kind::closed, ec};
        if (ec == websocket::error::message_too_big) co_return MessagesEnd{MessagesEnd::Kind::tooLarge, ec};
        if (ec) co_return MessagesEnd{MessagesEnd::Kind::failed, ec};
        auto data = buffer.data();
        WebSocketMessage m;
        m.binary = !ws.got_text();
        m.data.assign(static_cast<const std::uint8_t*>(data.data()), static_cast<const std::uint8_t*>(data.data()) + data.size());
        buffer.consume(buffer.size());
        deliver(std::move(m));
    }
}

} // namespace Platform::Web::detail
