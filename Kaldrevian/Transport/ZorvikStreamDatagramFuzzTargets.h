#pragma once
// Bodies of the fuzz targets for the datagram paths: the UDP datagram parser
// with its reassembly, the S2 fragment parser with its reassembly, the UDP
// feedback record and the received-message classifier. The first byte of an
// input picks the mode: authentic traffic that the input loses, repeats and
// reorders (delivered frames must equal the frames sent), or raw datagrams
// (the reassembly's bounds must hold whatever comes). Each returns false when
// an invariant breaks.
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

namespace Kaldrevian::Fuzz {

namespace DatagramFuzz {

// Reads the input a byte at a time; zeros once it runs out.
struct Script {
    const std::uint8_t* data;
    size_t size, at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    bool done() const { return at >= size; }
};

// A frame whose first eight bytes are its number, the rest derived from it, so
// that a payload names the frame it belongs to.
// Byte i past the number is (number * 131 + i * 7) mod 256. Since 7 * 183 is
// 1 mod 256, that is 7 * (i + 183 * number * 131) mod 256: a run of one
// pattern of period 256, copied rather than written a byte at a time (the
// coverage build instruments every turn of a byte loop).
inline Bytes frameBytes(std::uint64_t number, size_t size) {
    static const Bytes pattern = [] {
        Bytes p(256 + 65536);
        for (size_t i = 0; i < p.size(); ++i) p[i] = std::uint8_t(i * 7);
        return p;
    }();
    Bytes b(std::max<size_t>(size, 8));
    for (size_t i = 0; i < 8; ++i) b[i] = std::uint8_t(number >> (56 - 8 * i));
    const size_t shift = size_t(std::uint8_t(number * 131 * 183));
    for (size_t i = 8; i < b.size();) {
        const size_t n = std::min(b.size() - i, pattern.size() - 256);
        std::memcpy(b.data() + i, pattern.data() + std::uint8_t(shift + i), n);
        i += n;
    }
    return b;
}
inline std::uint64_t numberOf(const Bytes& b) {
    std::uint64_t n = 0;
    for (size_t i = 0; i < 8 && i < b.size(); ++i) n = (n << 8) | b[i];
    return n;
}

// The order the script sends a frame's datagrams in, as indices: each one
// sent, lost, sent twice or held back behind the next.
inline void disorder(size_t count, Script& s, std::vector<size_t>& out) {
    out.clear();
    std::optional<size_t> held;
    for (size_t d = 0; d < count; ++d) {
        const auto op = s.next() % 8;
        if (op == 0) continue; // lost
        if (op == 1 && !held) {
            held = d;
            continue;
        }
        if (op == 2) out.push_back(d);
        out.push_back(d);
        if (held) {
            out.push_back(*held);
            held.reset();
        }
    }
    if (held) out.push_back(*held);
}

// A frame as the host sends it and its datagrams in sending order. Both are
// pure functions of what an input says of the frame (its number and length;
// for S2 also its end and key bit), and inputs that differ by a mutation share
// most frames, so each is made the first time an input asks for it and kept
// for the process. Making them per input took about half of an input's time
// (the parity, a block a datagram, the copies).
struct SentFrame {
    Bytes frame;
    std::vector<Bytes> datagrams;
};
class SentFrames {
public:
    using Key = std::array<std::uint64_t, 4>;
    // Called before an input: the frames an input holds stay put until it ends.
    void beginInput() {
        if (bytes_ <= limit) return;
        kept_.clear();
        bytes_ = 0;
    }
    // Nothing when make fails (the input's invariant broke); not kept then.
    template <class Make> const SentFrame* get(const Key& key, Make make) {
        if (auto it = kept_.find(key); it != kept_.end()) return &it->second;
        SentFrame made;
        if (!make(made)) return nullptr;
        bytes_ += made.frame.size();
        for (const auto& d : made.datagrams) bytes_ += d.size();
        return &kept_.emplace(key, std::move(made)).first->second;
    }

private:
    static constexpr size_t limit = 64 << 20;
    std::map<Key, SentFrame> kept_;
    size_t bytes_ = 0;
};

inline bool udpBounds(const ZorvikStreamUDPReassembly& r, std::uint64_t& lastNext) {
    std::int64_t held = 0;
    for (const auto& [_, f] : r.frames) held += f.heldBytes();
    if (held != r.storage || r.storage < 0 || r.storage > ZorvikStreamUDPReassembly::maximumStorage) return false;
    if (r.frames.size() > ZorvikStreamUDPReassembly::maximumPendingFrames) return false;
    if (r.next < lastNext) return false;
    lastNext = r.next;
    return true;
}

inline bool s2Bounds(const ZorvikStreamS2Reassembly& r, std::uint64_t& lastNext) {
    size_t held = 0;
    for (const auto& [_, f] : r.frames) held += f.bufferedBytes();
    if (held != r.bufferedBytes() || held > ZorvikStreamS2Reassembly::maximumBytes) return false;
    if (r.frames.size() > ZorvikStreamS2Reassembly::maximumFrames) return false;
    if (r.next < lastNext) return false;
    lastNext = r.next;
    return true;
}

} // namespace DatagramFuzz

// UDP datagrams: ZorvikStreamUDPFraming::parse and ZorvikStreamUDPReassembly::insert.
inline bool udpDatagrams(const std::uint8_t* data, size_t size) {
    using namespace DatagramFuzz;
    namespace F = ZorvikStreamUDPFraming;
    if (size < 1) return true;
    Script s{data + 1, size - 1};
    ZorvikStreamUDPReassembly r;
    std::uint64_t lastNext = r.next;
    double now = 100;
    if (data[0] & 1) {
        // Raw datagrams, each behind a length byte (times four).
        while (!s.done()) {
            // The length byte first: the order of one call's arguments is unspecified.
            const size_t want = size_t(s.next()) * 4;
            const size_t n = std::min(want, s.size - s.at);
            ByteView d(s.data + s.at, n);
            s.at += n;
            if (auto f = F::parse(d)) {
                if (f->bytes.size() > F::pieceSize || f->sequence == 0 || f->count < 1 || f->index < 0 || f->index >= f->count) return false;
            }
            now += double(s.next() % 32) / 1000;
            (void)r.insert(d, now);
            if (!udpBounds(r, lastNext)) return false;
        }
        (void)r.drain(now + 1);
        return udpBounds(r, lastNext);
    }
    // Authentic frames 1..n, lost, repeated and reordered by the script.
    static auto* made = new SentFrames; // kept for the process
    made->beginInput();
    const int frames = 1 + s.next() % 24;
    std::vector<const Bytes*> sent(size_t(frames) + 1, nullptr);
    std::uint64_t lastDelivered = 0;
    const auto deliver = [&](const std::vector<Bytes>& payloads) {
        for (const auto& p : payloads) {
            const auto n = numberOf(p);
            if (n < 1 || n >= sent.size() || !sent[n] || *sent[n] != p || n <= lastDelivered) return false;
            lastDelivered = n;
        }
        return true;
    };
    std::vector<size_t> order;
    for (std::uint64_t n = 1; n <= std::uint64_t(frames); ++n) {
        const size_t length = 8 + size_t(s.next()) * (1 + s.next() % 40);
        // Every datagram the host sends parses.
        const SentFrame* f = made->get({n, length, 0, 0}, [&](SentFrame& out) {
            out.frame = frameBytes(n, length);
            auto datagrams = F::fragment(out.frame, n);
            if (!datagrams) return false;
            for (const auto& d : *datagrams)
                if (!F::parse(d)) return false;
            out.datagrams = std::move(*datagrams);
            return true;
        });
        if (!f) return false;
        sent[n] = &f->frame;
        disorder(f->datagrams.size(), s, order);
        for (size_t i : order) {
            now += double(s.next() % 16) / 1000;
            if (!deliver(r.insert(f->datagrams[i], now))) return false;
            if (!udpBounds(r, lastNext)) return false;
        }
    }
    if (!deliver(r.drain(now + 1))) return false;
    return udpBounds(r, lastNext);
}

// Authentic runs (mode 0) of a few frame counts and scripts, and raw datagrams
// (mode 1) taken from real frames.
inline std::vector<Bytes> udpDatagramSeeds() {
    std::vector<Bytes> out{Bytes{0, 3, 10, 2, 1, 1, 1, 1, 1}, Bytes{0, 12, 200, 30, 0, 3, 3, 2, 1, 5, 6, 7, 0, 1, 2}, Bytes{0, 1, 0, 0}};
    Bytes raw{1};
    for (std::uint64_t n = 1; n <= 2; ++n) {
        const auto datagrams = ZorvikStreamUDPFraming::fragment(DatagramFuzz::frameBytes(n, 3000), n);
        for (const auto& d : datagrams.value()) {
            Bytes padded = d;
            padded.resize((d.size() + 3) / 4 * 4, 0);
            raw.push_back(std::uint8_t(padded.size() / 4));
            raw.insert(raw.end(), padded.begin(), padded.end());
            raw.push_back(5);
        }
    }
    out.push_back(raw);
    return out;
}

// S2 fragments: ZorvikStreamS2Video::parse and ZorvikStreamS2Reassembly::insert.
inline bool s2Fragments(const std::uint8_t* data, size_t size) {
    using namespace DatagramFuzz;
    using V = ZorvikStreamS2Video;
    if (size < 1) return true;
    Script s{data + 1, size - 1};
    ZorvikStreamS2Reassembly r;
    std::uint64_t lastNext = r.next;
    double now = 100;
    // Authentic frames 1..n: sent[n] (none in raw mode).
    std::vector<const Bytes*> sent;
    std::uint64_t lastOut = 0;
    const bool authentic = !(data[0] & 1);
    const auto check = [&](const std::vector<ZorvikStreamS2Reassembly::Output>& outputs) {
        for (const auto& o : outputs) {
            if (o.sequence <= lastOut) return false; // strictly in sequence order
            lastOut = o.sequence;
            if (!authentic || !o.data) continue;
            if (o.sequence >= sent.size() || !sent[o.sequence] || *o.data != *sent[o.sequence]) return false;
        }
        return true;
    };
    if (!authentic) {
        while (!s.done()) {
            // The length byte first: the order of one call's arguments is unspecified.
            const size_t want = size_t(s.next()) * 5;
            const size_t n = std::min(want, s.size - s.at);
            ByteView d(s.data + s.at, n);
            s.at += n;
            if (auto f = V::parse(d)) {
                if (f->bytes.size() > V::pieceSize || f->sequence == 0 || f->count < 1 || f->index < 0 || f->index >= f->count) return false;
            }
            now += double(s.next() % 64) / 1000;
            if (!check(r.insert(d, now))) return false;
            if (!s2Bounds(r, lastNext)) return false;
        }
        if (!check(r.drain(now + 1))) return false;
        return s2Bounds(r, lastNext);
    }
    static auto* made = new SentFrames; // kept for the process
    made->beginInput();
    const int frames = 1 + s.next() % 24;
    sent.assign(size_t(frames) + 1, nullptr);
    std::uint64_t end = 0;
    std::vector<size_t> order;
    for (std::uint64_t n = 1; n <= std::uint64_t(frames); ++n) {
        const size_t length = 8 + size_t(s.next()) * (1 + s.next() % 40);
        end += std::max<size_t>(length, 8);
        const bool key = s.next() & 1;
        // Every packet the host sends parses.
        const SentFrame* f = made->get({n, length, end, key}, [&](SentFrame& out) {
            out.frame = frameBytes(n, length);
            auto packets = V::fragment(out.frame, n, end, key, 0.2); // a non-key lifetime stays within 250 ms
            if (!packets) return false;
            for (const auto& p : *packets)
                if (!V::parse(p)) return false;
            out.datagrams = std::move(*packets);
            return true;
        });
        if (!f) return false;
        sent[n] = &f->frame;
        disorder(f->datagrams.size(), s, order);
        for (size_t i : order) {
            now += double(s.next() % 16) / 1000;
            if (!check(r.insert(f->datagrams[i], now))) return false;
            if (!s2Bounds(r, lastNext)) return false;
        }
    }
    if (!check(r.drain(now + 1))) return false;
    return s2Bounds(r, lastNext);
}

inline std::vector<Bytes> s2FragmentSeeds() {
    std::vector<Bytes> out{Bytes{0, 3, 10, 2, 1, 1, 1, 1, 1}, Bytes{0, 12, 200, 30, 0, 3, 3, 2, 1, 5, 6, 7, 0, 1, 2}, Bytes{0, 1, 0, 0}};
    Bytes raw{1};
    std::uint64_t end = 0;
    for (std::uint64_t n = 1; n <= 2; ++n) {
        auto frame = DatagramFuzz::frameBytes(n, 3000);
        end += frame.size();
        const auto packets = ZorvikStreamS2Video::fragment(frame, n, end, n == 1, 0.2);
        for (const auto& p : packets.value()) {
            Bytes padded = p;
            padded.resize((p.size() + 4) / 5 * 5, 0);
            raw.push_back(std::uint8_t(padded.size() / 5));
            raw.insert(raw.end(), padded.begin(), padded.end());
            raw.push_back(9);
        }
    }
    out.push_back(raw);
    return out;
}

// The UDP feedback record: what decodes and is valid encodes and decodes to itself.
inline bool udpFeedback(const std::uint8_t* data, size_t size) {
    try {
        auto f = ZorvikStreamUDPFeedback::decode(ByteView(data, size));
        if (f.isValid()) {
            auto again = ZorvikStreamUDPFeedback::decode(f.encode());
            if (!(again.received == f.received && again.lost == f.lost && again.recovered == f.recovered &&
                  again.videoBytes == f.videoBytes && again.sampleSeconds == f.sampleSeconds))
                return false;
            if (f.encode().size() > 4 * ZorvikStreamUDPFeedback::maximumSize) return false;
        }
    } catch (const Platform::Error&) {
    }
    return true;
}

inline std::vector<Bytes> udpFeedbackSeeds() {
    std::vector<Bytes> out;
    for (std::string_view t : {R"({"received":30,"lost":1,"recovered":4,"videoBytes":250000,"sampleSeconds":1.02})",
                               R"({"received":0,"lost":0,"recovered":0})", R"({"received":513,"lost":-1,"recovered":65537,"videoBytes":1})",
                               R"({"received":1e3,"lost":0,"recovered":0,"sampleSeconds":0.1})"})
        out.emplace_back(t.begin(), t.end());
    return out;
}

// The received-message classifier over every context: the same decision each
// time, a failure names its reason and the rest do not, video and
// configuration reports reach only a viewer, UDP feedback only a UDP host.
// The message an input stands for: a header that parses, and the rest (up to
// the largest non-video payload) as its payload.
inline std::optional<ZorvikStreamMessage> receivedMessageOf(const std::uint8_t* data, size_t size) {
    if (size < ZorvikStreamMessage::headerSize) return std::nullopt;
    auto header = ZorvikStreamMessage::parse(ByteView(data, ZorvikStreamMessage::headerSize));
    if (!header) return std::nullopt;
    ZorvikStreamMessage m;
    m.kind = header->kind;
    m.timestamp = header->timestamp;
    m.keyframe = header->keyframe;
    m.payload.assign(data + ZorvikStreamMessage::headerSize,
                     data + std::min(size, ZorvikStreamMessage::headerSize + size_t(ZorvikStreamMessage::maximumOtherPayload)));
    return m;
}

inline bool receivedMessage(const std::uint8_t* data, size_t size) {
    const auto parsed = receivedMessageOf(data, size);
    if (!parsed) return true;
    const ZorvikStreamMessage& m = *parsed;
    for (int bits = 0; bits < 48; ++bits) {
        ZorvikStreamReceiveContext c;
        c.isHost = bits & 1;
        c.transport = std::array{ZorvikStreamTransport::tcp, ZorvikStreamTransport::udp, ZorvikStreamTransport::webRTC}[(bits >> 1) % 3];
        c.s2Active = (bits / 6) & 1;
        c.s2ReliableRecoverySupported = (bits / 12) & 1;
        c.s2ReliableRecoveryActive = (bits / 24) & 1;
        const auto d = classifyReceived(m, c);
        if (d != classifyReceived(m, c)) return false;
        if ((d.action == ZorvikStreamReceiveDecision::Action::fail) == d.failure.empty()) return false;
        const bool handled = d.action == ZorvikStreamReceiveDecision::Action::handle;
        if (handled && c.isHost && (m.kind == ZorvikStreamKind::parameterSets || m.kind == ZorvikStreamKind::video ||
                                    m.kind == ZorvikStreamKind::configurationReport))
            return false;
        if (handled && m.kind == ZorvikStreamKind::udpFeedback && (!c.isHost || c.transport != ZorvikStreamTransport::udp)) return false;
    }
    // The fixed-size readers never read past their input.
    (void)ZorvikStreamPayload::parseByteAcknowledgement(m.payload);
    return true;
}

inline std::vector<Bytes> receivedMessageSeeds() {
    std::vector<Bytes> out;
    for (std::uint8_t kind : {0, 1, 10, 11, 13, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251})
        out.push_back(ZorvikStreamMessage::encode(kind, 12.5, kind == 1, Bytes(kind % 9, 0x42)));
    // Found by libFuzzer: the stream handler's input during which a stream's
    // timer thread read a per-input virtual clock after it was freed.
    out.push_back(Bytes{0xf5, 0x40, 0x29, 0x00, 0xe9, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00, 0x81, 0xcb, 0x03, 0x00, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0xfc, 0x08, 0x10, 0x9f, 0xff, 0xff, 0x02, 0x5b});
    return out;
}

} // namespace Kaldrevian::Fuzz
