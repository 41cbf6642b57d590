/*
 * Checks video choices against the preset lists and lowers automatic limits to what a host offers.
 * Each value must be an exact list member; nothing is rounded.
 */
#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include <algorithm>

namespace WindowsRemoteClient {

using namespace VideoPresets;

bool WindowsVideoSettings::isValid(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    return contains(manualLongEdges, longEdge) && contains(frameRates, fps) && contains(manualBitrates, bitrate);
}

bool WindowsAutomaticVideoLimits::isValid(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    return contains(automaticLongEdges, longEdge) && contains(frameRates, fps) &&
           contains(automaticBitrates, bitrate);
}

namespace {
// The largest value of `from` that is in `allowed` and not above `limit`.
std::optional<std::int64_t> largestWithin(std::span<const std::int64_t> from, std::span<const std::int64_t> allowed,
                                          std::int64_t limit) {
    // Empty until a value qualifies. The lists need not be sorted, and duplicates do no harm.
    std::optional<std::int64_t> best;
    for (auto v : from)
        if (contains(allowed, v) && v <= limit && (!best || v > *best)) best = v;
    return best;
}
} // namespace

std::optional<WindowsAutomaticVideoLimits>
WindowsAutomaticVideoLimits::fitted(std::span<const std::int64_t> hostFrameRates,
                                    std::span<const std::int64_t> hostBitrates, std::int64_t maximumLongEdge) const {
    if (!isValid()) return std::nullopt;
    // The tighter of the two bounds wins: with a longEdge of 3840 and a maximumLongEdge of 2000
    // the search stops at 2000 and yields 1920.
    auto edge = largestWithin(automaticLongEdges, automaticLongEdges, std::min(maximumLongEdge, longEdge));
    auto rate = largestWithin(hostFrameRates, frameRates, fps);
    auto bits = largestWithin(hostBitrates, automaticBitrates, bitrate);
    // One missing value voids the whole result, so a caller gets no partly fitted limits.
    if (!edge || !rate || !bits) return std::nullopt;
    return WindowsAutomaticVideoLimits{*edge, *rate, *bits};
}

} // namespace WindowsRemoteClient
