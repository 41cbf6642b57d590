#include "Platform/Session/PowerProfile.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

namespace Platform::Session {

std::optional<std::string> activePowerProfile(const std::optional<std::string>& busAddress) {
    GDBusConnection* bus = openBus(busAddress);
    if (!bus) return std::nullopt;
    GError* error = nullptr;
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
    closeBus(bus);
    return profile;
}

bool lowPowerMode(const std::optional<std::string>& busAddress) {
    return activePowerProfile(busAddress) == std::optional<std::string>("power-saver");
}

} // namespace Platform::Session
