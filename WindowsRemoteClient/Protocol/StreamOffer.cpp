/*
 * Checks a stream offer and decides whether it can serve a requested video mode. The mode is
 * derived from a valid offer's presentation, and the fit and replacement checks both build on that
 * result, so an invalid offer fails them too.
 */
#include "WindowsRemoteClient/Protocol/StreamOffer.h"

#include <algorithm>
#include <cctype>

namespace WindowsRemoteClient {

bool WindowsZorvikStreamOffer::isValid() const {
    // The s2 presentation and version 1 go together: an empty optional differs from 1, so s2
    // without a version is refused, as is a version under another presentation.
    if (windowsS2Version && (*windowsS2Version != 1 || presentation != "s2")) return false;
    if (presentation == "s2" && windowsS2Version != 1) return false;
    if (version != 1 || codec != "hevc" || transport != "webRTC") return false;
    if (trackID.empty() || utf8Bytes(trackID) > 100) return false;
    return fps == 15 || fps == 30 || fps == 60 || fps == 90 || fps == 120;
}

std::optional<std::string> WindowsZorvikStreamOffer::videoMode() const {
    if (!isValid() || !presentation) return std::nullopt;
    if (*presentation == "pacedBacklog") return std::string(VideoMode::sillWebRTC);
    if (*presentation == "s2" && windowsS2Version == 1) return std::string(VideoMode::sillWebRTC);
    if (*presentation == "realtimeV1") return std::string(VideoMode::realtimeHEVC);
    return std::nullopt;
}

bool WindowsZorvikStreamOffer::isReplacement(const std::optional<WindowsZorvikStreamOffer>& previous,
                                             std::string_view mode) const {
    if (!previous) return false;
    return previous->videoMode() == mode && videoMode() == mode && previous->id != id;
}

std::string WindowsZorvikStreamOffer::streamEpoch() const {
    auto s = id.uuidString();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool keyframeDeadlineFits(const std::optional<std::int64_t>& version, std::string_view mode, bool hevcSettingsAccepted,
                          bool deadlineAccepted) {
    // Without an announced version the deadline must not have been accepted; with one, it must
    // have been, and in realtimeHEVC.
    if (!version) return !deadlineAccepted;
    return *version == 1 && mode == "realtimeHEVC" && hevcSettingsAccepted && deadlineAccepted;
}

bool WindowsZorvikStreamOffer::fitsMode(std::string_view mode, bool hevcSettingsAccepted, bool deadlineAccepted) const {
    const auto own = videoMode();
    if (!own || *own != mode) return false;
    if (!keyframeDeadlineFits(windowsRealtimeKeyframeDeadlineVersion, mode, hevcSettingsAccepted, deadlineAccepted))
        return false;
    // Outside realtimeHEVC the offer must not carry a settings version at all; inside it, version
    // 1 and the agreement are both needed.
    if (mode != "realtimeHEVC") return !windowsRealtimeHEVCSettingsVersion;
    return hevcSettingsAccepted && windowsRealtimeHEVCSettingsVersion == 1;
}

} // namespace WindowsRemoteClient
