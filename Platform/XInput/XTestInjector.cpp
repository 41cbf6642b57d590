#include "Platform/XInput/XTestInjector.h"
#include "Platform/XInput/MacKeyCodes.h"
#include "Platform/XInput/UInputDevice.h"
#include "Platform/Core/Log.h"
#include "Platform/X11/XConnection.h"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <poll.h>
#include <vector>

namespace Platform::XInput {

namespace {
constexpr double kPixelsPerWheelClick = 10.0;
// A client reads the keymap when it gets to the mapping notification, which
// a busy one does late: a borrowed keycode keeps its symbol until the
// injector ends, or until it is the least recently used of this many and
// another character needs a keycode.
constexpr size_t kMaxBorrowedKeycodes = 8;
constexpr auto kReconnectInterval = std::chrono::seconds(1);

const Platform::Log& injectorLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "RemoteInput");
    return log;
}

unsigned xButton(int button) {
    switch (button) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    case 3: return 8;
    case 4: return 9;
    default: return unsigned(button + 5);
    }
}

std::u32string toCodePoints(const std::u16string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}
} // namespace

struct XTestInjector::Impl {
    std::optional<std::string> displayName;
    std::unique_ptr<X11::Connection> x;
    Display* dpy = nullptr; // x's display while it is usable
    std::chrono::steady_clock::time_point retryAt{};
    bool reportedUnavailable = false;
    std::unique_ptr<UInputDevice> pen = UInputDevice::open(UInputDevice::Kind::pen);
    std::unique_ptr<UInputDevice> smooth = UInputDevice::open(UInputDevice::Kind::scroll);
    bool penTouching = false;
    std::map<std::uint16_t, KeyCode> pressedKeys;   // platform key code -> X keycode we pressed
    std::map<unsigned, bool> pressedButtons;
    double wheelY = 0, wheelX = 0;
    struct Borrowed { KeyCode code; KeySym sym; };
    std::deque<Borrowed> borrowed; // least recently used first

    ~Impl() {
        if (dpy && !x->failed()) restoreAll();
    }

    // Opens the connection; false (and nothing kept) without a server or XTEST.
    bool connect() {
        auto next = std::make_unique<X11::Connection>(displayName);
        if (!*next) return false;
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(next->get(), &ev, &err, &major, &minor)) return false;
        x = std::move(next);
        dpy = x->get();
        return true;
    }

    // What was held or borrowed belonged to the server that is gone.
    void forget() {
        dpy = nullptr;
        pressedKeys.clear();
        pressedButtons.clear();
        borrowed.clear();
        wheelX = wheelY = 0;
    }

    bool usable() {
        if (dpy && !x->failed()) return true;
        if (dpy) {
            forget();
            retryAt = std::chrono::steady_clock::now() + kReconnectInterval;
        }
        if (std::chrono::steady_clock::now() >= retryAt) {
            if (connect()) {
                if (reportedUnavailable) injectorLog().notice("posting_available", {});
                reportedUnavailable = false;
                return true;
            }
            retryAt = std::chrono::steady_clock::now() + kReconnectInterval;
        }
        if (!reportedUnavailable) {
            reportedUnavailable = true;
            injectorLog().notice("posting_unavailable",
                                 {Platform::Log::pub("display", displayName.value_or("$DISPLAY"))});
        }
        return false;
    }

    // Whether the server still has the borrowed symbol there: a new layout
    // replaces the whole map, and its keys are not ours to clear.
    bool stillBorrowed(const Borrowed& b) {
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy, b.code, 1, &per);
        if (!map) return false;
        const bool ours = per > 0 && map[0] == b.sym;
        XFree(map);
        return ours;
    }
    void restoreOne(const Borrowed& b) {
        if (!stillBorrowed(b)) return;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy, b.code, 1, &none, 1);
    }
    void restoreAll() {
        for (auto& b : borrowed) restoreOne(b);
        borrowed.clear();
        XSync(dpy, False);
    }

    // A keycode with no symbols at all, not borrowed already.
    KeyCode spareKeycode() {
        int minK = 0, maxK = 0;
        XDisplayKeycodes(dpy, &minK, &maxK);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minK), maxK - minK + 1, &per);
        if (!map) return 0;
        KeyCode found = 0;
        for (int k = maxK; k >= minK && !found; --k) {
            bool empty = true;
            for (int i = 0; i < per; ++i)
                if (map[(k - minK) * per + i] != NoSymbol) { empty = false; break; }
            if (!empty) continue;
            bool taken = false;
            for (auto& b : borrowed) taken |= b.code == k;
            if (!taken) found = KeyCode(k);
        }
        XFree(map);
        return found;
    }

    // The keycode and shift level that type keysym, borrowing a spare keycode when the layout lacks it.
    std::pair<KeyCode, bool> keycodeFor(KeySym sym) {
        for (auto it = borrowed.begin(); it != borrowed.end(); ++it) {
            if (it->sym != sym) continue;
            const Borrowed b = *it;
            borrowed.erase(it);
            if (!stillBorrowed(b)) break;
            borrowed.push_back(b);
            return {b.code, false};
        }
        KeyCode kc = XKeysymToKeycode(dpy, sym);
        if (kc) {
            if (XkbKeycodeToKeysym(dpy, kc, 0, 0) == sym) return {kc, false};
            if (XkbKeycodeToKeysym(dpy, kc, 0, 1) == sym) return {kc, true};
        }
        if (borrowed.size() >= kMaxBorrowedKeycodes) {
            restoreOne(borrowed.front());
            borrowed.pop_front();
        }
        KeyCode spare = spareKeycode();
        if (!spare) return {0, false};
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy, spare, 2, syms, 1);
        XSync(dpy, False);
        borrowed.push_back({spare, sym});
        return {spare, false};
    }

    void key(KeyCode kc, bool down) { XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime); }

    // Presses the modifiers the flags ask for that are not held; returns them for release.
    std::vector<KeyCode> pressFlagModifiers(std::uint64_t flags) {
        struct M { std::uint64_t bit; KeySym sym; std::uint16_t mac1, mac2; };
        const M mods[] = {{SyntheticEvent::flagShift, XK_Shift_L, 56, 60},
                          {SyntheticEvent::flagControl, XK_Control_L, 59, 62},
                          {SyntheticEvent::flagAlternate, XK_Alt_L, 58, 61},
                          {SyntheticEvent::flagCommand, XK_Super_L, 55, 54}};
        std::vector<KeyCode> pressed;
        for (const auto& m : mods) {
            if (!(flags & m.bit) || pressedKeys.count(m.mac1) || pressedKeys.count(m.mac2)) continue;
            KeyCode kc = XKeysymToKeycode(dpy, m.sym);
            if (!kc) continue;
            key(kc, true);
            pressed.push_back(kc);
        }
        return pressed;
    }
    void releaseModifiers(const std::vector<KeyCode>& mods) {
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
    }

    bool typeText(const std::u16string& text) {
        bool ok = true;
        for (char32_t cp : toCodePoints(text)) {
            auto [kc, shift] = keycodeFor(keysymForCodePoint(cp));
            if (!kc) { ok = false; continue; }
            KeyCode shiftKc = shift ? XKeysymToKeycode(dpy, XK_Shift_L) : 0;
            if (shiftKc) key(shiftKc, true);
            key(kc, true);
            key(kc, false);
            if (shiftKc) key(shiftKc, false);
        }
        return ok;
    }

    // A key with a key code is pressed and released as the events say, so
    // held keys, key-ups and autorepeat reach the server; committed text and
    // a key this layout has no key for are typed from their text.
    bool keyEvent(const SyntheticEvent& e, bool down) {
        auto sym = e.typedText ? std::nullopt : keysymForMacKeyCode(e.keyCode);
        if (!sym) {
            if (!down) return !e.unicode.empty();
            return !e.unicode.empty() && typeText(e.unicode);
        }
        if (!down) {
            auto it = pressedKeys.find(e.keyCode);
            if (it == pressedKeys.end()) return true; // never pressed here: nothing to release
            key(it->second, false);
            pressedKeys.erase(it);
            return true;
        }
        auto [kc, shift] = keycodeFor(*sym);
        (void)shift;
        if (!kc) return false;
        // A modifier key's press carries its own flag: pressing that around it would let it go again.
        auto mods = e.exactModifiers ? std::vector<KeyCode>{} : pressFlagModifiers(e.flags & ~modifierFlag(e.keyCode));
        key(kc, true);
        pressedKeys[e.keyCode] = kc;
        releaseModifiers(mods);
        return true;
    }

    // The flag bit a modifier key sets; none for any other key.
    static std::uint64_t modifierFlag(std::uint16_t keyCode) {
        switch (keyCode) {
        case 57: return SyntheticEvent::flagAlphaShift;
        case 56: case 60: return SyntheticEvent::flagShift;
        case 59: case 62: return SyntheticEvent::flagControl;
        case 58: case 61: return SyntheticEvent::flagAlternate;
        case 55: case 54: return SyntheticEvent::flagCommand;
        default: return 0;
        }
    }

    // A modifier key's change: its own flag bit says whether it is now down.
    // Caps Lock pressed and released this way also flips the server's lock.
    bool flagsChanged(const SyntheticEvent& e) {
        const std::uint64_t bit = modifierFlag(e.keyCode);
        if (!bit) return false;
        SyntheticEvent k = e;
        k.exactModifiers = true;
        return keyEvent(k, (e.flags & bit) != 0);
    }

    std::pair<double, double> screenFraction(const SyntheticEvent& e) const {
        int s = DefaultScreen(dpy);
        return {e.x / std::max(1, DisplayWidth(dpy, s)), e.y / std::max(1, DisplayHeight(dpy, s))};
    }

    bool proximity(const SyntheticEvent& e) {
        if (!pen) return false;
        auto [fx, fy] = screenFraction(e);
        bool enter = e.field(SyntheticEvent::proximityEnter) != 0;
        if (!enter) penTouching = false;
        return pen->pen(enter, fx, fy, 0, 0, 0, false);
    }

    bool penMouse(const SyntheticEvent& e) {
        auto [fx, fy] = screenFraction(e);
        if (e.type == SyntheticEvent::leftMouseDown) penTouching = true;
        if (e.type == SyntheticEvent::leftMouseUp) penTouching = false;
        return pen->pen(true, fx, fy, e.field(SyntheticEvent::tabletPressure), e.field(SyntheticEvent::tabletTiltX),
                        e.field(SyntheticEvent::tabletTiltY), penTouching);
    }

    bool scroll(const SyntheticEvent& e) {
        if (smooth && e.field(SyntheticEvent::scrollIsContinuous) != 0) {
            auto mods = pressFlagModifiers(e.flags);
            bool ok = smooth->scroll(e.wheel1, e.wheel2);
            releaseModifiers(mods);
            return ok;
        }
        wheelY += e.wheel1;
        wheelX += e.wheel2;
        auto clicks = [](double& acc) {
            int n = int(std::trunc(acc / kPixelsPerWheelClick));
            acc -= n * kPixelsPerWheelClick;
            return n;
        };
        int up = clicks(wheelY), left = clicks(wheelX);
        auto mods = pressFlagModifiers(e.flags);
        auto press = [&](unsigned button, int count) {
            for (int i = 0; i < count; ++i) {
                XTestFakeButtonEvent(dpy, button, True, CurrentTime);
                XTestFakeButtonEvent(dpy, button, False, CurrentTime);
            }
        };
        press(up > 0 ? 4 : 5, std::abs(up));
        press(left > 0 ? 6 : 7, std::abs(left));
        releaseModifiers(mods);
        return true;
    }

    bool mouse(const SyntheticEvent& e) {
        XTestFakeMotionEvent(dpy, -1, int(std::lround(e.x)), int(std::lround(e.y)), CurrentTime);
        bool down = e.type == SyntheticEvent::leftMouseDown || e.type == SyntheticEvent::rightMouseDown || e.type == SyntheticEvent::otherMouseDown;
        bool up = e.type == SyntheticEvent::leftMouseUp || e.type == SyntheticEvent::rightMouseUp || e.type == SyntheticEvent::otherMouseUp;
        if (!down && !up) return true;
        unsigned b = xButton(e.mouseButton);
        if (up && !pressedButtons[b]) return true;
        auto mods = pressFlagModifiers(e.flags);
        XTestFakeButtonEvent(dpy, b, down ? True : False, CurrentTime);
        pressedButtons[b] = down;
        releaseModifiers(mods);
        return true;
    }
};

std::unique_ptr<XTestInjector> XTestInjector::open(const std::string& displayName) {
    auto impl = std::make_unique<Impl>();
    if (!displayName.empty()) impl->displayName = displayName;
    if (!impl->connect()) return nullptr;
    return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(impl)));
}

std::unique_ptr<XTestInjector> XTestInjector::make(const std::string& displayName) {
    auto impl = std::make_unique<Impl>();
    if (!displayName.empty()) impl->displayName = displayName;
    impl->usable();
    return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(impl)));
}

XTestInjector::XTestInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestInjector::~XTestInjector() = default;

bool XTestInjector::available() {
    // Asked before every event: a look at the socket, not a request that
    // wakes the server. A server that went away has hung up; the write of a
    // request without a reply then lets Xlib see the loss.
    if (impl_->dpy && !impl_->x->failed()) {
        pollfd p{ConnectionNumber(impl_->dpy), POLLIN, 0};
        if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            XNoOp(impl_->dpy);
            XFlush(impl_->dpy);
        }
    }
    return impl_->usable();
}

bool XTestInjector::post(const SyntheticEvent& e) {
    if (!impl_->usable()) return false;
    bool ok = false;
    switch (e.type) {
    case SyntheticEvent::keyDown: ok = impl_->keyEvent(e, true); break;
    case SyntheticEvent::keyUp: ok = impl_->keyEvent(e, false); break;
    case SyntheticEvent::flagsChanged: ok = impl_->flagsChanged(e); break;
    case SyntheticEvent::scrollWheel: ok = impl_->scroll(e); break;
    case SyntheticEvent::tabletProximity: ok = impl_->proximity(e); break;
    case SyntheticEvent::null: ok = false; break;
    default:
        if (e.isMouseType() && impl_->pen && e.field(SyntheticEvent::mouseSubtype) == 1) ok = impl_->penMouse(e);
        else ok = e.isMouseType() && impl_->mouse(e);
        break;
    }
    // Sent, not waited for: a reader of the server's state syncs itself.
    XFlush(impl_->dpy);
    return ok && !impl_->x->failed();
}

void XTestInjector::sync() {
    if (impl_->usable()) XSync(impl_->dpy, False);
}

std::optional<std::pair<double, double>> XTestInjector::cursorPosition() {
    if (!impl_->usable()) return std::nullopt;
    Window root = DefaultRootWindow(impl_->dpy), r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(impl_->dpy, root, &r, &c, &rx, &ry, &wx, &wy, &mask) || impl_->x->failed()) return std::nullopt;
    return std::pair<double, double>{double(rx), double(ry)};
}

bool XTestInjector::isKeyDown(std::uint16_t macKeyCode) {
    if (!impl_->usable()) return false;
    auto sym = keysymForMacKeyCode(macKeyCode);
    if (!sym) return false;
    KeyCode kc = XKeysymToKeycode(impl_->dpy, *sym);
    if (!kc) return false;
    char keys[32] = {};
    XQueryKeymap(impl_->dpy, keys);
    return !impl_->x->failed() && (keys[kc / 8] & (1 << (kc % 8)));
}

bool XTestInjector::isKeyHeldElsewhere(std::uint16_t macKeyCode) {
    if (!isKeyDown(macKeyCode)) return false;
    auto sym = keysymForMacKeyCode(macKeyCode);
    const KeyCode kc = sym ? XKeysymToKeycode(impl_->dpy, *sym) : 0;
    for (const auto& [mac, pressed] : impl_->pressedKeys)
        if (pressed == kc) return false;
    return true;
}

bool XTestInjector::screenSaverActive() {
    if (!impl_->usable()) return false;
    int event = 0, error = 0;
    if (!XScreenSaverQueryExtension(impl_->dpy, &event, &error)) return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return false;
    bool active = false;
    if (XScreenSaverQueryInfo(impl_->dpy, DefaultRootWindow(impl_->dpy), info) && !impl_->x->failed())
        active = info->state == ScreenSaverOn;
    XFree(info);
    return active;
}

std::uint64_t XTestInjector::protocolErrors() const { return impl_->x ? impl_->x->errorCount() : 0; }

bool XTestInjector::supportsTablet() const { return bool(impl_->pen); }
bool XTestInjector::supportsSmoothScroll() const { return bool(impl_->smooth); }

void XTestInjector::restoreTemporaryMappings() {
    if (impl_->usable()) impl_->restoreAll();
}
size_t XTestInjector::temporaryMappingCount() const { return impl_->borrowed.size(); }

} // namespace Platform::XInput
