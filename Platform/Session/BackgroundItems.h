#pragma once
// Background items of the product, registered with the system: for the
// power daemon a systemd system unit, read and enabled over systemd's
// manager on the system bus (org.freedesktop.systemd1).
#include <optional>
#include <string>

namespace Platform::Session {

enum class BackgroundItemStatus : long { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

struct BackgroundItem {
    std::string unit;                      // "zorvik-power-helper.service"
    std::optional<std::string> busAddress; // none: the system bus
};

// "enabled" and "enabled-runtime" are enabled; no unit file (or no systemd
// to ask) is not found; a unit file that an enable was refused for, for want
// of an administrator, requires approval until it is enabled; anything else
// is not registered.
BackgroundItemStatus backgroundItemStatus(const BackgroundItem& item);

struct BackgroundRegistration {
    BackgroundItemStatus status = BackgroundItemStatus::notFound;
    std::optional<std::string> diagnostic;
};

// Enables and starts the unit when it is not registered or not found. The
// diagnostic of a failed call is the D-Bus error name, a space and the error
// code in parentheses; a status other than enabled or requires approval with
// no such diagnostic gets "macOS 상태 " and the status number. Logs
// "Registration <name>: status=N diagnostic=TEXT" under "BackgroundRegistration".
BackgroundRegistration registerBackgroundItem(const BackgroundItem& item, const std::string& name);

// Stops the unit and disables its unit file. None on success; else the
// diagnostic of the failed call, in the form above.
std::optional<std::string> unregisterBackgroundItem(const BackgroundItem& item);

// The unit's ActiveState ("active", "inactive", "failed", ...); none when
// systemd cannot be asked.
std::optional<std::string> backgroundItemActiveState(const BackgroundItem& item);

} // namespace Platform::Session
