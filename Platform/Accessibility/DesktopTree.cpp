/*
 * Answers questions about the desktop's applications, windows and focused elements through
 * libatspi. Opening a tree takes a process-wide lock, finds the session bus, learns the
 * accessibility bus from it or from the environment, and starts libatspi or reuses the one already
 * running; if any of this fails the tree hands out no elements. Each element owns a reference to
 * one accessible and sets its own timeout before calling libatspi. Elements take no lock
 * themselves, so they are to be used only while their tree lives. Searches have fixed limits,
 * since a large or slow application would otherwise hold up the caller.
 */
#include "Platform/Accessibility/DesktopTree.h"
#include "Platform/Core/Log.h"
#include "Platform/X11/ActiveWindow.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace Platform::Accessibility {

namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.platform", "Accessibility");
    return l;
}

constexpr int defaultTimeoutMs = 800; // libatspi's own default
// Bounds each method call on the session bus, apart from the per-element timeout that libatspi
// gets.
constexpr int busCallTimeoutMs = 500;
// Bounds of the searches AT-SPI needs where a single attribute would do:
// the focused descendant, the window above, the applications and windows.
constexpr int focusSearchLimit = 256;
// Steps upwards before window() gives up, which also ends a walk through parents that form a loop.
constexpr int ancestorLimit = 64;
// Entries beyond this limit or the next are not looked at: of 40 windows the first 32 are
// considered.
constexpr int applicationLimit = 64;
constexpr int windowLimit = 32;
// Stops a descent in which an application keeps naming new children for the same point.
constexpr int pointDescentLimit = 32;

// libatspi keeps one connection and its tables in globals: one query at a time.
std::mutex& atspiLock() {
    static std::mutex m;
    return m;
}
// Belongs to the process and not to a tree: once set it stays set, and later trees use the same
// libatspi connection.
bool atspiReady = false;    // under atspiLock
std::string atspiBusAddress; // the bus libatspi was started on, under atspiLock

// Also resets the pointer, so the same variable can be handed to another call and clearing twice
// does no harm.
void clearError(GError*& e) {
    if (e) g_error_free(e);
    e = nullptr;
}

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T> using GRef = std::unique_ptr<T, Unref>;

// Takes over both the rectangle and the error and releases them on every path. The error comes by
// reference so that a caller can put the libatspi call in the neighbouring argument: it is read
// only in here, after that call has filled it in.
std::optional<Rect> takeRect(AtspiRect* r, GError*& error) {
    std::optional<Rect> out;
    if (r && !error) out = Rect{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    clearError(error);
    return out;
}

// Several AT-SPI roles fall together, and one without a counterpart becomes other. A password
// entry is a plain text field here; subrole() is what tells it apart. The states are used for
// ATSPI_ROLE_TEXT alone and may be null, in which case the text counts as single-line.
Role mapRole(AtspiRole r, AtspiStateSet* states) {
    switch (r) {
    case ATSPI_ROLE_APPLICATION: return Role::application;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return Role::window;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT: return Role::textField;
    case ATSPI_ROLE_TEXT:
        // Toolkits mark multi-line text; single-line is not always said.
        return states && atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) ? Role::textArea : Role::textField;
    case ATSPI_ROLE_COMBO_BOX: return Role::comboBox;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING: return Role::group;
    case ATSPI_ROLE_DOCUMENT_WEB: return Role::webArea;
    case ATSPI_ROLE_SCROLL_PANE: return Role::scrollArea;
    case ATSPI_ROLE_PUSH_BUTTON: return Role::button;
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return Role::menuButton;
    case ATSPI_ROLE_LINK: return Role::link;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return Role::menu;
    case ATSPI_ROLE_MENU_BAR: return Role::menuBar;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return Role::menuItem;
    case ATSPI_ROLE_TOOL_BAR: return Role::toolbar;
    case ATSPI_ROLE_CHECK_BOX: return Role::checkBox;
    case ATSPI_ROLE_RADIO_BUTTON: return Role::radioButton;
    case ATSPI_ROLE_TOGGLE_BUTTON: return Role::toggle;
    case ATSPI_ROLE_SLIDER: return Role::slider;
    case ATSPI_ROLE_SCROLL_BAR: return Role::scrollBar;
    case ATSPI_ROLE_PAGE_TAB: return Role::tab;
    case ATSPI_ROLE_PAGE_TAB_LIST: return Role::tabGroup;
    default: return Role::other;
    }
}

class AtspiElement;

// What every element of one query shares.
struct Context {
    AtspiAccessible* desktop = nullptr; // borrowed from libatspi
};

// One accessible, or just a process ID for an application whose tree is not open. The constructor
// takes over the caller's reference and the destructor drops it, so a borrowed pointer needs
// g_object_ref first. Without an accessible the queries answer empty, null or false, except
// processID().
class AtspiElement : public Element {
public:
    // `accessible` may be null for an application whose tree is not open.
    AtspiElement(std::shared_ptr<Context> context, AtspiAccessible* accessible, std::optional<std::int32_t> pid = {})
        : context_(std::move(context)), accessible_(accessible), pid_(pid) {}
    ~AtspiElement() override {
        if (accessible_) g_object_unref(accessible_);
    }
    // Turns a null result from libatspi into a null ElementRef, so that an element without an
    // accessible never arises by accident.
    static ElementRef wrap(const std::shared_ptr<Context>& context, AtspiAccessible* accessible) {
        if (!accessible) return nullptr;
        return std::make_shared<AtspiElement>(context, accessible);
    }

    bool sameAs(const Element& other) const override {
        auto* o = dynamic_cast<const AtspiElement*>(&other);
        if (!o) return false;
        // Pointers can be compared because libatspi keeps one object for each remote accessible it
        // knows. The process ID decides only when neither side has an accessible; an element with
        // one never equals an element without.
        if (accessible_ || o->accessible_) return accessible_ == o->accessible_;
        return pid_ == o->pid_;
    }
    std::size_t identity() const override {
        // Goes with sameAs: elements that are the same give the same number. The reverse need not
        // hold, so it suits a hash but not a test for equality.
        return accessible_ ? reinterpret_cast<std::size_t>(accessible_) : static_cast<std::size_t>(pid_.value_or(0));
    }
    // Kept per element in whole milliseconds: 0.1 becomes 100. It limits each single call, so a
    // search that makes many calls can take many times as long.
    void setMessagingTimeout(double seconds) override { timeoutMs_ = static_cast<int>(std::lround(seconds * 1000)); }

    std::optional<Role> role() override {
        if (!accessible_) return std::nullopt;
        prepare();
        GError* error = nullptr;
        const AtspiRole r = atspi_accessible_get_role(accessible_, &error);
        if (error || r == ATSPI_ROLE_INVALID) {
            clearError(error);
            return std::nullopt;
        }
        // Only the text role depends on the states, so other roles are spared the extra request.
        GRef<AtspiStateSet> states(r == ATSPI_ROLE_TEXT ? stateSet() : nullptr);
        return mapRole(r, states.get());
    }
    std::optional<Subrole> subrole() override {
        if (!accessible_) return std::nullopt;
        prepare();
        GError* error = nullptr;
        const AtspiRole r = atspi_accessible_get_role(accessible_, &error);
        if (error) {
            clearError(error);
            return std::nullopt;
        }
        if (r == ATSPI_ROLE_PASSWORD_TEXT) return Subrole::secureTextField;
        // An unread role and an ordinary one both give no subrole, so an empty answer does not
        // prove that the field is not a password field.
        return std::nullopt;
    }
    // Editable or read-only when the element says so, else unknown.
    std::optional<bool> editable() override {
        GRef<AtspiStateSet> s(stateSet());
        if (!s) return std::nullopt;
        if (atspi_state_set_contains(s.get(), ATSPI_STATE_EDITABLE)) return true;
        if (atspi_state_set_contains(s.get(), ATSPI_STATE_READ_ONLY)) return false;
        return std::nullopt;
    }
    std::optional<bool> enabled() override {
        GRef<AtspiStateSet> s(stateSet());
        if (!s) return std::nullopt;
        // Either state is enough, as toolkits do not all set both.
        return atspi_state_set_contains(s.get(), ATSPI_STATE_ENABLED) ||
               atspi_state_set_contains(s.get(), ATSPI_STATE_SENSITIVE);
    }
    std::optional<bool> focused() override { return hasState(ATSPI_STATE_FOCUSED); }
    std::optional<bool> protectedContent() override { return std::nullopt; } // no such state here
    std::optional<Point> position() override {
        auto r = extents();
        if (!r) return std::nullopt;
        return Point{r->x, r->y};
    }
    std::optional<Point> size() override {
        auto r = extents();
        if (!r) return std::nullopt;
        return Point{r->width, r->height};
    }
    std::optional<TextRange> selectedTextRange() override {
        GRef<AtspiText> text(textIface());
        if (!text) return std::nullopt;
        GError* error = nullptr;
        const gint caret = atspi_text_get_caret_offset(text.get(), &error);
        if (error) {
            clearError(error);
            return std::nullopt;
        }
        // Reports the caret as an empty range: a caret at offset 5 gives {5, 0}, whether or not
        // text is selected.
        return TextRange{caret, 0};
    }
    std::optional<Rect> boundsForRange(long location, long length) override {
        GRef<AtspiText> text(textIface());
        if (!text || location < 0 || length < 0) return std::nullopt;
        GError* error = nullptr;
        // The end offset is exclusive: location 3 with length 4 asks for 3 to 7. A single
        // character goes through the call made for one, and length 0 asks for a range whose ends
        // coincide.
        AtspiRect* r = length == 1
                           ? atspi_text_get_character_extents(text.get(), gint(location), ATSPI_COORD_TYPE_SCREEN, &error)
                           : atspi_text_get_range_extents(text.get(), gint(location), gint(location + length),
                                                          ATSPI_COORD_TYPE_SCREEN, &error);
        return takeRect(r, error);
    }
    bool valueSettable() override {
        if (!accessible_) return false;
        prepare();
        // Judged by the presence of the editable text interface alone; editable() goes by the
        // element's states, and the two may differ.
        GRef<AtspiEditableText> e(atspi_accessible_get_editable_text_iface(accessible_));
        return e != nullptr;
    }

    ElementRef focusedElement() override;
    ElementRef parent() override {
        if (!accessible_) return nullptr;
        prepare();
        GError* error = nullptr;
        AtspiAccessible* p = atspi_accessible_get_parent(accessible_, &error);
        if (error) {
            clearError(error);
            if (p) g_object_unref(p);
            return nullptr;
        }
        return wrap(context_, p);
    }
    ElementRef window() override;
    ElementRef focusedWindow() override;
    ChildCount childCount() override {
        if (!accessible_) return {ChildCount::Status::unsupported, 0};
        prepare();
        GError* error = nullptr;
        const gint n = atspi_accessible_get_child_count(accessible_, &error);
        // A failed read is kept apart from a true zero, so callers can tell an element without
        // children from one that did not answer.
        if (error || n < 0) {
            clearError(error);
            return {ChildCount::Status::failed, 0};
        }
        return {ChildCount::Status::ok, n};
    }
    // All or nothing: if one child cannot be read, say because it vanished after the count was
    // taken, the result is empty and the children read so far are released. The count is used as
    // given, so the caller has to limit it.
    std::optional<std::vector<ElementRef>> children(long count) override {
        if (!accessible_) return std::nullopt;
        std::vector<ElementRef> out;
        for (long i = 0; i < count; ++i) {
            prepare();
            GError* error = nullptr;
            AtspiAccessible* c = atspi_accessible_get_child_at_index(accessible_, gint(i), &error);
            if (error || !c) {
                clearError(error);
                if (c) g_object_unref(c);
                return std::nullopt;
            }
            out.push_back(wrap(context_, c));
        }
        return out;
    }
    std::optional<std::int32_t> processID() override {
        // A known ID is answered without a call. This is also how an element made from a process
        // ID alone can answer.
        if (pid_) return pid_;
        if (!accessible_) return std::nullopt;
        prepare();
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(accessible_, &error);
        if (error || pid == 0) {
            clearError(error);
            return std::nullopt;
        }
        pid_ = static_cast<std::int32_t>(pid);
        return pid_;
    }
    ElementRef elementAtPoint(float x, float y) override;
    std::optional<std::string> address() const override {
        if (!accessible_) return std::nullopt;
        // Reads fields libatspi already holds, so no call goes out and no timeout is needed. The
        // result has the form ":1.42 /org/a11y/atspi/accessible/7": bus name, space, object path.
        const AtspiObject* object = ATSPI_OBJECT(accessible_);
        if (!object->app || !object->app->bus_name || !object->path) return std::nullopt;
        return std::string(object->app->bus_name) + " " + object->path;
    }
    bool grabFocus() override {
        if (!accessible_) return false;
        prepare();
        GRef<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
        if (!component) return false;
        GError* error = nullptr;
        // Success needs both a true answer and no error.
        const bool ok = atspi_component_grab_focus(component.get(), &error) && !error;
        clearError(error);
        return ok;
    }

    AtspiAccessible* accessible() const { return accessible_; }
    // The caller owns the result and wraps it in GRef. Null means that the states are unknown,
    // which callers must not take for a state that is off.
    AtspiStateSet* stateSet() {
        if (!accessible_) return nullptr;
        prepare();
        AtspiStateSet* s = atspi_accessible_get_state_set(accessible_);
        // A set that says defunct is what libatspi answers for a failed read.
        if (s && atspi_state_set_contains(s, ATSPI_STATE_DEFUNCT)) {
            g_object_unref(s);
            return nullptr;
        }
        return s;
    }
    std::optional<bool> hasState(AtspiStateType state) {
        GRef<AtspiStateSet> s(stateSet());
        if (!s) return std::nullopt;
        // Three answers are possible: on, off and unknown. Callers comparing with == true treat
        // unknown as off.
        return atspi_state_set_contains(s.get(), state) != FALSE;
    }

private:
    // libatspi has one timeout for the whole process, so each element sets its own again before it
    // calls; without this the value of the element used last would apply.
    void prepare() const { atspi_set_timeout(timeoutMs_, -1); }
    std::optional<Rect> extents() {
        if (!accessible_) return std::nullopt;
        prepare();
        GRef<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
        if (!component) return std::nullopt;
        GError* error = nullptr;
        return takeRect(atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error), error);
    }
    AtspiText* textIface() {
        if (!accessible_) return nullptr;
        prepare();
        return atspi_accessible_get_text_iface(accessible_);
    }
    // The top-level windows of an application.
    std::vector<std::shared_ptr<AtspiElement>> windows() {
        std::vector<std::shared_ptr<AtspiElement>> out;
        const auto count = childCount();
        if (count.status != ChildCount::Status::ok) return out;
        // A count within the limit but a failed child still gives no windows at all, since
        // children() returns all or nothing.
        auto kids = children(std::min<long>(count.count, windowLimit));
        if (!kids) return out;
        // The downcast holds because children() wraps each child as an AtspiElement and never adds
        // a null.
        for (auto& k : *kids) out.push_back(std::static_pointer_cast<AtspiElement>(k));
        return out;
    }
    std::shared_ptr<AtspiElement> activeWindow() {
        for (auto& w : windows()) {
            // A fresh element starts with the 800 ms default, so the caller's timeout is handed
            // on: 100 ms becomes 0.1 and is rounded back to 100.
            w->setMessagingTimeout(timeoutMs_ / 1000.0);
            if (w->hasState(ATSPI_STATE_ACTIVE) == true) return w;
        }
        return nullptr;
    }

    std::shared_ptr<Context> context_;
    AtspiAccessible* accessible_ = nullptr;
    std::optional<std::int32_t> pid_;
    int timeoutMs_ = defaultTimeoutMs;
    friend class DesktopTree;
};

ElementRef AtspiElement::focusedElement() {
    if (!accessible_) return nullptr;
    // An application's focus is in its active window; any other element's
    // among its own descendants.
    GError* error = nullptr;
    prepare();
    const AtspiRole r = atspi_accessible_get_role(accessible_, &error);
    clearError(error);
    // Used as a stack for a depth-first search: the element added last is examined next.
    std::vector<std::shared_ptr<AtspiElement>> stack;
    if (r == ATSPI_ROLE_APPLICATION) {
        auto w = activeWindow();
        if (!w) return nullptr;
        stack.push_back(w);
    } else {
        // A failed or unsupported count is 0, which leaves the stack empty and the answer null. At
        // this first level a long list is cut to the limit, while deeper down an element with too
        // many children is not opened at all.
        auto kids = children(std::max<long>(0, std::min<long>(childCount().count, focusSearchLimit)));
        if (!kids) return nullptr;
        // Pushed in reverse so that the first child is on top and the search follows the order of
        // the tree.
        for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back(std::static_pointer_cast<AtspiElement>(*it));
    }
    int examined = 0;
    // Counts the elements taken off the stack, not those waiting on it, so at most 256 elements
    // are queried however wide the tree is.
    while (!stack.empty() && examined++ < focusSearchLimit) {
        auto e = stack.back();
        stack.pop_back();
        e->setMessagingTimeout(timeoutMs_ / 1000.0);
        GRef<AtspiStateSet> s(e->stateSet());
        if (!s) continue;
        // Tested before the showing state, so a focused element is returned even if it does not
        // claim to be on screen.
        if (atspi_state_set_contains(s.get(), ATSPI_STATE_FOCUSED)) return e;
        // Whatever lies below an element that is not showing, such as the page of a tab in the
        // background, is skipped to save the budget.
        if (!atspi_state_set_contains(s.get(), ATSPI_STATE_SHOWING)) continue;
        const auto count = e->childCount();
        // Children are only fetched if the remaining budget could cover them. As the 56th element
        // is examined 200 remain: one with 200 children is opened, one with 201 is passed over.
        if (count.status != ChildCount::Status::ok || count.count <= 0 ||
            count.count > focusSearchLimit - examined)
            continue;
        auto kids = e->children(count.count);
        if (!kids) continue;
        for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back(std::static_pointer_cast<AtspiElement>(*it));
    }
    return nullptr;
}

// Climbs until the parent is an application and returns the element just below it. For an element
// that is itself a top-level window this is a new wrapper around the same accessible. An
// unreadable parent or role on the way gives null, not the highest element reached.
ElementRef AtspiElement::window() {
    if (!accessible_) return nullptr;
    // The wrapper will drop a reference when it goes, so it gets one of its own.
    std::shared_ptr<AtspiElement> e = std::make_shared<AtspiElement>(context_, static_cast<AtspiAccessible*>(g_object_ref(accessible_)));
    for (int i = 0; i < ancestorLimit; ++i) {
        e->setMessagingTimeout(timeoutMs_ / 1000.0);
        auto p = std::static_pointer_cast<AtspiElement>(e->parent());
        if (!p) return nullptr;
        p->setMessagingTimeout(timeoutMs_ / 1000.0);
        GError* error = nullptr;
        p->prepare();
        const AtspiRole r = atspi_accessible_get_role(p->accessible_, &error);
        if (error) {
            clearError(error);
            return nullptr;
        }
        if (r == ATSPI_ROLE_APPLICATION) return e;
        e = p;
    }
    return nullptr;
}

ElementRef AtspiElement::focusedWindow() { return activeWindow(); }

// Meant for an application, as the search starts from this element's children as windows. The
// first showing window that holds the point decides: the answer is the deepest element found in
// it, and no window after it is tried.
ElementRef AtspiElement::elementAtPoint(float x, float y) {
    if (!accessible_ || !std::isfinite(x) || !std::isfinite(y)) return nullptr;
    const Point q{x, y};
    auto inside = [&q](const std::optional<Rect>& r) {
        // The right and bottom edges are outside: with x 0 and width 100, 99 is in and 100 is not,
        // so windows side by side do not both claim the border.
        return r && q.x >= r->x && q.x < r->x + r->width && q.y >= r->y && q.y < r->y + r->height;
    };
    // The active window first, then the others that hold the point.
    auto all = windows();
    // The order of the other windows is kept. The predicate also sets the timeout, and since it
    // runs exactly once for each window, the loop below can rely on it.
    std::stable_partition(all.begin(), all.end(), [this](auto& w) {
        w->setMessagingTimeout(timeoutMs_ / 1000.0);
        return w->hasState(ATSPI_STATE_ACTIVE) == true;
    });
    for (auto& w : all) {
        if (w->hasState(ATSPI_STATE_SHOWING) != true || !inside(w->extents())) continue;
        std::shared_ptr<AtspiElement> e = w;
        for (int i = 0; i < pointDescentLimit; ++i) {
            e->prepare();
            GRef<AtspiComponent> component(atspi_accessible_get_component_iface(e->accessible_));
            if (!component) break;
            GError* error = nullptr;
            // Floor and not a plain cast, which rounds towards zero: -0.5 has to become -1, on a
            // monitor left of the origin for instance.
            AtspiAccessible* child = atspi_component_get_accessible_at_point(component.get(), gint(std::floor(x)),
                                                                             gint(std::floor(y)), ATSPI_COORD_TYPE_SCREEN, &error);
            clearError(error);
            // Null or the element itself means there is nothing deeper. Both end the descent with
            // the element reached so far, and the reference to the repeated one has to be dropped
            // here.
            if (!child || child == e->accessible_) {
                if (child) g_object_unref(child);
                break;
            }
            e = std::make_shared<AtspiElement>(context_, child);
            e->setMessagingTimeout(timeoutMs_ / 1000.0);
        }
        return e;
    }
    return nullptr;
}

// The session bus connection for the switch and the bus lookup.
GDBusConnection* openBus(const std::string& address) {
    GError* error = nullptr;
    // A connection of its own and not the shared one from g_bus_get, so closeBus can close it
    // without disturbing other users in the process. Null when the bus does not answer.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    clearError(error);
    return c;
}

void closeBus(GDBusConnection* c) {
    if (!c) return;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
}

// Holds the lock for its whole life, so a second tree waits on another thread until this one is
// destroyed and must not be opened on the same thread before that. Most answers depend on
// trusted_, but the accessibility switch needs only the session bus and can be used while no
// accessibility bus is there.
class DesktopTree : public Tree {
public:
    explicit DesktopTree(const DesktopOptions& options) : lock_(atspiLock()), options_(options) {
        context_ = std::make_shared<Context>();
        std::string session;
        // A bus named in the options rules out the environment, here and again in connect().
        if (options.sessionBus) {
            session = *options.sessionBus;
        } else if (const char* a = g_getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
            session = a;
        } else if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
            // The user bus, where there is one; never a bus launched for the asking.
            const std::string socket = std::string(runtime) + "/bus";
            if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) session = "unix:path=" + socket;
        }
        if (!session.empty()) session_ = openBus(session);
        // Comes last because it asks through session_ and fills in context_.
        trusted_ = connect();
    }
    ~DesktopTree() override { closeBus(session_); }

    bool trusted() override { return trusted_; }
    ElementRef systemWide() override {
        if (!trusted_) return nullptr;
        // Holds a reference to this tree and must not be used after it. Each call makes a new
        // element, and sameAs on it compares identity, so keep one if it is to be compared.
        system_ = std::make_shared<SystemWide>(*this);
        return system_;
    }
    ElementRef focusedApplication() override {
        if (!trusted_) return nullptr;
        for (auto& app : atspiApplications()) {
            // A hanging application costs about a tenth of a second per call instead of the
            // default 800 ms. The element returned keeps this short timeout until it is given
            // another.
            app->setMessagingTimeout(0.1);
            if (app->focusedWindow()) return app;
        }
        return nullptr;
    }
    // The X server names the active window's process, and the AT-SPI application with that ID is
    // looked up. This also works for an application that does not take part in AT-SPI.
    ElementRef frontmostApplication() override {
        if (!trusted_) return nullptr;
        Platform::X11::ActiveWindowReader reader(options_.displayName);
        auto active = reader.read();
        if (!active || !active->pid) return nullptr;
        for (auto& app : atspiApplications()) {
            if (app->processID() == active->pid) return app;
        }
        // No accessible belongs to this process, so the element carries only its ID: it can be
        // identified, while its role, windows and focus stay empty.
        return std::make_shared<AtspiElement>(context_, nullptr, active->pid);
    }

    // The element is ignored, as there is one switch for the session. Empty means that the switch
    // could not be read, not that it is off. The call does not start the service if it is not
    // running.
    std::optional<bool> manualAccessibility(Element&) override {
        if (!session_) return std::nullopt;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(session_, "org.a11y.Bus", "/org/a11y/bus",
                                                      "org.freedesktop.DBus.Properties", "Get",
                                                      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      busCallTimeoutMs, nullptr, &error);
        clearError(error);
        if (!reply) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<bool> out;
        // The type is checked first because g_variant_get_boolean demands a boolean and the
        // service could send something else.
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value) != FALSE;
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }
    // The switch is there when it can be read.
    bool manualAccessibilitySettable(Element& app) override { return manualAccessibility(app).has_value(); }
    // The switch is the whole session's: it is only ever switched on, never
    // off, so a user's own setting is never undone.
    bool setManualAccessibility(Element&) override {
        if (!session_) return false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            session_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, busCallTimeoutMs, nullptr, &error);
        // A reply without error is taken as success; the value is not read back.
        const bool ok = reply != nullptr;
        if (ok) {
            g_variant_unref(reply);
            log().notice("accessibility_switched_on");
        }
        clearError(error);
        return ok;
    }

private:
    // The system-wide element: its focus is the focused application's.
    class SystemWide : public Element {
    public:
        explicit SystemWide(DesktopTree& tree) : tree_(tree) {}
        bool sameAs(const Element& other) const override { return this == &other; }
        std::size_t identity() const override { return 0; }
        void setMessagingTimeout(double) override {}
        std::optional<Role> role() override { return std::nullopt; }
        std::optional<Subrole> subrole() override { return std::nullopt; }
        std::optional<bool> editable() override { return std::nullopt; }
        std::optional<bool> enabled() override { return std::nullopt; }
        std::optional<bool> focused() override { return std::nullopt; }
        std::optional<bool> protectedContent() override { return std::nullopt; }
        std::optional<Point> position() override { return std::nullopt; }
        std::optional<Point> size() override { return std::nullopt; }
        std::optional<TextRange> selectedTextRange() override { return std::nullopt; }
        std::optional<Rect> boundsForRange(long, long) override { return std::nullopt; }
        bool valueSettable() override { return false; }
        ElementRef focusedElement() override {
            // The application is looked up anew each time, so the answer follows the focus as it
            // moves.
            auto app = tree_.focusedApplication();
            return app ? app->focusedElement() : nullptr;
        }
        ElementRef parent() override { return nullptr; }
        ElementRef window() override { return nullptr; }
        ElementRef focusedWindow() override { return nullptr; }
        ChildCount childCount() override { return {ChildCount::Status::unsupported, 0}; }
        std::optional<std::vector<ElementRef>> children(long) override { return std::nullopt; }
        std::optional<std::int32_t> processID() override { return std::nullopt; }
        ElementRef elementAtPoint(float, float) override { return nullptr; }

    private:
        DesktopTree& tree_;
    };

    // The accessibility bus answers, and libatspi is connected to it.
    bool connect() {
        std::string address;
        if (!options_.sessionBus) {
            // Takes precedence over asking the session bus, so a tree can be trusted even without
            // a session connection.
            if (const char* a = g_getenv("AT_SPI_BUS_ADDRESS"); a && *a) address = a;
        }
        if (address.empty() && session_) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(session_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                          "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, busCallTimeoutMs, nullptr,
                                                          &error);
            clearError(error);
            if (reply) {
                const gchar* a = nullptr;
                // The string still belongs to the reply, so it is copied into address before the
                // reply is released.
                g_variant_get(reply, "(&s)", &a);
                if (a) address = a;
                g_variant_unref(reply);
            }
        }
        if (address.empty()) return unavailable("no accessibility bus");
        // Opened only to see whether the bus answers and closed straight away; libatspi makes its
        // own connection.
        GDBusConnection* bus = openBus(address);
        if (!bus) return unavailable("the accessibility bus does not answer");
        closeBus(bus);
        // Trees after the first skip the start, but they still went through the probe above, so a
        // bus that has died is noticed.
        if (!atspiReady) {
            // libatspi ends the process when used after a failed start: it is
            // only started once the bus has answered, and reset if it failed.
            if (atspi_init() > 1) {
                atspi_exit();
                return unavailable("libatspi could not connect");
            }
            atspiReady = true;
            atspiBusAddress = address;
        } else if (address != atspiBusAddress) {
            // libatspi cannot be started again in one process: a new bus
            // (at-spi2-core restarted) is only followed by a new process.
            return unavailable("the accessibility bus changed");
        }
        context_->desktop = atspi_get_desktop(0);
        if (!context_->desktop) return unavailable("no desktop");
        g_object_unref(context_->desktop); // libatspi keeps its own
        return true;
    }
    bool unavailable(const char* why) {
        // Shared by all trees: only the first reason in the process is logged, and a different one
        // later stays silent. It returns false so that connect() can report and leave in one
        // statement.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) log().notice("accessibility_unavailable", {Platform::Log::pub("reason", std::string(why))});
        return false;
    }
public:
    // The timeout limits each call made to list the applications, not the whole listing, and it is
    // not passed on to the elements returned.
    std::vector<ElementRef> applications(double timeoutSeconds) override {
        if (!trusted_) return {};
        std::vector<ElementRef> out;
        for (auto& a : atspiApplications(timeoutSeconds)) out.push_back(a);
        return out;
    }

private:
    std::vector<std::shared_ptr<AtspiElement>> atspiApplications(double timeoutSeconds = 0.1) {
        std::vector<std::shared_ptr<AtspiElement>> out;
        if (!context_->desktop) return out;
        // The context only borrows the desktop, so the temporary wrapper is given its own
        // reference to drop at the end of this function.
        AtspiElement desktop(context_, static_cast<AtspiAccessible*>(g_object_ref(context_->desktop)));
        desktop.setMessagingTimeout(timeoutSeconds);
        const auto count = desktop.childCount();
        if (count.status != ChildCount::Status::ok) return out;
        auto kids = desktop.children(std::min<long>(count.count, applicationLimit));
        if (!kids) return out;
        for (auto& k : *kids) out.push_back(std::static_pointer_cast<AtspiElement>(k));
        return out;
    }

    // Declared first and so destroyed last: the bus is closed and the other members are gone
    // before another tree can begin.
    std::unique_lock<std::mutex> lock_;
    DesktopOptions options_;
    std::shared_ptr<Context> context_;
    GDBusConnection* session_ = nullptr;
    bool trusted_ = false;
    std::shared_ptr<SystemWide> system_;
};

} // namespace

std::unique_ptr<Tree> openDesktopTree(const DesktopOptions& options) { return std::make_unique<DesktopTree>(options); }

} // namespace Platform::Accessibility
