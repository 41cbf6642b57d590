#pragma once
// Whether a stream's parameter sets prove that decode order is display
// order: single-layer 4:2:0 Main or Main 10, at most 3840 on a side, no
// reordering in any sub-layer. Pure: no log, no detail, no throw; every
// read past the end is a refusal.
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <optional>
#include <vector>

namespace WindowsRemoteClient {

// Bits of one SPS payload (emulation prevention removed), most significant first.
class HEVCBitReader {
public:
    explicit HEVCBitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // None above 32 bits or past the end; 0 bits give 0 without moving.
    std::optional<std::uint32_t> readBits(int n);
    // ue(v): none past the end, after more than 31 leading zeros, or above the maximum.
    std::optional<std::uint64_t> readUnsignedExpGolomb(std::uint64_t maximum);
    bool skip(std::uint64_t n);
    std::uint64_t position() const { return position_; }

private:
    std::uint64_t remaining() const { return bytes_.size() * 8 - position_; }
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

struct RealtimeOrderingContract {
    static bool verify(std::int64_t nalUnitHeaderLength, const std::vector<Platform::Bytes>& sets);
    static bool acceptsSequenceParameterSet(const Platform::Bytes& unit);
    // The raw payload after the 2-byte NAL header; none for a malformed byte sequence.
    static std::optional<std::vector<std::uint8_t>> removeEmulationPrevention(const Platform::Bytes& unit);
};

} // namespace WindowsRemoteClient
