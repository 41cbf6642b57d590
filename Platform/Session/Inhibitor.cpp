#include "Platform/Session/Inhibitor.h"
#include "Platform/Core/Log.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

namespace Platform::Session {

namespace {
const Platform::Log& inhibitorLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "Inhibitor");
    return l;
}
void fail(const std::string& what, GError* error) {
    inhibitorLog().notice("inhibitor_unavailable", {Platform::Log::pub("what", what),
                                           Platform::Log::pub("reason", std::string(error && error->message ? error->message : "no bus"))});
    if (error) g_error_free(error);
}
} // namespace

std::unique_ptr<Inhibitor> Inhibitor::take(const std::string& what, const std::string& who, const std::string& why,
                                           const std::string& mode, const std::optional<std::string>& busAddress) {
    GError* error = nullptr;
    std::string where;
    if (busAddress) {
        where = *busAddress;
    } else if (gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
        where = system;
        g_free(system);
    }
    if (where.empty()) {
        fail(what, error);
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        fail(what, error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), mode.c_str()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    int fd = -1;
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (fds && index >= 0) fd = g_unix_fd_list_get(fds, index, &error);
        g_variant_unref(reply);
    }
    if (fds) g_object_unref(fds);
    // The lock lives in the descriptor, not in the connection.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (fd < 0) {
        fail(what, error);
        return nullptr;
    }
    if (error) g_error_free(error);
    return std::unique_ptr<Inhibitor>(new Inhibitor(fd));
}

Inhibitor::~Inhibitor() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace Platform::Session
