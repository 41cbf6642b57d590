#pragma once
#include "Kaldrevian/Protocol/SessionPeer.h"
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {

// Turns a pair of cumulative statistics counters (seconds, frames) into
// milliseconds per frame over the last interval.
struct MediaTimingAverage {
    struct Sample {
        std::string id;
        double seconds = 0;
        double frames = 0;
        bool operator==(const Sample&) const = default;
    };
    std::optional<Sample> previous;

    std::optional<double> update(const std::string& id, std::optional<double> seconds, std::optional<double> frames);
    bool operator==(const MediaTimingAverage&) const = default;
};

// The last remote loss report that was used, so one report counts once.
struct RemotePacketLossSample {
    struct Sample {
        std::string id;
        double timestamp = 0; // microseconds
        bool operator==(const Sample&) const = default;
    };
    std::optional<Sample> previous;

    // Loss in percent from a "remote-inbound-rtp" report, or none.
    std::optional<double> update(const std::string& id, double reportTimestampUS, double statsTimestampUS,
                                 std::optional<double> fractionLost);
    bool operator==(const RemotePacketLossSample&) const = default;
};

// Progress of the host's video encoder, for the stall detector.
struct HostVideoEncoderProgress {
    struct Sample {
        std::string id;
        double at = 0; // uptime seconds
        double encoded = 0;
        double sent = 0;
        double bytes = 0;
        bool operator==(const Sample&) const = default;
    };
    std::optional<Sample> previous;
    std::optional<double> stalledSince;
    bool recoveryAttempted = false;
    bool outputResumedAfterAttempt = false;

    // Video disabled or an unusable sample: the flags stay.
    void clearSamples() {
        previous.reset();
        stalledSince.reset();
    }
    bool operator==(const HostVideoEncoderProgress&) const = default;
};

std::string_view rawValue(ReceiveLatencyPolicy policy);
std::optional<ReceiveLatencyPolicy> receiveLatencyPolicy(std::string_view raw);

} // namespace Kaldrevian
