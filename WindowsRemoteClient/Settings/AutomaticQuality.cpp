#include "WindowsRemoteClient/Settings/AutomaticQuality.h"

#include <fmt/format.h>

namespace WindowsRemoteClient {

std::optional<std::uint64_t> WindowsAutomaticFeedbackState::next(double uptime) {
    if (!std::isfinite(uptime)) return std::nullopt;
    if (uptime - lastSent < minimumInterval) return std::nullopt;
    // The PC reads the number as a signed 64-bit value.
    if (sequence >= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    ++sequence;
    lastSent = uptime;
    return sequence;
}

std::string automaticQualityText(const WindowsAutomaticQuality& quality) {
    // fmt formats without the process locale, so the decimal point stays a point.
    return fmt::format("긴 변 {}px · {} FPS · {:.1f} Mbps", quality.longEdge, quality.fps,
                       double(quality.bitrate) / 1'000'000.0);
}

} // namespace WindowsRemoteClient
