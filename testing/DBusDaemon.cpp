/*
 * Gives tests a private D-Bus daemon and fakes of the login, power profile and file manager
 * services to put on it. DBusDaemon::start writes a configuration into a scratch folder, forks the
 * daemon and reads its address from a pipe; the fakes then connect to that address. Each fake runs
 * a thread with its own GLib context and loop: the constructor waits up to 10 s for the thread to
 * report, and the destructor quits a running loop and joins. Bus calls are answered on that thread
 * while tests change the answers from their own, which is why values such as the console, profile
 * and windows sit behind mutexes.
 */
#include "testing/DBusDaemon.h"
#include "testing/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

// Handed to execve, so the daemon gets the environment of the process that starts it.
extern char** environ;

namespace Testing {

namespace {
// A client of the private bus, as the product's own connections are.
GDBusConnection* connectTo(const std::string& address) {
    GError* error = nullptr;
    // The message-bus flag makes GIO register with the bus, which assigns the unique name that
    // connectionsSoFar and serveObject read.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The null result alone tells of a failure; otherwise the caller owns the connection and must
    // unref it.
    if (error) g_error_free(error);
    return bus;
}
} // namespace

// Returns null on failure, with the reason in `why` when the caller passed one. On success the
// object owns both the process and the scratch folder.
std::unique_ptr<DBusDaemon> DBusDaemon::start(std::string* why, bool everyUser, const std::string& listen) {
    auto fail = [&](std::string reason) -> std::unique_ptr<DBusDaemon> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    const char* program = "/usr/bin/dbus-daemon";
    if (::access(program, X_OK) != 0) return fail("dbus-daemon is not installed");
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/zorvik-dbus-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("no scratch folder");
    const std::string dir = pattern;
    // mkdtemp makes the folder 0700, which would keep other users from reaching a socket inside
    // it.
    if (everyUser) ::chmod(dir.c_str(), 0755);
    // Anyone on this machine may talk over its socket; the folder is ours alone unless every user may.
    const std::string config = dir + "/bus.conf";
    {
        // The enclosing block closes the file, and so flushes it, before the daemon is started and
        // reads it. With `listen` empty the daemon makes its socket in the scratch folder.
        std::ofstream f(config);
        f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>"
          << (listen.empty() ? "unix:dir=" + dir : listen) << "</listen>"
          // Scratch users have no entry in the user database, and the bus
          // admits no such uid by EXTERNAL: every user comes in anonymously.
          << (everyUser ? "<auth>ANONYMOUS</auth><allow_anonymous/>" : "<auth>EXTERNAL</auth>")
          << "<policy context=\"default\">" << (everyUser ? "<allow user=\"*\"/>" : "")
          << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // The daemon reports its address through this pipe. Close-on-exec keeps both ends out of other
    // programs; the child re-enables just the one it needs.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        std::filesystem::remove_all(dir);
        return fail("cannot open /dev/null");
    }
    // --nofork keeps the daemon at the pid that fork returns, the one that stop() later signals.
    // Descriptor 3 is prepared in the child below.
    std::vector<std::string> args = {program, "--nofork", "--nopidfile", "--print-address=3", "--config-file=" + config};
    // Built before the fork, because allocating memory is not async-signal-safe. The pointers
    // reach into `args`, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Forked rather than spawned, so that the daemon dies with the process
    // that started it (a crashed or killed test) instead of outliving it
    // under init. Only async-signal-safe calls in the child.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127); // the parent went before the line above
        // When the write end already is descriptor 3, dup2 onto itself would leave close-on-exec
        // set and the daemon would lose it, so the flag is cleared by hand.
        if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(fds[1], 3); // dup2 clears close-on-exec
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program, argv.data(), environ);
        ::_exit(127);
    }
    // errno is saved before the closes below can overwrite it.
    const int rc = pid < 0 ? errno : 0;
    ::close(null);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        std::filesystem::remove_all(dir);
        return fail(std::string("cannot start dbus-daemon: ") + std::strerror(rc));
    }
    // The daemon prints its address once it listens.
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked again even if the daemon stays
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // Reads one byte at a time up to the newline. The parent has closed its write end, so a
        // daemon that exits early gives end of file here instead of a wait until the deadline.
        if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
        address.push_back(c);
    }
    ::close(fds[0]);
    if (address.empty()) {
        ::kill(pid, SIGKILL);
        // Collects the killed daemon so that it does not stay behind as a zombie.
        reapWithin(pid, 2000);
        std::filesystem::remove_all(dir);
        return fail("dbus-daemon did not report its address");
    }
    return std::unique_ptr<DBusDaemon>(new DBusDaemon(pid, address, dir));
}

// May be called more than once: pid_ and dir_ are reset as they are dealt with, so the
// destructor's call after an explicit stop does nothing.
void DBusDaemon::stop() {
    if (pid_ > 0) {
        stopChild(pid_);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored; // a leftover scratch folder is not the test's failure
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

DBusDaemon::~DBusDaemon() { stop(); }

// The bus numbers its connections in their unique names, so a probe named ":1.7" gives 7. The
// probe uses up a number itself: two calls with nothing in between give 7 and 8. -1 means that no
// number could be had.
int DBusDaemon::connectionsSoFar() const {
    GDBusConnection* probe = connectTo(address_);
    if (!probe) return -1;
    const gchar* name = g_dbus_connection_get_unique_name(probe);
    const char* dot = name ? std::strchr(name, '.') : nullptr;
    const int number = dot ? std::atoi(dot + 1) : -1;
    g_dbus_connection_close_sync(probe, nullptr, nullptr);
    g_object_unref(probe);
    return number;
}

namespace {
// The order of the interfaces matters: FakeLogind::run registers them by index, 0 for the manager,
// 1 for the session and 2 for the seat.
const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
    <property name="User" type="(uo)" access="read"/>
    <property name="Class" type="s" access="read"/>
    <property name="Display" type="s" access="read"/>
    <property name="Active" type="b" access="read"/>
    <property name="State" type="s" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.Seat">
    <property name="ActiveSession" type="(so)" access="read"/>
  </interface>
</node>)XML";

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
    // Runs on the fake's loop thread. The latency and the count apply to each call before the
    // method is looked at, so failing calls are delayed and counted too. The sleep holds up the
    // whole loop, and other requests wait behind it.
    auto self = static_cast<FakeLogind*>(data);
    self->wait();
    self->countManagerCall();
    if (std::string(method) == "Inhibit") {
        const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        // The & borrows the strings from `parameters`, so there is nothing to free here.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        // An inhibitor lock is a descriptor that the client holds and closes to release it. With a
        // pipe, the read end kept here sees a hang-up once the last write end is closed.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
            return;
        }
        // The read end now belongs to the fake, which closes it in its destructor.
        self->addInhibitor({what, who, why, mode}, ends[0]);
        GUnixFDList* list = g_unix_fd_list_new();
        // Has to come before the reply goes out and the list is released, or inhibitors() could
        // miss that a copy of the write end is still in flight.
        self->handingOver(list);
        // The list duplicates the descriptor, so the original must be closed as well. The index is
        // the position in the list, 0 here, and the "h" value in the reply refers to it.
        const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
        ::close(ends[1]); // the client holds the only write end
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
        return;
    }
    if (std::string(method) == "GetSessionByPID" && self->hasSession())
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/login1/session/_32"));
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID", "no session");
}
GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                gpointer data) {
    // Serves both the session and the seat object, telling them apart by the property name alone.
    auto self = static_cast<FakeLogind*>(data);
    const std::string property = name;
    if (property == "ActiveSession") {
        const bool active = self->console().has_value();
        // With no console set the seat has no active session: an empty id, and "/" because an
        // object path may not be empty.
        return g_variant_new("(so)", active ? "c1" : "", active ? "/org/freedesktop/login1/session/_32" : "/");
    }
    if (property == "User") {
        // The console's user when the test set one, else the session user.
        const auto console = self->console();
        const std::uint32_t uid = console ? console->uid : self->sessionUser();
        // The path ends in the uid, so 1000 gives "/org/freedesktop/login1/user/_1000".
        return g_variant_new("(uo)", guint32(uid), ("/org/freedesktop/login1/user/_" + std::to_string(uid)).c_str());
    }
    if (property == "Class" || property == "Display") {
        // With no console set, the answers are those of a default-constructed Console.
        const auto console = self->console().value_or(FakeLogind::Console{});
        if (property == "Class") return g_variant_new_string(console.sessionClass.c_str());
        return g_variant_new_string(console.display.c_str());
    }
    if (property == "Active") return g_variant_new_boolean(self->sessionActive());
    if (property == "State") return g_variant_new_string(self->sessionState().c_str());
    if (property != "LockedHint") {
        // GDBus needs the error set whenever a getter returns null.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        return nullptr;
    }
    // Of the properties only LockedHint takes the latency and is counted; the others return above
    // without delay.
    self->wait();
    self->countLockedHintRead();
    return g_variant_new_boolean(self->locked());
}
} // namespace

FakeLogind::FakeLogind(const std::string& address) {
    {
        // Held while the thread starts and released only by the wait. run sets started_ under the
        // same mutex, so its notice cannot slip in between the check and the wait.
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, address] { run(address); });
        // Also returns when the bus or the name could not be had, as run reports in either case.
        ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
    }
}

FakeLogind::~FakeLogind() {
    for (int fd : inhibitorFds_) ::close(fd);
    // Quit from inside the loop: a quit before the loop runs would be lost.
    if (owned_)
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    // Without the name run never enters its loop, so the thread ends unasked and the join does not
    // hang.
    thread_.join();
}

void FakeLogind::addInhibitor(Inhibitor inhibitor, int readEnd) {
    // One lock covers both vectors because inhibitors() pairs them by index; they must grow
    // together.
    std::lock_guard lock(inhibitorMutex_);
    inhibitors_.push_back(std::move(inhibitor));
    inhibitorFds_.push_back(readEnd);
}

// The reply's descriptor list keeps a copy of the write end until the bus
// has sent the reply and freed it, which may be after the client already
// has its lock; until then a release could not be seen. (The list closes
// its copies just after this notice, hence the short poll below.)
void FakeLogind::handingOver(GUnixFDList* list) {
    // Counted up now and down again when the list is destroyed. The counter is shared with the
    // callback because that can run after this object is gone.
    inFlight_->fetch_add(1);
    g_object_weak_ref(
        G_OBJECT(list),
        [](gpointer data, GObject*) {
            // The callback owns this heap copy of the shared pointer and frees it after its single
            // use.
            auto counter = static_cast<std::shared_ptr<std::atomic<int>>*>(data);
            (*counter)->fetch_sub(1);
            delete counter;
        },
        new std::shared_ptr<std::atomic<int>>(inFlight_));
}

std::vector<FakeLogind::Inhibitor> FakeLogind::inhibitors() const {
    // Gives replies in flight up to 1000 times 2 ms, about 2 s, and then goes on with whatever is
    // known.
    for (int i = 0; i < 1000 && inFlight_->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(inhibitorMutex_);
    std::vector<Inhibitor> all = inhibitors_;
    for (size_t i = 0; i < all.size(); ++i) {
        pollfd p{inhibitorFds_[i], POLLIN, 0};
        // A timeout means the write end is still open, so the lock is held. Each held lock costs
        // the full 20 ms, so five of them take about 100 ms.
        all[i].held = ::poll(&p, 1, 20) == 0; // closed by the client: hang-up
    }
    return all;
}

// Compares the whole strings: a lock on "sleep:idle" does not count for "sleep".
int FakeLogind::held(const std::string& what, const std::string& mode) const {
    int n = 0;
    for (const auto& i : inhibitors())
        if (i.held && i.what == what && i.mode == mode) ++n;
    return n;
}

void FakeLogind::wait() const {
    if (const int ms = latencyMS_; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sends no PropertiesChanged, unlike the session setters below; clients see the new console when
// they next read a property.
void FakeLogind::setConsole(std::optional<Console> console) {
    std::lock_guard lock(consoleMutex_);
    console_ = std::move(console);
}

std::optional<FakeLogind::Console> FakeLogind::console() const {
    std::lock_guard lock(consoleMutex_);
    return console_;
}

void FakeLogind::setLocked(bool locked) {
    // Stored before the signal goes out, so a client that reads the property in response gets the
    // new value. The other setters keep the same order.
    locked_ = locked;
    announce("LockedHint", g_variant_new_boolean(locked));
}

void FakeLogind::setSessionUser(std::uint32_t uid) {
    user_ = uid;
    announce("User", g_variant_new("(uo)", guint32(uid), ("/org/freedesktop/login1/user/_" + std::to_string(uid)).c_str()));
}

void FakeLogind::setSessionActive(bool active) {
    active_ = active;
    announce("Active", g_variant_new_boolean(active));
}

void FakeLogind::setSessionState(const std::string& state) {
    {
        // The lock ends with this block, before the bus is called, and guards the string against
        // onGet reading it on the loop thread.
        std::lock_guard lock(stateMutex_);
        state_ = state;
    }
    announce("State", g_variant_new_string(state.c_str()));
}

std::string FakeLogind::sessionState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

// Takes over the floating `value`, so callers pass a fresh variant and do not free it.
void FakeLogind::announce(const char* property, GVariant* value) {
    // Read once into a local, as run sets the member to null when its loop ends.
    GDBusConnection* bus = bus_;
    if (!bus) {
        // With no bus to consume the value, taking the floating reference and dropping it frees
        // the variant.
        g_variant_unref(g_variant_ref_sink(value));
        return;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", property, value);
    // The null destination broadcasts the signal to whoever subscribed. The null for the "as" part
    // stands for an empty list of invalidated properties.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1/session/_32", "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
}

bool FakeLogind::emitPrepareForSleep(bool goingToSleep) {
    GDBusConnection* bus = bus_;
    // False also when the fake never got its name, since bus_ is set only then.
    if (!bus) return false;
    // A connection may emit from any thread.
    return g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", g_variant_new("(b)", gboolean(goingToSleep)), nullptr);
}

void FakeLogind::run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Comes before the connection and the registrations, because GDBus delivers an object's calls
    // to the context that was the thread's default when it was registered.
    g_main_context_push_thread_default(context);
    // Made before started_ is announced, since the destructor uses the loop as soon as owned_ is
    // true.
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = connectTo(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus && info) {
        // The slots are method call, property read and property write: the manager answers only
        // methods, the session and seat only reads.
        static const GDBusInterfaceVTable manager{onMethod, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable session{nullptr, onGet, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &manager, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus, "/org/freedesktop/login1/session/_32", info->interfaces[1], &session, this,
                                          nullptr, nullptr);
        g_dbus_connection_register_object(bus, "/org/freedesktop/login1/seat/seat0", info->interfaces[2], &session, this,
                                          nullptr, nullptr);
        // The name is asked for after the objects are registered, so that a client that sees the
        // name finds them there. Flag 4 means do not queue: a name that is taken is refused at
        // once.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // 1 is the reply for becoming the primary owner of the name.
            owned_ = result == 1;
            g_variant_unref(reply);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Left null without the name, which makes announce and emitPrepareForSleep do nothing on a
        // fake that is not served.
        if (owned_) bus_ = bus;
        started_ = true;
    }
    ready_.notify_all();
    if (owned_) g_main_loop_run(loop_);
    // Cleared before the connection is closed and released below, so that later setters do not
    // pick it up.
    bus_ = nullptr;
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
}

namespace {
// One object served on a private bus from the calling thread: connects,
// registers the object, asks for the well-known name when one is given, then
// reports whether it is served (and its unique name) and runs the loop until
// it is quit.
void serveObject(const std::string& address, const char* introspection, const char* path, const GDBusInterfaceVTable& vtable,
                 gpointer data, const char* wellKnownName, GMainLoop*& loop,
                 const std::function<void(bool served, std::string uniqueName)>& started) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = connectTo(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    bool served = false;
    std::string unique;
    // Registration returns 0 on failure, and then no name is requested and `served` stays false.
    if (bus && info && g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, data, nullptr, nullptr)) {
        if (const gchar* u = g_dbus_connection_get_unique_name(bus)) unique = u;
        // Without a well-known name the object is reached by its unique name, so registering it is
        // enough.
        served = !wellKnownName;
        if (wellKnownName) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", wellKnownName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                served = result == 1;
                g_variant_unref(reply);
            }
        }
    }
    // Called once on success and on failure alike, because the constructors wait for it. The loop
    // is set by then, so a destructor that sees `served` may quit it.
    started(served, unique);
    if (served) g_main_loop_run(loop);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    // From here on `loop` dangles in the caller's member; it may be used only while the object is
    // served.
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

// Quits a served object's loop from inside it: a quit before the loop runs would be lost.
void quitServedObject(GMainLoop* loop) {
    // The serving thread has owned the context since it made it its default, so a call from
    // another thread is queued there rather than run at once. The loop handles it even if it has
    // yet to start.
    g_main_context_invoke(
        g_main_loop_get_context(loop),
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
}
} // namespace

namespace {
const char* kPowerIntrospection = R"(<node>
  <interface name="net.hadess.PowerProfiles">
    <property name="ActiveProfile" type="s" access="read"/>
  </interface>
</node>)";

GVariant* onPowerGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                     gpointer data) {
    if (std::string(name) != "ActiveProfile") {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        return nullptr;
    }
    // Reads the current profile on each request; the variant copies the string, so the temporary
    // may go.
    return g_variant_new_string(static_cast<FakePowerProfiles*>(data)->profile().c_str());
}
} // namespace

FakePowerProfiles::FakePowerProfiles(const std::string& address, std::string profile) : profile_(std::move(profile)) {
    // Locked before the thread starts, as in FakeLogind, so that the report from run cannot be
    // missed.
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, address] { run(address); });
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
}

FakePowerProfiles::~FakePowerProfiles() {
    // Only a served object has a loop to quit; otherwise serveObject returns by itself and the
    // join suffices.
    if (owned_) quitServedObject(loop_);
    thread_.join();
}

// Changes only what the next read returns; no change signal is sent.
void FakePowerProfiles::setProfile(std::string profile) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
}

std::string FakePowerProfiles::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

void FakePowerProfiles::run(const std::string& address) {
    static const GDBusInterfaceVTable vtable{nullptr, onPowerGet, nullptr, {}};
    serveObject(address, kPowerIntrospection, "/net/hadess/PowerProfiles", vtable, this, "net.hadess.PowerProfiles", loop_,
                [this](bool served, std::string) {
                    {
                        std::lock_guard lock(mutex_);
                        // Written under the mutex together with started_, so the waiting
                        // constructor sees both at once.
                        owned_ = served;
                        started_ = true;
                    }
                    ready_.notify_all();
                });
}

namespace {
const char* kFileManagerIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <property name="OpenWindowsWithLocations" type="a{sas}" access="read"/>
  </interface>
</node>)";

GVariant* onFileManagerGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                           gpointer data) {
    if (std::string(name) != "OpenWindowsWithLocations") {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        return nullptr;
    }
    GVariantBuilder windows;
    // The type is given up front, so an empty map still gives a valid empty dictionary.
    g_variant_builder_init(&windows, G_VARIANT_TYPE("a{sas}"));
    // windows() returns a copy made under the lock, so a setWindows during the loop does not
    // disturb it.
    for (const auto& [path, locations] : static_cast<FakeFileManager*>(data)->windows()) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& uri : locations) g_variant_builder_add(&list, "s", uri.c_str());
        // Takes the inner builder's content and clears it, so the list needs no freeing. An entry
        // pairs a window's path with the URIs it shows.
        g_variant_builder_add(&windows, "{sas}", path.c_str(), &list);
    }
    return g_variant_builder_end(&windows);
}
} // namespace

FakeFileManager::FakeFileManager(const std::string& address) {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, address] {
        static const GDBusInterfaceVTable vtable{nullptr, onFileManagerGet, nullptr, {}};
        serveObject(address, kFileManagerIntrospection, "/org/freedesktop/FileManager1", vtable, this,
                    "org.freedesktop.FileManager1", loop_, [this](bool served, std::string unique) {
                        {
                            std::lock_guard lock(mutex_);
                            owned_ = served;
                            // Kept even when the well-known name was refused; it is empty if the
                            // object was not registered at all.
                            uniqueName_ = std::move(unique);
                            started_ = true;
                        }
                        ready_.notify_all();
                    });
    });
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
}

FakeFileManager::~FakeFileManager() {
    if (owned_) quitServedObject(loop_);
    thread_.join();
}

// Replaces the whole map rather than adding to it, and sends no change signal.
void FakeFileManager::setWindows(std::map<std::string, std::vector<std::string>> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

std::map<std::string, std::vector<std::string>> FakeFileManager::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

// Returns a copy under the lock, fixed once the thread has reported; it lets a test compare the
// service's bus address with the one a client saw.
std::string FakeFileManager::uniqueName() const {
    std::lock_guard lock(mutex_);
    return uniqueName_;
}

} // namespace Testing
