#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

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

GDBusConnection* keptBus(const std::optional<std::string>& address, bool session) {
    static std::mutex mutex;
    static std::map<std::string, GDBusConnection*> kept;
    const std::string key = std::string(session ? "session " : "system ") + (address ? "at " + *address : "default");
    std::lock_guard lock(mutex);
    // Buses that went away (a test's daemon, a restarted system bus) leave
    // closed connections; drop them so the map stays as small as the buses in use.
    for (auto it = kept.begin(); it != kept.end();) {
        if (g_dbus_connection_is_closed(it->second)) {
            g_object_unref(it->second);
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
    auto it = kept.find(key);
    if (it == kept.end()) {
        GDBusConnection* bus = openBus(address, session);
        if (!bus) return nullptr;
        it = kept.emplace(key, bus).first;
    }
    return static_cast<GDBusConnection*>(g_object_ref(it->second));
}

void releaseBus(GDBusConnection* bus) {
    if (bus) g_object_unref(bus);
}

} // namespace Platform::Session
