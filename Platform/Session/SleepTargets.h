#pragma once
// Sleep switched off for the whole machine: runtime masks on systemd's four
// sleep targets, so neither logind's lid-switch and idle actions nor a user
// can suspend it. A runtime mask is gone after a reboot.
#include <optional>
#include <string>

namespace Platform::Session {

inline constexpr const char* sleepTargets[] = {"sleep.target", "suspend.target", "hibernate.target", "hybrid-sleep.target"};

enum class SleepTargetsMask { none, all, mixed };

// Through systemd's manager on the system bus; none (with the reason) when it cannot be asked.
std::optional<SleepTargetsMask> readSleepTargetsMask(std::string* why = nullptr);
// Masks (at runtime) or unmasks the four targets, then reloads the manager.
bool setSleepTargetsMasked(bool masked, std::string* why = nullptr);

} // namespace Platform::Session
