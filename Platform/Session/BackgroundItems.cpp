#include "Platform/Session/BackgroundItems.h"
#include "Platform/Core/Log.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

#include <mutex>
#include <set>

namespace Platform::Session {
namespace {

constexpr const char* systemd = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr int callTimeoutMS = 5000;

const Platform::Log& backgroundItemsLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "BackgroundRegistration");
    return l;
}

// Units whose enable an administrator still has to allow: systemd keeps no
// such state, so it lives here until the unit reads as enabled.
std::mutex refusedMutex;
std::set<std::string>& refused() {
    static std::set<std::string> units;
    return units;
}
std::string refusalKey(const BackgroundItem& item) { return item.busAddress.value_or("") + "\n" + item.unit; }

struct CallError {
    std::string name;
    int code = 0;
    std::string text() const { return name + " (" + std::to_string(code) + ")"; }
};

// The reply, or the error of the call; no bus gives the error
// "org.freedesktop.DBus.Error.NoServer".
GVariant* call(const BackgroundItem& item, const char* method, GVariant* arguments, const GVariantType* replyType,
               std::optional<CallError>& error) {
    GDBusConnection* bus = openBus(item.busAddress);
    if (!bus) {
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        error = CallError{"org.freedesktop.DBus.Error.NoServer", int(G_DBUS_ERROR_NO_SERVER)};
        return nullptr;
    }
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, systemd, managerPath, managerInterface, method, arguments,
                                                  replyType, G_DBUS_CALL_FLAGS_NONE, callTimeoutMS, nullptr, &failure);
    if (failure) {
        CallError e;
        if (gchar* remote = g_dbus_error_get_remote_error(failure)) {
            e.name = remote;
            g_free(remote);
        } else {
            e.name = g_quark_to_string(failure->domain);
        }
        e.code = failure->code;
        error = e;
        g_error_free(failure);
    }
    closeBus(bus);
    return reply;
}

bool isNotFound(const std::string& name) {
    return name == "org.freedesktop.systemd1.NoSuchUnit" || name == "org.freedesktop.DBus.Error.FileNotFound" ||
           name == "org.freedesktop.DBus.Error.NoServer" || name == "org.freedesktop.DBus.Error.ServiceUnknown";
}

bool needsAdministrator(const std::string& name) {
    return name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
           name == "org.freedesktop.DBus.Error.AccessDenied";
}

} // namespace

BackgroundItemStatus backgroundItemStatus(const BackgroundItem& item) {
    std::optional<CallError> error;
    GVariant* reply = call(item, "GetUnitFileState", g_variant_new("(s)", item.unit.c_str()), G_VARIANT_TYPE("(s)"), error);
    std::lock_guard lock(refusedMutex);
    if (!reply) {
        if (error && isNotFound(error->name)) refused().erase(refusalKey(item));
        return BackgroundItemStatus::notFound;
    }
    const gchar* state = nullptr;
    g_variant_get(reply, "(&s)", &state);
    const std::string text = state ? state : "";
    g_variant_unref(reply);
    if (text == "enabled" || text == "enabled-runtime") {
        refused().erase(refusalKey(item));
        return BackgroundItemStatus::enabled;
    }
    return refused().count(refusalKey(item)) ? BackgroundItemStatus::requiresApproval : BackgroundItemStatus::notRegistered;
}

namespace {
// The systemd kind: enabling also reloads the manager and starts the unit.
class SystemdUnitService : public AppService {
public:
    explicit SystemdUnitService(const BackgroundItem& item) : item_(item) {}
    BackgroundItemStatus status() override { return backgroundItemStatus(item_); }
    std::optional<Failure> registerService() override {
        std::optional<CallError> error;
        const gchar* units[] = {item_.unit.c_str(), nullptr};
        GVariant* reply = call(item_, "EnableUnitFiles", g_variant_new("(^asbb)", units, FALSE, FALSE), nullptr, error);
        if (!reply) {
            if (!error) return std::nullopt;
            if (needsAdministrator(error->name)) {
                std::lock_guard lock(refusedMutex);
                refused().insert(refusalKey(item_));
            }
            return Failure{error->name, error->code};
        }
        g_variant_unref(reply);
        std::optional<CallError> ignored;
        if (GVariant* r = call(item_, "Reload", nullptr, nullptr, ignored)) g_variant_unref(r);
        std::optional<CallError> startError;
        if (GVariant* r = call(item_, "StartUnit", g_variant_new("(ss)", item_.unit.c_str(), "replace"), nullptr, startError))
            g_variant_unref(r);
        if (startError)
            backgroundItemsLog().error("unit_start_failed",
                        {Platform::Log::pub("unit", item_.unit), Platform::Log::pub("error", startError->text())});
        return std::nullopt;
    }
    std::optional<Failure> unregisterService() override {
        if (auto problem = unregisterBackgroundItem(item_)) return Failure{*problem, 0};
        return std::nullopt;
    }

private:
    BackgroundItem item_;
};
} // namespace

BackgroundRegistration registerAppService(AppService& item) {
    BackgroundRegistration out;
    out.status = item.status();
    if (out.status != BackgroundItemStatus::notRegistered && out.status != BackgroundItemStatus::notFound) return out;
    const auto failure = item.registerService();
    out.status = item.status();
    if (failure) {
        out.diagnostic = failure->text();
    } else if (out.status != BackgroundItemStatus::enabled && out.status != BackgroundItemStatus::requiresApproval) {
        out.diagnostic = "macOS 상태 " + std::to_string(long(out.status));
    }
    return out;
}

BackgroundRegistration registerBackgroundItem(AppService& item, const std::string& name) {
    auto out = registerAppService(item);
    backgroundItemsLog().info("Registration " + name + ":", {Platform::Log::pub("status", long(out.status)),
                                              Platform::Log::pub("diagnostic", out.diagnostic.value_or("none"))});
    return out;
}

BackgroundRegistration registerBackgroundItem(const BackgroundItem& item, const std::string& name) {
    SystemdUnitService service(item);
    return registerBackgroundItem(service, name);
}

std::optional<std::string> unregisterBackgroundItem(const BackgroundItem& item) {
    std::optional<CallError> error;
    if (GVariant* r = call(item, "StopUnit", g_variant_new("(ss)", item.unit.c_str(), "replace"), nullptr, error))
        g_variant_unref(r);
    // A unit that is not loaded has nothing to stop; its file may still be enabled.
    if (error && error->name != "org.freedesktop.systemd1.NoSuchUnit") return error->text();
    error.reset();
    const gchar* units[] = {item.unit.c_str(), nullptr};
    GVariant* reply = call(item, "DisableUnitFiles", g_variant_new("(^asb)", units, FALSE), nullptr, error);
    if (!reply) return error ? error->text() : std::string("org.freedesktop.DBus.Error.Failed (0)");
    g_variant_unref(reply);
    std::optional<CallError> ignored;
    if (GVariant* r = call(item, "Reload", nullptr, nullptr, ignored)) g_variant_unref(r);
    {
        std::lock_guard lock(refusedMutex);
        refused().erase(refusalKey(item));
    }
    backgroundItemsLog().info("Unregistration " + item.unit, {});
    return std::nullopt;
}

std::optional<std::string> backgroundItemActiveState(const BackgroundItem& item) {
    std::optional<CallError> error;
    const gchar* units[] = {item.unit.c_str(), nullptr};
    GVariant* reply = call(item, "ListUnitsByNames", g_variant_new("(^as)", units),
                           G_VARIANT_TYPE("(a(ssssssouso))"), error);
    if (!reply) return std::nullopt;
    std::optional<std::string> state;
    GVariantIter* list = nullptr;
    g_variant_get(reply, "(a(ssssssouso))", &list);
    const gchar *name = nullptr, *description = nullptr, *load = nullptr, *active = nullptr, *sub = nullptr,
                *following = nullptr, *path = nullptr, *jobType = nullptr, *jobPath = nullptr;
    guint32 job = 0;
    while (g_variant_iter_next(list, "(&s&s&s&s&s&s&ou&s&o)", &name, &description, &load, &active, &sub, &following,
                               &path, &job, &jobType, &jobPath))
        if (name && item.unit == name && active) state = active;
    g_variant_iter_free(list);
    g_variant_unref(reply);
    return state;
}

} // namespace Platform::Session
