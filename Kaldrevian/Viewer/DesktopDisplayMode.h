#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {

// How the remote desktop is fitted to the viewer window.
enum class DesktopDisplayMode { normal, safeFill, edgeFill };
inline constexpr std::array<DesktopDisplayMode, 3> allDesktopDisplayModes{
    DesktopDisplayMode::normal, DesktopDisplayMode::safeFill, DesktopDisplayMode::edgeFill};

std::string_view rawValue(DesktopDisplayMode mode);
// Exactly the three raw values.
std::optional<DesktopDisplayMode> desktopDisplayMode(std::string_view raw);
// The display-mode picker's text.
std::string label(DesktopDisplayMode mode);

} // namespace Kaldrevian
