/*
 * Reads relative pointer motion from XInput 2 and holds the pointer inside one window. start opens
 * a second connection to the window's display, selects raw motion there and grabs the pointer on
 * the window's own connection; the destructor undoes this. The owner waits on fd, then calls
 * drain, which sums what is queued, and calls recentre so that the confined pointer keeps room to
 * move. Absolute devices are turned into differences from positions remembered per device.
 */
#include "Platform/UI/RawPointer.h"
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <map>

namespace Platform::UI {

struct RawPointer::State {
    Display* own = nullptr;    // raw events and warps
    Display* window = nullptr; // the window's connection: the grab
    ::Window target = 0;
    int opcode = 0;
    int startX = 0, startY = 0;
    bool grabbed = false;
    // Per source device: whether each of its first two axes reports absolute positions, and the last ones.
    struct Axes {
        bool absolute[2] = {false, false};
        std::optional<double> last[2];
    };
    std::map<int, Axes> devices;

    // The first event of a device costs a query to the server, and the answer is kept. A failed
    // query is kept too, with both axes taken as relative.
    Axes& axes(int device) {
        auto it = devices.find(device);
        if (it != devices.end()) return it->second;
        Axes a;
        int n = 0;
        if (XIDeviceInfo* info = XIQueryDevice(own, device, &n)) {
            for (int c = 0; c < info->num_classes; ++c) {
                if (info->classes[c]->type != XIValuatorClass) continue;
                auto* v = reinterpret_cast<XIValuatorClassInfo*>(info->classes[c]);
                if (v->number >= 0 && v->number < 2) a.absolute[v->number] = v->mode == XIModeAbsolute;
            }
            XIFreeDeviceInfo(info);
        }
        return devices.emplace(device, a).first->second;
    }
};

std::unique_ptr<RawPointer> RawPointer::start(void* windowDisplay, unsigned long window, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return std::unique_ptr<RawPointer>();
    };
    if (!windowDisplay || !window) return fail("no X window");
    std::unique_ptr<RawPointer> p(new RawPointer());
    p->state_ = std::make_unique<State>();
    auto& s = *p->state_;
    s.window = static_cast<Display*>(windowDisplay);
    s.target = window;
    s.own = XOpenDisplay(XDisplayString(s.window));
    if (!s.own) return fail("the X display cannot be opened");
    int event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(s.own, "XInputExtension", &s.opcode, &event, &error) ||
        XIQueryVersion(s.own, &major, &minor) != Success || major < 2)
        return fail("the X server has no XInput 2");
    // Raw events reach a selection on the root window whoever holds the pointer.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(s.own, DefaultRootWindow(s.own), &mask, 1);
    ::Window root, child;
    int wx = 0, wy = 0;
    unsigned state = 0;
    XQueryPointer(s.own, DefaultRootWindow(s.own), &root, &child, &s.startX, &s.startY, &wx, &wy, &state);
    // Requests on two connections have no order between them, so the sync makes the server take
    // the selection before the grab is asked for on the other one.
    XSync(s.own, False);
    const int grab = XGrabPointer(s.window, s.target, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                  GrabModeAsync, GrabModeAsync, s.target, None, CurrentTime);
    XFlush(s.window);
    // Returning here destroys p with grabbed still false, so its destructor closes the connection
    // but neither ungrabs nor moves the pointer.
    if (grab != GrabSuccess) return fail("the pointer is held by another program");
    s.grabbed = true;
    return p;
}

RawPointer::~RawPointer() {
    if (!state_) return;
    auto& s = *state_;
    if (s.grabbed) {
        XUngrabPointer(s.window, CurrentTime);
        XFlush(s.window);
    }
    if (s.own) {
        if (s.grabbed) XWarpPointer(s.own, None, DefaultRootWindow(s.own), 0, 0, 0, 0, s.startX, s.startY);
        XSync(s.own, False);
        XCloseDisplay(s.own);
    }
}

int RawPointer::fd() const { return state_->own ? ConnectionNumber(state_->own) : -1; }

std::optional<std::pair<double, double>> RawPointer::drain() {
    auto& s = *state_;
    double dx = 0, dy = 0;
    bool moved = false;
    while (XPending(s.own) > 0) {
        XEvent e;
        XNextEvent(s.own, &e);
        XGenericEventCookie* cookie = &e.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != s.opcode || !XGetEventData(s.own, cookie)) continue;
        if (cookie->evtype == XI_RawMotion) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            // The selection is on the master devices; sourceid names the device behind the event,
            // so a position is compared with the last one from the same device.
            auto& axes = s.axes(raw->sourceid);
            const double* value = raw->raw_values;
            for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
                if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
                // The values are packed, one per set bit, so the pointer must advance for the axes
                // above 1 as well, before they are skipped.
                const double v = *value++;
                if (axis > 1) continue;
                double d = v;
                // Absolute readings of 500, 503 and 501 add 0, 3 and -2; the first has nothing to
                // be compared with.
                if (axes.absolute[axis]) {
                    // An absolute device (a tablet, a virtual machine's pointer) moves by the change of its position.
                    d = axes.last[axis] ? v - *axes.last[axis] : 0;
                    axes.last[axis] = v;
                }
                (axis == 0 ? dx : dy) += d;
                // Steps of 3 and -3 still count as movement, so drain then returns a pair of
                // zeros, not none.
                moved = moved || d != 0;
            }
        }
        XFreeEventData(s.own, cookie);
    }
    if (!moved) return std::nullopt;
    return std::pair{dx, dy};
}

void RawPointer::recentre(int margin) {
    auto& s = *state_;
    XWindowAttributes a;
    if (!XGetWindowAttributes(s.own, s.target, &a)) return;
    ::Window root, child;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned state = 0;
    if (!XQueryPointer(s.own, s.target, &root, &child, &rx, &ry, &x, &y, &state)) return;
    // With a width of 800 and a margin of 32, x from 33 to 766 is left alone; 32 or 767 sends the
    // pointer to the middle.
    if (x > margin && y > margin && x < a.width - 1 - margin && y < a.height - 1 - margin) return;
    XWarpPointer(s.own, None, s.target, 0, 0, 0, 0, a.width / 2, a.height / 2);
    XFlush(s.own);
}

} // namespace Platform::UI
