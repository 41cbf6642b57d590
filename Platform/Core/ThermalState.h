#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace Platform {

// The process's thermal state. Linux gives no such summary: it is read from
// the kernel's thermal zones, which yield nominal, serious or critical only
// (`fair` has no counterpart there).
enum class ThermalState { nominal, fair, serious, critical };

std::string_view thermalStateName(ThermalState state);

// A zone at or above a trip point of type "critical" or "hot" reads critical,
// at or above a "passive" one serious; no readable zone reads nominal.
ThermalState currentThermalState(const std::filesystem::path& sysfsRoot = "/sys/class/thermal");
// The same, or none when no zone's temperature could be read (a machine
// without thermal zones, or a container that hides them).
std::optional<ThermalState> readThermalState(const std::filesystem::path& sysfsRoot = "/sys/class/thermal");

} // namespace Platform
