/*
 * Turns stream statistics into the picture size, frame rate and bit rate the encoder should use.
 * One AdaptiveQuality::observe() call runs the frame-rate cadence, the capture size of
 * latency-first streams and the bit-rate tier on the same sample. They count samples in a row, not
 * time, so their speed depends on how often samples arrive. The ceiling is synced before the tier
 * is read, and effectiveDecision() then joins tier, heat and cadence under that ceiling.
 */
#include "Kaldrevian/Encoding/AdaptiveQuality.h"
#include "Kaldrevian/Protocol/StreamMetrics.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

namespace {

// Present, finite and at least 0.
std::optional<double> valid(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
    return v;
}

bool isThermal(Platform::ThermalState s) {
    return s == Platform::ThermalState::serious || s == Platform::ThermalState::critical;
}

} // namespace

AdaptiveQualitySample AdaptiveQualitySample::from(const StreamMetrics& m, Platform::ThermalState thermal,
                                                  std::int64_t sourceWidth, std::int64_t sourceHeight) {
    AdaptiveQualitySample s;
    s.captureFPS = m.captureFPS;
    s.fps = m.fps;
    s.sendQueueMS = m.sendQueueMS;
    s.qualityLimitationReason = m.qualityLimitationReason;
    s.lossPercent = m.lossPercent;
    s.availableBitrate = m.availableBitrate;
    s.thermal = thermal;
    s.sourceWidth = sourceWidth;
    s.sourceHeight = sourceHeight;
    return s;
}

// ---------------------------------------------------------------------------

std::int64_t LatencyCaptureResolution::captureLongEdge() const {
    static constexpr std::array<double, 4> factors{1.0, 0.85, 0.7, 0.5};
    const auto S = sourceLongEdge;
    auto r = std::int64_t(std::trunc(double(S) * factors[std::size_t(std::clamp<std::int64_t>(level, 0, 3))]));
    // 1440 at level 3 gives 720 and is raised to 1280. A source of 1000 is raised too, then cut
    // back to 1000 below, so the picture is never enlarged.
    r = r < 1280 ? 1280 : r - (r % 2);
    return std::min(r, S);
}

void LatencyCaptureResolution::observeDelay(std::int64_t E, double D, bool reset, bool mayLower, bool strict) {
    const double high = strict ? 25 : 80;
    const double low = strict ? 8 : 20;
    // The three samples after a level change are used up without being judged. A new edge skips
    // that wait, starts a fresh record and has its first sample counted at once.
    if (E == sourceLongEdge) {
        if (settling >= 1) {
            settling -= 1;
            delayed = drained = 0;
            return;
        }
    } else {
        *this = LatencyCaptureResolution{E, 0, 0, 0, 0};
    }
    if (reset || !std::isfinite(D) || D < 0) {
        delayed = drained = 0;
        return;
    }
    if (D >= high) {
        delayed += 1;
        drained = 0;
        if (delayed >= (strict ? 2 : 3) && level < 3) {
            level += 1;
            delayed = drained = 0;
            settling = 3;
        }
        return;
    }
    delayed = 0;
    // A lower level means a larger picture. It takes six low delays in a row, so a middle delay or
    // a sample that forbids lowering starts the run over.
    if (D >= low || !mayLower) {
        drained = 0;
        return;
    }
    drained += 1;
    if (drained >= 6 && level >= 1) {
        level -= 1;
        delayed = drained = 0;
        settling = 3;
    }
}

// ---------------------------------------------------------------------------

void EncoderCadence::observe(const AdaptiveQualitySample& sample, std::int64_t ceilingFPS) {
    const auto target = std::clamp<std::int64_t>(ceilingFPS, 15, 120);
    if (target != ceiling) {
        limit = ceiling = target;
        overloaded = recovered = cooldown = 0;
    }
    const auto R = valid(sample.captureFPS);
    const auto S = valid(sample.fps);
    const auto Q = valid(sample.sendQueueMS);
    const auto& reason = sample.qualityLimitationReason;
    const double L = double(limit);
    // At a limit of 60, capture must reach 48 fps and the sent rate stay under 0.8 of it: with 60
    // captured, 47 sent lags and 48 does not.
    const bool lagging = R && S && *R >= 0.8 * L && *S < 0.8 * *R;
    const bool cpu = reason && *reason == "cpu";
    if (lagging && (cpu || (Q && *Q > 80))) {
        overloaded += 1;
        recovered = 0;
    } else if (!lagging && reason && !cpu && Q && *Q < 20 && (!R || *R < 0.8 * L || (S && *S >= 0.9 * *R))) {
        recovered += 1;
        overloaded = 0;
    } else {
        overloaded = recovered = 0;
    }
    // The counts above go on during the cooldown, so under lasting overload the seventh sample
    // after a step takes the next one.
    if (cooldown > 0) {
        cooldown -= 1;
        return;
    }
    // Steps lead from 60 to 50, 40 and 30, and 35 goes straight to 30. A limit of 30 or less is
    // not lowered.
    if (overloaded >= 3 && limit >= 31) {
        limit = limit > 40 ? limit - 10 : 30;
        overloaded = recovered = 0;
        cooldown = 6;
    } else if (recovered >= 6 && limit < ceiling) {
        limit = std::min(limit + 10, ceiling);
        overloaded = recovered = 0;
        cooldown = 6;
    }
}

// ---------------------------------------------------------------------------

std::array<QualityDecision, 5> AdaptiveQuality::ladder() const {
    const auto& C = ceiling;
    std::array<QualityDecision, 5> tiers;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        // Starts from a default decision, so only the fields copied below carry over from the
        // ceiling.
        QualityDecision d;
        const auto share = std::int64_t(std::trunc(tierShares[i] * double(C.bitrate)));
        // The floor lifts small shares, but not past the ceiling: 5 % of 3 Mbit/s is 150,000 and
        // becomes 250,000, while a ceiling of 200,000 stays 200,000.
        d.bitrate = std::min(std::max<std::int64_t>(share, 250'000), C.bitrate);
        d.longEdge = C.prioritizesLatency || C.userTuned ? C.longEdge : 4096;
        d.fps = C.fps;
        d.prioritizesLatency = C.prioritizesLatency;
        d.experimentalLatency = C.experimentalLatency;
        d.preservesResolution = C.preservesResolution;
        d.userTuned = C.userTuned;
        tiers[i] = d;
    }
    return tiers;
}

QualityDecision AdaptiveQuality::decision() const {
    if (ceiling.zorvikStreamMode) return ceiling;
    auto d = ladder()[std::size_t(tier)];
    if (!ceiling.userTuned) {
        if (ceiling.prioritizesLatency && !ceiling.preservesResolution)
            d.longEdge = std::min(latencyResolution.captureLongEdge(), ceiling.longEdge);
        if (thermalLimited) d.fps = std::min<std::int64_t>(d.fps, 30);
    }
    return d;
}

void AdaptiveQuality::syncCeiling(const QualityDecision& current) {
    if (current == ceiling) return;
    // thermalLimited is left alone: it follows the host's heat, not the ceiling.
    ceiling = current;
    tier = 4;
    stable = congested = 0;
    latencyResolution = LatencyCaptureResolution{};
}

QualityDecision AdaptiveQuality::observe(const AdaptiveQualitySample& sample, const QualityDecision& current,
                                         EncoderCadence& cadence) {
    cadence.observe(sample, current.fps);
    syncCeiling(current);
    const bool thermal = isThermal(sample.thermal);
    thermalLimited = thermal;

    const auto Q = valid(sample.sendQueueMS);
    const auto loss = valid(sample.lossPercent);
    std::optional<double> available;
    if (sample.availableBitrate && std::isfinite(*sample.availableBitrate) && *sample.availableBitrate > 0)
        available = sample.availableBitrate;
    const auto& reason = sample.qualityLimitationReason;
    const bool bandwidthLimited = reason && *reason == "bandwidth";
    const bool quietReason = reason && *reason == "none";
    const bool sourceKnown = sample.sourceWidth >= 1 && sample.sourceHeight >= 1;
    const bool experimental = ceiling.experimentalLatency;

    if (ceiling.prioritizesLatency && !ceiling.preservesResolution) {
        std::int64_t edge = ceiling.longEdge;
        if (sourceKnown) {
            // Measured from the ceiling, not from the lowered decision: an edge that moved with
            // the level would look like a new source and reset the record.
            const auto p = ceiling.encoderParameters(sample.sourceWidth, sample.sourceHeight);
            edge = std::max(p.width, p.height);
        }
        // Without a queue time the 0 is only a filler; the reset flag keeps it from counting as a
        // low delay.
        latencyResolution.observeDelay(edge, Q.value_or(0), !Q, !thermal && (!loss || *loss < 1), experimental);
    }

    bool congestedSample;
    if (ceiling.prioritizesLatency) congestedSample = Q && *Q >= (experimental ? 25 : 80);
    else congestedSample = (loss && *loss > 3) || (Q && *Q >= 250) || (Q && *Q > 100 && bandwidthLimited);
    // Pressure alone does not lower the tier. It blocks stability, and such a sample then clears
    // both counts.
    const bool pressure = thermal || (loss && *loss >= 1);

    bool stableSample = false;
    if (!congestedSample && !pressure) {
        if (!Q && !available) {
            // A stack that reports neither the send-queue time nor the
            // available bit rate (GStreamer's webrtcbin) could lower the tier
            // on loss but never raise it again; clean loss is what it has.
            stableSample = loss.has_value();
        } else if (ceiling.prioritizesLatency) {
            stableSample = Q && *Q < (experimental ? 8 : 20);
        } else {
            // At tier 4 the next tier is tier 4 itself.
            const auto next = ladder()[std::size_t(std::min<std::int64_t>(tier + 1, 4))];
            const auto nextBitrate =
                sourceKnown ? next.encoderParameters(sample.sourceWidth, sample.sourceHeight).bitrate : next.bitrate;
            stableSample = (Q && (*Q < 20 || (*Q < 100 && quietReason))) ||
                           (available && *available > 1.2 * double(nextBitrate));
        }
    }

    if (congestedSample) {
        congested += 1;
        stable = 0;
        if (congested >= (experimental ? 1 : 2)) {
            tier = std::max<std::int64_t>(tier - 1, 0);
            congested = 0;
        }
    } else if (stableSample) {
        congested = 0;
        stable += 1;
        if (experimental) {
            if (stable >= 6) {
                tier = std::min<std::int64_t>(tier + 1, 4);
                stable = 0;
            }
        } else if (stable >= 3) {
            tier = 4;
            stable = 0;
        }
    } else {
        congested = stable = 0;
    }
    return effectiveDecision(current, cadence);
}

QualityDecision AdaptiveQuality::effectiveDecision(const QualityDecision& current, const EncoderCadence& cadence) {
    syncCeiling(current);
    auto d = decision();
    // The limit applies only to the frame rate it was formed under. A decision held to 30 by heat
    // against a cadence ceiling of 60 skips it, and so does a new ceiling the cadence has not yet
    // observed.
    if (!d.zorvikStreamMode && !d.userTuned && cadence.ceiling == d.fps) d.fps = std::min(d.fps, cadence.limit);
    return d;
}

} // namespace Kaldrevian
