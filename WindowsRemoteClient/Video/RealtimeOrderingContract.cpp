/*
 * Accepts parameter sets only when their SPSs rule out reordered output. verify picks the SPS NAL
 * units out of the list and hands them to acceptsSequenceParameterSet, which strips the emulation
 * bytes and walks the fields in bitstream order through the bit reader. Fields carry no markers,
 * so one that is not judged must still be consumed, or what follows would be read from the wrong
 * bit. A failed read or check ends in false.
 */
#include "WindowsRemoteClient/Video/RealtimeOrderingContract.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

namespace WindowsRemoteClient {

std::optional<std::uint32_t> HEVCBitReader::readBits(int n) {
    if (n < 0 || n > 32) return std::nullopt;
    if (n == 0) return 0u;
    if (remaining() < std::uint64_t(n)) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t byte = bytes_[std::size_t(position_ >> 3)];
        // Position 10, for example, is bit 2 of byte 1, reached with a shift of 5.
        value = value << 1 | ((byte >> (7 - (position_ & 7))) & 1u);
        ++position_;
    }
    return value;
}

// Counts zeros up to the first 1, then reads that many bits: 00101 has two zeros and a rest of 01,
// giving 4 - 1 + 1 = 4.
std::optional<std::uint64_t> HEVCBitReader::readUnsignedExpGolomb(std::uint64_t maximum) {
    int zeros = 0;
    for (;;) {
        auto bit = readBits(1);
        if (!bit) return std::nullopt;
        if (*bit == 1) break;
        if (++zeros > 31) return std::nullopt;
    }
    auto rest = readBits(zeros);
    if (!rest) return std::nullopt;
    const std::uint64_t value = (std::uint64_t(1) << zeros) - 1 + *rest;
    if (value > maximum) return std::nullopt;
    return value;
}

bool HEVCBitReader::skip(std::uint64_t n) {
    if (remaining() < n) return false;
    position_ += n;
    return true;
}

std::optional<std::vector<std::uint8_t>> RealtimeOrderingContract::removeEmulationPrevention(const Platform::Bytes& unit) {
    std::vector<std::uint8_t> out;
    if (unit.size() < 2) return std::nullopt;
    out.reserve(unit.size() - 2);
    int zeros = 0;
    for (std::size_t i = 2; i < unit.size(); ++i) {
        const std::uint8_t b = unit[i];
        // 00 00 03 01 becomes 00 00 01. A 03 that ends the unit or precedes a byte above 03 is
        // refused.
        if (zeros >= 2 && b == 0x03) {
            if (i + 1 >= unit.size() || unit[i + 1] > 0x03) return std::nullopt;
            // The count starts again with the byte after it, as H.265 reads it.
            const std::uint8_t next = unit[++i];
            out.push_back(next);
            zeros = next == 0 ? 1 : 0;
            continue;
        }
        // After two zeros, a byte of 00, 01 or 02 may not stand unescaped inside a NAL unit.
        if (zeros >= 2 && b <= 0x02) return std::nullopt;
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool RealtimeOrderingContract::acceptsSequenceParameterSet(const Platform::Bytes& unit) {
    if (unit.size() < 2 || unit[0] != 0x42 || unit[1] != 0x01) return false;
    auto payload = removeEmulationPrevention(unit);
    if (!payload) return false;
    HEVCBitReader r(std::move(*payload));
    if (!r.readBits(4)) return false;
    const auto m = r.readBits(3);
    if (!m || *m > 6) return false;
    const auto nesting = r.readBits(1);
    if (!nesting || (*m == 0 && *nesting != 1)) return false;
    const auto space = r.readBits(2);
    if (!space || *space != 0 || !r.skip(1)) return false;
    const auto profile = r.readBits(5);
    if (!profile || (*profile != 1 && *profile != 2)) return false;
    if (!r.skip(32) || !r.skip(48) || !r.skip(8)) return false;
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint32_t i = 0; i < *m; ++i) {
        auto p = r.readBits(1), l = r.readBits(1);
        if (!p || !l) return false;
        profilePresent[i] = *p, levelPresent[i] = *l;
    }
    // With m = 2 the flags are padded by six pairs of zero bits, for entries 2 to 7; with m = 0
    // there is no padding at all.
    if (*m > 0)
        for (std::uint32_t i = *m; i < 8; ++i) {
            auto reserved = r.readBits(2);
            if (!reserved || *reserved != 0) return false;
        }
    for (std::uint32_t i = 0; i < *m; ++i) {
        if (profilePresent[i] && !r.skip(88)) return false;
        if (levelPresent[i] && !r.skip(8)) return false;
    }
    if (!r.readUnsignedExpGolomb(15)) return false;
    const auto chroma = r.readUnsignedExpGolomb(3);
    if (!chroma || *chroma != 1) return false;
    const auto width = r.readUnsignedExpGolomb(3840), height = r.readUnsignedExpGolomb(3840);
    if (!width || !height || *width < 1 || *height < 1) return false;
    const auto window = r.readBits(1);
    if (!window) return false;
    if (*window == 1) {
        auto left = r.readUnsignedExpGolomb(3840), right = r.readUnsignedExpGolomb(3840);
        auto top = r.readUnsignedExpGolomb(3840), bottom = r.readUnsignedExpGolomb(3840);
        if (!left || !right || !top || !bottom) return false;
        // Crop offsets count in pairs of luma samples for 4:2:0, hence the factor 2. A width of
        // 1920 with left + right = 960 leaves nothing and is refused.
        if (!(2 * (*left + *right) < *width) || !(2 * (*top + *bottom) < *height)) return false;
    }
    if (!r.readUnsignedExpGolomb(2) || !r.readUnsignedExpGolomb(2) || !r.readUnsignedExpGolomb(12)) return false;
    const auto orderingInfo = r.readBits(1);
    if (!orderingInfo) return false;
    std::uint64_t previous = 0;
    // Without per-layer info only the highest sub-layer is listed, so the loop runs once, at i =
    // m.
    for (std::uint32_t i = *orderingInfo ? 0 : *m; i <= *m; ++i) {
        const auto buffering = r.readUnsignedExpGolomb(15);
        if (!buffering || *buffering < previous) return false;
        previous = *buffering;
        const auto reorder = r.readUnsignedExpGolomb(0);
        if (!reorder) return false;
        // The limit is the largest value that 31 leading zeros can encode, 2^32 - 2, so the value
        // itself is not restricted further.
        if (!r.readUnsignedExpGolomb(4'294'967'294ull)) return false;
    }
    return true;
}

bool RealtimeOrderingContract::verify(std::int64_t nalUnitHeaderLength, const std::vector<Platform::Bytes>& sets) {
    if (!Kaldrevian::ZorvikStreamParameterSets::isValid(nalUnitHeaderLength, sets)) return false;
    for (const auto& s : sets)
        if (s.size() < 2) return false;
    bool any = false;
    for (const auto& s : sets) {
        // The mask keeps the six type bits. A set starting with 0x43 still counts as an SPS here
        // and is then refused by the exact header compare.
        if ((s[0] & 0x7E) != 0x42) continue;
        any = true;
        if (!acceptsSequenceParameterSet(s)) return false;
    }
    return any;
}

} // namespace WindowsRemoteClient
