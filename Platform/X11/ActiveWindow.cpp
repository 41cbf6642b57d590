#include "Platform/X11/ActiveWindow.h"
#include "Platform/X11/XConnection.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Platform::X11 {

struct ActiveWindowReader::Impl {
    std::optional<std::string> displayName;
    std::unique_ptr<Connection> x;

    ::Display* display() {
        if (x && !x->failed()) return x->get();
        x = std::make_unique<Connection>(displayName);
        if (!*x) {
            x.reset();
            return nullptr;
        }
        return x->get();
    }

    std::optional<unsigned long> cardinal(::Display* dpy, ::Window window, const char* name, Atom type) {
        Atom atom = XInternAtom(dpy, name, False);
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> out;
        if (XGetWindowProperty(dpy, window, atom, 0, 1, False, type, &actual, &format, &count, &remaining, &data) == Success &&
            data && format == 32 && count == 1)
            out = *reinterpret_cast<const unsigned long*>(data);
        if (data) XFree(data);
        return out;
    }

    // A UTF8_STRING property of at most 1 KiB.
    std::optional<std::string> text(::Display* dpy, ::Window window, const char* name) {
        Atom atom = XInternAtom(dpy, name, False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> out;
        if (XGetWindowProperty(dpy, window, atom, 0, 256, False, utf8, &actual, &format, &count, &remaining, &data) == Success &&
            data && actual == utf8 && format == 8 && remaining == 0)
            out = std::string(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return out;
    }
};

ActiveWindowReader::ActiveWindowReader(std::optional<std::string> displayName) : impl_(std::make_unique<Impl>()) {
    impl_->displayName = std::move(displayName);
}
ActiveWindowReader::~ActiveWindowReader() = default;

std::optional<ActiveWindow> ActiveWindowReader::read() {
    ::Display* dpy = impl_->display();
    if (!dpy) return std::nullopt;
    auto window = impl_->cardinal(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!window || !*window || impl_->x->failed()) return std::nullopt;
    ActiveWindow out;
    out.window = std::uint32_t(*window);
    XClassHint hint{};
    if (XGetClassHint(dpy, *window, &hint)) {
        if (hint.res_class) out.windowClass = std::string(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    if (auto pid = impl_->cardinal(dpy, *window, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0 && *pid <= 0x7fffffff)
        out.pid = std::int32_t(*pid);
    out.gtkApplicationID = impl_->text(dpy, *window, "_GTK_APPLICATION_ID");
    out.gtkUniqueBusName = impl_->text(dpy, *window, "_GTK_UNIQUE_BUS_NAME");
    out.gtkWindowObjectPath = impl_->text(dpy, *window, "_GTK_WINDOW_OBJECT_PATH");
    // A window that went away answers with an error, recorded on the connection.
    XSync(dpy, False);
    if (impl_->x->failed()) return std::nullopt;
    return out;
}

} // namespace Platform::X11
