#include "Platform/Session/DisplayManager.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

#include <thread>

namespace Platform::Session {

void requestLogin(const std::string& username) {
    // Detached: the caller's thread serves others meanwhile, and the call is bounded by its time-out.
    std::thread([username] {
        GDBusConnection* bus = openBus(std::nullopt);
        if (!bus) return;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DisplayManager",
                                                      "/org/freedesktop/DisplayManager/Seat0",
                                                      "org.freedesktop.DisplayManager.Seat", "SwitchToUser",
                                                      g_variant_new("(ss)", username.c_str(), ""), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply); // no answer to act on: the login itself is the display manager's
        closeBus(bus);
    }).detach();
}

} // namespace Platform::Session
