#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <optional>
#include <string>

namespace Kaldrevian {

// The host's latest stream timing figures, sent as `videoTiming`.
struct SenderVideoTiming {
    std::string trackID;
    std::optional<double> encodeMS;
    std::optional<double> sendQueueMS;
    std::optional<double> captureAgeMS;
    std::optional<double> captureFPS;
    std::optional<double> staleCaptureDrops;
    std::optional<double> sourceSubmitMS;
    std::optional<double> averageQP;
    std::optional<std::string> encoderImplementation;
    std::optional<std::string> qualityLimitationReason;
    std::optional<double> configuredFPS;
    std::optional<double> bitrateCeilingBps;
    std::optional<double> encoderTargetBitrateBps;

    static auto wireFields() {
        using T = SenderVideoTiming;
        using Wire::field;
        return std::tuple{field("trackID", &T::trackID), field("encodeMS", &T::encodeMS),
                          field("sendQueueMS", &T::sendQueueMS), field("captureAgeMS", &T::captureAgeMS),
                          field("captureFPS", &T::captureFPS), field("staleCaptureDrops", &T::staleCaptureDrops),
                          field("sourceSubmitMS", &T::sourceSubmitMS), field("averageQP", &T::averageQP),
                          field("encoderImplementation", &T::encoderImplementation),
                          field("qualityLimitationReason", &T::qualityLimitationReason),
                          field("configuredFPS", &T::configuredFPS), field("bitrateCeilingBps", &T::bitrateCeilingBps),
                          field("encoderTargetBitrateBps", &T::encoderTargetBitrateBps)};
    }
    ZORVIK_WIRE_RECORD(SenderVideoTiming)
};

} // namespace Kaldrevian
