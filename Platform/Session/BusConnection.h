#pragma once
// A private message-bus connection for one call, opened from an address.
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace Platform::Session {

// Connects to the bus at the address (none: the system bus, or the session
// bus when `session`, from the environment), without ending the process when
// the bus goes away; null without a bus. Close it with closeBus.
GDBusConnection* openBus(const std::optional<std::string>& address, bool session = false);
void closeBus(GDBusConnection* bus);

// The process's one connection to that bus, for checks that run again and
// again: every private connection GLib closes keeps about 9 KB behind in its
// worker, so one a check grows a long-running process without end. Reopened
// once the bus has closed it. Null without a bus; the caller holds a
// reference and gives it back with releaseBus (never closeBus).
GDBusConnection* keptBus(const std::optional<std::string>& address, bool session = false);
void releaseBus(GDBusConnection* bus);

} // namespace Platform::Session
