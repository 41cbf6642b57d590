/*
 * Serves a small UPower look-alike over D-Bus from a thread of its own, so that code under test
 * can talk to it as a client. The constructor starts that thread and waits up to ten seconds while
 * run connects, registers the objects and claims the bus name. After that the test thread changes
 * the state through the setters while GDBus callbacks on the bus thread read it, with one mutex
 * between them. The setters store a new value first and signal it afterwards. The destructor stops
 * the main loop and joins the thread.
 */
#include "testing/FakeUPower.h"

#include <gio/gio.h>

#include <chrono>

namespace Testing {
namespace {

// GDBus serves what this XML declares, so a new manager property needs an entry here as well as a
// branch in managerGet.
const char* managerXML = R"(<node>
  <interface name="org.freedesktop.UPower">
    <method name="EnumerateDevices"><arg name="devices" type="ao" direction="out"/></method>
    <signal name="DeviceAdded"><arg name="device" type="o"/></signal>
    <signal name="DeviceRemoved"><arg name="device" type="o"/></signal>
    <property name="OnBattery" type="b" access="read"/>
    <property name="LidIsPresent" type="b" access="read"/>
    <property name="LidIsClosed" type="b" access="read"/>
  </interface>
</node>)";
const char* deviceXML = R"(<node>
  <interface name="org.freedesktop.UPower.Device">
    <property name="Type" type="u" access="read"/>
    <property name="PowerSupply" type="b" access="read"/>
    <property name="State" type="u" access="read"/>
    <property name="IsPresent" type="b" access="read"/>
  </interface>
</node>)";

// Device names are appended to this, so they may hold just letters, digits and underscores:
// battery_BAT0 gives /org/freedesktop/UPower/devices/battery_BAT0.
const std::string devicePrefix = "/org/freedesktop/UPower/devices/";

// The user data of a registered device object. It keeps an index rather than a copy, so deviceGet
// reads the values as they stand at the time of the call.
struct DeviceRef {
    FakeUPower* owner;
    std::size_t index;
};

GVariant* managerGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error, gpointer data) {
    const auto m = static_cast<FakeUPower*>(data)->manager();
    const std::string n = name;
    if (n == "OnBattery") return g_variant_new_boolean(m.onBattery);
    if (n == "LidIsPresent") return g_variant_new_boolean(m.lidIsPresent);
    if (n == "LidIsClosed") return g_variant_new_boolean(m.lidIsClosed);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
}

void managerCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
    if (std::string(method) != "EnumerateDevices") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        return;
    }
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const auto& d : static_cast<FakeUPower*>(data)->devices())
        g_variant_builder_add(&paths, "o", (devicePrefix + d.name).c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &paths));
}

GVariant* deviceGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error, gpointer data) {
    auto* ref = static_cast<DeviceRef*>(data);
    // devices() hands back a copy made under the lock, so the fields read below belong to one
    // moment.
    const auto d = ref->owner->devices().at(ref->index);
    const std::string n = name;
    if (n == "Type") return g_variant_new_uint32(d.type);
    if (n == "PowerSupply") return g_variant_new_boolean(d.powerSupply);
    if (n == "State") return g_variant_new_uint32(d.state);
    if (n == "IsPresent") return g_variant_new_boolean(d.isPresent);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
}

} // namespace

FakeUPower::FakeUPower(const std::string& address, Manager manager, std::vector<Device> devices)
    : manager_(manager), devices_(std::move(devices)) {
    // Taking the lock before the thread starts means run cannot publish its result until wait_for
    // releases it; the started_ predicate also covers spurious wakeups.
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, address] { run(address); });
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
}

FakeUPower::~FakeUPower() {
    // loop_ is set only when serving succeeded; otherwise run leaves by itself and the join is
    // enough. The quit is queued on the loop's own context, so one sent just before
    // g_main_loop_run starts is still carried out.
    if (loop_)
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop_);
    thread_.join();
}

FakeUPower::Manager FakeUPower::manager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

std::vector<FakeUPower::Device> FakeUPower::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// Broadcasts one boolean property: setLidClosed(true) sends LidIsClosed = true in the changed map,
// with an empty invalidated list. Building the tuple consumes both builders, so they need no
// clear.
void FakeUPower::emitChanged(const std::string& path, const char* interface, const char* name, bool value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, g_variant_new_boolean(value));
    GVariantBuilder invalidated;
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", interface, &changed, &invalidated), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void FakeUPower::setOnBattery(bool on, bool signal) {
    {
        std::lock_guard lock(mutex_);
        manager_.onBattery = on;
    }
    // Emitted outside the lock, so readers on the bus thread are not held up by the flush.
    if (signal) emitChanged("/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery", on);
}

void FakeUPower::setLidClosed(bool closed) {
    {
        std::lock_guard lock(mutex_);
        manager_.lidIsClosed = closed;
    }
    emitChanged("/org/freedesktop/UPower", "org.freedesktop.UPower", "LidIsClosed", closed);
}

void FakeUPower::setDevicePresent(std::size_t index, bool present) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // at throws std::out_of_range for an index beyond the devices given to the constructor.
        devices_.at(index).isPresent = present;
        name = devices_.at(index).name;
    }
    emitChanged(devicePrefix + name, "org.freedesktop.UPower.Device", "IsPresent", present);
}

void FakeUPower::run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is thread-default when an object is registered, so
    // this push has to come before the registrations.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* managerInfo = g_dbus_node_info_new_for_xml(managerXML, nullptr);
    GDBusNodeInfo* deviceInfo = g_dbus_node_info_new_for_xml(deviceXML, nullptr);
    static const GDBusInterfaceVTable managerTable{managerCall, managerGet, nullptr, {}};
    static const GDBusInterfaceVTable deviceTable{nullptr, deviceGet, nullptr, {}};
    std::vector<DeviceRef> refs;
    // Filled completely before registration, because GDBus is given the address of each element
    // and a growing vector would move them. refs outlives the connection's closing below.
    for (std::size_t i = 0; i < devices_.size(); ++i) refs.push_back({this, i});
    bool served = false;
    if (bus && managerInfo && deviceInfo &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/UPower", managerInfo->interfaces[0], &managerTable, this,
                                          nullptr, nullptr)) {
        served = true;
        for (std::size_t i = 0; i < refs.size(); ++i)
            served = served && g_dbus_connection_register_object(bus, (devicePrefix + devices_[i].name).c_str(),
                                                                 deviceInfo->interfaces[0], &deviceTable, &refs[i],
                                                                 nullptr, nullptr) != 0;
        // The name is requested after the objects are registered, so a client that sees it appear
        // finds them in place. A failed call leaves result at 0, which counts as not served.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.UPower", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        served = served && result == 1;
    }
    {
        std::lock_guard lock(mutex_);
        owned_ = served;
        started_ = true;
        bus_ = bus;
        if (served) loop_ = loop;
    }
    ready_.notify_all();
    if (served) g_main_loop_run(loop);
    if (managerInfo) g_dbus_node_info_unref(managerInfo);
    if (deviceInfo) g_dbus_node_info_unref(deviceInfo);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

} // namespace Testing
