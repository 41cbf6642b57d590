#pragma once
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include <map>

namespace Kaldrevian {

// Rebuilds UDP video frames from datagrams, delivering them in sequence order:
// one lost piece per group comes back from parity, a frame that cannot
// complete within 75 ms, or before a later frame has arrived whole, is given
// up, and every give-up raises `needsResync`.
// A plain value owned by the viewer's stream engine; times are its uptime.
struct ZorvikStreamUDPReassembly {
    struct Frame {
        std::int64_t size = 0;
        std::int64_t count = 0;
        double since = 0;
        std::map<std::int64_t, Bytes> pieces;
        std::map<std::int64_t, Bytes> parity;
        std::optional<Bytes> complete;
        std::int64_t heldBytes() const;
    };

    static constexpr std::uint64_t farJump = 64;
    static constexpr std::uint64_t farJumpLossLimit = 512;
    static constexpr std::size_t maximumPendingFrames = 4;
    static constexpr std::int64_t maximumStorage = 33554432;
    static constexpr double frameWait = 0.075;

    std::map<std::uint64_t, Frame> frames;
    std::uint64_t next = 1;
    std::int64_t recovered = 0;
    std::int64_t lost = 0;
    bool needsResync = false;
    std::int64_t storage = 0;

    // Frames now deliverable, in order (each a UDP video payload).
    std::vector<Bytes> insert(ByteView datagram, double now);
    // Also run by the engine's tick: with a still screen no datagram arrives
    // to end the wait for a stuck frame.
    std::vector<Bytes> drain(double now);
    void giveUp(std::uint64_t through);
    void removeFrame(std::uint64_t sequence);
};

} // namespace Kaldrevian
