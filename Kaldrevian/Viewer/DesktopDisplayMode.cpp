/*
 * Gives each display mode a fixed text key and a localized label, and turns a key back into its
 * mode by comparing against rawValue, so both directions share one set of strings.
 */
#include "Kaldrevian/Viewer/DesktopDisplayMode.h"

#include "Platform/Core/Localization.h"

namespace Kaldrevian {

std::string_view rawValue(DesktopDisplayMode mode) {
    switch (mode) {
    case DesktopDisplayMode::normal: return "normal";
    case DesktopDisplayMode::safeFill: return "safeFill";
    // Leaves the switch for the final return, so the function returns a value on every path.
    case DesktopDisplayMode::edgeFill: break;
    }
    return "edgeFill";
}

std::optional<DesktopDisplayMode> desktopDisplayMode(std::string_view raw) {
    // The match is exact and case-sensitive; a mode absent from this array could not be read back.
    for (auto m : allDesktopDisplayModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

std::string label(DesktopDisplayMode mode) {
    switch (mode) {
    case DesktopDisplayMode::normal: return Platform::localized("일반 모드");
    case DesktopDisplayMode::safeFill: return Platform::localized("화면 꽉 채우기 (안전 여백 있음)");
    case DesktopDisplayMode::edgeFill: break;
    }
    return Platform::localized("화면 꽉 채우기 (안전 여백 없음)");
}

} // namespace Kaldrevian
