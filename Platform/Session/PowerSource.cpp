#include "Platform/Session/PowerSource.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Platform::Session {
namespace {

constexpr const char* service = "org.freedesktop.UPower";
constexpr const char* powerSourceManagerPath = "/org/freedesktop/UPower";
constexpr const char* powerSourceManagerInterface = "org.freedesktop.UPower";
constexpr const char* deviceInterface = "org.freedesktop.UPower.Device";

GVariant* powerSourceProperty(GDBusConnection* bus, const char* path, const char* interface, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::optional<bool> boolean(GDBusConnection* bus, const char* path, const char* interface, const char* name) {
    GVariant* v = powerSourceProperty(bus, path, interface, name);
    std::optional<bool> out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != FALSE;
    if (v) g_variant_unref(v);
    return out;
}

std::optional<guint32> number(GDBusConnection* bus, const char* path, const char* name) {
    GVariant* v = powerSourceProperty(bus, path, deviceInterface, name);
    std::optional<guint32> out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
    if (v) g_variant_unref(v);
    return out;
}

std::vector<std::string> devices(GDBusConnection* bus) {
    std::vector<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(bus, service, powerSourceManagerPath, powerSourceManagerInterface, "EnumerateDevices", nullptr,
                                                  G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(ao)", &iter);
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "&o", &path)) out.emplace_back(path);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

// A system battery (not a mouse's) on line power: charging (1), fully charged (4)
// or pending charge (5); its IsPresent decides. None: not such a battery.
std::optional<bool> internalBatteryOnLine(GDBusConnection* bus, const char* path) {
    if (number(bus, path, "Type") != std::optional<guint32>(2)) return std::nullopt;
    if (boolean(bus, path, deviceInterface, "PowerSupply") != std::optional<bool>(true)) return std::nullopt;
    const auto state = number(bus, path, "State");
    if (state != 1u && state != 4u && state != 5u) return std::nullopt;
    return boolean(bus, path, deviceInterface, "IsPresent").value_or(false);
}

} // namespace

bool isOnExternalPower(const std::optional<std::string>& busAddress) {
    GDBusConnection* bus = keptBus(busAddress);
    if (!bus) return false;
    bool result = false;
    if (boolean(bus, powerSourceManagerPath, powerSourceManagerInterface, "OnBattery") == std::optional<bool>(false))
        for (const auto& path : devices(bus))
            if (auto present = internalBatteryOnLine(bus, path.c_str())) {
                result = *present;
                break;
            }
    releaseBus(bus);
    return result;
}

PowerAndLid readPowerAndLid(const std::optional<std::string>& busAddress) {
    PowerAndLid out;
    GDBusConnection* bus = keptBus(busAddress);
    if (!bus) return out;
    out.onBattery = boolean(bus, powerSourceManagerPath, powerSourceManagerInterface, "OnBattery");
    if (boolean(bus, powerSourceManagerPath, powerSourceManagerInterface, "LidIsPresent") == std::optional<bool>(true))
        out.lidClosed = boolean(bus, powerSourceManagerPath, powerSourceManagerInterface, "LidIsClosed");
    releaseBus(bus);
    return out;
}

struct PowerSourceObservation::Impl {
    Changed changed;
    std::atomic<bool> live{true};
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false, connected = false;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::weak_ptr<Impl> self;

    void post(std::optional<bool> lid) {
        std::weak_ptr<Impl> weak = self;
        Platform::MainActor::post([weak, lid] {
            if (auto s = weak.lock(); s && s->live) s->changed(lid);
        });
    }

    static void onProperties(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* interface = nullptr;
        GVariant* props = nullptr;
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &props, nullptr);
        const std::string iface = interface ? interface : "";
        if (iface == powerSourceManagerInterface && std::string(path) == powerSourceManagerPath) {
            gboolean closed = FALSE, onBattery = FALSE;
            if (g_variant_lookup(props, "LidIsClosed", "b", &closed)) impl->post(closed != FALSE);
            else if (g_variant_lookup(props, "OnBattery", "b", &onBattery)) impl->post(std::nullopt);
        } else if (iface == deviceInterface) {
            impl->post(std::nullopt);
        }
        g_variant_unref(props);
    }

    static void onDevice(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<Impl*>(data)->post(std::nullopt);
    }

    void run(std::optional<std::string> address) {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = openBus(address);
        guint subscriptions[3] = {0, 0, 0};
        if (bus) {
            subscriptions[0] = g_dbus_connection_signal_subscribe(bus, service, "org.freedesktop.DBus.Properties",
                                                                  "PropertiesChanged", nullptr, nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, onProperties, this, nullptr);
            subscriptions[1] = g_dbus_connection_signal_subscribe(bus, service, powerSourceManagerInterface, "DeviceAdded", powerSourceManagerPath,
                                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onDevice, this, nullptr);
            subscriptions[2] = g_dbus_connection_signal_subscribe(bus, service, powerSourceManagerInterface, "DeviceRemoved",
                                                                  powerSourceManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onDevice,
                                                                  this, nullptr);
            // A round trip, so the match rules are in place before start returns.
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex);
            started = true;
            connected = bus != nullptr;
        }
        ready.notify_all();
        if (bus) {
            g_main_loop_run(loop);
            for (guint s : subscriptions)
                if (s) g_dbus_connection_signal_unsubscribe(bus, s);
            closeBus(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

std::unique_ptr<PowerSourceObservation> PowerSourceObservation::start(Changed changed,
                                                                      const std::optional<std::string>& busAddress) {
    auto impl = std::make_shared<Impl>();
    impl->changed = std::move(changed);
    impl->self = impl;
    Impl* raw = impl.get();
    raw->thread = std::thread([raw, busAddress] { raw->run(busAddress); });
    bool connected = false;
    {
        std::unique_lock lock(raw->mutex);
        raw->ready.wait(lock, [raw] { return raw->started; });
        connected = raw->connected;
    }
    if (!connected) {
        raw->thread.join();
        return nullptr;
    }
    return std::unique_ptr<PowerSourceObservation>(new PowerSourceObservation(std::move(impl)));
}

PowerSourceObservation::PowerSourceObservation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PowerSourceObservation::~PowerSourceObservation() {
    impl_->live = false;
    g_main_context_invoke(
        impl_->context,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
}

} // namespace Platform::Session
