#include "Platform/Session/SleepWatcher.h"
#include "Platform/Core/Log.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Platform::Session {

struct SleepWatcher::Impl {
    Handler handler;
    std::optional<std::string> address;
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    bool subscribed = false;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        static_cast<Impl*>(data)->handler(sleeping != FALSE);
    }

    void run() {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        std::string where;
        if (address) {
            where = *address;
        } else if (gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
            where = system;
            g_free(system);
        }
        GDBusConnection* bus = nullptr;
        if (!where.empty())
            bus = g_dbus_connection_new_for_address_sync(
                where.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, error ? nullptr : &error);
        guint subscription = 0;
        if (bus) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            subscription = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                              "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
            // A round trip, so the match rule is in place before start returns.
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        } else {
            static const Platform::Log log("com.telvorani.kaldrevian.agent", "SleepNotices");
            log.notice("sleep_notices_unavailable",
                       {Platform::Log::pub("reason", std::string(error && error->message ? error->message : "no bus"))});
        }
        if (error) g_error_free(error);
        {
            std::lock_guard lock(mutex);
            started = true;
            subscribed = bus != nullptr;
        }
        ready.notify_all();
        if (bus) g_main_loop_run(loop);
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void quit() {
        // Quit from inside the loop: a quit before the loop runs would be lost.
        g_main_context_invoke(
            context,
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
    }
};

std::unique_ptr<SleepWatcher> SleepWatcher::start(Handler handler, std::optional<std::string> busAddress) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->address = std::move(busAddress);
    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->run(); });
    bool subscribed = false;
    {
        std::unique_lock lock(raw->mutex);
        raw->ready.wait(lock, [raw] { return raw->started; });
        subscribed = raw->subscribed;
    }
    if (!subscribed) {
        raw->thread.join();
        return nullptr;
    }
    return std::unique_ptr<SleepWatcher>(new SleepWatcher(std::move(impl)));
}

SleepWatcher::SleepWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SleepWatcher::~SleepWatcher() {
    impl_->quit();
    impl_->thread.join();
}

} // namespace Platform::Session
