#pragma once
// Records the host model keeps for the displays, closed-lid and power subsystem.
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Kaldrevian/Protocol/InputEvent.h"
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
        std::string localizedDescription() const override {
            return Platform::localized("접속 허용 상태가 바뀌어 다시 확인하고 있어요.");
        }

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

    // Background deadline of a viewer app that went to the background.
    static constexpr double backgroundGraceSeconds = 60;
    // Accepted age of an event: 250 ms ahead of the host's clock to 2000 ms behind it.
    static constexpr std::int64_t earliestFutureMS = 250, latestPastMS = 2000;
    // Counts a current, valid event of an input channel; now: wall ms since 1970.
    void noteInput(const InputEvent& event, const UUID& sessionID, const UUID& geometryEpoch, bool viaPointerFast,
                   double uptime, std::int64_t now);
    // A heartbeat sent as a control message: its epoch may be either one.
    void noteHeartbeat(const InputEvent& event, const UUID& sessionID, const std::optional<UUID>& preVideoEpoch,
                       const std::optional<UUID>& geometryEpoch, double uptime, std::int64_t now);
    bool operator==(const ViewerPresence&) const = default;
};

} // namespace Kaldrevian
