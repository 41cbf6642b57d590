#pragma once
#include "Kaldrevian/Protocol/QualityDecision.h"
#include "Platform/Core/ThermalState.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Kaldrevian {

struct StreamMetrics;

// One statistics sample of the peer connection with the host's own state.
// Values are taken as reported; the controllers decide what is valid.
struct AdaptiveQualitySample {
    std::optional<double> captureFPS;
    std::optional<double> fps;
    std::optional<double> sendQueueMS;
    std::optional<std::string> qualityLimitationReason;
    std::optional<double> lossPercent;
    std::optional<double> availableBitrate;
    Platform::ThermalState thermal = Platform::ThermalState::nominal;
    std::int64_t sourceWidth = 0, sourceHeight = 0; // 0: not known

    static AdaptiveQualitySample from(const StreamMetrics& metrics, Platform::ThermalState thermal,
                                      std::int64_t sourceWidth, std::int64_t sourceHeight);
};

// Lowers the capture resolution while the send queue delays a latency-first stream.
struct LatencyCaptureResolution {
    std::int64_t sourceLongEdge = 4096;
    std::int64_t level = 0; // 0...3
    std::int64_t delayed = 0;
    std::int64_t drained = 0;
    std::int64_t settling = 0;
    bool operator==(const LatencyCaptureResolution&) const = default;

    std::int64_t captureLongEdge() const;
    void observeDelay(std::int64_t sourceLongEdge, double delayMS, bool reset, bool mayLower, bool strict);
};

// The encoder's frame-rate limit, lowered while it cannot keep up with capture.
struct EncoderCadence {
    std::int64_t limit = 60;
    std::int64_t ceiling = 60;
    std::int64_t overloaded = 0;
    std::int64_t recovered = 0;
    std::int64_t cooldown = 0;
    bool operator==(const EncoderCadence&) const = default;

    void observe(const AdaptiveQualitySample& sample, std::int64_t ceilingFPS);
};

// The bit-rate tier under the viewer's ceiling. Owned by the host model with
// one EncoderCadence; main actor only.
struct AdaptiveQuality {
    QualityDecision ceiling = QualityDecision::defaults(QualityProfile::automatic);
    std::int64_t tier = 4; // 0...4
    std::int64_t stable = 0;
    std::int64_t congested = 0;
    bool thermalLimited = false;
    LatencyCaptureResolution latencyResolution;

    static constexpr std::array<double, 5> tierShares{0.05, 0.15, 0.40, 0.65, 1.00};

    std::array<QualityDecision, 5> ladder() const;
    // The current tier's decision; the tier must lie in 0...4.
    QualityDecision decision() const;

    QualityDecision observe(const AdaptiveQualitySample& sample, const QualityDecision& currentCeiling,
                            EncoderCadence& cadence);
    QualityDecision effectiveDecision(const QualityDecision& currentCeiling, const EncoderCadence& cadence);

private:
    void syncCeiling(const QualityDecision& currentCeiling);
};

} // namespace Kaldrevian
