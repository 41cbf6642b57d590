#include "Platform/XInput/LockKeyboard.h"
#include "Platform/X11/XConnection.h"
#include "Platform/XInput/LinuxKeyCodes.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>

namespace Platform::XInput {

std::optional<std::uint8_t> xKeycodeForMacKeyCode(std::uint16_t macKeyCode) {
    // The first physical key that carries the code, as the viewer's side reads it.
    for (std::uint32_t evdev = 1; evdev + 8 < 256; ++evdev)
        if (macKeyCodeForLinuxKeyCode(evdev) == macKeyCode) return std::uint8_t(evdev + 8);
    return std::nullopt;
}

namespace {

bool isDeadKeysym(xkb_keysym_t sym) {
    char name[64] = {};
    if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) return false;
    return std::strncmp(name, "dead_", 5) == 0;
}

class XkbKeymap : public LockKeymap {
public:
    XkbKeymap(xkb_context* context, xkb_keymap* keymap, xkb_layout_index_t group)
        : context_(context), keymap_(keymap), group_(group) {
        shift_ = keyBearing(XKB_KEY_Shift_L);
        control_ = keyBearing(XKB_KEY_Control_L);
        levelThree_ = keyBearing(XKB_KEY_ISO_Level3_Shift);
    }
    ~XkbKeymap() override {
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }

    std::optional<std::string> translate(std::uint8_t keycode, bool shift, bool levelThree) const override {
        if (keycode < xkb_keymap_min_keycode(keymap_) || keycode > xkb_keymap_max_keycode(keymap_)) return std::nullopt;
        if ((shift && !shift_) || (levelThree && !levelThree_)) return std::nullopt;
        xkb_state* state = xkb_state_new(keymap_);
        if (!state) return std::nullopt;
        // The locked group, then the modifier keys pressed as a person would.
        xkb_state_update_mask(state, 0, 0, 0, 0, 0, group_);
        if (shift) xkb_state_update_key(state, *shift_, XKB_KEY_DOWN);
        if (levelThree) xkb_state_update_key(state, *levelThree_, XKB_KEY_DOWN);
        std::optional<std::string> out;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, keycode);
        if (sym != XKB_KEY_NoSymbol && !isDeadKeysym(sym)) {
            char text[64] = {};
            const int n = xkb_state_key_get_utf8(state, keycode, text, sizeof text);
            if (n > 0 && n < int(sizeof text)) out = std::string(text, std::size_t(n));
        }
        xkb_state_unref(state);
        return out;
    }
    std::optional<std::uint8_t> shiftKey() const override { return shift_; }
    std::optional<std::uint8_t> controlKey() const override { return control_; }
    std::optional<std::uint8_t> levelThreeKey() const override { return levelThree_; }

private:
    // The lowest key whose first level in the locked group is the keysym.
    std::optional<std::uint8_t> keyBearing(xkb_keysym_t wanted) const {
        for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap_); k <= xkb_keymap_max_keycode(keymap_) && k < 256; ++k) {
            const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, k);
            if (layouts == 0) continue;
            const xkb_layout_index_t group = group_ < layouts ? group_ : 0;
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap_, k, group, 0, &syms);
            for (int i = 0; i < n; ++i)
                if (syms[i] == wanted) return std::uint8_t(k);
        }
        return std::nullopt;
    }

    xkb_context* context_;
    xkb_keymap* keymap_;
    xkb_layout_index_t group_;
    std::optional<std::uint8_t> shift_, control_, levelThree_;
};

} // namespace

struct LockKeyboard::Impl {
    Platform::X11::Connection x;
    Display* dpy = nullptr;
    xcb_connection_t* xcb = nullptr;
    std::int32_t device = -1;

    explicit Impl(const std::string& name) : x(name.empty() ? std::nullopt : std::optional<std::string>(name)) {}

    bool usable() const { return dpy && !x.failed(); }

    std::optional<int> lockedGroup() {
        XkbStateRec state{};
        if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        return int(state.locked_group);
    }
};

std::unique_ptr<LockKeyboard> LockKeyboard::open(const std::string& displayName) {
    auto impl = std::make_unique<Impl>(displayName);
    if (!impl->x) return nullptr;
    impl->dpy = impl->x.get();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(impl->dpy, &event, &error, &major, &minor)) return nullptr;
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(impl->dpy, &opcode, &event, &error, &major, &minor)) return nullptr;
    impl->xcb = XGetXCBConnection(impl->dpy);
    if (!impl->xcb || !xkb_x11_setup_xkb_extension(impl->xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return nullptr;
    impl->device = xkb_x11_get_core_keyboard_device_id(impl->xcb);
    if (impl->device < 0) return nullptr;
    return std::unique_ptr<LockKeyboard>(new LockKeyboard(std::move(impl)));
}

LockKeyboard::LockKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LockKeyboard::~LockKeyboard() = default;

std::optional<std::string> LockKeyboard::layoutIdentifier() {
    if (!impl_->usable()) return std::nullopt;
    Display* dpy = impl_->dpy;
    const auto before = impl_->x.errorCount();
    // setxkbmap and the desktops' layout switchers write the rules names here.
    const Atom names = XInternAtom(dpy, "_XKB_RULES_NAMES", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string id;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), names, 0, 1024, False, XA_STRING, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (format == 8) {
            for (unsigned long i = 0; i < count; ++i) id.push_back(data[i] ? char(data[i]) : '|');
        }
        XFree(data);
    }
    auto group = impl_->lockedGroup();
    if (!group) return std::nullopt;
    std::string groupName;
    if (XkbDescPtr desc = XkbAllocKeyboard()) {
        desc->dpy = dpy;
        if (XkbGetNames(dpy, XkbGroupNamesMask, desc) == Success && desc->names && *group < XkbNumKbdGroups &&
            desc->names->groups[*group] != None) {
            if (char* name = XGetAtomName(dpy, desc->names->groups[*group])) {
                groupName = name;
                XFree(name);
            }
        }
        XkbFreeKeyboard(desc, 0, True);
    }
    if (impl_->x.errorCount() != before || impl_->x.failed()) return std::nullopt;
    return id + "#" + std::to_string(*group) + ":" + groupName;
}

std::unique_ptr<LockKeymap> LockKeyboard::keymap() {
    if (!impl_->usable()) return nullptr;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (!context) return nullptr;
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, impl_->xcb, impl_->device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    xkb_layout_index_t group = 0;
    if (xkb_state* state = xkb_x11_state_new_from_device(keymap, impl_->xcb, impl_->device)) {
        group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED);
        xkb_state_unref(state);
    } else {
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return nullptr;
    }
    return std::make_unique<XkbKeymap>(context, keymap, group);
}

bool LockKeyboard::post(std::uint8_t keycode, bool down) {
    if (!impl_->usable()) return false;
    const auto before = impl_->x.errorCount();
    XTestFakeKeyEvent(impl_->dpy, keycode, down ? True : False, CurrentTime);
    XSync(impl_->dpy, False);
    return impl_->x.errorCount() == before && !impl_->x.failed();
}

} // namespace Platform::XInput
