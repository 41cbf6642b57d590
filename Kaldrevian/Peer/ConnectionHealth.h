#pragma once
// Interval counters that turn the stack's cumulative ICE and RTP counters
// into per-interval values for the connection-health sample, and the short
// ICE evidence text quoted in connection diagnostics.
#include "Platform/WebRTC/PeerConnection.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// Connectivity checks sent on one candidate pair without any answer.
struct ConnectionHealthChecks {
    struct Reading {
        std::string id;
        double requests = 0, responses = 0, at = 0;
    };
    std::optional<Reading> previous;
    std::optional<double> unansweredSince, lastRequestAt;
    double unanswered = 0;
    std::optional<double> update(const std::string& id, std::optional<double> requestsSent, std::optional<double> responsesReceived,
                                 double at);
};

// Mean round trip of the responses since the previous reading, ms.
struct ConnectionHealthRTT {
    struct Reading {
        std::string id;
        double total = 0, count = 0;
    };
    std::optional<Reading> previous;
    std::optional<double> update(const std::string& id, std::optional<double> totalRoundTripTime, std::optional<double> responsesReceived);
};

// Loss of the received video over an interval of at least 50 packets, percent.
struct ConnectionHealthLoss {
    struct Reading {
        std::string id;
        double received = 0, lost = 0, at = 0;
    };
    std::optional<Reading> previous;
    std::optional<double> update(const std::string& id, std::optional<double> packetsReceived, std::optional<double> packetsLost, double at);
};

struct DirectICEEvidence {
    using Entry = std::map<std::string, Platform::WebRTC::StatisticsValue>;
    struct Count {
        std::int64_t sum = 0;
        int measured = 0;
        int entries = 0;
    };
    double capturedAt = 0;
    std::int64_t revision = 0;
    std::string summary;

    static DirectICEEvidence make(const std::vector<Entry>& pairs, const std::vector<Entry>& local, const std::vector<Entry>& remote,
                                  const std::vector<Entry>& transports, std::int64_t revision, double capturedAt);
    static Count sumCounter(const std::string& member, const std::vector<Entry>& entries);
    static std::string countSummary(const Count& count);
    static std::string histogram(const std::string& member, const std::vector<Entry>& entries, const std::vector<std::string>& known);
};

} // namespace Kaldrevian
