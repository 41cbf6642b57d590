#pragma once
// The HTTPS client's reply reader and the web socket's message reader fed
// from bytes in memory instead of a connection, for the fuzz targets; and
// the bytes the fixture server writes, for their seeds.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/WebSocket.h"
#include <cstddef>
#include <vector>

namespace Platform::Web::WireTestSupport {

// The reply in `wire` read as the client reads one from its connection, in
// reads of at most `chunk` bytes; throws URLError as a fetch does.
Response readReply(ByteView wire, std::size_t maxBodyBytes, std::size_t chunk);

// What the client socket reads when the service answers its upgrade and
// then sends `frames`: the messages it delivered and why reading ended.
// Reads share one I/O context for the process: one thread at a time.
struct SocketRead {
    enum class End { closed, tooLarge, failed };
    bool upgraded = false;
    std::vector<WebSocketMessage> messages;
    End end = End::failed;
};
SocketRead readSocket(ByteView frames, std::size_t maximumMessageBytes);

// A reply as the fixture server writes it.
Bytes fixtureReply(int status, const Headers& headers, Bytes body, bool keepAlive);
// Messages as the fixture server's socket writes them after the upgrade
// (fragmented when fragmentBytes is not zero), then its close frame when asked.
Bytes fixtureFrames(const std::vector<WebSocketMessage>& messages, std::size_t fragmentBytes, bool close);

} // namespace Platform::Web::WireTestSupport
