#include "Platform/XInput/MacKeyCodes.h"
#include "Platform/XInput/UInputDevice.h"
#include "Platform/XInput/XTestInjector.h"
#include <unistd.h>
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
// Xlib's macros clash with GoogleTest: it comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace Platform::XInput;

namespace {

// A window that covers the screen and records what the X server delivers to it.
class Observer {
public:
    explicit Observer(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        int s = DefaultScreen(dpy_);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s), 0, 0, 0);
        XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        for (int i = 0; i < 200; ++i) { // bounded wait for the map
            XEvent e;
            if (XCheckTypedWindowEvent(dpy_, win_, MapNotify, &e)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    ~Observer() { if (dpy_) XCloseDisplay(dpy_); }
    bool ok() const { return dpy_ != nullptr; }

    struct Seen { int type; unsigned detail; KeySym sym; unsigned state = 0; };
    // Collects events until `count` arrived or a second passed.
    std::vector<Seen> collect(size_t count) {
        std::vector<Seen> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type == MappingNotify) { XRefreshKeyboardMapping(&e.xmapping); continue; }
                if (e.type == KeyPress || e.type == KeyRelease) {
                    KeySym sym = XkbKeycodeToKeysym(dpy_, KeyCode(e.xkey.keycode), 0, (e.xkey.state & ShiftMask) ? 1 : 0);
                    out.push_back({e.type, e.xkey.keycode, sym, e.xkey.state});
                } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                    out.push_back({e.type, e.xbutton.button, 0});
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }
    std::pair<int, int> pointer() {
        Window r, c;
        int rx, ry, wx, wy;
        unsigned mask;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    void forceScreenSaver(bool on) {
        XForceScreenSaver(dpy_, on ? ScreenSaverActive : ScreenSaverReset);
        XSync(dpy_, False);
    }
    // What another client (a new layout) puts on a key.
    void setKey(KeyCode code, KeySym sym) {
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
        XSync(dpy_, False);
    }
    KeySym serverKeysym(KeyCode code) {
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy_, code, 1, &per);
        const KeySym sym = map && per > 0 ? map[0] : NoSymbol;
        if (map) XFree(map);
        return sym;
    }
    bool anyKeyDown() {
        char keys[32];
        XQueryKeymap(dpy_, keys);
        for (char k : keys) if (k) return true;
        return false;
    }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

SyntheticEvent mouse(int type, double x, double y, int button = 0) {
    SyntheticEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    e.mouseButton = button;
    return e;
}
SyntheticEvent keyEvent(bool down, std::uint16_t code, std::uint64_t flags = 0, std::u16string text = {}) {
    SyntheticEvent e;
    e.type = down ? SyntheticEvent::keyDown : SyntheticEvent::keyUp;
    e.keyCode = code;
    e.flags = flags;
    e.unicode = std::move(text);
    return e;
}

class XTestInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        observer = std::make_unique<Observer>(xvfb->displayName());
        ASSERT_TRUE(observer->ok());
        injector = XTestInjector::open(xvfb->displayName());
        ASSERT_TRUE(injector) << "no XTEST on the test server";
    }
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<Observer> observer;
    std::unique_ptr<XTestInjector> injector;
};

} // namespace

TEST(MacKeyCodes, MapsTheUSLayout) {
    struct Case { std::uint16_t code; std::uint32_t keysym; };
    const Case cases[] = {{0, XK_a}, {11, XK_b}, {29, XK_0}, {18, XK_1}, {36, XK_Return}, {49, XK_space}, {53, XK_Escape},
                          {122, XK_F1}, {111, XK_F12}, {123, XK_Left}, {126, XK_Up}, {55, XK_Super_L}, {56, XK_Shift_L},
                          {59, XK_Control_L}, {58, XK_Alt_L}, {117, XK_Delete}, {51, XK_BackSpace}, {76, XK_KP_Enter}};
    for (const auto& c : cases) EXPECT_EQ(keysymForMacKeyCode(c.code), c.keysym) << c.code;
    EXPECT_FALSE(keysymForMacKeyCode(63)); // fn has no X key
    EXPECT_EQ(keysymForCodePoint(U'a'), std::uint32_t(XK_a));
    EXPECT_EQ(keysymForCodePoint(U'é'), 0xe9u);
    EXPECT_EQ(keysymForCodePoint(U'한'), 0x0100d55cu);
}

TEST_F(XTestInjectorTest, PointerMovesAndButtonsReachTheServer) {
    injector->post(mouse(SyntheticEvent::mouseMoved, 100, 120));
    injector->sync(); // posting flushes; a reader on another connection waits for the server
    EXPECT_EQ(observer->pointer(), (std::pair<int, int>{100, 120}));
    EXPECT_EQ(injector->cursorPosition(), (std::pair<double, double>{100, 120}));
    injector->post(mouse(SyntheticEvent::leftMouseDown, 50, 60, 0));
    injector->post(mouse(SyntheticEvent::leftMouseUp, 50, 60, 0));
    injector->post(mouse(SyntheticEvent::rightMouseDown, 50, 60, 1));
    injector->post(mouse(SyntheticEvent::rightMouseUp, 50, 60, 1));
    injector->post(mouse(SyntheticEvent::otherMouseUp, 50, 60, 2)); // never pressed: nothing
    auto seen = observer->collect(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, ButtonPress);
    EXPECT_EQ(seen[0].detail, 1u);
    EXPECT_EQ(seen[2].detail, 3u);
    injector->sync();
    EXPECT_EQ(observer->pointer(), (std::pair<int, int>{50, 60}));
}

TEST_F(XTestInjectorTest, KeysWithFlagsAndUnicodeText) {
    injector->post(keyEvent(true, 0));
    injector->post(keyEvent(false, 0));
    injector->post(keyEvent(true, 0, SyntheticEvent::flagShift));
    injector->post(keyEvent(false, 0));
    auto seen = observer->collect(6);
    std::vector<KeySym> pressed;
    for (auto& s : seen) if (s.type == KeyPress) pressed.push_back(s.sym);
    ASSERT_GE(pressed.size(), 3u);
    EXPECT_EQ(pressed[0], KeySym(XK_a));
    EXPECT_EQ(pressed.back(), KeySym(XK_A)); // shift held around the key by the flag
    EXPECT_FALSE(observer->anyKeyDown());

    // Committed text the layout lacks goes through a borrowed keycode.
    auto text = keyEvent(true, 49, 0, u"한é");
    text.typedText = true;
    injector->post(text);
    auto typed = observer->collect(4);
    std::vector<KeySym> syms;
    for (auto& s : typed) if (s.type == KeyPress) syms.push_back(s.sym);
    EXPECT_EQ(syms, (std::vector<KeySym>{0x0100d55c, XK_eacute}));
    EXPECT_GE(injector->temporaryMappingCount(), 1u);
    injector->restoreTemporaryMappings();
    EXPECT_EQ(injector->temporaryMappingCount(), 0u);
    EXPECT_FALSE(observer->anyKeyDown());
}

SyntheticEvent typedText(std::u16string text) {
    auto e = keyEvent(true, 49, 0, std::move(text));
    e.typedText = true;
    return e;
}
std::vector<KeySym> pressedSyms(const std::vector<Observer::Seen>& seen) {
    std::vector<KeySym> syms;
    for (const auto& s : seen)
        if (s.type == KeyPress) syms.push_back(s.sym);
    return syms;
}
constexpr KeySym kHa = 0x0100d558, kNa = 0x0100b098; // 하, 나

// A client reads the keymap when it comes to the mapping notification; a
// busy one comes to it late, after later characters were typed (here: the
// observer reads nothing until all were sent).
TEST_F(XTestInjectorTest, ABorrowedKeyKeepsItsSymbolForAClientThatReadsTheKeymapLate) {
    EXPECT_TRUE(injector->post(typedText(u"하")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(injector->post(typedText(u"나")));
    EXPECT_TRUE(injector->post(typedText(u"하")));
    injector->sync();
    EXPECT_EQ(pressedSyms(observer->collect(6)), (std::vector<KeySym>{kHa, kNa, kHa}));
    EXPECT_EQ(injector->temporaryMappingCount(), 2u);
    injector->restoreTemporaryMappings();
    EXPECT_EQ(injector->temporaryMappingCount(), 0u);
}

TEST_F(XTestInjectorTest, AtMostEightKeycodesAreBorrowedAndTheirKeysAreGivenBack) {
    std::u16string text;
    for (char16_t c = u'가'; c < u'가' + 9; ++c) text += c;
    EXPECT_TRUE(injector->post(typedText(text)));
    injector->sync();
    const auto first = observer->collect(18);
    EXPECT_EQ(pressedSyms(first).size(), 9u);
    EXPECT_EQ(injector->temporaryMappingCount(), 8u);
    // The eight newest stay borrowed: typing them again borrows nothing.
    EXPECT_TRUE(injector->post(typedText(text.substr(1))));
    injector->sync();
    EXPECT_EQ(pressedSyms(observer->collect(16)).size(), 8u);
    EXPECT_EQ(injector->temporaryMappingCount(), 8u);
    injector->restoreTemporaryMappings();
    EXPECT_EQ(injector->temporaryMappingCount(), 0u);
    for (const auto& seen : first) EXPECT_EQ(observer->serverKeysym(KeyCode(seen.detail)), KeySym(NoSymbol)) << seen.detail;
}

// Another client's new layout replaced the borrowed key: that key is the
// layout's now, neither typed through nor cleared.
TEST_F(XTestInjectorTest, ABorrowedKeyTheLayoutReplacedIsLeftToTheLayout) {
    EXPECT_TRUE(injector->post(typedText(u"하")));
    injector->sync();
    auto first = observer->collect(2);
    ASSERT_EQ(pressedSyms(first), std::vector<KeySym>{kHa});
    const KeyCode code = KeyCode(first[0].detail);
    observer->setKey(code, XK_q);
    EXPECT_TRUE(injector->post(typedText(u"하")));
    injector->sync();
    auto again = observer->collect(2);
    ASSERT_EQ(pressedSyms(again), std::vector<KeySym>{kHa});
    EXPECT_NE(again[0].detail, code);
    injector->restoreTemporaryMappings();
    EXPECT_EQ(observer->serverKeysym(code), KeySym(XK_q));
    EXPECT_EQ(observer->serverKeysym(KeyCode(again[0].detail)), KeySym(NoSymbol));
}

TEST_F(XTestInjectorTest, HeldKeysAreVisibleUntilReleased) {
    injector->post(keyEvent(true, 56)); // shift
    EXPECT_TRUE(injector->isKeyDown(56));
    injector->post(keyEvent(false, 56));
    EXPECT_FALSE(injector->isKeyDown(56));
    EXPECT_FALSE(injector->post(keyEvent(true, 63))); // fn cannot be expressed
}

// The viewer presses a modifier as a key of its own, its flag set, then the
// keys it changes with that flag: the modifier stays down until its release.
TEST_F(XTestInjectorTest, AModifierPressedAsAKeyStaysHeldForTheKeysAfterIt) {
    struct Case { std::uint16_t modifier; std::uint64_t flag; unsigned mask; };
    const Case cases[] = {{59, SyntheticEvent::flagControl, ControlMask}, {56, SyntheticEvent::flagShift, ShiftMask},
                          {58, SyntheticEvent::flagAlternate, Mod1Mask}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier);
        EXPECT_TRUE(injector->post(keyEvent(true, c.modifier, c.flag)));
        EXPECT_TRUE(injector->isKeyDown(c.modifier));
        EXPECT_TRUE(injector->post(keyEvent(true, 32, c.flag))); // u
        EXPECT_TRUE(injector->post(keyEvent(false, 32, c.flag)));
        EXPECT_TRUE(injector->post(keyEvent(false, c.modifier, 0)));
        auto seen = observer->collect(4);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].type, KeyPress);
        EXPECT_EQ(seen[1].type, KeyPress);
        EXPECT_EQ(seen[1].state & c.mask, c.mask) << "the key came without its modifier";
        EXPECT_EQ(seen[2].type, KeyRelease);
        EXPECT_EQ(seen[2].state & c.mask, c.mask);
        EXPECT_EQ(seen[3].type, KeyRelease);
        EXPECT_FALSE(observer->anyKeyDown());
    }
}

TEST_F(XTestInjectorTest, AKeyWithTextIsHeldAsTheEventsSay) {
    // A press that carries text is still a press: held, repeated, released.
    EXPECT_TRUE(injector->post(keyEvent(true, 0, 0, u"a")));
    EXPECT_TRUE(injector->isKeyDown(0));
    EXPECT_TRUE(injector->post(keyEvent(true, 0, 0, u"a"))); // autorepeat
    EXPECT_TRUE(injector->isKeyDown(0));
    // X shows a repeat as a release and a press of the held key.
    auto held = observer->collect(3);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].type, KeyPress);
    EXPECT_EQ(held[0].sym, KeySym(XK_a));
    EXPECT_EQ(held[2].type, KeyPress);
    EXPECT_TRUE(injector->post(keyEvent(false, 0)));
    auto released = observer->collect(1);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].type, KeyRelease);
    EXPECT_FALSE(injector->isKeyDown(0));

    // Text on a key this layout has no key for is typed on the press.
    EXPECT_TRUE(injector->post(keyEvent(true, 63, 0, u"é")));
    auto typed = observer->collect(2);
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].type, KeyPress);
    EXPECT_EQ(typed[0].sym, KeySym(XK_eacute));
    EXPECT_EQ(typed[1].type, KeyRelease);
    EXPECT_TRUE(injector->post(keyEvent(false, 63, 0, u"é")));
    EXPECT_TRUE(observer->collect(1).empty());
    injector->restoreTemporaryMappings();
}

TEST_F(XTestInjectorTest, ScreenSaverStateIsRead) {
    EXPECT_FALSE(injector->screenSaverActive());
    observer->forceScreenSaver(true);
    EXPECT_TRUE(injector->screenSaverActive());
    observer->forceScreenSaver(false);
    EXPECT_FALSE(injector->screenSaverActive());
}

TEST(XTestInjectorServer, ALostServerMakesPostingUnavailableUntilItReturns) {
    std::string why;
    auto xvfb = ::Testing::Xvfb::start(320, 240, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    const int number = xvfb->displayNumber();
    auto injector = XTestInjector::make(xvfb->displayName());
    ASSERT_TRUE(injector->available());
    EXPECT_TRUE(injector->post(keyEvent(true, 56)));
    injector->sync();
    xvfb->kill();
    // The process lives on; posting and reading report the loss.
    EXPECT_FALSE(injector->post(mouse(SyntheticEvent::mouseMoved, 10, 10)));
    EXPECT_FALSE(injector->available());
    EXPECT_FALSE(injector->cursorPosition());
    EXPECT_FALSE(injector->isKeyDown(56));

    xvfb = ::Testing::Xvfb::start(320, 240, &why, number);
    // Another server may have taken the number meanwhile: nothing to test then.
    if (!xvfb) GTEST_SKIP() << "the display could not be served again: " << why;
    bool back = false;
    for (int i = 0; i < 60 && !back; ++i) { // reconnects at most once a second: bounded at 6 s
        back = injector->available();
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(back);
    EXPECT_FALSE(injector->isKeyDown(56)); // nothing is held on the new server
    EXPECT_TRUE(injector->post(mouse(SyntheticEvent::mouseMoved, 30, 40)));
    EXPECT_EQ(injector->cursorPosition(), (std::pair<double, double>{30, 40}));
}

// Asked before anything is posted, as the executor asks before each event.
TEST(XTestInjectorServer, AServerLostSinceTheLastPostReadsAsUnavailable) {
    std::string why;
    auto xvfb = ::Testing::Xvfb::start(320, 240, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    auto injector = XTestInjector::make(xvfb->displayName());
    ASSERT_TRUE(injector->available());
    EXPECT_TRUE(injector->post(mouse(SyntheticEvent::mouseMoved, 10, 10)));
    injector->sync();
    ASSERT_TRUE(injector->available());
    xvfb->kill();
    EXPECT_FALSE(injector->available());
    EXPECT_FALSE(injector->post(mouse(SyntheticEvent::mouseMoved, 20, 20)));
}

TEST(UInputDevice, UnavailableWithoutTheDeviceNode) {
    // This machine has no /dev/uinput; a missing node must read as "unavailable", never as a device.
    EXPECT_FALSE(UInputDevice::open(UInputDevice::Kind::pen, "/nonexistent/uinput"));
    EXPECT_FALSE(UInputDevice::open(UInputDevice::Kind::scroll, "/dev/null")); // not a uinput node: setup fails
}

TEST_F(XTestInjectorTest, PenAndSmoothScrollAreReportedUnavailableWithoutUInput) {
    if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has /dev/uinput";
    EXPECT_FALSE(injector->supportsTablet());
    EXPECT_FALSE(injector->supportsSmoothScroll());
    SyntheticEvent proximity;
    proximity.type = SyntheticEvent::tabletProximity;
    proximity.setField(SyntheticEvent::proximityEnter, 1);
    EXPECT_FALSE(injector->post(proximity));
    // A continuous scroll still reaches the server as wheel buttons.
    SyntheticEvent wheel;
    wheel.type = SyntheticEvent::scrollWheel;
    wheel.wheel1 = 20;
    wheel.setField(SyntheticEvent::scrollIsContinuous, 1);
    EXPECT_TRUE(injector->post(wheel));
    auto seen = observer->collect(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].detail, 4u); // two clicks up
}
