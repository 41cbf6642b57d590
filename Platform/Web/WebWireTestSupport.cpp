// Beast over in-memory streams: the client's own reply and message readers
// and the fixture server's writers, without a connection.
#include "Platform/Web/WebWireTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Web/ReplyReading.h"
#include "Platform/Web/URLErrorMapping.h"
#include "Platform/Web/WebSocketReading.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace Platform::Web::WireTestSupport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The bytes in reads of at most `chunk`, then the end of the stream.
struct ChunkedReader {
    ByteView bytes;
    std::size_t chunk;
    std::size_t at = 0;
    template <class Buffers> std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (at == bytes.size()) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes.data() + at, std::min(chunk, bytes.size() - at)));
        at += n;
        return n;
    }
    template <class Buffers> std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

// Runs the handlers that are ready until none is left; a read that waits
// for more bytes stays pending.
void settle(asio::io_context& io) {
    while (true) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

std::string acceptFor(std::string_view request) {
    const std::string_view name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name);
    if (at == std::string_view::npos) return {};
    const auto end = request.find("\r\n", at);
    std::string key(request.substr(at + name.size(), end - at - name.size()));
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return Platform::base64Encode(ByteView(digest, sizeof digest));
}

} // namespace

Response readReply(ByteView wire, std::size_t maxBodyBytes, std::size_t chunk) {
    ChunkedReader in{wire, std::max<std::size_t>(chunk, 1)};
    beast::flat_buffer buffer;
    detail::ReplyParser parser;
    detail::limitReply(parser, maxBodyBytes);
    boost::system::error_code ec;
    http::read(in, buffer, parser, ec);
    if (ec) {
        if (auto failure = detail::replyFailure(ec)) throw *failure;
        throw urlErrorAtStage(URLError::networkConnectionLost, ec);
    }
    return detail::responseOf(parser);
}

namespace {

// One for the process: a context's timer service opens an epoll instance,
// an eventfd and a timerfd, which cost more than a short read.
asio::io_context& socketContext() {
    static auto* io = new asio::io_context;
    return *io;
}

// The streams live only in here, so what their end cancels is queued by the
// time this returns.
SocketRead readSocketOn(asio::io_context& io, ByteView frames, std::size_t maximumMessageBytes) {
    io.restart();
    beast::test::stream service(io);
    websocket::stream<beast::test::stream> ws(io);
    beast::get_lowest_layer(ws).connect(service);
    detail::configureClientSocket(ws, maximumMessageBytes);
    SocketRead out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            websocket::response_type response;
            boost::system::error_code ec;
            co_await ws.async_handshake(response, "service.test", "/socket", asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            out.upgraded = true;
            const auto end = co_await detail::readMessages(ws, maximumMessageBytes,
                                                           [&out](WebSocketMessage m) { out.messages.push_back(std::move(m)); });
            out.end = end.kind == detail::MessagesEnd::Kind::closed     ? SocketRead::End::closed
                      : end.kind == detail::MessagesEnd::Kind::tooLarge ? SocketRead::End::tooLarge
                                                                        : SocketRead::End::failed;
        },
        asio::detached);
    settle(io); // the upgrade request is written
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                               "Sec-WebSocket-Accept: " + acceptFor(service.str()) + "\r\n\r\n";
    service.clear();
    boost::system::error_code ignored;
    asio::write(service, asio::buffer(answer), ignored);
    asio::write(service, asio::buffer(frames.data(), frames.size()), ignored);
    // Everything is read (pongs and a close reply land in the service's
    // input) before the service goes, so the end does not depend on timing.
    settle(io);
    service.close();
    io.restart();
    io.run();
    return out;
}

} // namespace

SocketRead readSocket(ByteView frames, std::size_t maximumMessageBytes) {
    asio::io_context& io = socketContext();
    SocketRead out = readSocketOn(io, frames, maximumMessageBytes);
    // What the socket's end cancelled (its timer's wait) completes now, not
    // in the next read.
    io.restart();
    io.run();
    return out;
}

Bytes fixtureReply(int status, const Headers& headers, Bytes body, bool keepAlive) {
    auto reply = detail::servedReply(status, headers, std::move(body), keepAlive);
    asio::io_context io;
    beast::test::stream writer(io), reader(io);
    writer.connect(reader);
    boost::system::error_code ec;
    http::write(writer, reply, ec);
    const std::string wire = reader.str();
    return Bytes(wire.begin(), wire.end());
}

Bytes fixtureFrames(const std::vector<WebSocketMessage>& messages, std::size_t fragmentBytes, bool close) {
    asio::io_context io;
    websocket::stream<beast::test::stream> client(io), server(io);
    beast::get_lowest_layer(client).connect(beast::get_lowest_layer(server));
    boost::system::error_code accepted, upgraded;
    server.async_accept([&](boost::system::error_code ec) { accepted = ec; });
    client.async_handshake("service.test", "/socket", [&](boost::system::error_code ec) { upgraded = ec; });
    settle(io);
    if (accepted || upgraded) return {};
    if (fragmentBytes) {
        server.auto_fragment(true);
        server.write_buffer_bytes(std::max<std::size_t>(fragmentBytes, 8));
    }
    boost::system::error_code ec;
    for (const auto& m : messages) {
        server.binary(m.binary);
        server.write(asio::buffer(m.data), ec);
    }
    if (close) server.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    settle(io);
    const std::string wire = beast::get_lowest_layer(client).str();
    return Bytes(wire.begin(), wire.end());
}

} // namespace Platform::Web::WireTestSupport
