#include "Kaldrevian/Protocol/SessionReady.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

double SessionReady::currentWallMS() { return Platform::wallSecondsSince1970() * 1000; }

bool SessionReady::isValid() const { return isValid(currentWallMS()); }

bool SessionReady::isValid(double receiverNowMS) const {
    if (!geometry.isValid()) return false;
    if (videoTrackID.empty() || videoTrackID.size() > 100) return false;
    if (displays.size() > 32) return false;
    if (currentDisplayID) {
        if (std::none_of(displays.begin(), displays.end(), [&](const RemoteDisplay& d) { return d.id == *currentDisplayID; }))
            return false;
    }
    return std::isfinite(hostTimestampMS) && std::fabs(hostTimestampMS - receiverNowMS) <= 86'400'000;
}

std::optional<std::uint32_t> resolveDisplayID(std::optional<std::uint32_t> preferred, std::uint32_t fallback,
                                              const std::vector<RemoteDisplay>& displays) {
    auto has = [&](std::uint32_t id) {
        return std::any_of(displays.begin(), displays.end(), [id](const RemoteDisplay& d) { return d.id == id; });
    };
    if (preferred && has(*preferred)) return preferred;
    if (displays.empty()) return std::nullopt;
    if (has(fallback)) return fallback;
    if (displays.size() == 1) return displays.front().id;
    return std::nullopt;
}

std::optional<std::uint32_t> chooseCaptureDisplayID(const std::vector<std::uint32_t>& ids, std::optional<std::uint32_t> preferred,
                                                    std::optional<std::uint32_t> fallback, std::optional<std::uint32_t> excluded) {
    auto contains = [](const std::vector<std::uint32_t>& v, std::uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); };
    if (preferred && contains(ids, *preferred)) return preferred;
    std::vector<std::uint32_t> candidates;
    for (auto id : ids)
        if (!excluded || id != *excluded) candidates.push_back(id);
    std::sort(candidates.begin(), candidates.end());
    if (fallback && contains(candidates, *fallback)) return fallback;
    if (!candidates.empty()) return candidates.front();
    if (!ids.empty()) return *std::min_element(ids.begin(), ids.end());
    return std::nullopt;
}

} // namespace Kaldrevian
