#include "Platform/Session/InputMethod.h"
#include "Platform/Session/BusConnection.h"

#include <cstdlib>
#include <fstream>
#include <gio/gio.h>

namespace Platform::Session {

namespace {

constexpr const char* ibusName = "org.freedesktop.IBus";
constexpr const char* ibusPath = "/org/freedesktop/IBus";
constexpr const char* fcitxName = "org.fcitx.Fcitx5";
constexpr const char* fcitxPath = "/controller";
constexpr const char* fcitxInterface = "org.fcitx.Fcitx.Controller1";
constexpr int timeoutMS = 2000;

GVariant* inputMethodCall(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* arguments, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, arguments,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  timeoutMS, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
}

// GetGlobalEngine answers with a serialised engine description: ("IBusEngineDesc", attachments, name, ...).
std::optional<std::string> ibusEngineName(GVariant* reply) {
    std::optional<std::string> name;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (boxed && g_variant_is_container(boxed) && g_variant_n_children(boxed) > 2) {
        GVariant* child = g_variant_get_child_value(boxed, 2);
        if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(child, nullptr);
        g_variant_unref(child);
    }
    if (boxed) g_variant_unref(boxed);
    return name;
}

std::string machineID() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (in >> id && !id.empty()) return id;
    }
    return {};
}

} // namespace

std::optional<std::string> ibusAddressFromFile(const std::string& displayName) {
    std::string display = displayName;
    if (display.empty())
        if (const char* d = std::getenv("DISPLAY")) display = d;
    const auto colon = display.rfind(':');
    const std::string id = machineID();
    if (colon == std::string::npos || id.empty()) return std::nullopt;
    std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (host.empty()) host = "unix";
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) base = config;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
    else return std::nullopt;
    std::ifstream in(base + "/ibus/bus/" + id + "-" + host + "-" + number);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("IBUS_ADDRESS=", 0) == 0) return line.substr(13);
    return std::nullopt;
}

std::unique_ptr<InputMethod> InputMethod::find(const Where& where) {
    std::optional<std::string> ibus = where.ibusAddress;
    if (!ibus)
        if (const char* a = std::getenv("IBUS_ADDRESS"); a && *a) ibus = std::string(a);
    if (!ibus) ibus = ibusAddressFromFile(where.displayName);
    if (ibus) {
        if (GDBusConnection* bus = openBus(*ibus)) {
            std::unique_ptr<InputMethod> method(new InputMethod(Kind::ibus, bus));
            if (method->currentEngine()) return method;
        }
    }
    // Only a session bus that is named: finding one otherwise may start one (D-Bus autolaunch).
    const char* sessionBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!where.sessionAddress && !(sessionBus && *sessionBus)) return nullptr;
    if (GDBusConnection* bus = openBus(where.sessionAddress, true)) {
        std::unique_ptr<InputMethod> method(new InputMethod(Kind::fcitx, bus));
        if (method->currentEngine()) return method;
    }
    return nullptr;
}

InputMethod::~InputMethod() { closeBus(bus_); }

std::optional<std::string> InputMethod::currentEngine() {
    if (kind_ == Kind::ibus) {
        GVariant* reply = inputMethodCall(bus_, ibusName, ibusPath, ibusName, "GetGlobalEngine", nullptr, "(v)");
        if (!reply) return std::nullopt;
        auto name = ibusEngineName(reply);
        g_variant_unref(reply);
        return name;
    }
    GVariant* reply = inputMethodCall(bus_, fcitxName, fcitxPath, fcitxInterface, "CurrentInputMethod", nullptr, "(s)");
    if (!reply) return std::nullopt;
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::optional<std::string> out;
    if (name && *name) out = name;
    g_variant_unref(reply);
    return out;
}

bool InputMethod::selectEngine(const std::string& engine) {
    GVariant* reply = kind_ == Kind::ibus
                          ? inputMethodCall(bus_, ibusName, ibusPath, ibusName, "SetGlobalEngine", g_variant_new("(s)", engine.c_str()), nullptr)
                          : inputMethodCall(bus_, fcitxName, fcitxPath, fcitxInterface, "SetCurrentIM", g_variant_new("(s)", engine.c_str()), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return currentEngine() == engine;
}

} // namespace Platform::Session
