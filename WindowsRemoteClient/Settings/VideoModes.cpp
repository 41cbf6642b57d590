/*
 * Turns a mode name into its title, and the lists a host announces into the frame rates and
 * bitrates to offer. Frame rates are first checked as a whole list, and the realtime variant then
 * applies its cap to the result. An absent list and an empty one differ for frame rates: the first
 * gives the built-in rates, the second nothing. For bitrates the mode decides how the host's list
 * is treated.
 */
#include "WindowsRemoteClient/Settings/VideoModes.h"

#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include "Platform/Core/Localization.h"

#include <algorithm>
#include <set>

namespace WindowsRemoteClient {

using namespace VideoPresets;

// Matching is exact, and a name not listed here, such as "S2", falls through to the last title.
std::string videoModeTitle(std::string_view mode) {
    if (mode == "s2") return Platform::localized("일반 모드");
    if (mode == "testS" || mode == "realtimeHEVC") return Platform::localized("저지연 모드");
    return Platform::localized("최고화질 모드");
}

namespace {
bool distinct(const std::vector<std::int64_t>& list) {
    return std::set<std::int64_t>(list.begin(), list.end()).size() == list.size();
}
} // namespace

std::vector<std::int64_t> hostFrameRateOptions(const std::optional<std::vector<std::int64_t>>& hostList) {
    if (!hostList) return {hostFrameRatesWhenNone.begin(), hostFrameRatesWhenNone.end()};
    const auto& list = *hostList;
    if (list.empty() || list.size() > 5 || !distinct(list)) return {};
    // One unknown rate voids the list: {60, 24} gives nothing, not {60}.
    for (auto v : list)
        if (!contains(frameRates, v)) return {};
    auto sorted = list;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::vector<std::int64_t> realtimeFrameRateOptions(const std::optional<std::vector<std::int64_t>>& hostList,
                                                   std::int64_t screenMaximum, bool lowPowerMode) {
    // Unlike the list check, the cap drops single entries: {30, 60, 90, 120} on a screen of 100
    // leaves {30, 60, 90}.
    const auto cap = std::min<std::int64_t>(screenMaximum, lowPowerMode ? 60 : 120);
    std::vector<std::int64_t> out;
    for (auto v : hostFrameRateOptions(hostList))
        if (v <= cap) out.push_back(v);
    return out;
}

std::vector<std::int64_t> bitrateOptions(const std::optional<std::vector<std::int64_t>>& hostList,
                                         std::string_view mode, std::int64_t ceilingBitrate) {
    if (mode == "realtimeHEVC") {
        std::vector<std::int64_t> allowed(defaultOfferedBitrates.begin(), defaultOfferedBitrates.end());
        allowed.insert(allowed.end(), highRealtimeBitrates.begin(), highRealtimeBitrates.end());
        // A missing list offers nothing here, where the frame rates would fall back to defaults.
        if (!hostList || hostList->empty() || hostList->size() > allowed.size() || !distinct(*hostList)) return {};
        for (auto v : *hostList)
            if (!contains(allowed, v) || v > ceilingBitrate) return {};
        auto sorted = *hostList;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    static const std::vector<std::int64_t> exact{3'000'000, 5'000'000, 10'000'000, 15'000'000, 20'000'000};
    // Vector equality includes order, so the same five values in descending order get the
    // defaults. The ceiling plays no part in this branch.
    if (hostList && *hostList == exact) return exact;
    return {defaultOfferedBitrates.begin(), defaultOfferedBitrates.end()};
}

} // namespace WindowsRemoteClient
