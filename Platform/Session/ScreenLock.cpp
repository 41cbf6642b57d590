#include "Platform/Session/ScreenLock.h"
#include "Platform/Core/Log.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <unistd.h>

namespace Platform::Session {

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr int kCallTimeoutMS = 250;
// A bus that could not be reached is tried again after this long, so a
// reader polling twice a second does not wait on every call.
constexpr auto kReconnectAfter = std::chrono::seconds(5);

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "LockState");
    return l;
}

struct Variant {
    GVariant* v = nullptr;
    ~Variant() { if (v) g_variant_unref(v); }
};
struct ErrorBox {
    GError* e = nullptr;
    ~ErrorBox() { if (e) g_error_free(e); }
    std::string text() const { return e && e->message ? e->message : "unknown"; }
};
} // namespace

struct LockStateService::Impl {
    std::optional<std::string> address;
    std::mutex mutex;
    GDBusConnection* bus = nullptr;
    std::optional<std::string> sessionPath;
    std::chrono::steady_clock::time_point retryAt{};
    bool reportedUnavailable = false;

    ~Impl() { drop(); }

    void drop() {
        if (bus) g_object_unref(bus);
        bus = nullptr;
        sessionPath.reset();
    }

    void unavailable(const std::string& why) {
        drop();
        retryAt = std::chrono::steady_clock::now() + kReconnectAfter;
        if (!reportedUnavailable) {
            reportedUnavailable = true;
            log().notice("lock_state_unavailable", {Platform::Log::pub("reason", why)});
        }
    }

    bool connect() {
        if (bus && !g_dbus_connection_is_closed(bus)) return true;
        drop();
        if (std::chrono::steady_clock::now() < retryAt) return false;
        ErrorBox error;
        std::string where;
        if (address) {
            where = *address;
        } else {
            gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.e);
            if (!system) { unavailable("no system bus: " + error.text()); return false; }
            where = system;
            g_free(system);
        }
        bus = g_dbus_connection_new_for_address_sync(
            where.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.e);
        if (!bus) { unavailable("bus not reachable: " + error.text()); return false; }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        return true;
    }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                   const GVariantType* reply, ErrorBox& error) {
        return g_dbus_connection_call_sync(bus, kLogin, path, interface, method, args, reply,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMS, nullptr, &error.e);
    }

    // This process's session, or the user's display session when the
    // process runs outside one (a user service).
    std::optional<std::string> findSession() {
        ErrorBox error;
        Variant reply{call("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
                           g_variant_new("(u)", guint32(::getpid())), G_VARIANT_TYPE("(o)"), error)};
        if (reply.v) {
            const gchar* path = nullptr;
            g_variant_get(reply.v, "(&o)", &path);
            return std::string(path);
        }
        return std::string("/org/freedesktop/login1/session/auto");
    }

    ScreenLockState read() {
        std::lock_guard lock(mutex);
        if (!connect()) return ScreenLockState::notDetermined;
        if (!sessionPath) sessionPath = findSession();
        ErrorBox error;
        Variant reply{call(sessionPath->c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
                           G_VARIANT_TYPE("(v)"), error)};
        if (!reply.v) {
            // The session may have ended or logind restarted: look it up again next time.
            sessionPath.reset();
            if (!reportedUnavailable) {
                reportedUnavailable = true;
                log().notice("lock_state_unavailable", {Platform::Log::pub("reason", error.text())});
            }
            return ScreenLockState::notDetermined;
        }
        Variant inner;
        g_variant_get(reply.v, "(v)", &inner.v);
        if (!inner.v || !g_variant_is_of_type(inner.v, G_VARIANT_TYPE_BOOLEAN)) return ScreenLockState::notDetermined;
        reportedUnavailable = false;
        return g_variant_get_boolean(inner.v) ? ScreenLockState::locked : ScreenLockState::unlocked;
    }
};

LockStateService::LockStateService(std::optional<std::string> busAddress) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(busAddress);
}

LockStateService::~LockStateService() = default;

ScreenLockState LockStateService::screenLockState() { return impl_->read(); }

std::shared_ptr<LockStateService> LockStateService::shared() {
    static std::shared_ptr<LockStateService> service = std::make_shared<LockStateService>();
    return service;
}

} // namespace Platform::Session
