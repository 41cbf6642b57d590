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

} // namespace Platform::Session
