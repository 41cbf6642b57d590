#include "Platform/Session/SleepTargets.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

namespace Platform::Session {

namespace {
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr int kSleepTargetsCallTimeoutMS = 2000;

struct Bus {
    GDBusConnection* bus = openBus(std::nullopt);
    ~Bus() {
        if (bus) closeBus(bus);
    }
};

// The reply, or null with the D-Bus error's text in *why.
GVariant* sleepTargetsCall(GDBusConnection* bus, const char* method, GVariant* arguments, const GVariantType* type, std::string* why) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kSystemd, kManagerPath, kManager, method, arguments, type,
                                                  G_DBUS_CALL_FLAGS_NONE, kSleepTargetsCallTimeoutMS, nullptr, &error);
    if (!reply && why) *why = std::string(method) + ": " + (error && error->message ? error->message : "failed");
    if (error) g_error_free(error);
    return reply;
}

GVariant* targetList() {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const char* t : sleepTargets) g_variant_builder_add(&names, "s", t);
    return g_variant_builder_end(&names);
}
} // namespace

std::optional<SleepTargetsMask> readSleepTargetsMask(std::string* why) {
    Bus b;
    if (!b.bus) {
        if (why) *why = "no system bus";
        return std::nullopt;
    }
    int masked = 0;
    for (const char* target : sleepTargets) {
        GVariant* reply = sleepTargetsCall(b.bus, "GetUnitFileState", g_variant_new("(s)", target), G_VARIANT_TYPE("(s)"), why);
        if (!reply) return std::nullopt;
        const gchar* state = nullptr;
        g_variant_get(reply, "(&s)", &state);
        if (std::string(state) == "masked-runtime") masked++;
        g_variant_unref(reply);
    }
    if (masked == 0) return SleepTargetsMask::none;
    return masked == int(std::size(sleepTargets)) ? SleepTargetsMask::all : SleepTargetsMask::mixed;
}

bool setSleepTargetsMasked(bool masked, std::string* why) {
    Bus b;
    if (!b.bus) {
        if (why) *why = "no system bus";
        return false;
    }
    GVariant* reply = masked ? sleepTargetsCall(b.bus, "MaskUnitFiles", g_variant_new("(@asbb)", targetList(), TRUE, TRUE),
                                    G_VARIANT_TYPE("(a(sss))"), why)
                             : sleepTargetsCall(b.bus, "UnmaskUnitFiles", g_variant_new("(@asb)", targetList(), TRUE),
                                    G_VARIANT_TYPE("(a(sss))"), why);
    if (!reply) return false;
    g_variant_unref(reply);
    reply = sleepTargetsCall(b.bus, "Reload", nullptr, nullptr, why);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

} // namespace Platform::Session
