#include "WindowsRemoteClient/Protocol/SettingsRecords.h"

#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include <algorithm>
#include <initializer_list>

namespace WindowsRemoteClient {

bool WindowsAutomaticQuality::isValid() const {
    return VideoPresets::contains(VideoPresets::automaticLongEdges, longEdge) && bitrate >= 1'000'000 &&
           bitrate <= 400'000'000 && fps >= 15 && fps <= 120;
}

bool WindowsConfigurationResult::isValidDisplayFitOutcome(std::string_view kind, std::string_view status,
                                                          std::string_view result) {
    if (kind != "displayFit" && kind != "video") return false;
    auto oneOf = [&](std::initializer_list<std::string_view> accepted) {
        return std::find(accepted.begin(), accepted.end(), result) != accepted.end();
    };
    if (status == "unchanged") return oneOf({"matched", "restored", "unavailable", "mirrored", "failed"});
    if (status == "rejected") return oneOf({"stale", "invalid", "busy", "unavailable", "screenDisabled"});
    if (status == "cancelled") return oneOf({"superseded", "cancelled"});
    return false;
}

} // namespace WindowsRemoteClient
