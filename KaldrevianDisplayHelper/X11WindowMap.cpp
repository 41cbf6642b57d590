#include "KaldrevianDisplayHelper/X11WindowMap.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>

namespace KaldrevianDisplayHelper {
namespace {

class X11WindowMap : public WindowMap {
public:
    X11WindowMap() {
        dpy_ = x_.get();
        if (!dpy_ || x_.failed()) {
            dpy_ = nullptr;
            return;
        }
        root_ = DefaultRootWindow(dpy_);
    }

    bool trusted() override { return dpy_ && !x_.failed(); }

    std::optional<std::vector<Entry>> list() override {
        if (!trusted()) return std::nullopt;
        std::vector<::Window> windows;
        if (windowManager()) {
            auto stacking = longs(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
            if (!stacking) return std::nullopt;
            for (long w : *stacking) windows.push_back(::Window(w));
        } else {
            ::Window rootReturn = None, parent = None, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, root_, &rootReturn, &parent, &children, &n)) return std::nullopt;
            for (unsigned i = 0; i < n; ++i) {
                XWindowAttributes a{};
                const auto before = x_.errorCount();
                if (!XGetWindowAttributes(dpy_, children[i], &a) || x_.errorCount() != before) continue;
                if (a.map_state == IsViewable && !a.override_redirect && a.c_class == InputOutput) windows.push_back(children[i]);
            }
            if (children) XFree(children);
        }
        std::vector<Entry> entries;
        for (auto w : windows) {
            if (!layerZero(w) || !visible(w)) continue;
            Entry e;
            e.number = std::uint32_t(w);
            e.bounds = bounds(w);
            e.owner = ownerPid(w);
            entries.push_back(e);
        }
        return entries;
    }

    // Each entry is tied to exactly its own client window.
    std::optional<std::vector<Candidate>> windowsOf(const Entry& entry, Failure* failure) override {
        *failure = Failure::none;
        if (!trusted()) {
            *failure = Failure::accessibility;
            return std::nullopt;
        }
        const auto frame = bounds(::Window(entry.number));
        if (!frame) return std::vector<Candidate>{};
        return std::vector<Candidate>{{entry.number, *frame}};
    }

    PositionState positionState(WindowElement element) override {
        const ::Window w = element;
        const auto before = x_.errorCount();
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy_, w, &a) || x_.errorCount() != before) return PositionState::unknown;
        const auto state = longs(w, atom("_NET_WM_STATE"), XA_ATOM);
        if (x_.errorCount() != before) return PositionState::unknown;
        if (state && contains(*state, atom("_NET_WM_STATE_FULLSCREEN"))) return PositionState::fixed;
        if (windowManager()) {
            const auto allowed = longs(w, atom("_NET_WM_ALLOWED_ACTIONS"), XA_ATOM);
            if (x_.errorCount() != before) return PositionState::unknown;
            if (allowed && !contains(*allowed, atom("_NET_WM_ACTION_MOVE"))) return PositionState::fixed;
        }
        return PositionState::movable;
    }

    std::optional<FitRect> frame(WindowElement element) override { return bounds(::Window(element)); }

    bool move(WindowElement element, FitPoint origin) override {
        const ::Window w = element;
        const auto extents = frameExtents(w);
        const int x = int(origin.x) + int(extents[0]), y = int(origin.y) + int(extents[2]);
        const auto before = x_.errorCount();
        const auto supported = windowManager() ? longs(root_, atom("_NET_SUPPORTED"), XA_ATOM) : std::nullopt;
        if (supported && contains(*supported, atom("_NET_MOVERESIZE_WINDOW"))) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = atom("_NET_MOVERESIZE_WINDOW");
            e.xclient.format = 32;
            // Static gravity (the client's own position), x and y given, from a pager-like source.
            e.xclient.data.l[0] = StaticGravity | (1 << 8) | (1 << 9) | (2 << 12);
            e.xclient.data.l[1] = x;
            e.xclient.data.l[2] = y;
            XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        } else {
            XMoveWindow(dpy_, w, x, y);
        }
        XSync(dpy_, False);
        return x_.errorCount() == before;
    }

    bool presentAndShown(WindowElement element) override {
        const ::Window w = element;
        const auto before = x_.errorCount();
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy_, w, &a) || x_.errorCount() != before) return false;
        const auto state = longs(w, atom("_NET_WM_STATE"), XA_ATOM);
        if (state && contains(*state, atom("_NET_WM_STATE_HIDDEN"))) return false;
        const Atom wmState = atom("WM_STATE");
        const auto icccm = longs(w, wmState, wmState);
        if (icccm && !icccm->empty() && (*icccm)[0] == IconicState) return false;
        return x_.errorCount() == before;
    }

private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    static bool contains(const std::vector<long>& values, Atom a) {
        return std::find(values.begin(), values.end(), long(a)) != values.end();
    }

    std::optional<std::vector<long>> longs(::Window w, Atom property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success)
            return std::nullopt;
        std::optional<std::vector<long>> values;
        if (data && format == 32) {
            auto* p = reinterpret_cast<long*>(data);
            values = std::vector<long>(p, p + count);
        }
        if (data) XFree(data);
        return values;
    }

    // A live window manager: the root's check window names itself.
    bool windowManager() {
        const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
        const auto onRoot = longs(root_, check, XA_WINDOW);
        if (!onRoot || onRoot->empty()) return false;
        const auto before = x_.errorCount();
        const auto onChild = longs(::Window((*onRoot)[0]), check, XA_WINDOW);
        return x_.errorCount() == before && onChild && !onChild->empty() && (*onChild)[0] == (*onRoot)[0];
    }

    bool layerZero(::Window w) {
        const auto types = longs(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        if (!types || types->empty()) return true;
        const Atom t = Atom((*types)[0]);
        return t == atom("_NET_WM_WINDOW_TYPE_NORMAL") || t == atom("_NET_WM_WINDOW_TYPE_DIALOG") ||
               t == atom("_NET_WM_WINDOW_TYPE_UTILITY");
    }

    bool visible(::Window w) {
        const auto opacity = longs(w, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL);
        return !opacity || opacity->empty() || (*opacity)[0] != 0;
    }

    // left, right, top, bottom
    std::vector<long> frameExtents(::Window w) {
        const auto e = longs(w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
        if (e && e->size() == 4) return *e;
        return {0, 0, 0, 0};
    }

    // The client rectangle in root coordinates, grown by the frame.
    std::optional<FitRect> bounds(::Window w) {
        const auto before = x_.errorCount();
        ::Window rootReturn = None, child = None;
        int x = 0, y = 0, rx = 0, ry = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(dpy_, w, &rootReturn, &x, &y, &width, &height, &border, &depth) ||
            !XTranslateCoordinates(dpy_, w, root_, 0, 0, &rx, &ry, &child) || x_.errorCount() != before)
            return std::nullopt;
        const auto e = frameExtents(w);
        return FitRect{double(rx - e[0]), double(ry - e[2]), double(width + e[0] + e[1]), double(height + e[2] + e[3])};
    }

    pid_t ownerPid(::Window w) {
        XResClientIdSpec query{w, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        pid_t pid = 0;
        if (XResQueryClientIds(dpy_, 1, &query, &count, &values) == Success) {
            for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
            XResClientIdsDestroy(count, values);
        }
        return pid > 0 ? pid : 0;
    }

    Platform::X11::Connection x_{std::nullopt};
    ::Display* dpy_ = nullptr;
    ::Window root_ = None;
};

} // namespace

std::unique_ptr<WindowMap> openX11WindowMap() { return std::make_unique<X11WindowMap>(); }

} // namespace KaldrevianDisplayHelper
