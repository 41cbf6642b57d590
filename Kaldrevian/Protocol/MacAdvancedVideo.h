#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A viewer's tuning of the host's own-stream encoder and send queue, and the host's answer.
namespace Kaldrevian {

// Each field from a fixed set; 0 leaves it to the host's own behaviour.
struct MacVideoQueueTuning {
    std::int64_t frameLimit = 0;
    std::int64_t graceMilliseconds = 0;
    std::int64_t chunkBytes = 0;
    std::int64_t maxFrameKiB = 0;
    std::int64_t congestionAgeMs = 0;
    std::int64_t congestionSamples = 0;
    std::int64_t recoverySamples = 0;

    bool isValid() const;

    static auto wireFields() {
        using T = MacVideoQueueTuning;
        using Wire::field;
        return std::tuple{field("frameLimit", &T::frameLimit), field("graceMilliseconds", &T::graceMilliseconds),
                          field("chunkBytes", &T::chunkBytes), field("maxFrameKiB", &T::maxFrameKiB),
                          field("congestionAgeMs", &T::congestionAgeMs), field("congestionSamples", &T::congestionSamples),
                          field("recoverySamples", &T::recoverySamples)};
    }
    ZORVIK_WIRE_RECORD(MacVideoQueueTuning)
};

struct MacVideoQueueDefaults {
    std::int64_t frameLimit = 6;
    std::int64_t chunkBytes = 16348;
    std::int64_t congestionAgeMs = 200;
    std::int64_t congestionSamples = 3;
    std::int64_t recoverySamples = 2;
    std::optional<bool> supportsWANQueueTuning = true;

    static auto wireFields() {
        using D = MacVideoQueueDefaults;
        using Wire::field;
        return std::tuple{field("frameLimit", &D::frameLimit), field("chunkBytes", &D::chunkBytes),
                          field("congestionAgeMs", &D::congestionAgeMs), field("congestionSamples", &D::congestionSamples),
                          field("recoverySamples", &D::recoverySamples),
                          field("supportsWANQueueTuning", &D::supportsWANQueueTuning)};
    }
    ZORVIK_WIRE_RECORD(MacVideoQueueDefaults)
};

struct MacEncoderDiagnostics {
    std::optional<bool> realtime;
    std::optional<bool> allowsReordering;
    std::optional<std::int64_t> dataRateBytes;
    std::optional<double> dataRateSeconds;
    std::optional<bool> speedOverride;
    std::optional<bool> supportsOverrideRestore;

    static auto wireFields() {
        using D = MacEncoderDiagnostics;
        using Wire::field;
        return std::tuple{field("realtime", &D::realtime), field("allowsReordering", &D::allowsReordering),
                          field("dataRateBytes", &D::dataRateBytes), field("dataRateSeconds", &D::dataRateSeconds),
                          field("speedOverride", &D::speedOverride),
                          field("supportsOverrideRestore", &D::supportsOverrideRestore)};
    }
    ZORVIK_WIRE_RECORD(MacEncoderDiagnostics)
};

struct MacAdvancedVideoRequest {
    UUID sessionID;
    UUID epoch;
    UUID requestID;
    std::optional<bool> prioritizeSpeed;
    std::optional<MacVideoQueueTuning> queueTuning;
    std::optional<bool> clearSpeedOverride;

    // Either a speed preference or a valid tuning, never both; clearing the
    // kept preference only together with a speed preference.
    bool isAcceptableCombination() const;

    static auto wireFields() {
        using R = MacAdvancedVideoRequest;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID), field("epoch", &R::epoch), field("requestID", &R::requestID),
                          field("prioritizeSpeed", &R::prioritizeSpeed), field("queueTuning", &R::queueTuning),
                          field("clearSpeedOverride", &R::clearSpeedOverride)};
    }
    ZORVIK_WIRE_RECORD(MacAdvancedVideoRequest)
};

namespace MacAdvancedVideoStatus {
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view current = "current";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view unavailable = "unavailable";
inline constexpr std::string_view unknown = "unknown";
} // namespace MacAdvancedVideoStatus

struct MacAdvancedVideoResult {
    UUID sessionID;
    UUID epoch;
    UUID requestID;
    std::string status;
    std::optional<bool> prioritizeSpeed;
    std::optional<bool> speedModifiable;
    std::optional<std::int64_t> keyframeInterval;
    std::optional<bool> hardware;
    std::optional<MacVideoQueueTuning> queueTuning;
    std::optional<MacEncoderDiagnostics> diagnostics;
    std::optional<MacVideoQueueDefaults> queueDefaults;

    static auto wireFields() {
        using R = MacAdvancedVideoResult;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID), field("epoch", &R::epoch), field("requestID", &R::requestID),
                          field("status", &R::status), field("prioritizeSpeed", &R::prioritizeSpeed),
                          field("speedModifiable", &R::speedModifiable), field("keyframeInterval", &R::keyframeInterval),
                          field("hardware", &R::hardware), field("queueTuning", &R::queueTuning),
                          field("diagnostics", &R::diagnostics), field("queueDefaults", &R::queueDefaults)};
    }
    ZORVIK_WIRE_RECORD(MacAdvancedVideoResult)
};

} // namespace Kaldrevian
