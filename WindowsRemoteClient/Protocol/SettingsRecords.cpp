#include "WindowsRemoteClient/Protocol/SettingsRecords.h"

#include "WindowsRemoteClient/Protocol/VideoSettings.h"

namespace WindowsRemoteClient {

bool WindowsAutomaticQuality::isValid() const {
    return VideoPresets::contains(VideoPresets::automaticLongEdges, longEdge) && bitrate >= 1'000'000 &&
           bitrate <= 400'000'000 && fps >= 15 && fps <= 120;
}

} // namespace WindowsRemoteClient
