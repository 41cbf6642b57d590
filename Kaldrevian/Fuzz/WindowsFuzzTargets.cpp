#include "Kaldrevian/Fuzz/FuzzTargetGroups.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/RunLoop.h"
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Protocol/StatusRecords.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"
#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"
#include "WindowsRemoteClient/Settings/WindowsJSON.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/SignalTexts.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"
#include "WindowsRemoteClient/Video/StreamFraming.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"

#include <fstream>
#include <set>
#include <string>

namespace Kaldrevian::Fuzz {

namespace {

using Platform::Bytes;
namespace W = WindowsRemoteClient;

std::string_view windowsText(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}
Bytes windowsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The keys of a JSON text's top-level object and of the object under its
// single case key: what a re-encoded record must keep.
std::set<std::string> keysOf(ByteView json) {
    std::set<std::string> out;
    const auto v = Platform::Json::parse(json);
    if (!v.isObject()) return out;
    for (const auto& [k, inner] : v.asObject()) {
        out.insert(k);
        if (inner.isObject())
            for (const auto& [k2, unused] : inner.asObject()) out.insert(k + "." + k2);
    }
    return out;
}

// ------------------------------------------------------------ control channel

// A control message the viewer reads encodes to a message that decodes to
// itself under the same case and keys; the checks a decoded status record or
// pointer gets before it is shown run too.
bool windowsControl(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        const auto m = W::ControlMessage::decode(bytes);
        const auto encoded = m.encode();
        const auto again = W::ControlMessage::decode(ByteView(encoded));
        if (!(again == m) || again.caseKey() != m.caseKey()) return false;
        if (keysOf(ByteView(again.encode())) != keysOf(ByteView(encoded))) return false;
        if (auto* pointer = m.as<W::ControlMessage::HostPointer>())
            if (pointer->_0.cursor) (void)W::windowsCursorPicture(*pointer->_0.cursor);
    } catch (const Platform::Error&) {
    }
    (void)W::displayableText(windowsText(data, size));
    return true;
}
std::vector<Bytes> windowsControlSeeds() {
    std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/WindowsRemoteClient/Protocol/testdata/control-messages.jsonl");
    std::vector<Bytes> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(windowsBytes(line));
    // A timing of more than 64 bits of integer: read as a double, it must
    // read back from its own shorter text.
    out.push_back(windowsBytes(
        R"({"videoTiming":{"_0":{"trackID":"video-1","encodeMS":4524010000000000000001359654422,"captureFPS":60}}})"));
    return out;
}

// The ready record alone: what decodes encodes to a record that decodes to itself.
bool windowsSessionReady(const std::uint8_t* data, std::size_t size) {
    try {
        const auto r = W::decode<W::SessionReady>(ByteView(data, size));
        const auto encoded = W::encode(r);
        return W::decode<W::SessionReady>(ByteView(encoded)) == r;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> windowsSessionReadySeeds() {
    auto withFeatures = W::Fixture::ready();
    withFeatures.s1ReportVersion = 1;
    // A time of 69 digits: the double nearest it must read back from its own text.
    const auto longTime = windowsBytes(
        R"({"hostTimestampMS":180000000004400000000000000000000000000000000000003106482942968448751,"videoTrackID":"video-1geometry","displays":[{"id":0,"name":"Monitor","width":1920,"height":1080}],"geometry":{"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","displayID":1,"originX":0,"originY":0,"logicalWidth":1920,"logicalHeight":1080,"pixelWidth":1920,"pixelHeight":1080},"capabilities":{"view":true,"control":true,"audio":true,"clipboard":false,"fileRead":false,"fileWrite":false},"screenLocked":false})");
    return {W::encode(W::Fixture::ready()), W::encode(withFeatures), longTime};
}

// ------------------------------------------------------------ video channel

struct FramingRun {
    W::WindowsStreamFraming framing;
    std::vector<Kaldrevian::ZorvikStreamVideoFrame> frames;
    Kaldrevian::S1RemoteClock clock;
    bool failed = false;
    void feed(ByteView bytes, bool realtime) {
        if (failed) return;
        W::WindowsStreamFraming::Context c;
        c.realtime = realtime;
        c.mediaNow = 50;
        c.frameClock = &clock;
        c.deliver = [this](Kaldrevian::ZorvikStreamVideoFrame&& f) { frames.push_back(std::move(f)); };
        failed = framing.ingest(bytes, 0, c) == W::WindowsStreamFraming::Result::failed;
    }
};

// The first byte chooses the path (realtime or paced), the next two a cut:
// the stream gives the same frames, and fails the same way, whole or cut in two.
bool windowsFraming(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return true;
    const bool realtime = data[0] & 1;
    const ByteView stream(data + 3, size - 3);
    const std::size_t cut = stream.empty() ? 0 : (std::size_t(data[1]) << 8 | data[2]) % stream.size();
    FramingRun whole, two;
    whole.feed(stream, realtime);
    two.feed(stream.subspan(0, cut), realtime);
    two.feed(stream.subspan(cut), realtime);
    if (whole.failed != two.failed || whole.frames.size() != two.frames.size()) return false;
    for (std::size_t i = 0; i < whole.frames.size(); ++i)
        if (whole.frames[i].bytes != two.frames[i].bytes || whole.frames[i].keyframe != two.frames[i].keyframe) return false;
    // Nothing is handed on before a key frame.
    if (!whole.frames.empty() && !whole.frames.front().keyframe) return false;
    return !whole.failed || whole.frames.size() <= 64;
}
// Real HEVC from the project's encoder, framed as the PC frames it.
const std::vector<Bytes>& framedStream() {
    static const auto frames = [] {
        std::vector<Bytes> out;
        for (const auto& f : WindowsTestStream::encoded(4, 2)) out.push_back(WindowsTestStream::framed(f));
        return out;
    }();
    return frames;
}
std::vector<Bytes> windowsFramingSeeds() {
    std::vector<Bytes> out;
    Bytes all{0, 0, 40};
    for (const auto& f : framedStream()) {
        Bytes one{0, 0, 7};
        one.insert(one.end(), f.begin(), f.end());
        out.push_back(std::move(one));
        all.insert(all.end(), f.begin(), f.end());
    }
    out.push_back(all);
    all[0] = 1;
    out.push_back(all);
    out.push_back({});
    return out;
}

// The receiver as a viewer's data channels feed it, set up once: the first
// byte picks the path (paced, realtime or S2), then messages of
// [flags (1: S2 channel, 2: text), 2-byte length, body], each sent after the
// offer's epoch. A failed session keeps nothing; stopping keeps nothing.
bool windowsReceiver(const std::uint8_t* data, std::size_t size) {
    static const UUID offer = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    static const Bytes epoch = Platform::toBytes("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    static bool failed = false;
    static const auto receiver = [] {
        auto r = W::WindowsZorvikStreamReceiver::make();
        r->setOnFailure([] { failed = true; });
        return r;
    }();
    if (size < 1) return true;
    const int path = data[0] % 3;
    receiver->start(offer, path == 1, false, false, path == 2);
    failed = false;
    bool ok = true;
    Bytes message;
    for (std::size_t at = 1; at + 3 <= size && ok;) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        message.assign(epoch.begin(), epoch.end());
        message.insert(message.end(), data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (flags & 1) receiver->receiveS2(ByteView(message), !(flags & 2));
        else receiver->receive(ByteView(message), !(flags & 2));
        if (failed) {
            ok = !receiver->snapshot().session;
            break;
        }
    }
    receiver->stop();
    // The receiver's reports go to the main actor; nothing else runs it here,
    // and left queued they grow with every input until the memory limit.
    Platform::MainActor::loop().drain();
    return ok && !receiver->snapshot().session;
}
std::vector<Bytes> windowsReceiverSeeds() {
    Bytes stream;
    for (const auto& f : framedStream()) stream.insert(stream.end(), f.begin(), f.end());
    Bytes paced{0};
    for (std::size_t at = 0; at < stream.size(); at += 8000) {
        const std::size_t n = std::min<std::size_t>(8000, stream.size() - at);
        paced.push_back(0);
        Platform::appendBE16(paced, std::uint16_t(n));
        paced.insert(paced.end(), stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
    }
    Bytes realtime{1};
    for (const auto& piece : WindowsTestStream::realtimePieces({}, framedStream().front(), true, 1)) {
        realtime.push_back(0);
        Platform::appendBE16(realtime, std::uint16_t(piece.size()));
        realtime.insert(realtime.end(), piece.begin(), piece.end());
    }
    Bytes text = paced;
    text[1] = 2;
    return {paced, realtime, text, Bytes{2, 1, 0, 40, 'x'}, Bytes{}};
}

// ------------------------------------------------------------ signalling

// The local-network connection's frames: every whole frame written again is
// the bytes it was cut from, and what decodes as a signalling message
// decodes again from its own encoding; the relay's texts too.
bool windowsSignalText(const std::uint8_t* data, std::size_t size) {
    W::SignalFrameReader reader;
    reader.push(ByteView(data, size));
    std::size_t used = 0;
    for (int guard = 0; guard <= int(size); ++guard) {
        Bytes body;
        const auto status = reader.next(body);
        if (status != W::SignalFrameReader::Status::frame) break;
        const auto framed = W::signalFrame(ByteView(body));
        if (used + framed.size() > size || !std::equal(framed.begin(), framed.end(), data + used)) return false;
        used += framed.size();
        try {
            const auto m = W::SignalMessage::decode(ByteView(body));
            const auto again = W::SignalMessage::decode(ByteView(m.encode()));
            if (!(again == m)) return false;
            (void)W::SignalTexts::encodeForQueue(m, 0);
        } catch (const Platform::Error&) {
        }
    }
    const std::string text(windowsText(data, size));
    // A relay error is the text under "error" of a non-empty object of
    // texts, whatever that text is (an empty one ends the session too).
    if (auto error = W::SignalTexts::relayError(text)) {
        const auto v = Platform::Json::parse(ByteView(data, size));
        const auto* e = v.isObject() ? v.find("error") : nullptr;
        if (!e || !e->isString() || e->asString() != *error) return false;
    }
    try {
        const auto m = W::decode<W::SignalMessage>(ByteView(data, size));
        return W::decode<W::SignalMessage>(ByteView(m.encode())) == m;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> windowsSignalTextSeeds() {
    W::SignalHello hello;
    hello.sessionID = W::Fixture::kEpoch;
    hello.nonce = W::Fixture::kOtherEpoch;
    hello.name = "PC";
    hello.publicKey = Bytes(32, 7);
    const auto helloJSON = W::SignalMessage::hello(hello).encode();
    const auto signedJSON = W::SignalMessage::signedSignal(W::SignedSignal{Bytes{'{', '}'}, Bytes(64, 1)}).encode();
    Bytes stream = W::signalFrame(ByteView(helloJSON));
    const auto second = W::signalFrame(ByteView(signedJSON));
    stream.insert(stream.end(), second.begin(), second.end());
    return {stream, helloJSON, signedJSON, windowsBytes(R"({"error":"peer_not_connected"})"), Bytes{0x7F, 0xFF, 0xFF, 0xFF},
            windowsBytes(R"({"error":""})")};
}

// A pairing link that parses is the link of what it parsed to.
bool windowsPairingLink(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = windowsText(data, size);
    if (auto key = W::normalizedPairingKey(text))
        if (key->size() != 32 || W::normalizedPairingKey(*key) != key) return false;
    try {
        const auto p = W::WindowsPairing::parse(text);
        if (!W::isPairingAddress(p.address)) return false;
        return W::WindowsPairing::parse(W::pairingLink(p)) == p;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> windowsPairingLinkSeeds() {
    W::WindowsPairing p;
    p.version = 1;
    p.platform = "windows";
    p.address = "192.168.1.20";
    p.port = 49300;
    p.key = "0123456789ABCDEF 0123456789abcdef";
    p.publicKey = Bytes(32, 5);
    auto other = p;
    other.address = "010.0.0.1";
    return {windowsBytes(W::pairingLink(p)), windowsBytes(W::pairingLink(other)), windowsBytes("zorvik-windows://pair/e30="),
            windowsBytes("0123456789abcdef0123456789ABCDEF")};
}

// ------------------------------------------------------------ account bridge and transfers

// A reply the bridge hands on writes a text that reads back to the same
// text; a path the bridge sends is already in its checked form.
bool windowsAccountBridge(const std::uint8_t* data, std::size_t size) {
    try {
        const auto v = W::WindowsJSON::parse(ByteView(data, size));
        const auto once = v.bytes();
        if (W::WindowsJSON::parse(ByteView(once)).bytes() != once) return false;
    } catch (const Platform::Error&) {
    }
    const auto path = W::AccountBridge::checkedPath(windowsText(data, size));
    if (path && (!path->starts_with("/v1/windows/") || W::AccountBridge::checkedPath(*path) != path)) return false;
    return true;
}
std::vector<Bytes> windowsAccountBridgeSeeds() {
    return {windowsBytes(R"({"session":{"id":"s1","expiresAt":1700000600,"relay":"wss://relay.example/s"},"n":1.5,"list":[null,true,-7]})"),
            windowsBytes("/v1/windows/sessions/abc/signal"), windowsBytes("/v1/windows/a%2Fb/../c"), windowsBytes("[9223372036854775807,1e400]"),
            // A fraction that rounds to a whole double of 16 digits.
            windowsBytes("[2000000000000000.00765003970,3685368540]")};
}

// A checkpoint read from storage is valid and writes back to itself.
bool windowsCheckpoint(const std::uint8_t* data, std::size_t size) {
    try {
        const auto c = W::WindowsTransferCheckpoint::decode(ByteView(data, size));
        if (!c.isValid()) return false;
        return W::WindowsTransferCheckpoint::decode(ByteView(c.encode())) == c;
    } catch (const Platform::Error&) {
    }
    return true;
}
std::vector<Bytes> windowsCheckpointSeeds() {
    return {windowsBytes(R"({"direction":"download","name":"report.pdf"})"),
            windowsBytes(R"({"direction":"upload","name":"a.bin","ownedFileNumber":1234})"),
            windowsBytes(R"({"direction":"sideways","name":"x"})")};
}

} // namespace

ZORVIK_FUZZ_DEFINE_TARGET(windowsControl, windowsControl, windowsControlSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsSessionReady, windowsSessionReady, windowsSessionReadySeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsFraming, windowsFraming, windowsFramingSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsReceiver, windowsReceiver, windowsReceiverSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsSignalText, windowsSignalText, windowsSignalTextSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsPairingLink, windowsPairingLink, windowsPairingLinkSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsAccountBridge, windowsAccountBridge, windowsAccountBridgeSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(windowsCheckpoint, windowsCheckpoint, windowsCheckpointSeeds)

std::vector<Target> windowsTargets() {
    return {fuzzTarget_windowsControl(),     fuzzTarget_windowsSessionReady(), fuzzTarget_windowsFraming(),
            fuzzTarget_windowsReceiver(),    fuzzTarget_windowsSignalText(),   fuzzTarget_windowsPairingLink(),
            fuzzTarget_windowsAccountBridge(), fuzzTarget_windowsCheckpoint()};
}

} // namespace Kaldrevian::Fuzz
