#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include "Platform/Core/Bytes.h"
#include <algorithm>
#include <cmath>
#include <limits>

namespace Kaldrevian {

namespace {
constexpr std::uint8_t magic[4] = {'S', '2', 'V', '1'};

void put(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

std::uint64_t get(ByteView in, size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | in[at + size_t(i)];
    return v;
}

void header(Bytes& out, std::uint64_t sequence, std::uint64_t end, size_t size, size_t index, size_t count, int lifetimeMS,
            std::uint8_t flags) {
    out.insert(out.end(), magic, magic + 4);
    put(out, sequence, 8);
    put(out, end, 8);
    put(out, size, 4);
    put(out, index, 2);
    put(out, count, 2);
    put(out, std::uint64_t(lifetimeMS), 2);
    out.push_back(flags);
    out.push_back(0);
}
} // namespace

std::optional<ZorvikStreamS2Video::Profile> ZorvikStreamS2Video::profile(std::int64_t raw) {
    if (raw == 1) return Profile::legacy;
    if (raw == 2) return Profile::wideArea;
    return std::nullopt;
}

std::string ZorvikStreamS2Video::label(Profile p) { return "sill-hevc-s2-v" + std::to_string(std::int64_t(p)); }

int ZorvikStreamS2Video::packetLifetimeMS(Profile p) { return p == Profile::wideArea ? 1000 : 150; }

bool ZorvikStreamS2Video::accepts(Profile p, std::string_view channelLabel, bool ordered, std::optional<int> maxPacketLifeTimeMS) {
    return channelLabel == label(p) && !ordered && maxPacketLifeTimeMS == packetLifetimeMS(p);
}

std::optional<std::vector<Bytes>> ZorvikStreamS2Video::fragment(ByteView frame, std::uint64_t sequence, std::uint64_t end, bool key,
                                                                double lifetime) {
    constexpr auto maxSequence = std::numeric_limits<std::uint64_t>::max();
    if (frame.empty() || frame.size() > maximumFrame || sequence == 0 || sequence >= maxSequence || end < frame.size()) return std::nullopt;
    if (!std::isfinite(lifetime) || lifetime < 0.15 || lifetime > 2.0) return std::nullopt;
    int lifetimeMS = int(std::ceil(lifetime * 1000));
    size_t size = frame.size(), count = (size + pieceSize - 1) / pieceSize;
    std::uint8_t dataFlags = key ? 2 : 0, parityFlags = key ? 3 : 1;
    std::vector<Bytes> packets;
    packets.reserve(count + (count + groupSize - 1) / groupSize);
    for (size_t g = 0; g < count; g += groupSize) {
        Bytes parity(pieceSize, 0);
        for (size_t i = g; i < std::min(g + groupSize, count); ++i) {
            auto payload = frame.subspan(i * pieceSize, std::min(pieceSize, size - i * pieceSize));
            Platform::xorInto(parity.data(), payload.data(), payload.size());
            Bytes packet;
            packet.reserve(headerSize + payload.size());
            header(packet, sequence, end, size, i, count, lifetimeMS, dataFlags);
            packet.insert(packet.end(), payload.begin(), payload.end());
            packets.push_back(std::move(packet));
        }
        Bytes packet;
        packet.reserve(largestPacket);
        header(packet, sequence, end, size, g, count, lifetimeMS, parityFlags);
        packet.insert(packet.end(), parity.begin(), parity.end());
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::optional<ZorvikStreamS2Video::Fragment> ZorvikStreamS2Video::parse(ByteView packet) {
    if (packet.size() < headerSize || packet.size() > largestPacket) return std::nullopt;
    if (!std::equal(magic, magic + 4, packet.begin())) return std::nullopt;
    Fragment f;
    f.sequence = get(packet, 4, 8);
    f.end = get(packet, 12, 8);
    f.size = std::int64_t(get(packet, 20, 4));
    f.index = std::int64_t(get(packet, 24, 2));
    f.count = std::int64_t(get(packet, 26, 2));
    f.lifetimeMS = std::int64_t(get(packet, 28, 2));
    std::uint8_t flags = packet[30];
    if (f.sequence == 0 || f.sequence > std::numeric_limits<std::uint64_t>::max() - 1) return std::nullopt;
    if (f.size < 1 || f.size > std::int64_t(maximumFrame) || f.end < std::uint64_t(f.size)) return std::nullopt;
    if (f.count != (f.size + std::int64_t(pieceSize) - 1) / std::int64_t(pieceSize) || f.index >= f.count) return std::nullopt;
    if (flags > 3 || packet[31] != 0) return std::nullopt;
    f.parity = flags & 1;
    f.key = flags & 2;
    if (f.lifetimeMS < 150 || f.lifetimeMS > 2000 || (f.lifetimeMS > 250 && !f.key)) return std::nullopt;
    if (f.parity && f.index % std::int64_t(groupSize) != 0) return std::nullopt;
    size_t expected = f.parity ? pieceSize : std::min<size_t>(size_t(f.size) - size_t(f.index) * pieceSize, pieceSize);
    if (packet.size() != headerSize + expected) return std::nullopt;
    f.bytes.assign(packet.begin() + headerSize, packet.end());
    return f;
}

} // namespace Kaldrevian
