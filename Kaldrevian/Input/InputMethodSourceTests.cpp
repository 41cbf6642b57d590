// Input sources through the desktop's input method: a stand-in IBus and a
// stand-in Fcitx 5 on a private bus (neither runs here; the client speaks to
// them as to the real ones), and the layout groups when neither answers.
#include "Kaldrevian/Input/MacRemoteInputSourceSelector.h"
#include "Platform/Session/InputMethod.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace Kaldrevian;
using Selector = MacRemoteInputSourceSelector;
using Platform::Session::InputMethod;

namespace {

// GDBus serves just the methods described here and rejects others before the handler runs. That is
// why onCall can treat whatever is not a getter as the setter.
const char* kIBusXML = R"(<node>
  <interface name="org.freedesktop.IBus">
    <method name="GetGlobalEngine"><arg direction="out" type="v"/></method>
    <method name="SetGlobalEngine"><arg direction="in" type="s"/></method>
  </interface>
</node>)";
// Unlike IBus, Fcitx answers with the engine's name as a plain string, not a variant.
const char* kFcitxXML = R"(<node>
  <interface name="org.fcitx.Fcitx.Controller1">
    <method name="CurrentInputMethod"><arg direction="out" type="s"/></method>
    <method name="SetCurrentIM"><arg direction="in" type="s"/></method>
  </interface>
</node>)";

// One input method's engine switch on a bus, served from a thread of its own.
class FakeInputMethod {
public:
    // Starts the bus thread and waits until it reports success or failure, for ten seconds at
    // most. The wait gives up the mutex, which run() needs to report, and the predicate covers a
    // report that comes before the wait. Callers check ok() next.
    FakeInputMethod(const std::string& address, bool ibus, std::string engine, std::vector<std::string> engines)
        : ibus_(ibus), engine_(std::move(engine)), engines_(std::move(engines)) {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, address] { run(address); });
        ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
    }
    // The quit is queued on the loop's own context, so it takes effect even if the loop is not
    // running yet. With no loop_ the thread leaves run() by itself, and joining is enough.
    ~FakeInputMethod() {
        if (loop_)
            g_main_context_invoke(
                g_main_loop_get_context(loop_),
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        thread_.join();
    }
    bool ok() const { return owned_; }
    // Returns a copy made under the mutex, because the bus thread changes the engine while the
    // test reads it.
    std::string engine() {
        std::lock_guard lock(mutex_);
        return engine_;
    }
    std::vector<std::string> selected() {
        std::lock_guard lock(mutex_);
        return selected_;
    }

private:
    // Runs on the bus thread and holds the mutex for the whole call, so the test does not see an
    // engine without its entry in the list of selections.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                       GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeInputMethod*>(data);
        const std::string m = method;
        std::lock_guard lock(self->mutex_);
        if (m == "GetGlobalEngine") {
            // The engine description as IBus serialises it: type name, attachments, engine name, ...
            GVariantBuilder attachments;
            g_variant_builder_init(&attachments, G_VARIANT_TYPE("a{sv}"));
            // g_variant_new consumes the builder, and the reply takes over the floating value, so
            // nothing is released here.
            GVariant* desc = g_variant_new("(sa{sv}sss)", "IBusEngineDesc", &attachments, self->engine_.c_str(),
                                           "long name", "description");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", desc));
        } else if (m == "CurrentInputMethod") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", self->engine_.c_str()));
        } else {
            const gchar* name = nullptr;
            // "&s" lends a pointer into args, hence the copy into a string and no free.
            g_variant_get(args, "(&s)", &name);
            const std::string wanted = name ? name : "";
            // An engine that is not installed is refused with a D-Bus error and changes nothing.
            // This is how a test gets an input method without Hangul.
            if (std::find(self->engines_.begin(), self->engines_.end(), wanted) == self->engines_.end()) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no such engine");
                return;
            }
            self->engine_ = wanted;
            self->selected_.push_back(wanted);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls to the context that is the thread's default when the object is
        // registered, so this has to come before the connection and the registration.
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(ibus_ ? kIBusXML : kFcitxXML, nullptr);
        static const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
        bool served = false;
        // The object is registered before the name is requested, so a client that finds the name
        // can call it at once.
        if (bus && info &&
            g_dbus_connection_register_object(bus, ibus_ ? "/org/freedesktop/IBus" : "/controller", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr)) {
            // Flag 4 asks D-Bus not to queue for a name already taken, and reply 1 means this
            // connection is now its primary owner. Any other reply, an error or the 2 s timeout
            // leaves served false.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", ibus_ ? "org.freedesktop.IBus" : "org.fcitx.Fcitx5", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                served = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            // Published on failure too: started_ ends the constructor's wait, and an empty loop_
            // tells the destructor there is nothing to quit.
            std::lock_guard lock(mutex_);
            owned_ = served;
            loop_ = served ? loop : nullptr;
            started_ = true;
        }
        ready_.notify_all();
        // Blocks here, answering calls, until the destructor quits the loop; the clean-up below
        // then runs on the thread that made these objects.
        if (served) g_main_loop_run(loop);
        if (info) g_dbus_node_info_unref(info);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    bool ibus_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    // Atomic because ok() reads it without the mutex.
    std::atomic<bool> owned_{false};
    GMainLoop* loop_ = nullptr;
    std::string engine_;
    // The engines a switch may name, then the switches that succeeded, in order.
    std::vector<std::string> engines_, selected_;
    std::thread thread_;
};

} // namespace

TEST(InputMethodSources, IBusSwitchesToHangulAndBackToTheEngineBefore) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no dbus-daemon: " << why);
    // Starts on the German engine with a US one also on offer, so a return to some default could
    // not pass for a return to the engine before.
    FakeInputMethod ibus(bus->address(), true, "xkb:de::ger", {"hangul", "xkb:de::ger", "xkb:us::eng"});
    ASSERT_TRUE(ibus.ok());
    // The session address leads nowhere, so an answer has to come from IBus.
    InputMethod::Where where;
    where.ibusAddress = bus->address();
    where.sessionAddress = "unix:path=/nonexistent/bus";
    auto method = InputMethod::find(where);
    ASSERT_TRUE(method);
    EXPECT_EQ(method->kind(), InputMethod::Kind::ibus);
    EXPECT_STREQ(method->name(), "IBus");
    // The selector takes the method over, so its kind and name are checked before this.
    Selector selector(Selector::inputMethodSystem(std::move(method)));
    // An empty result means there is no notice to show: the switch worked.
    EXPECT_EQ(selector.toggle(), std::nullopt);
    EXPECT_EQ(ibus.engine(), "hangul");
    auto snap = selector.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->id, "hangul");
    EXPECT_EQ(snap->language, "ko");
    EXPECT_EQ(selector.toggle(), std::nullopt);
    EXPECT_EQ(ibus.engine(), "xkb:de::ger") << "back to the engine in use before";
    // The German engine is reported as "en" too; this checks the language given for an engine
    // other than Hangul.
    EXPECT_EQ(selector.snapshot()->language, "en");
    // One call per toggle, with no extra switches in between.
    EXPECT_EQ(ibus.selected(), (std::vector<std::string>{"hangul", "xkb:de::ger"}));
}

TEST(InputMethodSources, FcitxOnTheSessionBusAndAMissingHangulEngine) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no dbus-daemon: " << why);
    // Its one engine is the US keyboard, so the request for Hangul is refused.
    FakeInputMethod fcitx(bus->address(), false, "keyboard-us", {"keyboard-us"});
    ASSERT_TRUE(fcitx.ok());
    InputMethod::Where where;
    where.ibusAddress = "unix:path=/nonexistent/ibus";
    where.sessionAddress = bus->address();
    auto method = InputMethod::find(where);
    ASSERT_TRUE(method);
    EXPECT_EQ(method->kind(), InputMethod::Kind::fcitx);
    Selector selector(Selector::inputMethodSystem(std::move(method)));
    // Fcitx without its Hangul engine refuses the switch: the switch-failed notice, nothing changed.
    EXPECT_EQ(selector.toggle(), std::optional<std::string>(Selector::switchFailedNotice));
    EXPECT_EQ(fcitx.engine(), "keyboard-us");
}

TEST(InputMethodSources, NoInputMethodFallsBackToTheLayoutGroupsAndSaysSo) {
    std::string why;
    auto xvfb = Testing::Xvfb::start(640, 480, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    // us,kr(kr104): the second group is the Korean one.
    ASSERT_EQ(std::system(("setxkbmap -display " + xvfb->displayName() + " -layout us,kr -variant ,kr104").c_str()), 0);
    // Both bus addresses are dead ends, which leaves nothing but the X display.
    InputMethod::Where where;
    where.ibusAddress = "unix:path=/nonexistent/ibus";
    where.sessionAddress = "unix:path=/nonexistent/bus";
    where.displayName = xvfb->displayName();
    EXPECT_FALSE(InputMethod::find(where)) << "no input method answers";
    // The desktop's own lookup: no IBus address and no session bus named.
    struct Environment {
        std::optional<std::string> session;
        // The old value is copied because the pointer from getenv may not survive the unsetenv
        // below.
        Environment() {
            if (const char* s = std::getenv("DBUS_SESSION_BUS_ADDRESS")) session = s;
            ::setenv("IBUS_ADDRESS", "unix:path=/nonexistent/ibus", 1);
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        // Being a destructor, it also runs when an ASSERT leaves the test early, so later tests
        // get their session bus back. An address that was not set before stays unset.
        ~Environment() {
            ::unsetenv("IBUS_ADDRESS");
            if (session) ::setenv("DBUS_SESSION_BUS_ADDRESS", session->c_str(), 1);
        }
    } environment;
    // Made after the environment has changed, since desktopSystem is given no bus addresses of its
    // own.
    Selector selector(Selector::desktopSystem(xvfb->displayName()));
    EXPECT_EQ(selector.toggle(), std::nullopt);
    auto snap = selector.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->id, "xkb:kr:kr104") << "group 2, as the layout groups select it";
    EXPECT_EQ(selector.toggle(), std::nullopt);
    EXPECT_EQ(selector.snapshot()->id, "xkb:us") << "and back";
    // A layout without a Korean group: the notice names what is missing.
    ASSERT_EQ(std::system(("setxkbmap -display " + xvfb->displayName() + " -layout us").c_str()), 0);
    // A fresh selector for the changed layout. Its notice has two parts: there is no Korean
    // source, and with no input method running the keyboard layout is all that can be switched.
    Selector plain(Selector::desktopSystem(xvfb->displayName()));
    EXPECT_EQ(plain.toggle(),
              std::optional<std::string>(std::string("이 컴퓨터에 사용 가능한 한국어 입력 소스가 없어요. 데스크톱의 키보드 설정에서 확인해 주세요. ") +
                                         "IBus나 Fcitx 입력기가 실행되고 있지 않아 키보드 배치만 바꿀 수 있어요. 한글을 입력하려면 입력기를 켜 주세요."));
}

// The address IBus writes for a display: <machine id>-<host or "unix">-<display number>.
TEST(InputMethodSources, TheIBusAddressFileOfTheDisplay) {
    std::string id;
    // Takes the first word of the first file that has one; the ID is part of the address file's
    // name.
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (std::ifstream in(file); in >> id) break;
    if (id.empty()) GTEST_SKIP() << "no machine id here";
    Testing::TempDir dir;
    std::filesystem::create_directories(dir / "ibus" / "bus");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. The address contains "=" and a comma itself, so the parser must keep all that
    // follows the first "=".
    std::ofstream(dir / "ibus" / "bus" / (id + "-unix-7")) << "# written by ibus\nIBUS_ADDRESS=unix:abstract=/tmp/ibus-test,guid=1\nIBUS_DAEMON_PID=1\n";
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv replaces the value that the pointer refers to.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // ":7.0" has to find the file for display 7, so the screen number is dropped.
    EXPECT_EQ(Platform::Session::ibusAddressFromFile(":7.0"), std::optional<std::string>("unix:abstract=/tmp/ibus-test,guid=1"));
    // Display 8 has no file, and the next string holds no display number; both give nothing.
    EXPECT_EQ(Platform::Session::ibusAddressFromFile(":8"), std::nullopt);
    EXPECT_EQ(Platform::Session::ibusAddressFromFile("no display"), std::nullopt);
    // Put back for the tests that follow, or removed again if it was not set.
    if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}
