#pragma once
// The PC encoder's description: its tunable parameters, each with a
// descriptor, and the video configuration in force; and whether the viewer
// may ask for a value.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WindowsRemoteClient {

struct WindowsAdvancedVideoField {
    std::optional<bool> supported;
    std::optional<bool> modifiable;
    std::optional<std::int64_t> current;
    std::optional<std::int64_t> defaultValue;
    std::optional<std::string> defaultState; // the encoder's word, carried
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;
    std::optional<std::int64_t> step;
    std::vector<std::int64_t> values; // required, may be empty; when not, it decides alone

    // The descriptor admits the value as a requested one.
    bool accepts(std::int64_t value) const;

    static auto wireFields() {
        using F = WindowsAdvancedVideoField;
        using Wire::field;
        return std::tuple{field("supported", &F::supported), field("modifiable", &F::modifiable),
                          field("current", &F::current),     field("defaultValue", &F::defaultValue),
                          field("defaultState", &F::defaultState), field("minimum", &F::minimum),
                          field("maximum", &F::maximum),     field("step", &F::step),
                          field("values", &F::values)};
    }
    WINDOWS_WIRE_RECORD(WindowsAdvancedVideoField)
};

struct WindowsAdvancedVideoFields {
    WindowsAdvancedVideoField gopFrames, rateControl, qualityVsSpeed, quality;
    std::optional<WindowsAdvancedVideoField> maxQueuedFrames, maxFrameKiB, queueAgeMs, deltaQueueKiB, sendBufferKiB,
        chunkBytes, recoveryIntervalMs, pressureAgeMs, pressureDurationMs, recoveryStableMs, rateDownPercent;

    // The viewer may ask for the value of the parameter (its exact key): the
    // viewer's own range and the PC's descriptor both admit it.
    bool allows(std::string_view key, std::int64_t value) const;

    static auto wireFields() {
        using F = WindowsAdvancedVideoFields;
        using Wire::field;
        return std::tuple{field("gopFrames", &F::gopFrames),
                          field("rateControl", &F::rateControl),
                          field("qualityVsSpeed", &F::qualityVsSpeed),
                          field("quality", &F::quality),
                          field("maxQueuedFrames", &F::maxQueuedFrames),
                          field("maxFrameKiB", &F::maxFrameKiB),
                          field("queueAgeMs", &F::queueAgeMs),
                          field("deltaQueueKiB", &F::deltaQueueKiB),
                          field("sendBufferKiB", &F::sendBufferKiB),
                          field("chunkBytes", &F::chunkBytes),
                          field("recoveryIntervalMs", &F::recoveryIntervalMs),
                          field("pressureAgeMs", &F::pressureAgeMs),
                          field("pressureDurationMs", &F::pressureDurationMs),
                          field("recoveryStableMs", &F::recoveryStableMs),
                          field("rateDownPercent", &F::rateDownPercent)};
    }
    WINDOWS_WIRE_RECORD(WindowsAdvancedVideoFields)
};

struct WindowsAdvancedVideoConfiguration {
    std::optional<std::uint32_t> displayID;
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    bool automatic = false;
    bool fixedVideo = false;
    std::optional<std::int64_t> automaticMaxLongEdge;

    static auto wireFields() {
        using C = WindowsAdvancedVideoConfiguration;
        using Wire::field;
        return std::tuple{field("displayID", &C::displayID), field("longEdge", &C::longEdge), field("fps", &C::fps),
                          field("bitrate", &C::bitrate),     field("automatic", &C::automatic),
                          field("fixedVideo", &C::fixedVideo), field("automaticMaxLongEdge", &C::automaticMaxLongEdge)};
    }
    WINDOWS_WIRE_RECORD(WindowsAdvancedVideoConfiguration)
};

// One parameter of the encoder to set to one value.
struct WindowsAdvancedVideoRequest {
    std::string field; // a key of WindowsAdvancedVideoFields
    std::int64_t value = 0;

    static auto wireFields() {
        using R = WindowsAdvancedVideoRequest;
        return std::tuple{Wire::field("field", &R::field), Wire::field("value", &R::value)};
    }
    WINDOWS_WIRE_RECORD(WindowsAdvancedVideoRequest)
};

// The PC's outcome of an advanced request: the parameter and value echoed,
// what the encoder read back, and the description as it stands after it.
struct WindowsAdvancedVideoResult {
    std::string field;
    std::int64_t requestedValue = 0;
    std::optional<std::int64_t> readbackValue;
    std::string rollback; // "notNeeded", "unknown", or another word: not applied
    std::string status;   // "applied", "unknown", or another word: not applied
    WindowsAdvancedVideoFields fields;
    WindowsAdvancedVideoConfiguration configuration;

    static auto wireFields() {
        using R = WindowsAdvancedVideoResult;
        using Wire::field;
        return std::tuple{field("field", &R::field),         field("requestedValue", &R::requestedValue),
                          field("readbackValue", &R::readbackValue), field("rollback", &R::rollback),
                          field("status", &R::status),       field("fields", &R::fields),
                          field("configuration", &R::configuration)};
    }
    WINDOWS_WIRE_RECORD(WindowsAdvancedVideoResult)
};

} // namespace WindowsRemoteClient
