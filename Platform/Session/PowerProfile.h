#pragma once
// The system's power profile as power-profiles-daemon reports it.
#include <optional>
#include <string>

namespace Platform::Session {

// ActiveProfile of net.hadess.PowerProfiles on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS honoured, or the given address); nothing without
// a bus or the service.
std::optional<std::string> activePowerProfile(const std::optional<std::string>& busAddress = std::nullopt);
// The profile is "power-saver"; no bus or no service reads as off.
bool lowPowerMode(const std::optional<std::string>& busAddress = std::nullopt);

} // namespace Platform::Session
