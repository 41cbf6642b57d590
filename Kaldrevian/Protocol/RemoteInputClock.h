#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <limits>
#include <optional>

namespace Kaldrevian {

// The viewer's bounds on the host's wall clock, learnt from probe exchanges,
// from which input events take their time. One per peer; main actor only.
struct RemoteInputClock {
    struct Exchange {
        UUID sessionID;
        UUID nonce;
        double viewerSentMS = 0;
        std::optional<double> hostReceivedMS;
        std::optional<double> hostSentMS;

        bool isValid() const;
        bool isProbe() const { return !hostReceivedMS && !hostSentMS; }

        static auto wireFields() {
            using E = Exchange;
            using Wire::field;
            return std::tuple{field("sessionID", &E::sessionID), field("nonce", &E::nonce),
                              field("viewerSentMS", &E::viewerSentMS), field("hostReceivedMS", &E::hostReceivedMS),
                              field("hostSentMS", &E::hostSentMS)};
        }
        ZORVIK_WIRE_RECORD(Exchange)
    };
    struct Pending {
        Exchange probe;
        double sentUptime = 0;
    };
    struct Bounds {
        double lower = 0;
        double upper = 0;
        double at = 0; // viewer uptime, seconds
    };

    std::optional<Pending> pending;
    double lastProbe = -std::numeric_limits<double>::infinity();
    std::optional<Bounds> bounds;

    // Builds the next probe when one is due (3 s since the last) and the wall
    // time is usable; records it as pending.
    std::optional<Exchange> makeProbe(const UUID& sessionID, double wallMS, double uptime);
    bool receive(const Exchange& reply, double nowMS, double nowUptime);
    std::optional<std::int64_t> hostTime(double nowUptime) const;
};

} // namespace Kaldrevian
