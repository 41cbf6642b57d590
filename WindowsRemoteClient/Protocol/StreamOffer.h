#pragma once
// The PC's own-stream offer: its identity, codec, carrier and presentation.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

// The keyframe-deadline rule the offer and ready checks share, on the version the PC announced.
bool keyframeDeadlineFits(const std::optional<std::int64_t>& version, std::string_view mode, bool hevcSettingsAccepted,
                          bool deadlineAccepted);

namespace VideoMode {
inline constexpr std::string_view sillWebRTC = "sillWebRTC";
inline constexpr std::string_view realtimeHEVC = "realtimeHEVC";
inline constexpr std::string_view standard = "standard";
} // namespace VideoMode

struct WindowsZorvikStreamOffer {
    std::int64_t version = 1;
    UUID id;
    std::string trackID;
    std::int64_t fps = 60;
    std::string codec = "hevc";
    std::string transport = "webRTC";
    std::optional<std::string> presentation;
    std::optional<std::int64_t> windowsS2Version;
    std::optional<std::int64_t> windowsRealtimeHEVCSettingsVersion;
    std::optional<std::int64_t> windowsRealtimeKeyframeDeadlineVersion;

    bool isValid() const;
    // "sillWebRTC", "realtimeHEVC" or none.
    std::optional<std::string> videoMode() const;
    // Whether this offer may serve the requested mode under the hellos' agreed contracts.
    bool fitsMode(std::string_view mode, bool hevcSettingsAccepted, bool deadlineAccepted) const;
    // A changed offer of the running mode, taken in place.
    bool isReplacement(const std::optional<WindowsZorvikStreamOffer>& previous, std::string_view mode) const;
    // The 36-byte lower-case text of id that prefixes every message of the stream.
    std::string streamEpoch() const;

    static auto wireFields() {
        using O = WindowsZorvikStreamOffer;
        using Wire::field;
        return std::tuple{field("version", &O::version),
                          field("id", &O::id),
                          field("trackID", &O::trackID),
                          field("fps", &O::fps),
                          field("codec", &O::codec),
                          field("transport", &O::transport),
                          field("presentation", &O::presentation),
                          field("windowsS2Version", &O::windowsS2Version),
                          field("windowsRealtimeHEVCSettingsVersion", &O::windowsRealtimeHEVCSettingsVersion),
                          field("windowsRealtimeKeyframeDeadlineVersion", &O::windowsRealtimeKeyframeDeadlineVersion)};
    }
    WINDOWS_WIRE_RECORD(WindowsZorvikStreamOffer)
};

} // namespace WindowsRemoteClient
