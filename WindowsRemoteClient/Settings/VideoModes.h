#pragma once
// Video mode names and the options offered from what a Windows PC announces.
#include "WindowsRemoteClient/Protocol/SignalHello.h" // isStreamVideoMode

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WindowsRemoteClient {

// The mode's user-facing title, localised with the Korean text as key.
std::string videoModeTitle(std::string_view mode);

// The host's frame-rate list made usable: refused as a whole, never filtered
// entry by entry, so a host that announces nonsense offers nothing.
std::vector<std::int64_t> hostFrameRateOptions(const std::optional<std::vector<std::int64_t>>& hostList);
// The frame rates offered in "realtimeHEVC": capped by the local screen.
std::vector<std::int64_t> realtimeFrameRateOptions(const std::optional<std::vector<std::int64_t>>& hostList,
                                                   std::int64_t screenMaximum, bool lowPowerMode);
// The bitrates offered in a mode; the ceiling matters only for "realtimeHEVC".
std::vector<std::int64_t> bitrateOptions(const std::optional<std::vector<std::int64_t>>& hostList,
                                         std::string_view mode, std::int64_t ceilingBitrate);

} // namespace WindowsRemoteClient
