#pragma once
// Records the host model keeps for the displays, closed-lid and power subsystem.
#include "Platform/Core/Error.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <optional>
#include <string>

namespace Kaldrevian {

// Whether the host is to be made reachable again, and what holds it back.
struct MacHostRecoveryIntent {
    bool requested = false;
    bool sleeping = false;
    bool backgroundNetworkAvailable = false;
    Platform::UUID generation = Platform::UUID::random();
    std::optional<double> probeAfter; // seconds of system uptime
    bool operator==(const MacHostRecoveryIntent&) const = default;
};

struct MacHostAccountRefresh {
    class Failure : public Platform::Error {
    public:
        enum class Kind { unsettled };
        static Failure unsettled() { return Failure(Kind::unsettled); }
        explicit Failure(Kind kind) : Error("MacHostAccountRefresh.Failure.unsettled"), kind_(kind) {}
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };
};

// The stamps of the connected viewer's presence.
struct ViewerPresence {
    // System-uptime seconds.
    std::optional<double> transportLossAt;
    std::optional<double> lastSeen;
    std::optional<double> backgroundUntil;
    std::uint64_t reliableSequence = 0;
    std::uint64_t pointerSequence = 0;
    bool operator==(const ViewerPresence&) const = default;
};

} // namespace Kaldrevian
