#include "Platform/X11/ActiveWindow.h"
#include "Platform/X11/XConnection.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>

namespace Platform::X11 {

namespace {
std::optional<unsigned long> cardinalProperty(::Display* dpy, ::Window window, const char* name, Atom type) {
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
} // namespace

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
        return cardinalProperty(dpy, window, name, type);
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

namespace {
// Unread notices pile up on the server for a connection nobody asks: after
// this long without a call the watch starts over.
constexpr auto kIdle = std::chrono::seconds(5);
} // namespace

struct ActiveWindowWatch::Impl {
    std::optional<std::string> displayName;
    std::unique_ptr<Connection> x;
    std::chrono::steady_clock::time_point lastAsked{};
    bool stale = true;
    ::Window watched = 0; // the window whose properties are selected
    std::optional<ActiveWindow> cached;
    std::uint64_t requestsBefore = 0; // of the connections closed so far
    Atom activeAtom = None, pidAtom = None;

    void close() {
        if (x) requestsBefore += NextRequest(x->get()) - 1;
        x.reset();
        watched = 0;
        cached.reset();
        stale = true;
    }

    ::Display* open() {
        if (x && !x->failed()) return x->get();
        if (x) close();
        auto next = std::make_unique<Connection>(displayName);
        if (!*next) return nullptr;
        x = std::move(next);
        ::Display* dpy = x->get();
        activeAtom = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
        // Selected before the first read, so no change after it goes unseen.
        XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
        stale = true;
        return dpy;
    }

    // The notices received so far; any that touch the answer make it stale.
    void drain(::Display* dpy) {
        if (XPending(dpy) <= 0) return;
        while (XEventsQueued(dpy, QueuedAlready) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == PropertyNotify) {
                const auto& p = e.xproperty;
                if ((p.window == DefaultRootWindow(dpy) && p.atom == activeAtom) ||
                    (p.window == watched && (p.atom == XA_WM_CLASS || p.atom == pidAtom)))
                    stale = true;
            } else if (e.type == DestroyNotify && e.xdestroywindow.window == watched) {
                stale = true;
                watched = 0;
            }
        }
    }

    void refresh(::Display* dpy) {
        stale = false;
        cached.reset();
        const auto errors = x->errorCount();
        auto window = cardinalProperty(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        const ::Window active = window ? ::Window(*window) : 0;
        if (watched && watched != active) XSelectInput(dpy, watched, NoEventMask);
        if (watched != active && active) XSelectInput(dpy, active, PropertyChangeMask | StructureNotifyMask);
        watched = active;
        if (!active) return;
        ActiveWindow out;
        out.window = std::uint32_t(active);
        XClassHint hint{};
        if (XGetClassHint(dpy, active, &hint)) {
            if (hint.res_class) out.windowClass = std::string(hint.res_class);
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (auto pid = cardinalProperty(dpy, active, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0 && *pid <= 0x7fffffff)
            out.pid = std::int32_t(*pid);
        XSync(dpy, False);
        // A window that went away answers with an error: none, and asked again next time.
        if (x->failed() || x->errorCount() != errors) {
            stale = true;
            watched = 0;
            return;
        }
        cached = out;
    }
};

ActiveWindowWatch::ActiveWindowWatch(std::optional<std::string> displayName) : impl_(std::make_unique<Impl>()) {
    impl_->displayName = std::move(displayName);
}
ActiveWindowWatch::~ActiveWindowWatch() = default;

std::optional<ActiveWindow> ActiveWindowWatch::current() {
    const auto now = std::chrono::steady_clock::now();
    if (impl_->x && now - impl_->lastAsked > kIdle) impl_->close();
    impl_->lastAsked = now;
    ::Display* dpy = impl_->open();
    if (!dpy) return std::nullopt;
    impl_->drain(dpy);
    if (impl_->stale && !impl_->x->failed()) impl_->refresh(dpy);
    if (impl_->x->failed()) {
        impl_->close();
        return std::nullopt;
    }
    return impl_->cached;
}

std::uint64_t ActiveWindowWatch::requestsSent() const {
    return impl_->requestsBefore + (impl_->x ? NextRequest(impl_->x->get()) - 1 : 0);
}

} // namespace Platform::X11
