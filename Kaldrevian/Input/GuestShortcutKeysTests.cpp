// Keys for a virtual-machine guest: the sequences against recorded events,
// then what a guest viewer's window receives on a private X server.
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/X11/ActiveWindow.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace Kaldrevian;
using Event = RemoteInputExecutor::Event;

namespace {

// These are not the flags the events carry: a C press sent with kCommand comes out with 0x100008.
constexpr std::uint64_t kCommand = 1, kControl = 4; // viewer modifier bits
constexpr const char* kQueryFailed = "현재 입력 소스를 확인하지 못했어요.";

// The parts of an event that the sequences compare. The target process and the user data are
// checked in steps() instead, so the expected lists stay short.
struct Step {
    int type;
    std::uint16_t code;
    std::uint64_t flags;
    bool operator==(const Step&) const = default;
};
// Lets GoogleTest print a failed sequence readably. Flags are shown in hex, and the stream is put
// back to decimal for whatever follows.
std::ostream& operator<<(std::ostream& o, const Step& s) {
    return o << "{" << s.type << "," << s.code << ",0x" << std::hex << s.flags << std::dec << "}";
}

// Runs the executor against recording services, with no server. An event lands either in posted
// or, together with its process, in guest, so the two vectors show which path the executor chose.
class GuestKeysTest : public ::testing::Test {
protected:
    // Declared first, so it is in place before the executor is made and is destroyed after it.
    Platform::ScopedVirtualClock clock;
    std::vector<Event> posted;                          // the normal path
    std::vector<std::pair<Event, std::int32_t>> guest;  // to a process
    // What the executor is told when it asks for the guest in front; empty means none. The service
    // reads this member on each call, so a test can move the focus in the middle of a session.
    std::optional<std::int32_t> frontmost = 4242;
    // Key codes the host's own keyboard is said to hold, as opposed to keys the viewer sent.
    std::set<std::uint16_t> physical;
    std::vector<RemoteInputSourceStatus> statuses;
    std::shared_ptr<RemoteInputExecutor> ex;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 1440, 900, 1440, 900};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    void SetUp() override {
        RemoteInputExecutor::Services s;
        s.deliver = [this](const Event& e) { posted.push_back(e); return true; };
        s.deliverToProcess = [this](const Event& e, std::int32_t p) { guest.push_back({e, p}); };
        s.frontmostGuestProcess = [this] { return frontmost; };
        s.hardwareKeyDown = [this](std::uint16_t k) { return physical.count(k) > 0; };
        ex = RemoteInputExecutor::make(nullptr, s);
        // Set before the session begins, so a status sent while it starts would be recorded as
        // well.
        ex->onInputSourceStatus = [this](const RemoteInputSourceStatus& st) { statuses.push_back(st); };
        ex->beginSession(session, geometry, true);
    }
    // The callbacks capture the fixture, so the session is ended while the vectors they write to
    // still exist.
    void TearDown() override { ex->endSession(); }
    // Builds an event that belongs to the current session and geometry epoch, with the next
    // sequence number and the present time. The modifiers are the viewer's claim and are not
    // derived from earlier key events, which is what lets a test send a flag without its key.
    InputEvent key(InputKind kind, std::uint16_t code, std::uint64_t modifiers = 0) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = kind;
        e.keyCode = code;
        e.modifiers.rawValue = modifiers;
        e.createdAtMS = Platform::wallMilliseconds();
        return e;
    }
    void send(const InputEvent& e) { ex->handle(e, false); }
    // Reduces the guest events to steps and checks on the way that each went to process 4242 with
    // the expected user data. It returns a value, so it has to use EXPECT: GoogleTest's ASSERT
    // macros need a void function.
    std::vector<Step> steps() const {
        std::vector<Step> out;
        for (const auto& [e, p] : guest) {
            EXPECT_EQ(p, 4242);
            EXPECT_EQ(e.userData, 0x5A4F52564B494E4A);
            out.push_back({e.type, e.keyCode, e.flags});
        }
        return out;
    }
    static constexpr int down = Event::keyDown, up = Event::keyUp;
};

} // namespace

TEST_F(GuestKeysTest, ModifierTableAndFlags) {
    // The vector comparison fixes the order as well as the contents.
    EXPECT_EQ(GuestShortcutKeys::modifierCodes(), (std::vector<std::uint16_t>{59, 62, 58, 61, 56, 60, 55, 54, 63}));
    for (std::uint16_t c : {59, 62, 58, 61, 56, 60, 55, 54, 63}) EXPECT_TRUE(GuestShortcutKeys::isModifier(c)) << c;
    // 57 is Caps Lock. It is kept out of the modifier table and travels as its own pair of flag
    // changes in the input-source test.
    EXPECT_FALSE(GuestShortcutKeys::isModifier(57));
    EXPECT_FALSE(GuestShortcutKeys::isModifier(8));
    // Each key adds a bit for its kind and, except 63, a bit for its side. Left command is
    // 0x100000 + 0x8 and right command 0x100000 + 0x10; both controls share 0x40000 and add 0x1
    // and 0x2000, giving 0x42001.
    EXPECT_EQ(GuestShortcutKeys::flags({55}), 0x100008u);
    EXPECT_EQ(GuestShortcutKeys::flags({54}), 0x100010u);
    EXPECT_EQ(GuestShortcutKeys::flags({59, 62}), 0x42001u);
    EXPECT_EQ(GuestShortcutKeys::flags({58, 61, 56, 60}), 0xA0066u);
    EXPECT_EQ(GuestShortcutKeys::flags({63}), 0x800000u);
    EXPECT_EQ(GuestShortcutKeys::flags({}), 0u);
}

TEST_F(GuestKeysTest, CommandCGoesToTheGuestWithItsFlags) {
    send(key(InputKind::keyDown, 55, kCommand));
    send(key(InputKind::keyDown, 8, kCommand));
    send(key(InputKind::keyUp, 8, kCommand));
    send(key(InputKind::keyUp, 55));
    // A modifier's own event carries the flags as they stand after it: 55 going down already has
    // 0x100008, and 55 going up has none. The viewer sent the command key itself, so nothing is
    // added around C.
    EXPECT_EQ(steps(), (std::vector<Step>{{down, 55, 0x100008}, {down, 8, 0x100008}, {up, 8, 0x100008}, {up, 55, 0}}));
    EXPECT_TRUE(posted.empty());
    // The last release must drop the guest's entry, and the normal path's key record must not have
    // been touched at all.
    EXPECT_TRUE(ex->guestKeyboards.empty());
    EXPECT_TRUE(ex->keys.empty());
}

TEST_F(GuestKeysTest, AFlagWithoutItsKeyIsSynthesised) {
    // The event claims command but no command key is down. The guest would see a bare C, so the
    // executor presses left command first.
    send(key(InputKind::keyDown, 8, kCommand));
    EXPECT_EQ(steps(), (std::vector<Step>{{down, 55, 0x100008}, {down, 8, 0x100008}}));
    ASSERT_EQ(ex->guestKeyboards.count(4242), 1u);
    // Owned keys are the ones the executor pressed on its own account, which it therefore has to
    // release itself.
    EXPECT_EQ(ex->guestKeyboards[4242].owned, (std::set<std::uint16_t>{55}));
    // Empties the recording; the executor still holds C and the borrowed command key.
    guest.clear();
    send(key(InputKind::keyUp, 8, kCommand));
    // The borrowed key goes up after C, even though the release still claims command. In the
    // reverse order the guest would see C let go without its modifier.
    EXPECT_EQ(steps(), (std::vector<Step>{{up, 8, 0x100008}, {up, 55, 0}}));
}

TEST_F(GuestKeysTest, APhysicallyHeldControlIsNotSynthesised) {
    // Left control is down on the host, so the guest already has it. The flag is still set on C,
    // with the left-side bit taken from key 59, but no press is added and, below, no release
    // either.
    physical = {59};
    send(key(InputKind::keyDown, 8, kControl));
    EXPECT_EQ(steps(), (std::vector<Step>{{down, 8, 0x40001}}));
    guest.clear();
    send(key(InputKind::keyUp, 8, kControl));
    EXPECT_EQ(steps(), (std::vector<Step>{{up, 8, 0x40001}}));
}

TEST_F(GuestKeysTest, TextAndNoGuestTakeTheNormalPath) {
    auto typed = key(InputKind::keyDown, 0);
    // Text selects the normal path even with a guest in front. The second key has no text and goes
    // there because there is no guest.
    typed.text = "a";
    send(typed);
    frontmost.reset();
    send(key(InputKind::keyDown, 1));
    EXPECT_TRUE(guest.empty());
    EXPECT_EQ(posted.size(), 2u);
    // A key the host holds outside any guest stays on the normal path once a guest is frontmost.
    frontmost = 4242;
    send(key(InputKind::keyDown, 1));
    EXPECT_TRUE(guest.empty());
    EXPECT_EQ(posted.size(), 3u);
}

TEST_F(GuestKeysTest, AGuestThatLostTheFocusGetsOnlyTheRelease) {
    send(key(InputKind::keyDown, 8));
    frontmost.reset();
    // The repeat reaches neither the old guest nor, as posted shows at the end, the window that
    // has the focus now, which would otherwise receive a stray key.
    send(key(InputKind::keyDown, 8)); // a repeat: swallowed
    EXPECT_EQ(steps(), (std::vector<Step>{{down, 8, 0}}));
    // The release follows the press to process 4242. Without it the key would stay down in the
    // guest.
    send(key(InputKind::keyUp, 8));
    EXPECT_EQ(steps(), (std::vector<Step>{{down, 8, 0}, {up, 8, 0}}));
    EXPECT_TRUE(posted.empty());
}

TEST_F(GuestKeysTest, ARepeatInTheGuestIsMarked) {
    send(key(InputKind::keyDown, 8));
    // A second press with no release between them counts as a repeat, and the event field tells
    // the guest so.
    send(key(InputKind::keyDown, 8));
    ASSERT_EQ(guest.size(), 2u);
    EXPECT_EQ(guest[0].first.field(Event::keyboardAutorepeat), 0);
    EXPECT_EQ(guest[1].first.field(Event::keyboardAutorepeat), 1);
}

TEST_F(GuestKeysTest, ReleaseAllReleasesGuestKeysInTheirGuest) {
    send(key(InputKind::keyDown, 8, kCommand));
    // The release must go where the press went. Were the process in front looked up again, the
    // events would carry 7 and steps() would fail.
    frontmost = 7; // another guest is frontmost now
    guest.clear();
    ex->releaseAll(false);
    // Ordinary keys are let go before the modifiers around them, so C's release still has the
    // command flag.
    EXPECT_EQ(steps(), (std::vector<Step>{{up, 8, 0x100008}, {up, 55, 0}}));
    EXPECT_TRUE(ex->guestKeyboards.empty());
    EXPECT_TRUE(posted.empty());
}

TEST_F(GuestKeysTest, TheGuestsInputSourceShortcuts) {
    const int changed = Event::flagsChanged;
    auto toggle = key(InputKind::inputSourceToggle, 0);
    // key() sets a code every time, but input-source events carry none.
    toggle.keyCode.reset();
    send(toggle);
    // Caps Lock is sent as two flag changes, not as key down and key up: the lock flag 0x10000
    // appears and then goes.
    EXPECT_EQ(steps(), (std::vector<Step>{{changed, 57, 0x10000}, {changed, 57, 0}}));
    ASSERT_EQ(statuses.size(), 1u);
    // Success here comes with no source ID: the shortcut was sent, and the status names no source
    // that resulted.
    EXPECT_TRUE(statuses[0].succeeded);
    EXPECT_FALSE(statuses[0].notice);
    EXPECT_FALSE(statuses[0].inputSourceID);
    EXPECT_EQ(statuses[0].sequence, toggle.sequence);

    guest.clear();
    auto chord = toggle;
    // The copy still has the first toggle's number, so it takes the next one; the status reports
    // the number of the request it answers.
    chord.sequence = ++sequence;
    chord.inputSourceControlSpace = true;
    send(chord);
    // Control and space, 59 and 49. No control key is held, so left control is pressed and
    // released around the space.
    EXPECT_EQ(steps(), (std::vector<Step>{{down, 59, 0x40001}, {down, 49, 0x40001}, {up, 49, 0x40001}, {up, 59, 0}}));

    auto query = key(InputKind::inputSourceQuery, 0);
    query.keyCode.reset();
    send(query);
    // The toggle and the chord left one status each, so the query's answer is the third. With a
    // guest in front it fails with a notice and sends no keys.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_FALSE(statuses[2].succeeded);
    EXPECT_EQ(statuses[2].notice, std::optional<std::string>(kQueryFailed));
    EXPECT_TRUE(posted.empty());
}

TEST_F(GuestKeysTest, TheChordUsesTheControlKeysHeld) {
    // Held control keys are used as they are and shape the flags: right control alone gives
    // 0x40000 + 0x2000 = 0x42000. With none held, the chord brings its own left control and grows
    // from two steps to four.
    struct Case { std::set<std::uint16_t> physical; std::vector<RemoteInputExecutor::KeyStep> steps; };
    const Case cases[] = {
        {{59, 62}, {{49, true, 0x42001}, {49, false, 0x42001}}},
        {{59}, {{49, true, 0x40001}, {49, false, 0x40001}}},
        {{62}, {{49, true, 0x42000}, {49, false, 0x42000}}},
        {{}, {{59, true, 0x40001}, {49, true, 0x40001}, {49, false, 0x40001}, {59, false, 0}}},
    };
    for (const auto& c : cases) {
        physical = c.physical;
        EXPECT_EQ(ex->guestInputSourceChord(), c.steps) << c.physical.size();
    }
    // A control key the viewer holds counts as well.
    physical.clear();
    // With no guest in front, key 62 takes the normal path and is recorded as held by the host,
    // though the hardware set is empty.
    frontmost.reset();
    send(key(InputKind::keyDown, 62));
    EXPECT_EQ(ex->guestInputSourceChord(),
              (std::vector<RemoteInputExecutor::KeyStep>{{49, true, 0x42000}, {49, false, 0x42000}}));
}

TEST(GuestWindowTable, ClassesAreComparedExactly) {
    using Platform::X11::ActiveWindow;
    // Either property can be absent from a window, so both are optional here.
    auto window = [](std::optional<std::string> cls, std::optional<std::int32_t> pid) {
        ActiveWindow w;
        w.window = 1;
        w.windowClass = std::move(cls);
        w.pid = pid;
        return std::optional<ActiveWindow>(w);
    };
    EXPECT_EQ(RemoteInputExecutor::guestWindowClasses(), (std::vector<std::string>{"Qemu", "Virt-viewer", "Remote-viewer"}));
    EXPECT_EQ(RemoteInputExecutor::guestProcess(window("Qemu", 12)), std::optional<std::int32_t>(12));
    EXPECT_EQ(RemoteInputExecutor::guestProcess(window("Virt-viewer", 13)), std::optional<std::int32_t>(13));
    EXPECT_EQ(RemoteInputExecutor::guestProcess(window("Remote-viewer", 14)), std::optional<std::int32_t>(14));
    // The comparison respects case and needs the whole name: neither "qemu" nor a longer name that
    // starts with "Qemu" matches.
    EXPECT_FALSE(RemoteInputExecutor::guestProcess(window("qemu", 12)));
    EXPECT_FALSE(RemoteInputExecutor::guestProcess(window("Qemu-system-x86_64", 12)));
    // A matching class without a process ID is no guest, as there is no process to send the keys
    // to.
    EXPECT_FALSE(RemoteInputExecutor::guestProcess(window("Qemu", std::nullopt)));
    EXPECT_FALSE(RemoteInputExecutor::guestProcess(window(std::nullopt, 12)));
    EXPECT_FALSE(RemoteInputExecutor::guestProcess(std::nullopt));
}

// ---- a guest viewer's window on a private X server ----

// Xlib's macros clash with GoogleTest: it comes after the tests that need neither.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// A window with a guest viewer's class and process, made active as a window
// manager would, that records the key events the server delivers to it.
class GuestWindow {
public:
    // The steps depend on their order: events are selected before mapping, or MapNotify could be
    // missed, and the focus is set after the map, because X refuses to focus a window that is not
    // viewable. If the display can't be opened, the members stay null and ok() reports it.
    GuestWindow(const std::string& display, const char* windowClass, long pid) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        int s = DefaultScreen(dpy_);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, 400, 300, 0, 0, 0);
        // The instance name is the lower-case "qemu" and would not match by itself, so detection
        // has to read the class. The casts are there because XClassHint's fields are not const.
        XClassHint hint{const_cast<char*>("qemu"), const_cast<char*>(windowClass)};
        XSetClassHint(dpy_, win_, &hint);
        // Xlib takes 32-bit property data as an array of long whatever the size of long is, which
        // is why pid is a long.
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        // 200 tries of 5 ms give the map about a second; after that the constructor goes on
        // without it.
        for (int i = 0; i < 200; ++i) { // bounded wait for the map
            XEvent e;
            if (XCheckTypedWindowEvent(dpy_, win_, MapNotify, &e)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The focus decides where the server sends the keys, and the root property is what names
        // the active window to other clients. Both are needed.
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        activate(win_);
    }
    ~GuestWindow() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ && win_; }
    void activate(Window w) {
        unsigned long value = w;
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        // Waits until the server has processed the change, so a reader on another connection sees
        // it.
        XSync(dpy_, False);
    }
    void deactivate() {
        // Clearing the property alone would leave the keys coming here, so the focus is handed to
        // the pointer's root as well.
        activate(None);
        XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
    }
    // The symbol is the key's unshifted one, so C is XK_c whatever modifiers are down. X reports
    // the state from just before the event: a modifier's press does not show its own bit, while
    // its release does.
    struct Seen {
        bool press;
        KeySym sym;
        unsigned state;
        bool operator==(const Seen&) const = default;
        friend std::ostream& operator<<(std::ostream& o, const Seen& s) {
            return o << (s.press ? "down " : "up ") << std::hex << s.sym << " state " << s.state << std::dec;
        }
    };
    // Collects events until `count` arrived or a second passed.
    std::vector<Seen> collect(size_t count) {
        std::vector<Seen> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            // Takes everything pending, so the result can hold more than count; an event too many
            // then fails the comparison instead of passing unseen.
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                // The server announces a changed key mapping this way. Without the refresh Xlib
                // would look symbols up in its old table.
                if (e.type == MappingNotify) {
                    XRefreshKeyboardMapping(&e.xmapping);
                    continue;
                }
                if (e.type == KeyPress || e.type == KeyRelease)
                    out.push_back({e.type == KeyPress, XkbKeycodeToKeysym(dpy_, KeyCode(e.xkey.keycode), 0, 0),
                                   e.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask | LockMask)});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }
    bool capsLocked() {
        XkbStateRec state{};
        // Asks the server for the locked modifiers, which stay set after the key itself is up.
        XkbGetState(dpy_, XkbUseCoreKbd, &state);
        return state.locked_mods & LockMask;
    }
    // Holds a key as local input would: through the test's own client.
    void holdKey(KeySym sym, bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
        XSync(dpy_, False);
    }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

// Runs the executor with its default services against a private X server, so the expectations are
// about what a focused window receives.
class GuestOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(800, 600, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        window = std::make_unique<GuestWindow>(xvfb->displayName(), "Qemu", 31337);
        ASSERT_TRUE(window->ok());
        injector = Platform::XInput::XTestInjector::make(xvfb->displayName());
        // No bus exists at this address, which keeps the lock state of the desktop running the
        // tests out of them.
        lockState = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
        auto services = RemoteInputExecutor::defaultServices(injector, lockState, xvfb->displayName());
        // The original is copied before it is replaced. Calling services.deliver from inside the
        // wrapper would make it call itself.
        auto normal = services.deliver;
        services.deliver = [this, normal](const Event& e) {
            ++normalPath;
            return normal(e);
        };
        ex = RemoteInputExecutor::make(nullptr, services);
        ex->onInputSourceStatus = [this](const RemoteInputSourceStatus& st) { statuses.push_back(st); };
        ex->beginSession(session, geometry, true);
        ASSERT_TRUE(ex->enabled);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped early, and then there may be no
        // executor yet.
        if (ex) ex->endSession();
    }
    InputEvent key(InputKind kind, std::uint16_t code, std::uint64_t modifiers = 0) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = kind;
        e.keyCode = code;
        e.modifiers.rawValue = modifiers;
        e.createdAtMS = Platform::wallMilliseconds();
        return e;
    }
    void send(const InputEvent& e) {
        ex->handle(e, false);
        // Waits for the server to take the injected events before the test looks at the window.
        injector->sync();
    }
    Platform::ScopedVirtualClock clock;
    // Declared ahead of the window and the injector, so the server outlives these connections to
    // it.
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<GuestWindow> window;
    std::shared_ptr<Platform::XInput::XTestInjector> injector;
    std::shared_ptr<Platform::Session::LockStateService> lockState;
    std::shared_ptr<RemoteInputExecutor> ex;
    std::vector<RemoteInputSourceStatus> statuses;
    // Events that went through normal delivery; it must stay 0 while the keys belong to the guest.
    int normalPath = 0;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 800, 600, 800, 600};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;
};

using Seen = GuestWindow::Seen;

} // namespace

TEST_F(GuestOnXvfb, TheActiveViewerWindowIsTheFrontmostGuest) {
    Platform::X11::ActiveWindowReader reader(xvfb->displayName());
    auto active = reader.read();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->windowClass, std::optional<std::string>("Qemu"));
    EXPECT_EQ(RemoteInputExecutor::guestProcess(active), std::optional<std::int32_t>(31337));
    window->deactivate();
    EXPECT_FALSE(RemoteInputExecutor::guestProcess(reader.read()));
}

TEST_F(GuestOnXvfb, TheGuestSeesTheModifierKeysAroundItsKey) {
    send(key(InputKind::keyDown, 55, kCommand));
    send(key(InputKind::keyDown, 8, kCommand));
    send(key(InputKind::keyUp, 8, kCommand));
    send(key(InputKind::keyUp, 55));
    // The Super press shows state 0 and its release Mod4Mask, since each state is the one before
    // the event. C lies between them with the modifier active.
    EXPECT_EQ(window->collect(4), (std::vector<Seen>{{true, XK_Super_L, 0},
                                                      {true, XK_c, Mod4Mask},
                                                      {false, XK_c, Mod4Mask},
                                                      {false, XK_Super_L, Mod4Mask}}));
    EXPECT_EQ(normalPath, 0);
    // C with the command flag alone: a synthetic left command around it.
    send(key(InputKind::keyDown, 8, kCommand));
    send(key(InputKind::keyUp, 8, kCommand));
    EXPECT_EQ(window->collect(4), (std::vector<Seen>{{true, XK_Super_L, 0},
                                                      {true, XK_c, Mod4Mask},
                                                      {false, XK_c, Mod4Mask},
                                                      {false, XK_Super_L, Mod4Mask}}));
}

TEST_F(GuestOnXvfb, APhysicalControlKeyIsNotPressedAgain) {
    window->holdKey(XK_Control_L, true);
    // Takes the control press out of the queue, so the next collect starts with C.
    EXPECT_EQ(window->collect(1), (std::vector<Seen>{{true, XK_Control_L, 0}}));
    send(key(InputKind::keyDown, 8, kControl));
    send(key(InputKind::keyUp, 8, kControl));
    EXPECT_EQ(window->collect(2), (std::vector<Seen>{{true, XK_c, ControlMask}, {false, XK_c, ControlMask}}));
    window->holdKey(XK_Control_L, false);
}

TEST_F(GuestOnXvfb, ARepeatAfterTheFocusMovedIsSwallowedButTheReleaseArrives) {
    send(key(InputKind::keyDown, 8));
    window->deactivate();
    send(key(InputKind::keyDown, 8));
    send(key(InputKind::keyUp, 8));
    // The server itself must see the key up: had the release been dropped with the repeat, it
    // would still be down.
    EXPECT_FALSE(injector->isKeyDown(8));
    EXPECT_EQ(normalPath, 0);
}

TEST_F(GuestOnXvfb, CapsLockTogglesTheGuestsInputSource) {
    EXPECT_FALSE(window->capsLocked());
    auto toggle = key(InputKind::inputSourceToggle, 0);
    toggle.keyCode.reset();
    send(toggle);
    // The lock takes effect on the press, so the release already shows LockMask.
    EXPECT_EQ(window->collect(2), (std::vector<Seen>{{true, XK_Caps_Lock, 0}, {false, XK_Caps_Lock, LockMask}}));
    // The press and release also lock Caps Lock on the server.
    EXPECT_TRUE(window->capsLocked());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].succeeded);

    auto chord = toggle;
    chord.sequence = ++sequence;
    chord.inputSourceControlSpace = true;
    send(chord);
    // Caps Lock is still on from the toggle, so LockMask runs through the whole chord.
    EXPECT_EQ(window->collect(4), (std::vector<Seen>{{true, XK_Control_L, LockMask},
                                                      {true, XK_space, LockMask | ControlMask},
                                                      {false, XK_space, LockMask | ControlMask},
                                                      {false, XK_Control_L, LockMask | ControlMask}}));
    EXPECT_EQ(normalPath, 0);
}
