#include "Platform/Session/ScreenLock.h"
#include "Platform/Core/Log.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Platform::Session {

namespace {
constexpr const char* kScreenLockLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr int kScreenLockCallTimeoutMS = 250;
// A bus or session that could not be found is looked up again this often;
// logind's arrival on the bus is also watched, so this is the fallback.
constexpr guint kRetrySeconds = 2;
// How long the constructor waits for the first answer.
constexpr auto kFirstAnswerWait = std::chrono::seconds(3);

const Platform::Log& screenLockLog() {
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

std::optional<ScreenLockState> lockedHintOf(GVariant* value) {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value) ? ScreenLockState::locked : ScreenLockState::unlocked;
}
} // namespace

// The cache is filled on a thread of its own with its own GLib context: one
// LockedHint read when the session is found, then the session's
// PropertiesChanged signal. Readers only load the cached value.
struct LockStateService::Impl {
    std::optional<std::string> address;
    std::atomic<int> state{int(ScreenLockState::notDetermined)};

    std::mutex mutex;
    std::condition_variable answered;
    bool firstAttemptDone = false;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Used on the service's thread only.
    GDBusConnection* bus = nullptr;
    std::optional<std::string> sessionPath;
    bool sessionOurs = false;
    ScreenLockState hinted = ScreenLockState::notDetermined;
    guint ownerWatch = 0, propertiesWatch = 0, closedHandler = 0;
    GSource* retry = nullptr;
    bool reportedUnavailable = false;

    void set(ScreenLockState s) { state = int(s); }

    void unavailable(const std::string& why) {
        set(ScreenLockState::notDetermined);
        if (!reportedUnavailable) {
            reportedUnavailable = true;
            screenLockLog().notice("lock_state_unavailable", {Platform::Log::pub("reason", why)});
        }
        scheduleRetry();
    }

    void scheduleRetry() {
        if (retry) return;
        retry = g_timeout_source_new_seconds(kRetrySeconds);
        g_source_set_callback(
            retry,
            [](gpointer data) -> gboolean {
                auto self = static_cast<Impl*>(data);
                g_source_unref(self->retry);
                self->retry = nullptr;
                self->attempt();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(retry, context);
    }

    void cancelRetry() {
        if (!retry) return;
        g_source_destroy(retry);
        g_source_unref(retry);
        retry = nullptr;
    }

    void forgetSession() {
        if (bus && propertiesWatch) g_dbus_connection_signal_unsubscribe(bus, propertiesWatch);
        propertiesWatch = 0;
        sessionPath.reset();
    }

    void dropBus() {
        forgetSession();
        if (bus) {
            if (ownerWatch) g_dbus_connection_signal_unsubscribe(bus, ownerWatch);
            if (closedHandler) g_signal_handler_disconnect(bus, closedHandler);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        ownerWatch = closedHandler = 0;
        bus = nullptr;
    }

    bool connect() {
        if (bus && !g_dbus_connection_is_closed(bus)) return true;
        dropBus();
        ErrorBox error;
        std::string where;
        if (address) {
            where = *address;
        } else {
            gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.e);
            if (!system) {
                unavailable("no system bus: " + error.text());
                return false;
            }
            where = system;
            g_free(system);
        }
        bus = g_dbus_connection_new_for_address_sync(
            where.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.e);
        if (!bus) {
            unavailable("bus not reachable: " + error.text());
            return false;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        closedHandler = g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                             static_cast<Impl*>(data)->unavailable("bus closed");
                                         }),
                                         this);
        // logind leaving or (re)starting: the session is looked up again.
        ownerWatch = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kScreenLockLogin,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto self = static_cast<Impl*>(data);
                const gchar *name = nullptr, *before = nullptr, *after = nullptr;
                g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
                self->forgetSession();
                if (after && *after) {
                    self->cancelRetry();
                    self->attempt();
                } else {
                    self->unavailable("logind left the bus");
                }
            },
            this, nullptr);
        return true;
    }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                   const GVariantType* reply, ErrorBox& error) {
        return g_dbus_connection_call_sync(bus, kScreenLockLogin, path, interface, method, args, reply,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kScreenLockCallTimeoutMS, nullptr, &error.e);
    }

    // This process's session, or the user's display session when the
    // process runs outside one (a user service).
    std::string findSession() {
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

    static void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
        auto self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        const gchar** invalidated = nullptr;
        g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
        Variant changedBox{changed};
        if (std::string(interface) == kSessionInterface) {
            bool reread = false;
            for (const char* name : {"User", "Active", "State"}) {
                Variant v{g_variant_lookup_value(changed, name, nullptr)};
                if (v.v) reread = true;
            }
            for (auto i = invalidated; i && *i; ++i)
                for (const char* name : {"User", "Active", "State", "LockedHint"})
                    if (std::string(*i) == name) reread = true;
            Variant hint{g_variant_lookup_value(changed, "LockedHint", G_VARIANT_TYPE_BOOLEAN)};
            if (reread) {
                self->readSession();
            } else if (auto s = lockedHintOf(hint.v)) {
                self->hinted = *s;
                self->publish();
            }
        }
        g_free(invalidated);
    }

    // The session's owner, seat state and login state, with its LockedHint,
    // in one read: only a login of this user, finished and active on the
    // console, has a lock state.
    void readSession() {
        if (!bus || !sessionPath) return;
        ErrorBox error;
        Variant reply{call(sessionPath->c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", kSessionInterface), G_VARIANT_TYPE("(a{sv})"), error)};
        if (!reply.v) {
            // The session may have ended or logind restarted: look it up again.
            forgetSession();
            unavailable(error.text());
            return;
        }
        Variant all;
        g_variant_get(reply.v, "(@a{sv})", &all.v);
        Variant user{g_variant_lookup_value(all.v, "User", G_VARIANT_TYPE("(uo)"))};
        Variant active{g_variant_lookup_value(all.v, "Active", G_VARIANT_TYPE_BOOLEAN)};
        Variant loginState{g_variant_lookup_value(all.v, "State", G_VARIANT_TYPE_STRING)};
        Variant hint{g_variant_lookup_value(all.v, "LockedHint", G_VARIANT_TYPE_BOOLEAN)};
        auto s = lockedHintOf(hint.v);
        if (!s) {
            forgetSession();
            unavailable("LockedHint is not a boolean");
            return;
        }
        reportedUnavailable = false;
        guint32 uid = 0;
        if (user.v) g_variant_get(user.v, "(u&o)", &uid, nullptr);
        const std::string state = loginState.v ? g_variant_get_string(loginState.v, nullptr) : "";
        sessionOurs = user.v && uid == guint32(::geteuid()) && active.v && g_variant_get_boolean(active.v) &&
                      (state == "active" || state == "online");
        hinted = *s;
        publish();
    }

    void publish() { set(sessionOurs ? hinted : ScreenLockState::notDetermined); }

    void attempt() {
        if (!connect()) return;
        if (sessionPath) return;
        sessionPath = findSession();
        // Subscribed before the read, so no change between the two is lost.
        propertiesWatch = g_dbus_connection_signal_subscribe(bus, kScreenLockLogin, "org.freedesktop.DBus.Properties",
                                                             "PropertiesChanged", sessionPath->c_str(), kSessionInterface,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, onPropertiesChanged, this, nullptr);
        readSession();
    }

    void run() {
        g_main_context_push_thread_default(context);
        attempt();
        {
            std::lock_guard lock(mutex);
            firstAttemptDone = true;
        }
        answered.notify_all();
        g_main_loop_run(loop);
        cancelRetry();
        dropBus();
        g_main_context_pop_thread_default(context);
    }
};

LockStateService::LockStateService(std::optional<std::string> busAddress) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(busAddress);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    Impl* raw = impl_.get();
    raw->thread = std::thread([raw] { raw->run(); });
    std::unique_lock lock(raw->mutex);
    raw->answered.wait_for(lock, kFirstAnswerWait, [raw] { return raw->firstAttemptDone; });
}

LockStateService::~LockStateService() {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

ScreenLockState LockStateService::screenLockState() { return ScreenLockState(impl_->state.load()); }

std::shared_ptr<LockStateService> LockStateService::shared() {
    static std::shared_ptr<LockStateService> service = std::make_shared<LockStateService>();
    return service;
}

} // namespace Platform::Session
