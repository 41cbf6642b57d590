/*
 * Takes the display manager's name on a given bus and answers SwitchToUser on its seat object. The
 * constructor starts a thread with its own GLib context, which connects, registers the object,
 * requests the name and then reports whether it got it. Calls arrive on that thread, are noted
 * under mutex_ and passed to the test's callback. The destructor stops the loop, if it was
 * started, and joins the thread.
 */
#include "testing/FakeLightDM.h"

#include <gio/gio.h>

namespace Testing {
namespace {

const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.DisplayManager.Seat">
    <method name="SwitchToUser"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Runs on the serving thread; data is the FakeLightDM given when the object was registered.
void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLightDM*>(data);
    if (std::string(method) != "SwitchToUser") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        return;
    }
    const gchar *user = nullptr, *session = nullptr;
    // "&s" borrows the strings from parameters, which belong to the invocation. Returning a value
    // gives the invocation up, so the copies must be made before that.
    g_variant_get(parameters, "(&s&s)", &user, &session);
    const std::string who = user;
    const std::string call = "SwitchToUser " + who + " " + session;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->record(call, who);
}

} // namespace

FakeLightDM::FakeLightDM(const std::string& address, std::function<void(const std::string&)> onSwitch)
    : onSwitch_(std::move(onSwitch)) {
    // Taken before the thread starts, so the thread cannot set started_ until the wait below
    // releases the mutex.
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, address] {
        GMainContext* context = g_main_context_new();
        // GDBus delivers an object's calls to the context that was the thread's default at
        // registration, so this push must come first.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        bool served = false;
        static const GDBusInterfaceVTable vtable{onMethod, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so whoever sees the name already
        // finds the seat.
        if (bus && info &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/DisplayManager/Seat0", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr)) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.DisplayManager", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // Any other result, or a failed call, leaves served false, and the thread cleans
                // up without entering the loop.
                served = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard l(mutex_);
            owned_ = served;
            started_ = true;
        }
        ready_.notify_all();
        if (served) g_main_loop_run(loop_);
        if (info) g_dbus_node_info_unref(info);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    });
    // Returns after ten seconds at the latest; the predicate keeps a spurious wakeup from ending
    // the wait.
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
}

FakeLightDM::~FakeLightDM() {
    bool quit;
    {
        std::lock_guard lock(mutex_);
        // Without the name the thread drops loop_ on its own, so it may be touched only when
        // owned_ is set; then the loop lives until it is told to quit.
        quit = owned_;
    }
    // Quit from inside the loop: a quit before it runs would be lost.
    if (quit)
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                // Makes the source run once.
                return G_SOURCE_REMOVE;
            },
            loop_);
    thread_.join();
}

void FakeLightDM::record(std::string call, const std::string& user) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Called with the mutex released, so the callback may use calls() without a deadlock and finds
    // this call already in it.
    if (onSwitch_) onSwitch_(user);
}

std::vector<std::string> FakeLightDM::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace Testing
