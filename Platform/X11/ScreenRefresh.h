#pragma once
#include <optional>
#include <string>

namespace Platform::X11 {

// Refresh rate in Hz of the current mode of the primary XRandR output (else
// the first connected one with a mode); nothing without a display, an output
// or a known rate.
std::optional<double> primaryRefreshRate(const std::optional<std::string>& displayName = std::nullopt);

} // namespace Platform::X11
