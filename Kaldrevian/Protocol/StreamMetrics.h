/*
 * Plain value types that carry measurements of a video connection to the overlay and to the health
 * diagnosis. Empty optionals mean "not measured", which overlayText shows as a dash or a left-out
 * line, so zero remains a real reading.
 */
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Kaldrevian {

// One sample for the rolling connection-health diagnosis.
struct ConnectionHealthSample {
    std::string path;
    std::optional<double> rttMS;
    std::optional<double> lossPercent;
    std::optional<std::int64_t> unansweredChecks;
    bool applicationRTT = false;
    std::optional<double> encodeMS;
    std::optional<double> decodeMS;
    std::optional<double> queueMS;
    bool operator==(const ConnectionHealthSample&) const = default;
};

// How the peer's video connection performs; reported once a second.
struct StreamMetrics {
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    // The clock's epoch after plain construction; initial() sets the current time instead.
    std::chrono::system_clock::time_point started;
    std::string resolution = "—";
    // In bits per second, since overlayText divides it by a million; mbps below is already in
    // megabits and is printed as it is.
    std::optional<double> availableBitrate;
    std::string connectionType = "Negotiating";
    std::string codec = "—";
    std::optional<double> fps;
    std::optional<double> mbps;
    std::optional<double> rttMS;
    std::optional<double> encodeMS;
    std::optional<double> decodeMS;
    std::optional<double> bufferMS;
    std::optional<double> minimumBufferMS;
    std::optional<double> presentationQueueMS;
    std::optional<double> drawSubmissionMS;
    std::optional<double> configuredFPS;
    std::optional<double> bitrateCeilingBps;
    std::optional<double> encoderTargetBitrateBps;
    std::optional<double> sendQueueMS;
    std::optional<double> targetBufferMS;
    std::optional<double> captureFPS;
    std::optional<double> staleCaptureDrops;
    std::optional<double> captureAgeMS;
    std::optional<double> sourceSubmitMS;
    std::optional<double> averageQP;
    std::optional<std::string> qualityLimitationReason;
    std::optional<std::string> encoderImplementation;
    std::optional<bool> powerEfficientEncoder;
    std::optional<std::string> codecParameters;
    std::optional<double> lossPercent;
    // Carried along for the diagnosis; overlayText does not read it.
    ConnectionHealthSample connectionHealth;

    static StreamMetrics initial();
    std::string overlayText() const;
    // Compares started as well, so two sets from initial() taken at different moments are unequal.
    bool operator==(const StreamMetrics&) const = default;
};

} // namespace Kaldrevian
