/*
 * Builds the byte strings of one video stream for three ways of delivery. frame() joins message()
 * blocks into stream bytes, and pacedMessages() cuts a stream by size alone, without regard to
 * where a message ends. realtimePieces() and s2Messages() cut a single unit instead and give each
 * piece a header with its place in the whole. No state is kept here, so the caller supplies the
 * sequence numbers and stream positions.
 */
#include "testing/WindowsPCStream.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <stdexcept>

namespace Testing::PCStream {

namespace {

// Appends the low `bytes` bytes of v, highest first, and drops what lies above them: be(out, 1100,
// 2) appends 04 4C.
void be(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

Bytes startingWith(ByteView epoch) {
    if (epoch.size() != kEpochBytes) throw std::invalid_argument("an epoch is 36 bytes");
    return Bytes(epoch.begin(), epoch.end());
}

} // namespace

Bytes epoch(const Platform::UUID& offerID) {
    std::string text = offerID.uuidString();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return Bytes(text.begin(), text.end());
}

Bytes message(std::uint8_t kind, double timestamp, bool key, ByteView body) {
    Bytes out;
    out.reserve(14 + body.size());
    out.push_back(kind);
    be(out, std::bit_cast<std::uint64_t>(timestamp), 8);
    out.push_back(key ? 1 : 0);
    be(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes parameterSets(const std::vector<Bytes>& sets) {
    // The count has one byte and each length below has two, which bounds the input to 255 sets of
    // at most 65,535 bytes.
    Bytes out{4, std::uint8_t(sets.size())};
    for (const auto& s : sets) {
        be(out, s.size(), 2);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

Bytes frame(const std::vector<Bytes>& sets, ByteView unit, bool key, double timestamp) {
    Bytes out;
    // Both messages share one timestamp, and the sets go first so that a reader holds them before
    // the video that needs them.
    if (key) out = message(0, timestamp, true, parameterSets(sets));
    const Bytes video = message(1, timestamp, key, unit);
    out.insert(out.end(), video.begin(), video.end());
    return out;
}

std::vector<Bytes> pacedMessages(ByteView epoch, ByteView stream) {
    std::vector<Bytes> out;
    // A stream of 40,000 bytes gives slices of 16,348, 16,348 and 7,304 bytes; an empty one gives
    // no message.
    for (std::size_t at = 0; at < stream.size(); at += kPacedSlice) {
        Bytes m = startingWith(epoch);
        const auto n = std::min(kPacedSlice, stream.size() - at);
        m.insert(m.end(), stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Bytes> realtimePieces(ByteView epoch, ByteView unit, bool key, std::uint64_t sequence) {
    std::vector<Bytes> out;
    for (std::size_t offset = 0; offset < unit.size(); offset += kRealtimePiece) {
        Bytes m = startingWith(epoch);
        m.insert(m.end(), {'R', 'V', 1, std::uint8_t(key ? 1 : 0)});
        be(m, sequence, 8);
        // Each piece repeats the whole unit's size. A unit of 2,500 bytes gives offsets 0, 1,100
        // and 2,200, the last piece holding 300 bytes.
        be(m, unit.size(), 4);
        be(m, offset, 4);
        const auto n = std::min(kRealtimePiece, unit.size() - offset);
        m.insert(m.end(), unit.begin() + std::ptrdiff_t(offset), unit.begin() + std::ptrdiff_t(offset + n));
        out.push_back(std::move(m));
    }
    return out;
}

Bytes realtimeProbe(ByteView epoch) {
    Bytes m = startingWith(epoch);
    m.insert(m.end(), {'Z', 'P', 'B', '1'});
    // Zeros fill the probe to 1,156 bytes, the length of a full realtime piece: 36 of epoch, 20 of
    // header and 1,100 of unit.
    m.resize(kRealtimeMessage, 0);
    return m;
}

std::vector<Bytes> s2Messages(ByteView epoch, ByteView frame, std::uint64_t sequence, std::uint64_t end, bool key) {
    if (frame.empty() || frame.size() > 8'388'608) throw std::invalid_argument("an S2 frame is 1 to 8,388,608 bytes");
    // Rounds up: 9,300 bytes make 10 pieces, the last of 84 bytes. The size limit above keeps the
    // count at 8,192 or less, which fits its two-byte field.
    const std::size_t count = (frame.size() + kS2Piece - 1) / kS2Piece;
    // A key frame may live up to 2 s, any other at most 250 ms.
    const std::uint16_t lifetimeMS = key ? 1000 : 200;
    auto fragment = [&](std::size_t index, bool parity, ByteView payload) {
        Bytes m = startingWith(epoch);
        m.insert(m.end(), {'S', '2', 'V', '1'});
        be(m, sequence, 8);
        be(m, end, 8);
        be(m, frame.size(), 4);
        be(m, index, 2);
        be(m, count, 2);
        be(m, lifetimeMS, 2);
        m.push_back(std::uint8_t((parity ? 1 : 0) | (key ? 2 : 0)));
        m.push_back(0);
        m.insert(m.end(), payload.begin(), payload.end());
        return m;
    };
    std::vector<Bytes> out;
    for (std::size_t group = 0; group < count; group += kS2Group) {
        Bytes parity(kS2Piece, 0);
        for (std::size_t index = group; index < std::min(count, group + kS2Group); ++index) {
            const auto piece = frame.subspan(index * kS2Piece, std::min(kS2Piece, frame.size() - index * kS2Piece));
            // A short last piece changes only the bytes it has, as if padded with zeros, so the
            // parity payload is a full 1,024 bytes whatever the group holds.
            for (std::size_t i = 0; i < piece.size(); ++i) parity[i] ^= piece[i];
            out.push_back(fragment(index, false, piece));
        }
        // The parity fragment carries the index of its group's first piece; with 10 pieces the two
        // parities have indexes 0 and 8.
        out.push_back(fragment(group, true, parity));
    }
    return out;
}

} // namespace Testing::PCStream
