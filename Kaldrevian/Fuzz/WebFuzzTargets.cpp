#include "Kaldrevian/Fuzz/FuzzTargetGroups.h"
#include "Platform/Web/WebWireTestSupport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace Kaldrevian::Fuzz {

// Named apart from the other targets, which share its unity unit.
namespace WebFuzz {
namespace {

using Platform::Bytes;
using Platform::Web::URLError;
namespace Wire = Platform::Web::WireTestSupport;

// The first byte picks the limit: the services' own (650000, 16384) and the
// sizes where a length changes form.
constexpr std::array<std::size_t, 10> kLimits{0, 1, 16, 125, 126, 4096, 16'384, 65'535, 65'536, 650'000};
std::size_t limitOf(std::uint8_t b) { return kLimits[b % kLimits.size()]; }
constexpr std::size_t kHeadLimit = 8192;

struct Outcome {
    std::optional<Platform::Web::Response> reply;
    int code = 0;
};
Outcome readReply(Platform::ByteView wire, std::size_t limit, std::size_t chunk) {
    Outcome o;
    try {
        o.reply = Wire::readReply(wire, limit, chunk);
    } catch (const URLError& e) {
        o.code = e.code();
    }
    return o;
}
// Taken alike, or refused by both. Which failure a malformed head reports
// can depend on where the reads split it (the parser meets the fault before
// or after it runs out of bytes), so only the refusal is compared.
bool sameOutcome(const Outcome& a, const Outcome& b) {
    if (a.reply.has_value() != b.reply.has_value()) return false;
    return !a.reply || (a.reply->status == b.reply->status && a.reply->headers == b.reply->headers && a.reply->body == b.reply->body);
}

// A reply head and body as the client reads them, byte 0 the body limit and
// byte 1 the size of each read: a reply read has a body within the limit and
// a head within 8 KiB; the same reply in other reads reads the same; a body
// of exactly the limit is taken and one byte more is refused as too large;
// a reply refused as too large has a body over the limit, and any other
// refusal is a bad reply or a connection that ended early.
bool httpReply(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return true;
    const std::size_t limit = limitOf(data[0]), chunk = std::size_t(data[1]) + 1;
    const Platform::ByteView wire(data + 2, size - 2);
    const Outcome first = readReply(wire, limit, chunk);
    if (!sameOutcome(first, readReply(wire, limit, wire.size()))) return false;
    if (first.reply) {
        const auto& body = first.reply->body;
        if (body.size() > limit) return false;
        const std::string_view text(reinterpret_cast<const char*>(wire.data()), wire.size());
        const auto head = text.find("\r\n\r\n");
        if (head == std::string_view::npos || head + 4 > kHeadLimit) return false;
        if (!sameOutcome(first, readReply(wire, body.size(), chunk))) return false;
        if (!body.empty() && readReply(wire, body.size() - 1, chunk).code != URLError::dataLengthExceedsMaximum) return false;
        return true;
    }
    if (first.code == URLError::dataLengthExceedsMaximum) {
        // No body is longer than the bytes that came, so this limit reads any whole one.
        const Outcome whole = readReply(wire, wire.size(), chunk);
        return !whole.reply || whole.reply->body.size() > limit;
    }
    return first.code == URLError::badServerResponse || first.code == URLError::networkConnectionLost;
}

Bytes withPrefix(std::uint8_t limit, std::uint8_t chunk, const Bytes& wire) {
    Bytes out{limit, chunk};
    out.insert(out.end(), wire.begin(), wire.end());
    return out;
}
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Replies as the fixture servers write them: the rooms service's, an error,
// a refused upgrade, a body at and just over a limit; and one in chunks as
// other servers send it.
std::vector<Bytes> httpReplySeeds() {
    const Platform::Web::Headers json{{"Content-Type", "application/json"}};
    const std::string token(64, 'a');
    return {withPrefix(9, 255, Wire::fixtureReply(200, json, bytesOf(R"({"id":"0123456789abcdef0123456789abcdef","token":")" + token + R"(","cursor":5})"), true)),
            withPrefix(6, 3, Wire::fixtureReply(404, json, bytesOf(R"({"error":"host_unavailable"})"), false)),
            withPrefix(9, 0, Wire::fixtureReply(426, {{"Retry-After", "30"}}, {}, false)),
            withPrefix(2, 7, Wire::fixtureReply(200, json, Bytes(16, '7'), true)),
            withPrefix(2, 7, Wire::fixtureReply(200, json, Bytes(17, '7'), true)),
            withPrefix(9, 16, bytesOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"))};
}

// The model of a well-formed stream: each message a list of frame sizes.
struct ScriptedMessage {
    bool binary;
    std::vector<std::size_t> frames;
    std::size_t total() const {
        std::size_t n = 0;
        for (auto f : frames) n += f;
        return n;
    }
};

// A payload byte: message m's byte at offset i, so a message read whole and
// in order can be told from one cut, joined or shifted.
std::uint8_t payloadByte(std::size_t m, std::size_t i) { return std::uint8_t('a' + (m + i) % 26); }

// Bytes m, i ... i + n - 1 of that, as one run of the pattern repeated: the
// target writes and checks up to 400 KB an input, and the coverage build
// instruments every turn of a byte loop.
const std::uint8_t* payloadRun(std::size_t m, std::size_t i, std::size_t n) {
    static constexpr std::size_t longest = 1 << 20;
    static const Bytes pattern = [] {
        Bytes p(26 + longest);
        for (std::size_t k = 0; k < p.size(); ++k) p[k] = payloadByte(0, k);
        return p;
    }();
    return n <= longest ? pattern.data() + (m + i) % 26 : nullptr;
}

void appendFrame(Bytes& out, std::uint8_t opcode, bool fin, std::size_t length, std::size_t message, std::size_t offset) {
    out.push_back(std::uint8_t((fin ? 0x80 : 0) | opcode));
    if (length < 126) {
        out.push_back(std::uint8_t(length));
    } else if (length <= 0xFFFF) {
        out.push_back(126);
        out.push_back(std::uint8_t(length >> 8));
        out.push_back(std::uint8_t(length));
    } else {
        out.push_back(127);
        for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(std::uint64_t(length) >> (8 * i)));
    }
    const std::uint8_t* run = payloadRun(message, offset, length);
    if (run) {
        out.insert(out.end(), run, run + length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) out.push_back(payloadByte(message, offset + i));
}

// Frame sizes: small ones and those around the length forms and limits.
std::size_t frameSize(std::uint8_t b) {
    static constexpr std::array<std::size_t, 16> edges{125, 126, 127, 4095, 4096, 4097, 16'383, 16'384, 16'385,
                                                      65'535, 65'536, 65'537, 0, 1, 15, 17};
    return b < 240 ? b : edges[b - 240];
}

// Frames from a service after the upgrade, byte 0 the message limit and
// byte 1's low bit the form. Raw: the bytes go as they are, and every
// message delivered is within the limit. Scripted: the rest of the input
// describes well-formed messages (binary or text, fragmented, with pings
// between the fragments, a close at the end), and the reader delivers each
// one whole and in order until the first over the limit, which ends the
// socket as too large with nothing after it delivered.
bool webSocketFrames(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return true;
    const std::size_t limit = limitOf(data[0]);
    if (data[1] & 1) {
        const auto read = Wire::readSocket(Platform::ByteView(data + 2, size - 2), limit);
        if (!read.upgraded) return false;
        for (const auto& m : read.messages)
            if (m.data.size() > limit) return false;
        return true;
    }
    std::vector<ScriptedMessage> script;
    Bytes wire;
    std::size_t at = 2, generated = 0;
    const bool close = data[1] & 2;
    while (at < size && generated < 400'000) {
        const std::uint8_t head = data[at++];
        ScriptedMessage m{bool(head & 1), {}};
        const int frames = 1 + (head >> 1) % 4;
        std::size_t offset = 0;
        for (int f = 0; f < frames; ++f) {
            const std::size_t n = frameSize(at < size ? data[at++] : 0);
            m.frames.push_back(n);
            generated += n;
            appendFrame(wire, f == 0 ? (m.binary ? 0x2 : 0x1) : 0x0, f == frames - 1, n, script.size(), offset);
            offset += n;
            if (f + 1 < frames && (head & 0x40)) appendFrame(wire, 0x9, true, 4, 0, 0); // a ping between fragments
        }
        script.push_back(std::move(m));
    }
    if (close) wire.insert(wire.end(), {0x88, 0x02, 0x03, 0xE8});
    const auto read = Wire::readSocket(wire, limit);
    if (!read.upgraded) return false;
    std::size_t whole = 0;
    while (whole < script.size() && script[whole].total() <= limit) ++whole;
    if (read.messages.size() != whole) return false;
    for (std::size_t i = 0; i < whole; ++i) {
        const auto& m = read.messages[i];
        if (m.binary != script[i].binary || m.data.size() != script[i].total()) return false;
        const std::uint8_t* run = payloadRun(i, 0, m.data.size());
        if (run && !m.data.empty() && std::memcmp(m.data.data(), run, m.data.size()) != 0) return false;
        if (!run)
            for (std::size_t j = 0; j < m.data.size(); ++j)
                if (m.data[j] != payloadByte(i, j)) return false;
    }
    if (whole < script.size()) return read.end == Wire::SocketRead::End::tooLarge;
    return read.end == (close ? Wire::SocketRead::End::closed : Wire::SocketRead::End::failed);
}

// Messages as the fixture server's socket writes them (the rooms service's
// signal frames, whole and in fragments, then its close), and scripts of
// messages at and over a limit.
std::vector<Bytes> webSocketFrameSeeds() {
    const auto text = [](std::string_view s) { return Platform::Web::WebSocketMessage{false, Bytes(s.begin(), s.end())}; };
    const std::vector<Platform::Web::WebSocketMessage> signal{
        text(R"({"cursor":12,"packet":"eyJ9"})"), text(R"({"presenceProbe":"11111111-2222-3333-4444-555555555555"})"),
        {true, Bytes(300, 7)}};
    const auto whole = Wire::fixtureFrames(signal, 0, true);
    const auto fragments = Wire::fixtureFrames(signal, 64, false);
    return {withPrefix(9, 1, whole), withPrefix(5, 1, fragments), withPrefix(2, 1, Wire::fixtureFrames({{true, Bytes(17, 1)}}, 0, true)),
            Bytes{2, 2, 0, 16, 1, 17}, Bytes{4, 0, 0x43, 100, 25, 1, 0, 241}, Bytes{9, 2, 2, 252, 252, 0, 3, 12, 13}};
}

} // namespace
} // namespace WebFuzz

ZORVIK_FUZZ_DEFINE_TARGET(httpReply, WebFuzz::httpReply, WebFuzz::httpReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(webSocketFrames, WebFuzz::webSocketFrames, WebFuzz::webSocketFrameSeeds)

std::vector<Target> webTargets() { return {fuzzTarget_httpReply(), fuzzTarget_webSocketFrames()}; }

} // namespace Kaldrevian::Fuzz
