/*
 * Plays systemd's manager object on a bus given by address, keeping unit states in memory. The
 * constructor starts a thread with its own GLib context, which connects, registers the object,
 * takes the name and runs the loop; onMethod() is called from that loop, records each call it
 * handles and reads or changes state through the public methods. Those methods lock mutex_ one
 * call at a time, so a test can set states and errors from its own thread meanwhile. The
 * destructor quits the loop only if the name was obtained, then joins the thread.
 */
#include "testing/FakeSystemd.h"

#include <gio/gio.h>

namespace Testing {
namespace {

// GDBus checks incoming arguments against these signatures before calling onMethod(), so the
// g_variant_get formats there must match them. A method missing here is refused by GDBus and never
// reaches the handler.
const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="GetUnitFileState"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="EnableUnitFiles">
      <arg type="as" direction="in"/><arg type="b" direction="in"/><arg type="b" direction="in"/>
      <arg type="b" direction="out"/><arg type="a(sss)" direction="out"/>
    </method>
    <method name="MaskUnitFiles">
      <arg type="as" direction="in"/><arg type="b" direction="in"/><arg type="b" direction="in"/>
      <arg type="a(sss)" direction="out"/>
    </method>
    <method name="UnmaskUnitFiles">
      <arg type="as" direction="in"/><arg type="b" direction="in"/><arg type="a(sss)" direction="out"/>
    </method>
    <method name="DisableUnitFiles">
      <arg type="as" direction="in"/><arg type="b" direction="in"/><arg type="a(sss)" direction="out"/>
    </method>
    <method name="StopUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListUnitsByNames"><arg type="as" direction="in"/><arg type="a(ssssssouso)" direction="out"/></method>
    <method name="Reload"/>
    <method name="StartUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)XML";

// Runs on the bus thread. Each branch must complete the invocation exactly once, with a value or
// an error, and return, since completing it gives up the handler's reference. It must not hold
// mutex_, because the methods of `self` lock it themselves.
void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSystemd*>(data);
    const std::string name = method;
    if (name == "GetUnitFileState") {
        const gchar* unit = nullptr;
        // "&s" borrows the string from `parameters`, so `unit` must not be freed and is valid only
        // while the parameters live.
        g_variant_get(parameters, "(&s)", &unit);
        self->record(name + " " + unit);
        if (auto state = self->state(unit))
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", state->c_str()));
        else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.FileNotFound",
                                                       "No such file or directory");
        return;
    }
    if (name == "EnableUnitFiles") {
        GVariantIter* units = nullptr;
        gboolean runtime = FALSE, force = FALSE;
        g_variant_get(parameters, "(asbb)", &units, &runtime, &force);
        std::vector<std::string> list;
        const gchar* unit = nullptr;
        while (g_variant_iter_next(units, "&s", &unit)) list.emplace_back(unit);
        g_variant_iter_free(units);
        // The call is recorded before any refusal, so a test sees failed attempts too. Only the
        // first unit is named; an empty list leaves the method name and a space.
        self->record(name + " " + (list.empty() ? std::string() : list.front()));
        if (auto error = self->enableError()) {
            g_dbus_method_invocation_return_dbus_error(invocation, error->c_str(), "refused");
            return;
        }
        // All units are checked before one is enabled, so a list with one unknown unit changes
        // nothing: for "a.service" and "missing.service", a.service keeps its state.
        for (const auto& u : list)
            if (!self->state(u)) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.FileNotFound",
                                                           "Unit file does not exist");
                return;
            }
        GVariantBuilder changes;
        g_variant_builder_init(&changes, G_VARIANT_TYPE("a(sss)"));
        for (const auto& u : list) {
            self->enable(u);
            const std::string link = "/etc/systemd/system/multi-user.target.wants/" + u;
            g_variant_builder_add(&changes, "(sss)", "symlink", link.c_str(), ("/etc/systemd/system/" + u).c_str());
        }
        // g_variant_new takes over the builder's contents and the invocation takes the floating
        // result, so neither is freed here.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ba(sss))", TRUE, &changes));
        return;
    }
    if (name == "MaskUnitFiles" || name == "UnmaskUnitFiles") {
        // A runtime mask reads "masked-runtime"; a unit file's own state is kept to come back on unmask.
        GVariantIter* units = nullptr;
        gboolean runtime = FALSE, force = FALSE;
        // Unmask has no force argument, so its signature is one boolean shorter and needs its own
        // format.
        if (name == "MaskUnitFiles") g_variant_get(parameters, "(asbb)", &units, &runtime, &force);
        else g_variant_get(parameters, "(asb)", &units, &runtime);
        std::vector<std::string> list;
        const gchar* unit = nullptr;
        while (g_variant_iter_next(units, "&s", &unit)) list.emplace_back(unit);
        g_variant_iter_free(units);
        // Unlike enable and disable, this names every unit and the runtime flag, as in
        // "MaskUnitFiles runtime a.service b.service".
        std::string call = name + (runtime ? " runtime" : "");
        for (const auto& u : list) call += " " + u;
        self->record(call);
        GVariantBuilder changes;
        g_variant_builder_init(&changes, G_VARIANT_TYPE("a(sss)"));
        for (const auto& u : list) {
            const std::string link = "/run/systemd/system/" + u;
            if (name == "MaskUnitFiles") {
                // Masking needs no existing unit file: an unknown unit is masked as well, and
                // unmasking makes it unknown again.
                self->mask(u, runtime ? "masked-runtime" : "masked");
                g_variant_builder_add(&changes, "(sss)", "symlink", link.c_str(), "/dev/null");
            } else if (self->unmask(u)) {
                g_variant_builder_add(&changes, "(sss)", "unlink", link.c_str(), "");
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", &changes));
        return;
    }
    if (name == "Reload") {
        self->record(name);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (name == "StartUnit") {
        const gchar* unit = nullptr;
        const gchar* mode = nullptr;
        g_variant_get(parameters, "(&s&s)", &unit, &mode);
        self->record(name + " " + unit);
        // Only a unit with a unit file state becomes active. The reply is a job path either way,
        // so a caller cannot tell from it that an unknown unit did not start.
        if (self->state(unit)) self->setActiveState(unit, "active");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
        return;
    }
    if (name == "StopUnit") {
        const gchar* unit = nullptr;
        const gchar* mode = nullptr;
        g_variant_get(parameters, "(&s&s)", &unit, &mode);
        self->record(name + " " + unit);
        // Not loaded means no active state is set. A stopped unit keeps "inactive", so stopping it
        // again succeeds and does not end here.
        if (!self->activeState(unit)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                                       "Unit not loaded.");
            return;
        }
        self->setActiveState(unit, "inactive");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/2"));
        return;
    }
    if (name == "DisableUnitFiles") {
        GVariantIter* units = nullptr;
        gboolean runtime = FALSE;
        g_variant_get(parameters, "(asb)", &units, &runtime);
        std::vector<std::string> list;
        const gchar* unit = nullptr;
        while (g_variant_iter_next(units, "&s", &unit)) list.emplace_back(unit);
        g_variant_iter_free(units);
        self->record(name + " " + (list.empty() ? std::string() : list.front()));
        if (auto error = self->disableError()) {
            g_dbus_method_invocation_return_dbus_error(invocation, error->c_str(), "refused");
            return;
        }
        GVariantBuilder changes;
        g_variant_builder_init(&changes, G_VARIANT_TYPE("a(sss)"));
        // Unknown units are skipped without an error, unlike in EnableUnitFiles, and add no change
        // to the reply.
        for (const auto& u : list)
            if (self->state(u)) {
                self->setUnitFileState(u, "disabled");
                const std::string link = "/etc/systemd/system/multi-user.target.wants/" + u;
                g_variant_builder_add(&changes, "(sss)", "unlink", link.c_str(), "");
            }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", &changes));
        return;
    }
    if (name == "ListUnitsByNames") {
        GVariantIter* units = nullptr;
        g_variant_get(parameters, "(as)", &units);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssssssouso)"));
        const gchar* unit = nullptr;
        std::string call = name;
        while (g_variant_iter_next(units, "&s", &unit)) {
            call += std::string(" ") + unit;
            const auto active = self->activeState(unit);
            // A unit counts as loaded if it has an active state or a unit file. One that is only
            // "disabled" gives loaded, inactive, dead; one with neither gives not-found, inactive,
            // dead.
            const std::string load = active ? "loaded" : (self->state(unit) ? "loaded" : "not-found");
            const std::string state = active.value_or("inactive");
            // Ten fields in systemd's order: name, description, load, active and sub state,
            // followed unit, object path, job id, job type, job path. A state other than "active",
            // such as "failed", has the sub state "dead".
            g_variant_builder_add(&list, "(ssssssouso)", unit, "", load.c_str(), state.c_str(),
                                  state == "active" ? "running" : "dead", "", "/org/freedesktop/systemd1/unit/x", 0u, "",
                                  "/");
        }
        g_variant_iter_free(units);
        self->record(call);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssssouso))", &list));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

} // namespace

FakeSystemd::FakeSystemd(const std::string& address) {
    // Held until wait_for() releases it below, so the thread cannot set started_ and notify before
    // this side is waiting.
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, address] {
        GMainContext* context = g_main_context_new();
        // GDBus delivers an object's calls to the context that is the thread default at
        // registration. This must therefore come before the object is registered, or the calls
        // would go to a loop that this thread does not run.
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
        // The object is registered before the name is requested, so whoever sees the name appear
        // finds the object there. Calls that arrive before the loop runs wait in the context.
        if (bus && info &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr)) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.systemd1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                2000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                served = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            // loop_ is set before this lock is taken, so a thread that later reads owned_ as true
            // under the mutex also sees a valid loop_.
            std::lock_guard l(mutex_);
            owned_ = served;
            started_ = true;
        }
        ready_.notify_all();
        // Without the name the loop is not entered and the thread goes straight to its cleanup.
        // The guards below are there because either pointer may be null on that path.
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
    // The wait is bounded, so a stuck connection attempt cannot hang the constructor for good. It
    // returns normally on failure too, leaving owned_ false.
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
}

FakeSystemd::~FakeSystemd() {
    // When the name was not obtained, the thread ends by itself and may already have freed loop_,
    // so it must not be touched. The flag is copied so that mutex_ is free while the thread is
    // joined.
    bool quit;
    {
        std::lock_guard lock(mutex_);
        quit = owned_;
    }
    // Quit from inside the loop: a quit before it runs would be lost.
    if (quit)
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop_);
    thread_.join();
}

// Without a value the unit file is unknown: GetUnitFileState and EnableUnitFiles then answer
// FileNotFound for it. A mask's remembered state in unmasked_ is left alone.
void FakeSystemd::setUnitFileState(const std::string& unit, std::optional<std::string> state) {
    std::lock_guard lock(mutex_);
    if (state) states_[unit] = *state;
    else states_.erase(unit);
}

// The error stays in force for every later EnableUnitFiles call until it is set to nothing.
void FakeSystemd::setEnableError(std::optional<std::string> errorName) {
    std::lock_guard lock(mutex_);
    enableError_ = std::move(errorName);
}

// Kept apart from the unit file states, so a unit can be active without a known file. Without a
// value the unit counts as not loaded.
void FakeSystemd::setActiveState(const std::string& unit, std::optional<std::string> state) {
    std::lock_guard lock(mutex_);
    if (state) activeStates_[unit] = *state;
    else activeStates_.erase(unit);
}

void FakeSystemd::setDisableError(std::optional<std::string> errorName) {
    std::lock_guard lock(mutex_);
    disableError_ = std::move(errorName);
}

std::optional<std::string> FakeSystemd::disableError() const {
    std::lock_guard lock(mutex_);
    return disableError_;
}

std::optional<std::string> FakeSystemd::activeState(const std::string& unit) const {
    std::lock_guard lock(mutex_);
    auto it = activeStates_.find(unit);
    if (it == activeStates_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeSystemd::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Returns a copy, so the handler can use the text after the lock is gone while a test changes the
// map.
std::optional<std::string> FakeSystemd::state(const std::string& unit) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(unit);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeSystemd::enableError() const {
    std::lock_guard lock(mutex_);
    return enableError_;
}

void FakeSystemd::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakeSystemd::enable(const std::string& unit) {
    std::lock_guard lock(mutex_);
    states_[unit] = "enabled";
}

void FakeSystemd::mask(const std::string& unit, const std::string& maskState) {
    std::lock_guard lock(mutex_);
    // Only the first mask saves the earlier state. Saving again on a second mask would remember
    // the mask itself: enabled, masked-runtime, masked must still unmask to enabled.
    if (!unmasked_.count(unit)) {
        auto it = states_.find(unit);
        // An empty optional marks a unit that had no state, which differs from having no entry,
        // meaning not masked.
        unmasked_[unit] = it == states_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    states_[unit] = maskState;
}

bool FakeSystemd::unmask(const std::string& unit) {
    std::lock_guard lock(mutex_);
    auto it = unmasked_.find(unit);
    if (it == unmasked_.end()) return false;
    // Restores what mask() saved. The entry is erased only afterwards, since `it` still points
    // into it here.
    if (it->second) states_[unit] = *it->second;
    else states_.erase(unit);
    unmasked_.erase(it);
    return true;
}

} // namespace Testing
