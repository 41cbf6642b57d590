#pragma once
// Puts realtime units back together from their 1,100-byte pieces, delivers
// them strictly in sequence order and gives up on a unit by fixed deadlines,
// waiting for the next key unit instead. A value owned by the receiver.
#include "Kaldrevian/Protocol/Common.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace WindowsRemoteClient {

inline constexpr std::size_t kRealtimePieceSize = 1100;
inline constexpr std::size_t kRealtimeHeaderEnd = 56; // epoch (36) and the unit header (20)
inline constexpr std::size_t kRealtimeMessageMaximum = 1156;
inline constexpr std::size_t kRealtimeMessageMinimum = 57;
inline constexpr std::uint32_t kRealtimeUnitMaximum = 4'194'304;
inline constexpr std::size_t kRealtimePendingUnits = 4;
inline constexpr std::size_t kRealtimePendingBytes = 8'388'608;
inline constexpr double kRealtimeDeadline = 0.045;
inline constexpr double kRealtimeKeyDeadline = 0.120;
inline constexpr double kRealtimeIdle = 0.25;

struct RealtimeVideoAssembler {
    struct Partial {
        Kaldrevian::Bytes bytes; // the unit, zero-filled at its final size
        std::set<std::uint64_t> received;
        bool key = false;
        double began = 0;
        double progressed = 0;
        std::size_t pieceCount() const { return (bytes.size() + kRealtimePieceSize - 1) / kRealtimePieceSize; }
        bool complete() const { return received.size() == pieceCount(); }
    };
    struct Unit {
        Kaldrevian::Bytes bytes;
        bool key = false;
    };
    struct Diagnostics {
        std::int64_t idle = 0, incomplete = 0, late = 0, capacity = 0, metadata = 0, idrRecovery = 0, dependent = 0,
                     decoderPressure = 0;
    };

    RealtimeVideoAssembler(bool aggregateDependentDrops = true, bool keyframeDeadline = false)
        : aggregateDependentDrops(aggregateDependentDrops), keyframeDeadline(keyframeDeadline) {}

    std::map<std::uint64_t, std::shared_ptr<Partial>> pending;
    std::uint64_t next = 1;
    std::optional<double> lastDeliveredAt;
    bool idleObserved = false;
    Diagnostics diagnostics;
    bool waiting = true;
    bool localRecovery = false;
    bool aggregateDependentDrops = true;
    bool keyframeDeadline = false;
    std::uint64_t loss = 0;
    std::uint64_t delivered = 0;

    // The whole piece message (epoch included).
    std::vector<Unit> insert(Kaldrevian::ByteView message, Kaldrevian::ByteView epoch, double now);
    std::vector<Unit> expire(double now);

private:
    void expireInto(std::vector<Unit>& out, double now);
    void lose() {
        ++loss;
        waiting = true;
    }
};

} // namespace WindowsRemoteClient
