/*
 * Runs a real gnome-keyring-daemon on a private bus with a throwaway home, so tests can use the
 * Secret Service without touching the user's keyring. start() brings up the bus, the scratch
 * folder and the daemon in that order, then polls until the default collection has a name. The
 * queries open their own short-lived connection to that bus each time. stop() takes everything
 * down in reverse, and the destructor calls it, so a start that fails halfway cleans up through
 * the same path.
 */
#include "testing/SecretService.h"
#include "testing/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>

namespace Testing {

namespace {

// The default alias names a collection, and it is unlocked.
bool defaultCollectionReady(GDBusConnection* bus) {
    // Auto-start is off, so the call asks a service already on the bus and does not make the bus
    // launch one. An error, such as the name having no owner yet, returns null and simply means
    // "not ready".
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (!alias) return false;
    const gchar* path = nullptr;
    // "&o" lends a pointer into alias, so the path has to be used before the unref. The service
    // answers "/" when the alias names no collection.
    g_variant_get(alias, "(&o)", &path);
    const bool named = std::string(path) != "/";
    g_variant_unref(alias);
    return named;
}

} // namespace

// Returns null on a reported failure, with the reason in why unless that is null. From the moment
// s exists, an early return destroys it, and its destructor stops whatever had been started.
std::unique_ptr<SecretService> SecretService::start(std::string* why) {
    auto fail = [&](std::string reason) -> std::unique_ptr<SecretService> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    const char* program = "/usr/bin/gnome-keyring-daemon";
    if (::access(program, X_OK) != 0) return fail("gnome-keyring-daemon is not installed (Debian package gnome-keyring)");
    std::unique_ptr<SecretService> s(new SecretService);
    std::string busWhy;
    s->bus_ = DBusDaemon::start(&busWhy);
    if (!s->bus_) return fail(busWhy);
    // mkdtemp writes the generated name back into this buffer, so it must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zorvik-keyring-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("no scratch folder");
    s->dir_ = pattern;
    s->home_ = s->dir_ / "home";
    std::filesystem::create_directories(s->home_ / ".local" / "share");
    std::filesystem::create_directories(s->dir_ / "run");
    // A runtime directory must be accessible to its owner alone, whatever the umask gave it.
    std::filesystem::permissions(s->dir_ / "run", std::filesystem::perms::owner_all);
    // This is the child's whole environment; nothing is inherited, so the user's own session bus
    // address and data folders do not reach the daemon.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + s->home_.string(),
                                    "XDG_DATA_HOME=" + (s->home_ / ".local" / "share").string(),
                                    "XDG_CONFIG_HOME=" + (s->home_ / ".config").string(),
                                    "XDG_CACHE_HOME=" + (s->home_ / ".cache").string(),
                                    "XDG_RUNTIME_DIR=" + (s->dir_ / "run").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + s->bus_->address()};
    std::vector<std::string> args = {program, "--foreground", "--unlock", "--components=secrets"};
    // Prepared before the fork, because a child of a threaded process should not allocate memory.
    // The pointers lead into args and env, which must not change from here on.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    // Close-on-exec matters for the write end: if the daemon inherited a copy, it would never see
    // the end of its input. dup2 clears the flag on the copy that becomes stdin.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was armed, that signal will not come; the
        // changed parent id reveals it.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(null);
    if (pid < 0) {
        ::close(in[1]);
        return fail("cannot start gnome-keyring-daemon");
    }
    // Stored before anything else can fail, so the returns below also end the daemon.
    s->pid_ = pid;
    // The login password: empty, one line, then the end of input.
    const char newline = '\n';
    const bool written = ::write(in[1], &newline, 1) == 1;
    ::close(in[1]);
    if (!written) return fail("gnome-keyring-daemon took no password");
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        s->bus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return fail("the private bus refused a connection");
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A daemon that has exited ends the wait early. It is reaped here, so pid_ is reset to
        // keep stop() from signalling an id that may since belong to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            s->pid_ = -1;
            break;
        }
        // Each try may block for up to 2 s, so the loop can end a little after its 30 s deadline.
        ready = defaultCollectionReady(bus);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(bus);
    if (!ready) return fail("gnome-keyring-daemon did not offer its login collection within 30 s");
    return s;
}

// Counts matches in unlocked and locked collections alike: two unlocked and one locked give 3. A
// result of -1 means the question could not be asked, which differs from 0, no match.
int SecretService::itemsWith(const std::map<std::string, std::string>& attributes) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return -1;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : attributes) g_variant_builder_add(&builder, "{ss}", k.c_str(), v.c_str());
    // g_variant_new uses up the builder, and the call takes over the floating tuple, so neither
    // needs freeing here.
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", "SearchItems",
                                                   g_variant_new("(a{ss})", &builder), G_VARIANT_TYPE("(aoao)"),
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
    int count = -1;
    if (answer) {
        GVariant* unlocked = g_variant_get_child_value(answer, 0);
        GVariant* locked = g_variant_get_child_value(answer, 1);
        count = int(g_variant_n_children(unlocked) + g_variant_n_children(locked));
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(answer);
    }
    g_object_unref(bus);
    return count;
}

// Looks up what the default alias points to and asks the service to lock that object. False covers
// a failed connection, lookup or lock call.
bool SecretService::lockDefaultCollection() {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
    bool locked = false;
    if (alias) {
        const gchar* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        const gchar* objects[] = {path, nullptr};
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
            nullptr);
        if (answer) {
            GVariant* done = g_variant_get_child_value(answer, 0);
            // The first value lists what was locked at once. If the service wants a prompt
            // instead, the list is empty and the result is false.
            locked = g_variant_n_children(done) == 1;
            g_variant_unref(done);
            g_variant_unref(answer);
        }
        // Released only after the Lock call, since path points into it.
        g_variant_unref(alias);
    }
    g_object_unref(bus);
    return locked;
}

// The daemon goes first, while its bus and files still exist, then the bus, then the folder.
// Resetting pid_ and dir_ keeps the destructor from repeating those steps after an explicit
// stop().
void SecretService::stop() {
    if (pid_ > 0) {
        stopChild(pid_);
        pid_ = -1;
    }
    if (bus_) bus_->stop();
    if (!dir_.empty()) {
        std::error_code ignored; // a leftover scratch folder is not the test's failure
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

SecretService::~SecretService() { stop(); }

} // namespace Testing
