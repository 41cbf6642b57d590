#include "Platform/Session/PowerProfile.h"

#include <gio/gio.h>

namespace Platform::Session {

std::optional<std::string> activePowerProfile(const std::optional<std::string>& busAddress) {
    GError* error = nullptr;
    std::string where;
    if (busAddress) {
        where = *busAddress;
    } else if (gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
        where = system;
        g_free(system);
    }
    if (error) g_error_free(error);
    error = nullptr;
    if (where.empty()) return std::nullopt;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    std::optional<std::string> profile;
    GVariant* reply = g_dbus_connection_call_sync(bus, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "net.hadess.PowerProfiles", "ActiveProfile"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) profile = g_variant_get_string(value, nullptr);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return profile;
}

bool lowPowerMode(const std::optional<std::string>& busAddress) {
    return activePowerProfile(busAddress) == std::optional<std::string>("power-saver");
}

} // namespace Platform::Session
