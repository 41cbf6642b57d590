#pragma once
// The Windows quality values: a named profile and explicit settings. Separate
// types from the Mac protocol's records of the same short names.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace WindowsRemoteClient {

enum class QualityProfile { autoProfile, economy, text, smooth, custom };
constexpr auto wireRawValues(QualityProfile) {
    using P = QualityProfile;
    return std::array<std::pair<P, std::string_view>, 5>{{
        {P::autoProfile, "auto"}, {P::economy, "economy"}, {P::text, "text"}, {P::smooth, "smooth"}, {P::custom, "custom"}}};
}
// The listed values; "text" and "smooth" are read and written but not listed.
constexpr std::array<QualityProfile, 3> allQualityProfiles{QualityProfile::autoProfile, QualityProfile::economy,
                                                          QualityProfile::custom};

// No range check of its own; keys other than the three are dropped.
struct QualitySettings {
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    static auto wireFields() {
        using S = QualitySettings;
        return std::tuple{Wire::field("longEdge", &S::longEdge), Wire::field("fps", &S::fps),
                          Wire::field("bitrate", &S::bitrate)};
    }
    WINDOWS_WIRE_RECORD(QualitySettings)
};

} // namespace WindowsRemoteClient
