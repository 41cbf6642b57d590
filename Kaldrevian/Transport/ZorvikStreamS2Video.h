#pragma once
#include "Kaldrevian/Protocol/Common.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kaldrevian {

// S2 deadline video: frames cut into self-describing fragments of at most
// 1024 payload bytes behind a 32-byte header, one parity fragment after every
// group of up to eight, and the two channel profiles.
struct ZorvikStreamS2Video {
    enum class Profile : std::int64_t { legacy = 1, wideArea = 2 };
    static std::optional<Profile> profile(std::int64_t rawValue);
    // "sill-hevc-s2-v" followed by the raw value.
    static std::string label(Profile profile);
    static int packetLifetimeMS(Profile profile);
    // The S2 channel of this profile: its label, unordered, and its packet lifetime.
    static bool accepts(Profile profile, std::string_view label, bool ordered, std::optional<int> maxPacketLifeTimeMS);

    struct Fragment {
        std::uint64_t sequence = 0;
        std::uint64_t end = 0;
        std::int64_t size = 0;
        std::int64_t index = 0;
        std::int64_t count = 0;
        std::int64_t lifetimeMS = 0;
        bool parity = false;
        bool key = false;
        Bytes bytes;
        bool operator==(const Fragment&) const = default;
    };

    static constexpr std::size_t headerSize = 32;
    static constexpr std::size_t pieceSize = 1024;
    static constexpr std::size_t groupSize = 8;
    static constexpr std::size_t maximumFrame = 8388608;
    static constexpr std::size_t largestPacket = headerSize + pieceSize;

    // Packets of one frame (data of a group in index order, then its parity), or
    // nothing when the input breaks a rule.
    static std::optional<std::vector<Bytes>> fragment(ByteView frame, std::uint64_t sequence, std::uint64_t end, bool key,
                                                      double lifetimeSeconds);
    static std::optional<Fragment> parse(ByteView packet);
};

} // namespace Kaldrevian
