#include "Platform/Session/ConsoleUser.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

namespace Platform::Session {

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr int kCallTimeoutMS = 1000;

// One property, unwrapped from its variant; null on any failure.
GVariant* property(GDBusConnection* bus, const char* path, const char* interface, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, kLogin, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMS, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}
} // namespace

std::optional<ConsoleUser> readConsoleUser(const std::optional<std::string>& busAddress) {
    GDBusConnection* bus = openBus(busAddress);
    if (!bus) return std::nullopt;
    std::optional<ConsoleUser> user;
    std::string session;
    if (GVariant* active = property(bus, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", "ActiveSession")) {
        if (g_variant_is_of_type(active, G_VARIANT_TYPE("(so)"))) {
            const gchar* path = nullptr;
            g_variant_get(active, "(&s&o)", nullptr, &path);
            if (path && std::string(path) != "/") session = path;
        }
        g_variant_unref(active);
    }
    if (!session.empty()) {
        std::string sessionClass;
        if (GVariant* c = property(bus, session.c_str(), "org.freedesktop.login1.Session", "Class")) {
            if (g_variant_is_of_type(c, G_VARIANT_TYPE_STRING)) sessionClass = g_variant_get_string(c, nullptr);
            g_variant_unref(c);
        }
        GVariant* owner = sessionClass == "user"
                              ? property(bus, session.c_str(), "org.freedesktop.login1.Session", "User")
                              : nullptr;
        if (owner) {
            if (g_variant_is_of_type(owner, G_VARIANT_TYPE("(uo)"))) {
                guint32 uid = 0;
                g_variant_get(owner, "(u&o)", &uid, nullptr);
                user = ConsoleUser{uid_t(uid), session, {}};
            }
            g_variant_unref(owner);
        }
        if (user) {
            if (GVariant* d = property(bus, session.c_str(), "org.freedesktop.login1.Session", "Display")) {
                if (g_variant_is_of_type(d, G_VARIANT_TYPE_STRING)) user->display = g_variant_get_string(d, nullptr);
                g_variant_unref(d);
            }
        }
    }
    closeBus(bus);
    return user;
}

} // namespace Platform::Session
