#pragma once
// The Windows viewer's latency readout: the last trustworthy round trip of
// the connection, labelled by how it was measured, forgotten when the path or
// the kind of measurement changes and not shown once older than 5 s.
#include "Kaldrevian/Protocol/StreamMetrics.h"

#include <optional>
#include <string>
#include <utility>

namespace WindowsRemoteClient {

struct ConnectionLatencyOverlay {
    struct RoundTrip {
        double ms = 0;
        double at = 0; // seconds on the caller's clock
        bool operator==(const RoundTrip&) const = default;
    };
    std::string path;
    bool applicationRTT = false;
    std::optional<RoundTrip> roundTrip;

    void update(const Kaldrevian::ConnectionHealthSample& sample, double now);
    // The label and the fresh value, if any.
    std::pair<std::string, std::optional<double>> roundTripRow(double now) const;
    static std::string millisecondsText(std::optional<double> ms);
    bool operator==(const ConnectionLatencyOverlay&) const = default;
};

} // namespace WindowsRemoteClient
