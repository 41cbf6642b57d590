#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

namespace Platform::Session {

GDBusConnection* openBus(const std::optional<std::string>& address, bool session) {
    GError* error = nullptr;
    std::string where;
    if (address) {
        where = *address;
    } else if (gchar* found = g_dbus_address_get_for_bus_sync(session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, &error)) {
        where = found;
        g_free(found);
    }
    if (error) g_error_free(error);
    error = nullptr;
    if (where.empty()) return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

void closeBus(GDBusConnection* bus) {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

} // namespace Platform::Session
