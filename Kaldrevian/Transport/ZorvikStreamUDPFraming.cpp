/*
 * Cuts a frame into numbered datagrams with an XOR parity datagram after each group, and reads
 * such datagrams back one at a time. The header is written in one place and read by fixed offsets
 * in another, so the two have to change together. Parsing accepts a datagram only if its length
 * and header fields agree with each other, and it keeps no state between calls.
 */
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Platform/Core/Bytes.h"
#include <algorithm>
#include <cctype>
#include <cstring>

namespace Kaldrevian::ZorvikStreamUDPFraming {

namespace {

constexpr std::uint8_t zorvikStreamUDPFramingMagic[4] = {'Z', 'U', 'D', '1'};

// Offsets: magic 0, sequence 4, size 12, index 16, count 18, parity flag 20, three zero bytes from
// 21. Numbers are big-endian.
void appendHeader(Bytes& out, std::uint64_t sequence, std::uint32_t size, std::uint16_t index, std::uint16_t count, bool parity) {
    out.insert(out.end(), zorvikStreamUDPFramingMagic, zorvikStreamUDPFramingMagic + 4);
    Platform::appendBE64(out, sequence);
    Platform::appendBE32(out, size);
    Platform::appendBE16(out, index);
    Platform::appendBE16(out, count);
    out.push_back(parity ? 1 : 0);
    out.insert(out.end(), 3, 0);
}

} // namespace

std::optional<std::vector<Bytes>> fragment(ByteView payload, std::uint64_t sequence) {
    const size_t n = payload.size();
    if (n == 0 || n > maximumFrameSize || sequence == 0) return std::nullopt;
    // Rounds up: 960 bytes give one piece, 961 give two.
    const size_t count = (n + pieceSize - 1) / pieceSize;
    std::vector<Bytes> out;
    out.reserve(count + (count + groupSize - 1) / groupSize);
    std::uint8_t parity[pieceSize];
    for (size_t g = 0; g < count; g += groupSize) {
        std::memset(parity, 0, sizeof parity);
        for (size_t i = g; i < std::min(g + groupSize, count); ++i) {
            const size_t begin = i * pieceSize, end = std::min(begin + pieceSize, n);
            const std::uint8_t* piece = payload.data() + begin;
            // A short last piece changes only the bytes it has, so it counts as zero-extended in
            // the parity.
            Platform::xorInto(parity, piece, end - begin);
            Bytes d;
            d.reserve(headerSize + (end - begin));
            appendHeader(d, sequence, std::uint32_t(n), std::uint16_t(i), std::uint16_t(count), false);
            d.insert(d.end(), piece, piece + (end - begin));
            out.push_back(std::move(d));
        }
        Bytes p;
        p.reserve(maximumDatagramSize);
        appendHeader(p, sequence, std::uint32_t(n), std::uint16_t(g), std::uint16_t(count), true);
        p.insert(p.end(), parity, parity + pieceSize);
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<Fragment> parse(ByteView d) {
    if (d.size() < headerSize || d.size() > maximumDatagramSize) return std::nullopt;
    if (std::memcmp(d.data(), zorvikStreamUDPFramingMagic, 4) != 0) return std::nullopt;
    if (d[20] > 1 || d[21] != 0 || d[22] != 0 || d[23] != 0) return std::nullopt;
    const std::uint64_t sequence = Platform::readBE64(d.data() + 4);
    const std::uint64_t size = Platform::readBE32(d.data() + 12);
    const std::uint64_t index = Platform::readBE16(d.data() + 16);
    const std::uint64_t count = Platform::readBE16(d.data() + 18);
    const bool parity = d[20] == 1;
    if (sequence == 0 || sequence == UINT64_MAX) return std::nullopt;
    if (size == 0 || size > maximumFrameSize) return std::nullopt;
    // With index below count, index * pieceSize is below size, so the subtraction that follows
    // cannot wrap.
    if (count != (size + pieceSize - 1) / pieceSize || index >= count) return std::nullopt;
    if (parity && index % groupSize != 0) return std::nullopt;
    // For size 20000, piece 20 starts at 19200 and holds 800 bytes, so 824 are expected. Parity is
    // always full length.
    const size_t expected = (parity || size - index * pieceSize >= pieceSize) ? maximumDatagramSize : size_t(size - index * pieceSize) + headerSize;
    if (d.size() != expected) return std::nullopt;
    return Fragment{sequence, std::int64_t(size), std::int64_t(index), std::int64_t(count), parity, Bytes(d.begin() + headerSize, d.end())};
}

Bytes hello(const Platform::UUID& offerID) {
    Bytes out{'Z', 'U', 'H', '1'};
    // tolower() is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char c : offerID.uuidString()) out.push_back(std::uint8_t(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

} // namespace Kaldrevian::ZorvikStreamUDPFraming
