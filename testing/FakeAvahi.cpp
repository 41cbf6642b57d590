/*
 * Plays the Avahi daemon on a D-Bus connection served by one thread with its own GLib main loop.
 * Calls from clients reach that thread through small callbacks and change the entry groups under
 * mutex_, while test threads read copies under the same mutex. Replies and signals go out only
 * after the mutex is released. The constructor returns once the attempt to own the daemon's name
 * is settled, and the destructor ends the loop and joins the thread. A separate function keeps the
 * one bus that the whole process shares.
 */
#include "testing/FakeAvahi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

namespace Testing {

// The first successful call starts the bus and later calls return the same one. A failed start
// leaves the pointer null, so the next call tries again.
DBusDaemon* processSystemBus(std::string* why) {
    static std::mutex mutex;
    static std::unique_ptr<DBusDaemon> bus;
    std::lock_guard lock(mutex);
    if (bus) return bus.get();
    const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string address = named ? named : "";
    static constexpr std::string_view prefix = "unix:path=";
    // Only a plain socket path is listened on as given: "unix:path=/tmp/t/bus" unlinks /tmp/t/bus
    // and starts the bus there. Any other value, such as one with further keys after a comma, gets
    // a new bus, and the variable is rewritten to name it.
    if (address.rfind(prefix, 0) == 0 && address.find(',') == std::string::npos) {
        // A socket left by an earlier process with the same pid is stale.
        ::unlink(address.substr(prefix.size()).c_str());
        bus = DBusDaemon::start(why, false, address);
    } else {
        bus = DBusDaemon::start(why);
        if (bus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    return bus.get();
}

namespace {
// GDBus checks incoming calls against this description before the handlers run, so the argument
// formats read there must match it. The order of the interfaces matters too: index 0 is registered
// as the server, index 1 for each entry group.
const char* kServerIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Avahi.Server">
    <method name="GetVersionString"><arg name="version" type="s" direction="out"/></method>
    <method name="GetAPIVersion"><arg name="version" type="u" direction="out"/></method>
    <method name="GetHostName"><arg name="name" type="s" direction="out"/></method>
    <method name="GetHostNameFqdn"><arg name="name" type="s" direction="out"/></method>
    <method name="GetDomainName"><arg name="name" type="s" direction="out"/></method>
    <method name="GetState"><arg name="state" type="i" direction="out"/></method>
    <method name="EntryGroupNew"><arg name="path" type="o" direction="out"/></method>
    <signal name="StateChanged"><arg name="state" type="i"/><arg name="error" type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.Avahi.EntryGroup">
    <method name="Free"/>
    <method name="Commit"/>
    <method name="Reset"/>
    <method name="GetState"><arg name="state" type="i" direction="out"/></method>
    <method name="IsEmpty"><arg name="empty" type="b" direction="out"/></method>
    <method name="AddService">
      <arg name="interface" type="i" direction="in"/><arg name="protocol" type="i" direction="in"/>
      <arg name="flags" type="u" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="type" type="s" direction="in"/><arg name="domain" type="s" direction="in"/>
      <arg name="host" type="s" direction="in"/><arg name="port" type="q" direction="in"/>
      <arg name="txt" type="aay" direction="in"/>
    </method>
    <signal name="StateChanged"><arg name="state" type="i"/><arg name="error" type="s"/></signal>
  </interface>
</node>)XML";

// The daemon's numbers and error names, as its clients read them.
constexpr gint32 serverRunning = 2;
// Commit takes a group through registering to established or collision, and Reset takes it back to
// uncommitted. A new Group starts at 0, which must stay equal to groupUncommitted.
constexpr gint32 groupUncommitted = 0, groupRegistering = 1, groupEstablished = 2, groupCollision = 3;
constexpr std::uint32_t apiVersion = 0x0201;
constexpr const char* success = "org.freedesktop.Avahi.Success";
constexpr const char* collisionError = "org.freedesktop.Avahi.CollisionError";

// The data pointer is the FakeAvahi given when the object was registered.
void onServer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakeAvahi*>(data)->onServerMethod(method, invocation);
}

// All groups share this callback, so the object path is passed on to tell them apart.
void onGroup(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakeAvahi*>(data)->onGroupMethod(path, method, parameters, invocation);
}

// The arguments are name, old owner and new owner. A unique name with an empty new owner means
// that the connection has left: (":1.7", ":1.7", "") drops the groups of :1.7, while the release
// of a well-known name is ignored. The strings are borrowed from parameters.
void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    const gchar *name = nullptr, *from = nullptr, *to = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &from, &to);
    if (name && name[0] == ':' && to && !*to) static_cast<FakeAvahi*>(data)->clientGone(name);
}

// Parsed once and kept until the process ends, so the interface pointers taken from it stay valid
// for every registration.
GDBusNodeInfo* nodeInfo() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServerIntrospection, nullptr);
    return info;
}
} // namespace

// Waits until run() has reported, on failure too, so ok() has its final answer once construction
// is done.
FakeAvahi::FakeAvahi(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
}

FakeAvahi::~FakeAvahi() {
    // loop_ is set only if the name was won. The quit is queued on the loop's own context because
    // a direct call made before g_main_loop_run has begun would be lost, whereas the queued one
    // waits for the loop.
    if (loop_) {
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop_);
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<FakeAvahi::Service> FakeAvahi::added() const {
    std::lock_guard lock(mutex_);
    return added_;
}

std::vector<FakeAvahi::Service> FakeAvahi::established() const {
    std::lock_guard lock(mutex_);
    std::vector<Service> out;
    // Groups come in the string order of their paths, not by age: EntryGroup10 stands before
    // EntryGroup2.
    for (const auto& [path, group] : groups_)
        if (group.state == groupEstablished) out.insert(out.end(), group.services.begin(), group.services.end());
    return out;
}

// The names are looked up at Commit only, so a group that is already established keeps its state.
void FakeAvahi::claimOnNetwork(const std::string& name) {
    std::lock_guard lock(mutex_);
    network_.insert(name);
}

void FakeAvahi::onServerMethod(const std::string& method, GDBusMethodInvocation* invocation) {
    if (method == "GetVersionString") {
        // A D-Bus reply body is always a tuple, hence the parentheses even for one value. The
        // invocation takes over the new variant, so nothing is freed here.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "avahi 0.8"));
    } else if (method == "GetAPIVersion") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", apiVersion));
    } else if (method == "GetHostName") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "zorvik-test-host"));
    } else if (method == "GetHostNameFqdn") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "zorvik-test-host.local"));
    } else if (method == "GetDomainName") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "local"));
    } else if (method == "GetState") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", serverRunning));
    } else if (method == "EntryGroupNew") {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            // The counter only rises, so a path is not used again after its group is freed. The
            // "Client1" part is fixed for all callers; the real owner is kept in Group::client.
            path = fmt::format("/Client1/EntryGroup{}", nextGroup_++);
        }
        static const GDBusInterfaceVTable vtable{onGroup, nullptr, nullptr, {}};
        // Registered without the mutex held. No call can arrive for the path yet, as the client
        // learns it only from the reply below, after the group is recorded.
        const guint id = g_dbus_connection_register_object(bus_, path.c_str(), nodeInfo()->interfaces[1], &vtable,
                                                           this, nullptr, nullptr);
        if (id == 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Avahi.Failure", "no group");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            Group group;
            // The caller's unique name decides who receives the group's signals and which groups
            // go when a client leaves the bus.
            group.client = g_dbus_method_invocation_get_sender(invocation);
            group.registration = id;
            groups_[path] = group;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// Erases the client's groups under the lock and gathers their registration ids, then unregisters
// the objects once the lock is free. The history in added_ is untouched.
void FakeAvahi::clientGone(const std::string& client) {
    std::vector<unsigned> registrations;
    {
        std::lock_guard lock(mutex_);
        for (auto it = groups_.begin(); it != groups_.end();) {
            if (it->second.client != client) {
                ++it;
                continue;
            }
            registrations.push_back(it->second.registration);
            it = groups_.erase(it);
        }
    }
    for (unsigned id : registrations) g_dbus_connection_unregister_object(bus_, id);
}

// Sends the signal to the group's owner alone instead of broadcasting it. Callers pass a copy of
// the group made under the lock, since the lock is no longer held here.
void FakeAvahi::signalGroup(const std::string& path, const Group& group, const char* error) {
    g_dbus_connection_emit_signal(bus_, group.client.c_str(), path.c_str(), "org.freedesktop.Avahi.EntryGroup",
                                  "StateChanged", g_variant_new("(is)", gint32(group.state), error), nullptr);
}

void FakeAvahi::onGroupMethod(const std::string& path, const std::string& method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
    // Each branch unlocks by hand before it replies, so anything needed from the group must be
    // copied or read first.
    std::unique_lock lock(mutex_);
    auto it = groups_.find(path);
    if (it == groups_.end()) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Avahi.BadObjectError", "no group");
        return;
    }
    Group& group = it->second;
    if (method == "AddService") {
        // Counted before the collision check: two calls of which one is refused give
        // addServiceCalls() 2 but only one entry in added().
        addServiceCalls_++;
        gint32 interface = 0, protocol = 0;
        guint32 flags = 0;
        const gchar *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr;
        guint16 port = 0;
        GVariantIter* txt = nullptr;
        // The &s strings point into parameters and are not freed, while the aay iterator is owned
        // here and must be.
        g_variant_get(parameters, "(iiu&s&s&s&sqaay)", &interface, &protocol, &flags, &name, &type, &domain, &host,
                      &port, &txt);
        Service s{name, type, domain, host, port, {}, interface, protocol, flags, group.client};
        GVariant* item = nullptr;
        while (txt && (item = g_variant_iter_next_value(txt))) {
            gsize n = 0;
            const void* bytes = g_variant_get_fixed_array(item, &n, 1);
            // Built from pointer and length, because a TXT entry is raw bytes without a terminator
            // and may contain zero bytes.
            s.txt.emplace_back(static_cast<const char*>(bytes), n);
            g_variant_unref(item);
        }
        if (txt) g_variant_iter_free(txt);
        // A name another entry group holds collides, as with the real daemon.
        for (const auto& [otherPath, other] : groups_) {
            // Services within one group may share a name, for example under two types.
            if (otherPath == path) continue;
            for (const auto& o : other.services) {
                // Names match without regard to ASCII case, type and domain exactly: "Desk" and
                // "desk" of one type and domain collide. The other group's state is not asked, so
                // an uncommitted one blocks the name as well.
                if (g_ascii_strcasecmp(o.name.c_str(), s.name.c_str()) == 0 && o.type == s.type && o.domain == s.domain) {
                    lock.unlock();
                    g_dbus_method_invocation_return_dbus_error(invocation, collisionError, "Local name collision");
                    return;
                }
            }
        }
        // The group's list follows Reset and Free, while added_ only grows.
        group.services.push_back(s);
        added_.push_back(s);
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "Commit") {
        bool collides = false;
        for (const auto& s : group.services) collides = collides || network_.count(s.name) > 0;
        // Both states are passed under one hold of the lock, so other threads see only the
        // outcome. The two copies let the client still be told of each step: 1 then 2 normally, 1
        // then 3 if a name was claimed on the network.
        group.state = groupRegistering;
        const Group registering = group;
        group.state = collides ? groupCollision : groupEstablished;
        const Group settled = group;
        lock.unlock();
        // The reply first, then the states, in the order the daemon sends them.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        signalGroup(path, registering, success);
        signalGroup(path, settled, collides ? collisionError : success);
    } else if (method == "Reset") {
        // The object, its path and its owner remain, so the client can add services and commit
        // again.
        group.services.clear();
        group.state = groupUncommitted;
        const Group reset = group;
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        signalGroup(path, reset, success);
    } else if (method == "Free") {
        // Read before the erase, which leaves the group reference dangling.
        const guint id = group.registration;
        groups_.erase(it);
        lock.unlock();
        g_dbus_connection_unregister_object(bus_, id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "GetState") {
        const gint32 state = group.state;
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", state));
    } else if (method == "IsEmpty") {
        const gboolean empty = group.services.empty();
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", empty));
    } else {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

void FakeAvahi::run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Must come before the connection is used: GDBus delivers calls and signals to the context
    // that is the thread's default at registration, which is what brings the handlers to this
    // thread.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Set before the handlers need it, as they run only once the loop turns. A failed connection
    // gives null, skips the setup and still reaches the notification below, so the constructor
    // does not hang.
    bus_ = bus;
    if (bus && nodeInfo()) {
        static const GDBusInterfaceVTable vtable{onServer, nullptr, nullptr, {}};
        // The daemon drops the groups of a client that leaves the bus.
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                           "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           onNameOwnerChanged, this, nullptr);
        // The object is in place before the name is requested, so a client that sees the name
        // appear also finds the server.
        if (g_dbus_connection_register_object(bus, "/", nodeInfo()->interfaces[0], &vtable, this, nullptr, nullptr)) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Avahi", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // Flag 4 asks the bus not to queue the request if the name is taken. Result 1
                // means this connection is now the primary owner; any other answer, or none within
                // five seconds, leaves owned_ false.
                owned_ = result == 1;
                g_variant_unref(reply);
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Published together with started_ under the mutex, so the destructor asks for a quit only
        // when the loop below is going to run.
        if (owned_) loop_ = loop;
        started_ = true;
    }
    ready_.notify_all();
    // Without the name the thread goes straight on to the cleanup and ends, while the object lives
    // on with ok() false.
    if (owned_) g_main_loop_run(loop);
    if (bus) {
        if (owned_) {
            // Answered before the destructor returns: the next client finds no daemon.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", "org.freedesktop.Avahi"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // The context is popped on the thread that pushed it, before the last references to loop and
    // context are given up.
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

} // namespace Testing
