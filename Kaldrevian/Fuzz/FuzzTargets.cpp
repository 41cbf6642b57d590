#include "Kaldrevian/Fuzz/FuzzTargets.h"
#include "Kaldrevian/Fuzz/FuzzTargetGroups.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Account/AccountDirectory.h"
#include "Kaldrevian/Account/CloudRecords.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Diagnostics/UpdateFeed.h"
#include "Kaldrevian/Diagnostics/UpdateInstaller.h"
#include "Kaldrevian/Files/FileMessage.h"
#include "Kaldrevian/Files/MediaLibraryProtocol.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/ManualPacket.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/WireKeyReading.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Kaldrevian/Rendezvous/RendezvousRecords.h"
#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamDatagramFuzzTargets.h"
#include "Kaldrevian/Transport/ZorvikStreamFuzzTargets.h"
#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Image/PNGImage.h"
#include "Platform/Web/URL.h"

#include <algorithm>
#include <array>
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace Kaldrevian::Fuzz {

namespace {

using Platform::Bytes;

std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Decoding ends in a value or a Platform::Error; a decoded record encodes.
template <class T> bool decodes(const std::uint8_t* data, std::size_t size) {
    try {
        auto v = T::decode(ByteView(data, size));
        (void)v.encode();
    } catch (const Platform::Error&) {
    }
    return true;
}

const std::string kSession = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string kNonce = "11111111-2222-3333-4444-555555555555";
const std::string kSDP =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=candidate:1 1 UDP 2122252543 192.168.1.20 50000 typ host\r\n"
    "a=candidate:2 1 UDP 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.20 rport 50000\r\n"
    "a=candidate:3 1 TCP 1518280447 fd00::1 9 typ host tcptype active\r\n";
const std::string kCandidate = "candidate:1 1 UDP 2122252543 192.168.1.20 50000 typ host";
const std::string kRelay = "candidate:4 1 UDP 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0";

// ------------------------------------------------------------ control channel

// Whatever the bytes, decoding a control message or a signalling envelope
// ends in a value or a decoding error, and what decodes encodes again; the
// checks a decoded message gets before it is acted on run too.
bool controlMessage(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    try {
        auto m = ControlMessage::decode(bytes);
        (void)m.sendChannel();
        (void)m.encode();
        if (auto* input = m.get<ControlMessage::Input>()) (void)input->_0.isValid();
        if (auto* pointer = m.get<ControlMessage::HostPointer>())
            if (pointer->_0.cursor) (void)pointer->_0.cursor->picture();
        if (auto* ready = m.get<ControlMessage::Ready>()) (void)ready->_0.isValid();
    } catch (const Platform::Error&) {
    }
    try {
        (void)SignalMessage::decode(bytes).encode();
    } catch (const Platform::Error&) {
    }
    return true;
}
// One valid message per control case and the signalling envelopes, as files
// beside the decoders.
std::vector<Bytes> controlMessageSeeds() {
    const auto corpus = std::filesystem::path(ZORVIK_SOURCE_DIR) / "Kaldrevian/Protocol/fuzz-corpus";
    std::vector<Bytes> out;
    for (const char* sub : {"control", "signal"}) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(corpus / sub)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

// ------------------------------------------------------------ signalling

// Every byte before the cut belongs to a whole frame; what is left is too
// short for the next one, unless the cut stopped at an oversize length.
bool signalFrames(const std::uint8_t* data, std::size_t size) {
    std::size_t seen = 0;
    auto used = SignalConnection::cutFrames(ByteView(data, size), [&](ByteView json) {
        if (json.size() > SignalConnection::maximumMessageLength) return false;
        seen += 4 + json.size();
        try {
            (void)SignalMessage::decode(json).encode();
        } catch (const Platform::Error&) {
        }
        return true;
    });
    if (!used) return seen <= size;
    if (*used != seen || *used > size) return false;
    return size - *used < 4 || 4 + std::size_t(Platform::readBE32(data + *used)) > size - *used;
}
std::vector<Bytes> signalFrameSeeds() {
    std::vector<Bytes> out;
    SignalHello hello;
    hello.sessionID = *UUID::parse(kSession);
    hello.publicKey = Bytes(32, 7);
    hello.nonce = *UUID::parse(kNonce);
    hello.name = "Mac";
    hello.supportsS2Version = 2;
    Bytes stream;
    for (const auto& m : {SignalMessage::hello(hello), SignalMessage::signedSignal(SignedSignal{Bytes{'{', '}'}, Bytes(64, 1)})}) {
        auto framed = *SignalConnection::frame(m.encode());
        out.push_back(framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    out.push_back(stream);
    out.push_back(Bytes{0x00, 0x04, 0x00, 0x01, '{', '}'}); // a length just over the limit
    return out;
}

Bytes signalBodySeed(std::string_view kind, Bytes payload) {
    SignalBody body;
    body.sessionID = *UUID::parse(kSession);
    body.recipient = "host";
    body.nonce = *UUID::parse(kNonce);
    body.sequence = 3;
    body.kind = std::string(kind);
    body.payload = std::move(payload);
    return body.encode();
}

bool signedBody(const std::uint8_t* data, std::size_t size) {
    decodes<SignedSignal>(data, size);
    try {
        auto body = SignalBody::decode(ByteView(data, size));
        // The payloads a body carries are decoded by kind.
        if (body.kind == SignalKind::offer || body.kind == SignalKind::answer) decodes<SDPPayload>(body.payload.data(), body.payload.size());
        else if (body.kind == SignalKind::ice) decodes<ICEPayload>(body.payload.data(), body.payload.size());
        auto again = SignalBody::decode(body.encode());
        return again.sessionID == body.sessionID && again.sequence == body.sequence && again.kind == body.kind &&
               again.payload == body.payload && again.recipient == body.recipient;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> signedBodySeeds() {
    return {signalBodySeed(SignalKind::offer, SDPPayload{"offer", kSDP}.encode()),
            signalBodySeed(SignalKind::ice, ICEPayload{kCandidate, std::string("0"), 0}.encode()),
            signalBodySeed(SignalKind::ping, {}),
            SignedSignal{signalBodySeed(SignalKind::pong, {}), Bytes(64, 9)}.encode()};
}

bool sdpPayload(const std::uint8_t* data, std::size_t size) {
    try {
        auto p = SDPPayload::decode(ByteView(data, size));
        (void)sdpHasOnlyDirectCandidates(p.sdp);
        auto again = SDPPayload::decode(p.encode());
        return again.type == p.type && again.sdp == p.sdp;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> sdpPayloadSeeds() {
    return {SDPPayload{"offer", kSDP}.encode(), SDPPayload{"answer", "v=0\r\n"}.encode()};
}

bool icePayload(const std::uint8_t* data, std::size_t size) {
    try {
        auto p = ICEPayload::decode(ByteView(data, size));
        (void)isDirectICECandidateLine(p.sdp);
        auto again = ICEPayload::decode(p.encode());
        return again.sdp == p.sdp && again.mid == p.mid && again.line == p.line;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> icePayloadSeeds() {
    return {ICEPayload{kCandidate, std::string("0"), 0}.encode(), ICEPayload{kRelay, std::nullopt, 1}.encode()};
}

// A description is direct-only exactly when each of its candidate lines is.
// The length of the line break at the start of text (0: none). Descriptions
// break lines at CR, LF, VT, FF, NEL, LS and PS, as the product reads them.
constexpr std::string_view kLineBreaks[] = {"\r", "\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
std::size_t lineBreakAt(std::string_view text) {
    for (auto b : kLineBreaks)
        if (text.starts_with(b)) return b.size();
    return 0;
}
// Whether a byte can begin a line break: the bytes between them are passed
// over with one look-up each, since comparing every break at every byte was
// most of the target's time in the coverage build.
constexpr auto kLineBreakStarts = [] {
    std::array<bool, 256> out{};
    for (auto b : kLineBreaks) out[static_cast<unsigned char>(b.front())] = true;
    return out;
}();
bool canStartLineBreak(unsigned char c) { return kLineBreakStarts[c]; }

// Whether a description is all direct, decided line by line here; the
// scanner must agree every time.
bool sdpScanner(const std::uint8_t* data, std::size_t size) {
    const std::string_view sdp = textOf(data, size);
    bool anyIndirect = false;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= sdp.size();) {
        if (at < sdp.size() && !canStartLineBreak(static_cast<unsigned char>(sdp[at]))) {
            ++at;
            continue;
        }
        const std::size_t breakLength = at < sdp.size() ? lineBreakAt(sdp.substr(at)) : 1;
        if (!breakLength) {
            ++at;
            continue;
        }
        const std::string_view line = sdp.substr(start, at - start);
        if (line.starts_with("a=candidate:") && !isDirectICECandidateLine(line.substr(2))) anyIndirect = true;
        at += breakLength;
        start = at;
    }
    return sdpHasOnlyDirectCandidates(sdp) == !anyIndirect;
}
std::vector<Bytes> sdpScannerSeeds() {
    return {bytesOf(kSDP), bytesOf(kSDP + "a=" + kRelay + "\r\n"), bytesOf(""),
            bytesOf(kSDP + "a=" + kRelay + "\xE2\x80\xA8" + "a=" + kCandidate)};
}

bool candidateScanner(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = textOf(data, size);
    (void)isDirectICECandidateLine(text);
    const bool local = isLocalNetworkAddress(text), global = isPublicAddress(text);
    return !(local && global); // no address is both
}
std::vector<Bytes> candidateScannerSeeds() {
    return {bytesOf(kCandidate), bytesOf(kRelay), bytesOf("192.168.1.20"), bytesOf("fd00::1"), bytesOf("2001:db8::1"),
            bytesOf("8.8.8.8"), bytesOf("169.254.0.1"), bytesOf("fe80::1%en0")};
}

// ------------------------------------------------------------ stream

// Exactly 8 and 16 bytes parse, and write back the same bytes.
bool streamAcknowledgement(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    const Bytes input(data, data + size);
    auto bytes = ZorvikStreamPayload::parseByteAcknowledgement(in);
    if (bool(bytes) != (size == 8)) return false;
    if (bytes && ZorvikStreamPayload::byteAcknowledgement(*bytes) != input) return false;
    auto s2 = ZorvikStreamPayload::parseS2Acknowledgement(in);
    if (bool(s2) != (size == 16)) return false;
    return !s2 || ZorvikStreamPayload::s2Acknowledgement(*s2) == input;
}
std::vector<Bytes> streamAcknowledgementSeeds() {
    return {Bytes{0, 0, 0, 0, 0, 1, 0, 0}, Bytes{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9}, Bytes(8, 0xFF), Bytes(16, 0xFF)};
}

bool firstExchange(const std::uint8_t* data, std::size_t size) {
    const std::string own = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    if (size < ZorvikStreamMessage::headerSize) return !ZorvikStreamFirstExchange::acceptsHeader(ByteView(data, size));
    const bool header = ZorvikStreamFirstExchange::acceptsHeader(ByteView(data, ZorvikStreamMessage::headerSize));
    ByteView body(data + ZorvikStreamMessage::headerSize, size - ZorvikStreamMessage::headerSize);
    const bool match = ZorvikStreamFirstExchange::matches(body, own);
    // A match is exactly the 36 bytes of the own id.
    if (match != (body.size() == own.size() && std::equal(body.begin(), body.end(), own.begin()))) return false;
    if (header && data[0] != ZorvikStreamKind::pathReady) return false;
    return true;
}
std::vector<Bytes> firstExchangeSeeds() {
    return {ZorvikStreamFirstExchange::pathReadyMessage("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
            ZorvikStreamFirstExchange::pathReadyMessage("11111111-2222-3333-4444-555555555555")};
}

// A pin check passes only with the pin of the certificate's own key.
bool tlsIdentity(const std::uint8_t* data, std::size_t size) {
    auto cert = Platform::TLS::Certificate::fromDER(ByteView(data, size));
    if (!cert) return true;
    Platform::TLS::PeerInfo peer{*cert, std::string(ZorvikStreamTLSIdentity::applicationProtocol)};
    if (ZorvikStreamTLSIdentity::verifyPeer(peer, Bytes(32, 0), true)) return false;
    auto key = cert->publicKey();
    auto pin = key ? ZorvikStreamTLSIdentity::fingerprintOf(*key) : std::nullopt;
    if (!pin) return !ZorvikStreamTLSIdentity::verifyPeer(peer, Bytes(32, 1), false);
    if (!ZorvikStreamTLSIdentity::verifyPeer(peer, *pin, true)) return false;
    peer.applicationProtocol = "h2";
    return !ZorvikStreamTLSIdentity::verifyPeer(peer, *pin, true) && ZorvikStreamTLSIdentity::verifyPeer(peer, *pin, false);
}
std::vector<Bytes> tlsIdentitySeeds() {
    // A P-256 self-signed certificate as another TLS stack writes it.
    static const char* hex =
        "3082018130820127a00302010202145d84a0b3bc5678c7b46e6ca3bf02bada2d06fb95300a06082a8648ce3d040302301631"
        "14301206035504030c0b7a6f7276696b2d73696c6c301e170d3236313231373032323235345a170d32363132313830323232"
        "35345a30163114301206035504030c0b7a6f7276696b2d73696c6c3059301306072a8648ce3d020106082a8648ce3d030107"
        "03420004c22a94ee34fe94f8b2406cd4016e11560d59239e511fe8642eaa7ad06ad449810def6a14ee6884056ebf687da304"
        "4f92a70303f3ed07d5e021a4b90b2e459daaa3533051301d0603551d0e04160414df5c1870ed061a943ab306adc617cf12f5"
        "ce0608301f0603551d23041830168014df5c1870ed061a943ab306adc617cf12f5ce0608300f0603551d130101ff04053003"
        "0101ff300a06082a8648ce3d0403020348003045022069349b392ef474bd1fd24137e57bef50c3e61adb4bbc96a195af9168"
        "f15b2d44022100e23fb1e451020b78fd205458cd0af832b1b86efaaae3287565d4131d456a1d3c";
    std::vector<Bytes> out{*Platform::fromHex(hex)};
    if (auto id = ZorvikStreamTLSIdentity::generate()) out.push_back(id->certificateDER);
    return out;
}

// The header parser sees the first 14 bytes of each stream seed.
std::vector<Bytes> streamHeaderSeeds() {
    std::vector<Bytes> out;
    for (auto s : Fuzz::streamSeeds()) {
        s.resize(ZorvikStreamMessage::headerSize, 0);
        out.push_back(std::move(s));
    }
    return out;
}

// ------------------------------------------------------------ rooms service

bool roomsReply(const std::uint8_t* data, std::size_t size) { return decodes<RoomsReply>(data, size); }
std::vector<Bytes> roomsReplySeeds() {
    return {bytesOf("{}"), bytesOf("{\"id\":\"0123456789abcdef0123456789abcdef\",\"token\":\"" + std::string(64, 'a') + "\",\"cursor\":5}"),
            bytesOf("{\"unlockRequest\":{\"id\":\"" + kNonce + "\",\"expiresAt\":9,\"packet\":\"p\"},\"presenceHeartbeat\":1}"),
            bytesOf("{\"code\":\"123456\",\"codeExpiresAt\":1700000000,\"hostKey\":\"AAAA\",\"purpose\":\"code\"}")};
}

// The code is the body's "error" when it is 1 to 64 of [a-z_], else "request_failed".
bool errorReply(const std::uint8_t* data, std::size_t size) {
    auto f = RequestFailure::fromResponse(404, ByteView(data, size));
    const auto& c = f.code();
    if (c.empty() || c.size() > 64) return false;
    if (!std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; })) return false;
    return f.status() == 404;
}
std::vector<Bytes> errorReplySeeds() {
    return {bytesOf("{\"error\":\"host_unavailable\"}"), bytesOf("{\"error\":\"Bad Code\"}"), bytesOf("<html>"), bytesOf("{\"error\":7}")};
}

// A viewer's media request as the host reads it; a decoded request
// encodes to a request that decodes to itself.
bool mediaRequest(const std::uint8_t* data, std::size_t size) {
    try {
        auto request = MediaRequest::decode(ByteView(data, size));
        return MediaRequest::decode(request.encode()) == request;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> mediaRequestSeeds() {
    return {bytesOf(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","path":"movies","count":0,"page":1})"),
            bytesOf(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","path":"movies/a.mp4","revision":"1:2:3:4:5:6:7",)"
                    R"("offset":0,"count":262144,"page":0,"binaryReplyVersion":1,"acceptsPreparation":true})")};
}

// A host's media reply in either form, as the requester reads it; a binary
// reply keeps its offset and bytes through the binary form, a JSON reply
// its id, bytes and error through JSON.
bool mediaReply(const std::uint8_t* data, std::size_t size) {
    try {
        auto reply = MediaReplies::decode(ByteView(data, size));
        if (size > 0 && data[0] != '{') {
            if (!reply.offset || *reply.offset < 0 || !reply.bytes || reply.bytes->size() + 29 != size) return false;
            return MediaReplies::decode(MediaReplies::encodeBinary(reply)) == reply;
        }
        auto again = MediaReply::decode(reply.encode());
        return again.id == reply.id && again.finished == reply.finished && again.bytes == reply.bytes &&
               again.error == reply.error;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> mediaReplySeeds() {
    Bytes binary = bytesOf("ZSM\x01");
    binary.insert(binary.end(), 16, 0xAB);
    binary.insert(binary.end(), {0, 0, 0, 0, 0, 0, 0, 9, 1, 'x', 'y'});
    return {binary,
            bytesOf(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","entries":[{"path":"home","name":"n","directory":true,)"
                    R"("size":0,"revision":"location","modifiedAt":1.5}],"nextPage":1,"finished":true,)"
                    R"("capabilities":{"binaryVersion":1,"requestLimit":4}})"),
            bytesOf(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","finished":true,"error":"e"})")};
}

bool savedRoute(const std::uint8_t* data, std::size_t size) {
    try {
        auto route = SavedRoute::decode(ByteView(data, size));
        // A decoded route passed every check; its stored form decodes to itself.
        if (!isRoomID(route.id) || !isRoomToken(route.token) || route.server.scheme != "https") return false;
        return SavedRoute::decode(route.storedJSON()) == route;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> savedRouteSeeds() {
    const std::string id = "0123456789abcdef0123456789abcdef", token(64, 'b');
    return {bytesOf("{\"server\":\"https://rooms.example/\",\"id\":\"" + id + "\",\"token\":\"" + token + "\",\"name\":\"Mac\"}"),
            bytesOf("{\"server\":\"https://rooms.example/direct\",\"id\":\"" + id + "\",\"token\":\"" + token +
                    "\",\"viewerToken\":\"" + token + "\",\"peerKey\":\"" + std::string(43, 'A') + "=\",\"name\":\"x\",\"accountRoute\":true}")};
}

// A parsed URL writes a text that parses to the same URL; a checked server
// URL is https with a host.
bool url(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = textOf(data, size);
    if (auto u = Platform::Web::URL::parse(text)) {
        (void)u->effectivePort();
        (void)u->target();
        auto again = Platform::Web::URL::parse(u->absoluteString());
        if (!again || *again != *u) return false;
    }
    try {
        auto server = validatedServerURL(text);
        if (server.scheme != "https" || !server.host || server.user || server.password || server.query || server.fragment) return false;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> urlSeeds() {
    return {bytesOf("https://rooms.example/"), bytesOf("https://user:pw@[::1]:8443/direct?x=1#f"), bytesOf("wss://127.0.0.1:1/rooms/x/signal?after=0"),
            bytesOf(" https://rooms.example "), bytesOf("http://a:99999/")};
}

// A signal-socket text frame is a rooms reply; a presence probe's nonce gets
// a reply only when it is a UUID.
bool signalSocketFrame(const std::uint8_t* data, std::size_t size) {
    try {
        auto r = RoomsReply::decode(ByteView(data, size));
        if (r.presenceProbe) {
            auto reply = HostPresenceProbe::reply(*r.presenceProbe);
            if (reply && !UUID::parse(*r.presenceProbe)) return false;
        }
    } catch (const Platform::Error&) {
    }
    auto reply = HostPresenceProbe::reply(textOf(data, size));
    return !reply || UUID::parse(textOf(data, size));
}
std::vector<Bytes> signalSocketFrameSeeds() {
    return {bytesOf("{\"presenceProbe\":\"" + kNonce + "\"}"), bytesOf("{\"cursor\":12,\"packet\":\"eyJ9\"}"), bytesOf(kNonce)};
}

// A signed connection document from a room: read ends in a verified body or
// a Platform::Error, and reads the same text the same way every time.
bool manualPacket(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = textOf(data, size);
    std::optional<ManualPacket::Body> first;
    try {
        first = ManualPacket::read(text).body();
    } catch (const Platform::Error&) {
    }
    return !first || ManualPacket::read(text).body() == *first;
}
std::vector<Bytes> manualPacketSeeds() {
    ManualPacket::Body b;
    b.expiresAt = 4'102'444'800; // the reader leaves the time window to its caller
    b.hello.sessionID = UUID::parse("00000000-0000-4000-8000-000000000001").value();
    b.hello.nonce = UUID::parse("00000000-0000-4000-8000-000000000002").value();
    b.hello.name = "Seed";
    b.codeRequestID = std::string(32, 'a');
    const auto identity = DeviceIdentity::load(true);
    b.hello.publicKey = identity.publicKey();
    return {bytesOf(ManualPacket::seal(b, identity)), bytesOf(std::string(ManualPacket::prefix) + "e30")};
}

// A reply of the code service (and each message of its request socket):
// what decodes encodes and decodes to the same record.
bool codeReply(const std::uint8_t* data, std::size_t size) {
    try {
        auto reply = CodeAccess::Reply::decode(ByteView(data, size));
        return CodeAccess::Reply::decode(reply.encode()) == reply;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> codeReplySeeds() {
    return {bytesOf(R"({"requests":[{"id":"ab000000000000000000000000000001","token":")" + std::string(64, 'd') +
                    R"(","viewerKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","expiresAt":1700000100}]})"),
            bytesOf(R"({"purpose":"code-session","id":"ab000000000000000000000000000001","token":")" + std::string(64, 'c') +
                    R"(","hostID":")" + std::string(32, 'a') +
                    R"(","hostKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","expiresAt":1700000100,"platform":"windows"})"),
            bytesOf(R"({"purpose":"permanent-code","code":"1234567890"})")};
}

bool fileMessage(const std::uint8_t* data, std::size_t size) {
    try {
        const auto message = FileMessage::decode(ByteView(data, size));
        // What the engine took in, it can say again in the same words.
        return FileMessage::decode(message.encode()) == message;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> fileMessageSeeds() {
    const std::string id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    return {bytesOf(R"({"offer":{"_0":{"id":")" + id + R"(","name":"a.bin","size":20000,"sha256":")" + std::string(64, 'a') + R"("}}})"),
            bytesOf(R"({"chunk":{"_0":")" + id + R"(","_1":16384,"_2":"AAEC"}})"),
            bytesOf(R"({"ack":{"_0":")" + id + R"(","_1":32768}})"),
            bytesOf(R"({"listing":{"_0":[{"id":"a.bin","size":3}]}})"),
            bytesOf(R"({"failure":{"_0":"x"}})"), bytesOf(R"({"resume":{}})")};
}

bool s1ClockReply(const std::uint8_t* data, std::size_t size) {
    try {
        const auto reply = S1ClockReply::decode(ByteView(data, size));
        const auto again = S1ClockReply::decode(reply.encode());
        return again.received == reply.received && again.sent == reply.sent;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> s1ClockReplySeeds() { return {bytesOf(R"({"received":12.5,"sent":12.75})"), bytesOf(R"({"received":0,"sent":1e300})")}; }

bool updateFeed(const std::uint8_t* data, std::size_t size) {
    try {
        const auto item = UpdateFeed::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        const auto signature = Platform::base64Decode(item.signature);
        return !item.archiveURL.empty() && !item.displayVersion.empty() && item.length > 0 &&
               item.length <= UpdateFeed::maxArchiveBytes && signature && signature->size() == 64 &&
               UpdateFeed::compareVersions(item.version, item.version) == 0;
    } catch (const UpdateError&) {
    }
    return true;
}
std::vector<Bytes> updateFeedSeeds() {
    const std::string signature = Platform::base64Encode(Bytes(64, 7));
    return {bytesOf("<?xml version=\"1.0\"?><rss><channel><item><version>58</version><shortVersion>1.4</shortVersion>"
                    "<url>https://u.example/downloads/Z-1.4-x86_64.zip</url><length>1234</length><signature>" + signature +
                    "</signature></item></channel></rss>"),
            bytesOf("<item><version>1.2.3</version><shortVersion>1</shortVersion><url>x</url><length>1</length><signature>" +
                    signature + "</signature></item>")};
}

// A ZIP written with libarchive from (name, bytes, type) entries.
Bytes zipOf(const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    std::vector<unsigned char> buffer(1 << 16);
    size_t used = 0;
    archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used);
    for (const auto& [name, bytes, type] : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), type);
        archive_entry_set_perm(e.get(), 0755);
        if (type == AE_IFLNK) archive_entry_set_symlink(e.get(), bytes.c_str());
        if (type == AE_IFREG) archive_entry_set_size(e.get(), la_int64_t(bytes.size()));
        archive_write_header(a.get(), e.get());
        if (type == AE_IFREG) archive_write_data(a.get(), bytes.data(), bytes.size());
    }
    archive_write_close(a.get());
    return Bytes(buffer.begin(), buffer.begin() + long(used));
}

// The scratch folder of this process, made once: a base holding only the
// empty install folder "zorvik", on a tmpfs when there is one (the extract
// flushes every file and folder it writes, which on a disk was most of an
// input's time). Removed when the process ends.
const std::filesystem::path* archiveScratch() {
    namespace fs = std::filesystem;
    static const fs::path* base = [] {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        const fs::path parent = fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK | X_OK) == 0 ? shm : fs::temp_directory_path(ec);
        if (ec) return static_cast<const fs::path*>(nullptr);
        auto* made = new fs::path(parent / ("zorvik-fuzz-archive-" + std::to_string(::getpid())));
        fs::remove_all(*made, ec);
        fs::create_directories(*made / "zorvik", ec);
        if (ec) return static_cast<const fs::path*>(nullptr);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*archiveScratch(), ignored);
        });
        return static_cast<const fs::path*>(made);
    }();
    return base;
}

// Whether a folder holds exactly one entry, `only`, a folder itself (or
// nothing at all when `only` is empty). Read with readdir alone: the check
// runs after every input, and the paths, status calls and iterators of
// std::filesystem cost more than the listing.
bool folderHoldsOnly(const char* folder, std::string_view only) {
    DIR* d = ::opendir(folder);
    if (!d) return false;
    bool ok = true, seen = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (only.empty() || seen || name != only) {
            ok = false;
            break;
        }
        seen = true;
        struct stat st {};
        if (e->d_type != DT_DIR && !(e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      S_ISDIR(st.st_mode)))
            ok = false;
    }
    ::closedir(d);
    return ok && seen == !only.empty();
}

// Whatever the archive holds, nothing lands outside the staging folder, and
// what was extracted is files and folders only. The base folder outlives the
// input, so an input passes only when it leaves the base as it found it: the
// empty install folder and nothing else.
bool updateArchive(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path* scratch = archiveScratch();
    if (!scratch) return true; // no scratch space: nothing to check
    const fs::path& base = *scratch;
    static const fs::path install = base / "zorvik";
    bool ok = true;
    UpdateInstaller::Staging staging;
    try {
        staging = UpdateInstaller::makeStaging(install);
        UpdateInstaller::extract(staging, ByteView(data, size), "58");
        for (const auto& e : fs::recursive_directory_iterator(staging.tree()))
            if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) ok = false;
        ok = ok && fs::is_regular_file(staging.tree() / "zorvik");
    } catch (const UpdateError&) {
    }
    if (!staging.folder.empty()) UpdateInstaller::discard(staging);
    return folderHoldsOnly(base.c_str(), "zorvik") && folderHoldsOnly(install.c_str(), {}) && ok;
}
std::vector<Bytes> updateArchiveSeeds() {
    const std::string info = R"({"CFBundleVersion": "58"})";
    return {zipOf({{"zorvik", "#!/bin/sh\n", AE_IFREG}, {"Info.json", info, AE_IFREG}, {"Contents/", "", AE_IFDIR},
                   {"Contents/a", "a", AE_IFREG}}),
            zipOf({{"zorvik", "#!/bin/sh\n", AE_IFREG}, {"Info.json", info, AE_IFREG}, {"../x", "x", AE_IFREG}}),
            zipOf({{"zorvik", "#!/bin/sh\n", AE_IFREG}, {"link", "/etc/passwd", AE_IFLNK}, {"Info.json", info, AE_IFREG}})};
}

// ------------------------------------------------------------ account service

// What decodes encodes to a record that decodes to itself.
template <class T> bool roundTrips(const T& record) { return T::decode(record.encode()) == record; }

// A record read as the account client reads the service's replies (snake-case
// keys).
template <class T> bool accountRecord(ByteView bytes) {
    try {
        return roundTrips(decodeReply<T>(bytes));
    } catch (const Platform::Error&) {
    }
    return true;
}

// The same, from the document decodeReply makes of the bytes (parsed, its
// keys converted), made once for the records after the first: the parse, ten
// times an input before, was half the target's time. Each record is given a
// copy to take apart, as decodeReply gives its own. None: decodeReply throws.
template <class T> bool accountRecord(const std::optional<Wire::Json>& document) {
    if (!document) return true;
    try {
        return roundTrips(Wire::decodeValue<T>(Wire::Json(*document)));
    } catch (const Platform::Error&) {
    }
    return true;
}

// Every reply of the account service and each message of its live directory:
// a directory failure's reason is 1 to 128 bytes, and a snapshot the sequence
// refuses leaves it as it was.
bool accountReply(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    std::optional<Wire::Json> document;
    try {
        document = Wire::convertingSnakeCaseKeys(Platform::Json::parse(bytes));
    } catch (const Platform::Error&) {
    }
    const bool records = accountRecord<CloudCredential>(bytes) && accountRecord<LoginChallenge>(document) &&
                         accountRecord<BrowserLoginSession>(document) && accountRecord<CloudAccountStatus>(document) &&
                         accountRecord<CloudAccountCapabilities>(document) && accountRecord<CloudAccountSnapshot>(document) &&
                         accountRecord<CloudAccountReadiness>(document);
    if (!records) return false;
    try {
        const auto message = classifyDirectoryMessage(bytes);
        if (message.kind == AccountDirectoryMessage::Kind::failure) {
            if (!message.failure) return false;
            const auto& reason = message.failure->reason();
            if (reason.empty() || reason.size() > 128) return false;
            (void)message.failure->errorDescription();
        }
        if (message.kind == AccountDirectoryMessage::Kind::snapshot) {
            if (!message.snapshot) return false;
            AccountDirectorySequence sequence;
            const auto before = sequence;
            try {
                sequence.accept(*message.snapshot, std::chrono::system_clock::from_time_t(1'700'000'000));
                if (sequence.sequence != 1 || message.snapshot->devices.size() > 256) return false;
            } catch (const AccountDirectoryFailure&) {
                if (!(sequence == before)) return false; // a refusal changes nothing
            }
        }
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> accountReplySeeds() {
    const std::string device = R"({"id":"d1","name":"Mac","platform":"mac","public_key":"AAAA","last_seen_at":1699999990,"unattended":1,"connection_status":"online"})";
    return {bytesOf(R"({"access_token":"a","device_id":"d1","user_id":"u1","expires_at":1700000900,"refresh_token":"r","refresh_expires_at":1702592000})"),
            bytesOf(R"({"id":"c1","nonce":"bm9uY2U=","expires_at":1700000300})"),
            bytesOf(R"({"id":"b1","authorization_url":"https://accounts.example/authorize?x=1","expires_at":1700000600,"verification_code":"ABCD-1234"})"),
            bytesOf(R"({"state":"approved","expires_at":1700000600})"),
            bytesOf(R"({"account_directory_events_version":1})"),
            bytesOf(R"({"devices":[)" + device + R"(],"pairings":[{"id":"p1","host_id":"d1","viewer_id":"d2","state":"pending","public_key":"AAAA","name":"n","expires_at":1700000600}],)"
                    R"("sessions":[{"id":"s1","host_id":"d1","viewer_id":"d2","state":"open","expires_at":1700000600}],"operator":false})"),
            bytesOf(R"({"service":"Kaldrevian","configured":true,"browserLogin":true})"),
            bytesOf(R"({"version":1,"type":"snapshot","subscriptionId":")" + kNonce + R"(","sequence":1,"expiresAt":1700000600,"devices":[{"id":"d1","name":"Mac","platform":"mac","publicKey":"AAAA","unattended":0}]})"),
            bytesOf(R"({"version":1,"type":"error","error":"subscription_limit","retryAfter":30})"),
            bytesOf(R"({"heartbeat":1,"ok":true})")};
}

// ------------------------------------------------------------ cursor

// The host's cursor picture: a valid appearance's picture is within 192 x 192
// pixels and the size its PNG header announced; what decodes encodes to
// itself.
bool cursorAppearance(const std::uint8_t* data, std::size_t size) {
    try {
        const auto cursor = HostCursorAppearance::decode(ByteView(data, size));
        if (auto picture = cursor.picture()) {
            if (!cursor.isValid() || picture->width < 1 || picture->width > 192 || picture->height < 1 || picture->height > 192)
                return false;
            if (picture->rgba.size() != std::size_t(picture->width) * picture->height * 4) return false;
            if (picture->width != Platform::readBE32(cursor.png->data() + 16)) return false;
        }
        return HostCursorAppearance::decode(cursor.encode()) == cursor;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> cursorAppearanceSeeds() {
    Platform::Image::PNGImage image{3, 2, Bytes(3 * 2 * 4, 0x80)};
    HostCursorAppearance cursor{"system", 3, 2, NormalizedPoint{0.5, 0.5}, Platform::Image::encodePNG(image)};
    return {cursor.encode(), HostCursorAppearance::builtInArrow().encode()};
}

// ------------------------------------------------------------ stream handler

// A viewer that took an offer (with and without the S2 deadline path) and a
// host of each transport. Made once per process: a stream starts five
// threads of its own, which cost more than the message. Each input starts
// from the stream's own fresh state, as a new session does: a viewer reset
// and given the offer again, a host stopped and started on the same plan.
struct HandlerStreams {
    static constexpr int variants = 5;
    std::shared_ptr<ZorvikStreamStream> streams[variants];
    ZorvikStreamOffer offer;
    ZorvikStreamStream::Settings settings[variants];

    HandlerStreams() {
        ZorvikStreamStream::Services services;
        services.makeQueue = [] { return ZorvikStreamQueue::mainRunLoop(); };
        ZorvikStreamStream::HardwareTests hardware;
        hardware.available = [] { return false; };
        hardware.speed = [](std::int64_t, std::int64_t) { return ZorvikStreamHEVCEncoder::BenchmarkResult{}; };
        hardware.abandoned = [] { return std::int64_t{0}; };
        services.hardwareTests = hardware;
        services.localInterfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        // A host's restart makes a new listener; a key pair made for each
        // would cost more than the message. The identity plays no part in
        // handling one.
        services.makeListenerIdentity = [identity = ZorvikStreamTLSIdentity::generate()] { return identity; };
        offer.id = UUID::random();
        offer.port = 1;
        offer.serverFingerprint = Bytes(32, 7);
        offer.trackID = "screen-0";
        offer.transport = ZorvikStreamTransport::webRTC;
        offer.frameTimingVersion = 1;
        for (int variant = 0; variant < variants; ++variant) {
            streams[variant] = ZorvikStreamStream::create(variant >= 2, services);
            if (variant < 2) continue;
            auto& s = settings[variant];
            s.enabled = true;
            s.clientPin = Bytes(32, 7);
            s.track = "screen-0";
            s.fps = 60;
            s.bitrate = 8'000'000;
            s.transport = std::array{ZorvikStreamTransport::tcp, ZorvikStreamTransport::udp, ZorvikStreamTransport::webRTC}[variant - 2];
        }
    }

    // The stream of a variant as a new session finds it.
    ZorvikStreamStream& fresh(int variant) {
        auto& s = *streams[variant];
        if (variant >= 2) {
            s.startOnQueue(ZorvikStreamStream::Settings{}); // no plan: reset, listener closed
            s.startOnQueue(settings[variant]);
            return s;
        }
        s.reset();
        auto o = offer;
        s.s2DeadlineSupported = variant == 1;
        s.stutterTest = variant == 1 ? ZorvikStreamStutterTest::s2 : ZorvikStreamStutterTest::off;
        if (variant == 1) o.s2DeadlineVersion = 1;
        s.offer = o;
        s.mode = ZorvikStreamTransport::webRTC;
        return s;
    }
};
// The virtual clock each input runs on, installed for the input alone and set
// back to a new clock's readings first. One object for the process, never
// freed: the streams' own threads read the clock and may still hold it when an
// input ends (a clock made and freed per input was read after its free).
class InputClock {
public:
    InputClock() {
        Platform::Clock::install(clock_);
    }
    ~InputClock() { Platform::Clock::install(nullptr); }

private:
    static std::shared_ptr<Platform::VirtualClock> rewound() {
        static auto* kept = new std::shared_ptr<Platform::VirtualClock>(std::make_shared<Platform::VirtualClock>());
        auto& c = **kept;
        const Platform::VirtualClock fresh;
        c.advance(fresh.uptime() - c.uptime());
        c.sleepSystem((fresh.continuous() - fresh.uptime()) - (c.continuous() - c.uptime()));
        c.stepWall(std::chrono::duration_cast<Platform::Duration>(fresh.wallNow() - c.wallNow()));
        return *kept;
    }
    std::shared_ptr<Platform::VirtualClock> clock_ = rewound();
};

HandlerStreams& handlerStreams() {
    // Never destroyed: the streams' threads may still be winding down at exit.
    static auto* streams = new HandlerStreams;
    return *streams;
}

// The received message handed to the stream's own handler on each variant:
// a message the classification fails ends the stream with exactly that
// text, one it ignores or handles ends nothing but a failure of its own
// payload, and video reaches the viewer's picture with its bytes unchanged.
bool receivedMessageHandled(const std::uint8_t* data, std::size_t size) {
    if (!Fuzz::receivedMessage(data, size)) return false;
    const auto parsed = Fuzz::receivedMessageOf(data, size);
    if (!parsed) return true;
    const ZorvikStreamMessage& m = *parsed;
    InputClock clock;
    auto& loop = Platform::MainActor::loop();
    loop.discardAll();
    auto& streams = handlerStreams();
    bool ok = true;
    for (int variant = 0; variant < HandlerStreams::variants && ok; ++variant) {
        const bool host = variant >= 2;
        auto& s = streams.fresh(variant);
        std::vector<std::string> failures;
        std::vector<Bytes> pictures;
        s.onFailure = [&](const std::string& text) { failures.push_back(text); };
        s.onVideo = [&](const ZorvikStreamVideoFrame& f, const std::string&) { pictures.push_back(f.bytes); };
        const ZorvikStreamReceiveContext context{host, s.mode, s.s2DeadlineActive(), s.s2RecoverySupported, s.s2ReliableRecovery};
        const auto decision = classifyReceived(m, context);
        const bool classified = m.kind != ZorvikStreamKind::s2Acknowledgement && m.kind != ZorvikStreamKind::byteAcknowledgement;
        auto message = m;
        s.handleMessage(message, s.generation, std::nullopt);
        loop.drain();
        if (classified && decision.action == ZorvikStreamReceiveDecision::Action::fail)
            ok = failures == std::vector<std::string>{decision.failure};
        else if (classified && decision.action == ZorvikStreamReceiveDecision::Action::ignore)
            ok = failures.empty() && pictures.empty();
        else
            ok = failures.size() <= 1;
        for (const auto& p : pictures) ok = ok && m.kind == ZorvikStreamKind::video && p == m.payload;
        s.rtc->drainQueue();
        loop.drain();
        s.onFailure = nullptr;
        s.onVideo = nullptr;
    }
    loop.discardAll();
    return ok;
}

} // namespace

ZORVIK_FUZZ_DEFINE_TARGET(controlMessage, controlMessage, controlMessageSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(streamHeader, streamHeader, streamHeaderSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(streamCutter, streamCutter, Fuzz::streamSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(signalFrames, signalFrames, signalFrameSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(signedBody, signedBody, signedBodySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(sdpPayload, sdpPayload, sdpPayloadSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(icePayload, icePayload, icePayloadSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(sdpScanner, sdpScanner, sdpScannerSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(candidateScanner, candidateScanner, candidateScannerSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(streamAcknowledgement, streamAcknowledgement, streamAcknowledgementSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(firstExchange, firstExchange, firstExchangeSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(tlsIdentity, tlsIdentity, tlsIdentitySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(roomsReply, roomsReply, roomsReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(errorReply, errorReply, errorReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(savedRoute, savedRoute, savedRouteSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(mediaRequest, mediaRequest, mediaRequestSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(mediaReply, mediaReply, mediaReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(fileMessage, fileMessage, fileMessageSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(s1ClockReply, s1ClockReply, s1ClockReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(updateFeed, updateFeed, updateFeedSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(updateArchive, updateArchive, updateArchiveSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(url, url, urlSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(signalSocketFrame, signalSocketFrame, signalSocketFrameSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(udpDatagrams, Fuzz::udpDatagrams, Fuzz::udpDatagramSeeds, true)
ZORVIK_FUZZ_DEFINE_TARGET(s2Fragments, Fuzz::s2Fragments, Fuzz::s2FragmentSeeds, true)
ZORVIK_FUZZ_DEFINE_TARGET(udpFeedback, Fuzz::udpFeedback, Fuzz::udpFeedbackSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(receivedMessage, receivedMessageHandled, Fuzz::receivedMessageSeeds, true)
ZORVIK_FUZZ_DEFINE_TARGET(manualPacket, manualPacket, manualPacketSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(codeReply, codeReply, codeReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(accountReply, accountReply, accountReplySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(cursorAppearance, cursorAppearance, cursorAppearanceSeeds)

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        fuzzTarget_controlMessage(),
        fuzzTarget_streamHeader(),
        fuzzTarget_streamCutter(),
        fuzzTarget_signalFrames(),
        fuzzTarget_signedBody(),
        fuzzTarget_sdpPayload(),
        fuzzTarget_icePayload(),
        fuzzTarget_sdpScanner(),
        fuzzTarget_candidateScanner(),
        fuzzTarget_streamAcknowledgement(),
        fuzzTarget_firstExchange(),
        fuzzTarget_tlsIdentity(),
        fuzzTarget_roomsReply(),
        fuzzTarget_errorReply(),
        fuzzTarget_savedRoute(),
        fuzzTarget_mediaRequest(),
        fuzzTarget_mediaReply(),
        fuzzTarget_fileMessage(),
        fuzzTarget_s1ClockReply(),
        fuzzTarget_updateFeed(),
        fuzzTarget_updateArchive(),
        fuzzTarget_url(),
        fuzzTarget_signalSocketFrame(),
        fuzzTarget_udpDatagrams(),
        fuzzTarget_s2Fragments(),
        fuzzTarget_udpFeedback(),
        fuzzTarget_receivedMessage(),
        fuzzTarget_manualPacket(),
        fuzzTarget_codeReply(),
        fuzzTarget_accountReply(),
        fuzzTarget_cursorAppearance(),
    };
    static const std::vector<Target> withGroups = [] {
        auto out = all;
        // Called one by one: a constant table of the four functions would be a
        // global that AddressSanitizer registers, which keeps every group's
        // targets linked into each target's executable.
        for (const auto& group : {helperTargets(), windowsTargets(), commandTargets(), webTargets()})
            out.insert(out.end(), group.begin(), group.end());
        return out;
    }();
    return withGroups;
}

const Target* target(std::string_view name) {
    for (const auto& t : targets())
        if (t.name == name) return &t;
    return nullptr;
}

} // namespace Kaldrevian::Fuzz
