#pragma once
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <optional>
#include <vector>

namespace Kaldrevian {

// Datagrams of the direct UDP video path: each frame cut into pieces of at
// most 960 bytes behind a 24-byte header, one XOR parity datagram after every
// group of up to eight pieces.
namespace ZorvikStreamUDPFraming {

inline constexpr size_t headerSize = 24;
inline constexpr size_t pieceSize = 960;
inline constexpr size_t groupSize = 8;
inline constexpr size_t maximumDatagramSize = headerSize + pieceSize; // 984
inline constexpr size_t helloSize = 40;

struct Fragment {
    std::uint64_t sequence = 0;
    std::int64_t size = 0;
    std::int64_t index = 0; // for parity: the first piece of its group
    std::int64_t count = 0;
    bool parity = false;
    Bytes bytes;
    bool operator==(const Fragment&) const = default;
};

// The datagrams of one frame in sending order; nothing for an empty or
// oversized payload or sequence 0.
std::optional<std::vector<Bytes>> fragment(ByteView payload, std::uint64_t sequence);
std::optional<Fragment> parse(ByteView datagram);

// Whether the host sends each datagram twice: until repeatUntil (set by a
// reported loss), and only at the full quality level. A level stepped down
// for loss or backlog means the copies did not stop it: the link is full,
// and copies would fill it further.
inline bool copiesWanted(double now, double repeatUntil, std::int64_t qualityLevel) {
    return now < repeatUntil && qualityLevel == 0;
}

// "ZUH1" followed by the lower-case offer id.
Bytes hello(const Platform::UUID& offerID);

} // namespace ZorvikStreamUDPFraming

} // namespace Kaldrevian
