#include "testing/AccessibilityBus.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>

namespace Testing {

namespace {

GDBusConnection* connectTo(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return c;
}

GVariant* call(const std::string& address, const char* name, const char* path, const char* interface,
               const char* method, GVariant* args, const GVariantType* type) {
    GDBusConnection* c = connectTo(address);
    if (!c) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, name, path, interface, method, args, type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    if (error) g_error_free(error);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return reply;
}

std::string busAddress(const std::string& sessionBus) {
    GVariant* reply =
        call(sessionBus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
    if (!reply) return {};
    const gchar* a = nullptr;
    g_variant_get(reply, "(&s)", &a);
    std::string out = a ? a : "";
    g_variant_unref(reply);
    return out;
}

pid_t pidOf(const std::string& bus, const char* name) {
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
    if (!reply) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid ? static_cast<pid_t>(pid) : -1;
}

} // namespace

std::unique_ptr<AccessibilityBus> AccessibilityBus::start(const std::string& sessionBus, const std::string& display,
                                                          const std::filesystem::path& dir, std::string* why) {
    auto fail = [&](std::string reason) -> std::unique_ptr<AccessibilityBus> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    const char* launcher = "/usr/libexec/at-spi-bus-launcher";
    const char* registry = "/usr/libexec/at-spi2-registryd";
    if (::access(launcher, X_OK) != 0 || ::access(registry, X_OK) != 0) return fail("at-spi2-core is not installed");
    std::unique_ptr<AccessibilityBus> bus(new AccessibilityBus);
    // No dconf here: the launcher reads its settings from memory.
    bus->launcher_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + sessionBus, "DISPLAY=" + display,
                                 "GSETTINGS_BACKEND=memory", launcher, "--launch-immediately"},
        dir / "at-spi-bus-launcher.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (bus->address_.empty() && std::chrono::steady_clock::now() < deadline) {
        bus->address_ = busAddress(sessionBus);
        if (bus->address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (bus->address_.empty()) return fail("at-spi-bus-launcher did not answer: " + bus->launcher_->output());
    bus->busDaemon_ = pidOf(bus->address_, "org.freedesktop.DBus");
    bus->registry_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + sessionBus, "DISPLAY=" + display,
                                 "AT_SPI_BUS_ADDRESS=" + bus->address_, "GSETTINGS_BACKEND=memory", registry},
        dir / "at-spi2-registryd.log");
    while (pidOf(bus->address_, "org.a11y.atspi.Registry") < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("at-spi2-registryd did not start: " + bus->registry_->output());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return bus;
}

AccessibilityBus::~AccessibilityBus() {
    if (registry_) {
        ::kill(registry_->pid(), SIGTERM);
        registry_->wait(std::chrono::seconds(3));
    }
    if (launcher_) {
        ::kill(launcher_->pid(), SIGTERM);
        launcher_->wait(std::chrono::seconds(3));
    }
    // The bus daemon is the launcher's child; it goes with the launcher, or here.
    if (busDaemon_ > 0) {
        const std::string comm = "/proc/" + std::to_string(busDaemon_) + "/comm";
        std::string name;
        if (FILE* f = std::fopen(comm.c_str(), "r")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof buf, f)) name = buf;
            std::fclose(f);
        }
        if (name.rfind("dbus-daemon", 0) == 0) ::kill(busDaemon_, SIGTERM);
    }
}

std::optional<bool> accessibilityEnabled(const std::string& sessionBus) {
    GVariant* reply = call(sessionBus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    std::optional<bool> out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != FALSE;
    if (v) g_variant_unref(v);
    g_variant_unref(reply);
    return out;
}

bool setAccessibilityEnabled(const std::string& sessionBus, bool on) {
    GVariant* reply = call(sessionBus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

} // namespace Testing
