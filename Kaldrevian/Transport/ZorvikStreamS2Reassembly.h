#pragma once
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include <map>

namespace Kaldrevian {

// Rebuilds S2 frames from fragments that arrive in any order, some twice,
// some never: one lost piece per group comes back from parity; frames leave
// strictly in sequence order, or as loss markers. A plain value owned by the
// stream engine; times are its monotonic seconds.
struct ZorvikStreamS2Reassembly {
    struct Frame {
        ZorvikStreamS2Video::Fragment header;
        double since = 0;
        std::map<std::int64_t, Bytes> pieces;
        std::map<std::int64_t, Bytes> parity;
        std::optional<Bytes> complete;
        std::size_t bufferedBytes() const;
    };
    struct Output {
        std::uint64_t sequence = 0;
        std::uint64_t end = 0;
        std::optional<Bytes> data; // nothing: lost
        double ingress = 0;
        bool operator==(const Output&) const = default;
    };

    static constexpr std::uint64_t window = 64;
    static constexpr std::size_t maximumFrames = 8;
    static constexpr std::size_t maximumBytes = 33554432;
    static constexpr double gapWait = 0.1;

    std::map<std::uint64_t, Frame> frames;
    std::uint64_t next = 1;
    std::uint64_t retired = 0;
    std::int64_t lost = 0;
    std::int64_t recovered = 0;

    std::vector<Output> insert(ByteView packet, double now);
    std::vector<Output> drain(double now);
    std::size_t bufferedBytes() const;

private:
    void drainInto(std::vector<Output>& out, double now);
};

} // namespace Kaldrevian
