#pragma once
// The viewer's side of automatic video: the report counter and the status text
// of the PC's current choice.
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

// Numbers the decode reports; one per viewer, reports at least half a second apart.
struct WindowsAutomaticFeedbackState {
    static constexpr double minimumInterval = 0.5; // seconds of uptime
    std::uint64_t sequence = 0;
    double lastSent = -std::numeric_limits<double>::infinity();

    // The number of the report to send now, or none when it is too soon.
    std::optional<std::uint64_t> next(double uptime);
};

// "긴 변 2560px · 60 FPS · 12.5 Mbps".
std::string automaticQualityText(const WindowsAutomaticQuality& quality);

} // namespace WindowsRemoteClient
