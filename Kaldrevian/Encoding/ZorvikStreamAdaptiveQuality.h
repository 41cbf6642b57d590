#pragma once
#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include <cstdint>
#include <limits>
#include <optional>

namespace Kaldrevian {

// The own stream's degradation level, 0 (full plan bit rate) to 5. Times are
// seconds of system uptime; owned by the stream engine on its network queue.
struct ZorvikStreamAdaptiveQuality {
    // The encoder policy the stream engine derives from the level.
    struct Output {
        std::int64_t bitrate = 0;
        std::int64_t fps = 0;
        double scale = 1;
        bool operator==(const Output&) const = default;
    };
    // The three queue-tuning values of the backlog sample.
    struct Tuning {
        double targetAge = 0.2; // seconds
        std::int64_t congestionSamples = 3;
        std::int64_t recoverySamples = 2;
        bool operator==(const Tuning&) const = default;
        // A zero field takes its default; an absent or invalid tuning all three.
        static Tuning from(const std::optional<MacVideoQueueTuning>& tuning);
    };

    std::int64_t level = 0;
    std::int64_t bad = 0;
    std::int64_t severe = 0;
    std::int64_t healthy = 0;
    double sampledAt = -std::numeric_limits<double>::infinity();
    double changedAt = -std::numeric_limits<double>::infinity();
    std::optional<std::int64_t> deliveredCeiling;

    // True when the level changed.
    bool updateForBacklog(std::int64_t backlogBytes, bool feedbackActive, bool progressing,
                          std::optional<double> deliveredBitrate, const std::optional<MacVideoQueueTuning>& tuning,
                          double now, double connectedAt, double oldestByteAge, double baselineRoundTrip,
                          double oldestFrameAge);
    bool updateForLoss(std::int64_t received, std::int64_t lost, std::optional<double> deliveredBitrate, double now,
                       double connectedAt);

private:
    void noteDelivered(std::optional<double> delivered);
};

} // namespace Kaldrevian
