#include "Platform/X11/CurtainWindows.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace Platform::X11 {

namespace {

// The devices whose events are this host's own injection: the core XTEST
// slaves (XTestFake*Event posts through them) and the product's uinput devices.
bool isInjectionDeviceName(const char* name) {
    static const char* const names[] = {"Virtual core XTEST keyboard", "Virtual core XTEST pointer",
                                        "Zorvik Virtual Pen", "Zorvik Virtual Scroll", "Zorvik Virtual Gamepad"};
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

// The capture leaves out only windows that name this process.
void nameWindow(::Display* dpy, ::Window w) {
    XStoreName(dpy, w, "Zorvik curtain");
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    const long pid = long(::getpid());
    XChangeProperty(dpy, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
}

std::vector<CurtainRect> readMonitors(::Display* dpy) {
    std::vector<CurtainRect> result;
    ::Window root = DefaultRootWindow(dpy);
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
        const auto& m = monitors[i];
        CurtainRect r{m.x, m.y, m.width, m.height};
        if (m.primary) result.insert(result.begin(), r);
        else result.push_back(r);
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (result.empty())
        result.push_back({0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))});
    return result;
}

} // namespace

struct CurtainWindows::Impl {
    std::optional<std::string> displayName;
    Events events;
    std::unique_ptr<Connection> x; // the owner's windows
    int wake[2] = {-1, -1};
    std::thread thread;

    // What the owner asks of the watcher, and how far the watcher applied it.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, opened = false, stopping = false;
    std::string openFailure;
    bool wantInput = false, wantScreens = false;
    std::optional<std::uint32_t> panel;
    std::set<std::uint32_t> ours;
    std::uint64_t asked = 0, applied = 0;

    ~Impl() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void ask(std::unique_lock<std::mutex>& lock) {
        const std::uint64_t ticket = ++asked;
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
        // Bounded: a watcher that lost its server applies nothing more.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return applied >= ticket || !opened; });
    }

    void run() {
        Connection w(displayName);
        ::Display* dpy = w ? w.get() : nullptr;
        int xiOpcode = 0, xiEvent = 0, xiError = 0, rrEvent = 0, rrError = 0;
        int major = 2, minor = 2;
        std::string failure;
        if (!dpy) failure = "the X display cannot be opened";
        else if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode, &xiEvent, &xiError) ||
                 XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
            failure = "the X server lacks XInput 2.2";
        else if (!XRRQueryExtension(dpy, &rrEvent, &rrError))
            failure = "the X server lacks RandR";
        {
            std::lock_guard lock(mutex);
            started = true;
            opened = failure.empty();
            openFailure = failure;
        }
        changed.notify_all();
        if (!failure.empty()) return;

        ::Window root = DefaultRootWindow(dpy);
        std::set<int> injected;
        auto readDevices = [&] {
            injected.clear();
            int n = 0;
            XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
            for (int i = 0; i < n; ++i)
                if (info[i].name && isInjectionDeviceName(info[i].name)) injected.insert(info[i].deviceid);
            if (info) XIFreeDeviceInfo(info);
        };
        auto select = [&](::Window window, int device, std::initializer_list<int> types) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            for (int t : types) XISetMask(bits, t);
            XIEventMask mask{device, types.size() ? int(sizeof bits) : 0, bits};
            XISelectEvents(dpy, window, &mask, 1);
        };
        readDevices();
        select(root, XIAllDevices, {XI_HierarchyChanged});

        bool input = false, screens = false;
        std::optional<std::uint32_t> selectedPanel;
        std::set<std::uint32_t> mine;
        std::vector<CurtainRect> baseline;
        auto lastPoll = std::chrono::steady_clock::now();

        for (;;) {
            // Apply what the owner asked.
            std::uint64_t ticket = 0;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                ticket = asked;
                if (ticket != applied) {
                    if (wantInput != input) {
                        if (wantInput) select(root, XIAllMasterDevices, {XI_RawKeyPress, XI_RawButtonPress, XI_RawMotion});
                        else select(root, XIAllMasterDevices, {});
                    }
                    const auto nextPanel = wantInput ? panel : std::nullopt;
                    if (nextPanel != selectedPanel) {
                        if (selectedPanel) select(*selectedPanel, XIAllMasterDevices, {});
                        if (nextPanel) select(*nextPanel, XIAllMasterDevices, {XI_ButtonPress});
                        selectedPanel = nextPanel;
                    }
                    if (wantScreens != screens) {
                        XSelectInput(dpy, root, wantScreens ? SubstructureNotifyMask : NoEventMask);
                        XRRSelectInput(dpy, root,
                                       wantScreens ? RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask : 0);
                        if (wantScreens) baseline = readMonitors(dpy);
                    }
                    input = wantInput;
                    screens = wantScreens;
                    mine = ours;
                }
            }
            if (ticket) {
                XSync(dpy, False);
                if (input) readDevices();
                {
                    std::lock_guard lock(mutex);
                    applied = std::max(applied, ticket);
                }
                changed.notify_all();
            }
            // Read what happened.
            bool stacked = false, rescreened = false;
            while (XPending(dpy) > 0 && !w.failed()) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type == GenericEvent && event.xcookie.extension == xiOpcode && XGetEventData(dpy, &event.xcookie)) {
                    const int type = event.xcookie.evtype;
                    if (type == XI_HierarchyChanged) {
                        readDevices();
                    } else if (input && (type == XI_RawKeyPress || type == XI_RawButtonPress || type == XI_RawMotion)) {
                        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                        if (events.input) events.input(injected.count(raw->sourceid) > 0);
                    } else if (input && type == XI_ButtonPress) {
                        const auto* press = static_cast<const XIDeviceEvent*>(event.xcookie.data);
                        if (selectedPanel && press->event == *selectedPanel && events.panelPress)
                            events.panelPress(injected.count(press->sourceid) > 0);
                    }
                    XFreeEventData(dpy, &event.xcookie);
                } else if (screens && event.type == MapNotify) {
                    stacked = stacked || !mine.count(std::uint32_t(event.xmap.window));
                } else if (screens && event.type == ConfigureNotify) {
                    stacked = stacked || !mine.count(std::uint32_t(event.xconfigure.window));
                } else if (screens && event.type >= rrEvent && event.type <= rrEvent + RRNotify) {
                    XRRUpdateConfiguration(&event);
                    rescreened = true;
                }
            }
            if (w.failed()) {
                std::lock_guard lock(mutex);
                opened = false;
                changed.notify_all();
                return;
            }
            // Monitors defined or deleted alone send no event: compare once a second.
            const auto now = std::chrono::steady_clock::now();
            if (screens && (rescreened || now - lastPoll >= std::chrono::seconds(1))) {
                lastPoll = now;
                auto current = readMonitors(dpy);
                if (current != baseline) {
                    baseline = std::move(current);
                    rescreened = true;
                }
            }
            if (rescreened && events.screensChanged) events.screensChanged();
            if (stacked && events.stackChanged) events.stackChanged();

            // Bounded even with nothing to watch: a round trip of another
            // thread on this connection can read our events off the socket
            // into Xlib's queue, and the socket then stays quiet.
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, screens ? 250 : 100);
            if (n < 0 && errno != EINTR) return;
            if (fds[1].revents) {
                char buffer[64];
                (void)!::read(wake[0], buffer, sizeof buffer);
            }
        }
    }
};

std::unique_ptr<CurtainWindows> CurtainWindows::open(const std::optional<std::string>& displayName, Events events,
                                                     std::string* why) {
    auto impl = std::make_unique<Impl>();
    impl->displayName = displayName;
    impl->events = std::move(events);
    impl->x = std::make_unique<Connection>(displayName);
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return nullptr;
    };
    if (!*impl->x) return fail("the X display cannot be opened");
    int shapeEvent = 0, shapeError = 0;
    if (!XShapeQueryExtension(impl->x->get(), &shapeEvent, &shapeError)) return fail("the X server lacks the shape extension");
    // Render is set up on the connection before Xft is, so that at the close
    // Xft frees its cached fonts while Render's state for the connection still
    // stands. In the other order Xft's close sets Render up again for the
    // closing connection, and the next connection given the same address
    // sends requests with the freed extension's codes (a corrupted stream:
    // "Extra reply data still left in queue", BadLength, BadRequest).
    int renderEvent = 0, renderError = 0;
    if (!XRenderQueryExtension(impl->x->get(), &renderEvent, &renderError))
        return fail("the X server lacks the render extension");
    if (::pipe(impl->wake) != 0) return fail("no pipe");
    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->run(); });
    std::string failure;
    {
        std::unique_lock lock(raw->mutex);
        raw->changed.wait(lock, [raw] { return raw->started; });
        failure = raw->openFailure;
    }
    if (!failure.empty()) {
        raw->thread.join();
        return fail(failure);
    }
    return std::unique_ptr<CurtainWindows>(new CurtainWindows(std::move(impl)));
}

CurtainWindows::CurtainWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurtainWindows::~CurtainWindows() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    const char byte = 1;
    (void)!::write(impl_->wake[1], &byte, 1);
    impl_->thread.join();
}

std::uint32_t CurtainWindows::createCover(const CurtainRect& f) {
    if (impl_->x->failed()) return 0;
    ::Display* dpy = impl_->x->get();
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy, screen);
    a.border_pixel = 0;
    ::Window w = XCreateWindow(dpy, RootWindow(dpy, screen), f.x, f.y, unsigned(std::max(1, f.width)),
                               unsigned(std::max(1, f.height)), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    // No input region: the viewer's clicks reach the windows beneath.
    XShapeCombineRectangles(dpy, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    nameWindow(dpy, w);
    XSync(dpy, False);
    return std::uint32_t(w);
}

std::uint32_t CurtainWindows::createPanel(const CurtainRect& f, const std::string& label) {
    if (impl_->x->failed()) return 0;
    ::Display* dpy = impl_->x->get();
    const int screen = DefaultScreen(dpy);
    const unsigned width = unsigned(std::max(1, f.width)), height = unsigned(std::max(1, f.height));
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy, screen);
    a.border_pixel = 0;
    ::Window w = XCreateWindow(dpy, RootWindow(dpy, screen), f.x, f.y, width, height, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    nameWindow(dpy, w);
    // The button is drawn once into the window's background, so the server
    // repaints it without this process answering exposures.
    Pixmap picture = XCreatePixmap(dpy, w, width, height, unsigned(DefaultDepth(dpy, screen)));
    GC gc = XCreateGC(dpy, picture, 0, nullptr);
    XSetForeground(dpy, gc, BlackPixel(dpy, screen));
    XFillRectangle(dpy, picture, gc, 0, 0, width, height);
    XSetForeground(dpy, gc, 0xE6E6E6);
    const int r = 10, d = 2 * r;
    const int iw = int(width), ih = int(height);
    XFillRectangle(dpy, picture, gc, r, 0, unsigned(std::max(0, iw - d)), height);
    XFillRectangle(dpy, picture, gc, 0, r, width, unsigned(std::max(0, ih - d)));
    for (auto [cx, cy] : {std::pair{0, 0}, {iw - d, 0}, {0, ih - d}, {iw - d, ih - d}})
        XFillArc(dpy, picture, gc, cx, cy, unsigned(d), unsigned(d), 0, 360 * 64);
    XFreeGC(dpy, gc);
    Visual* visual = DefaultVisual(dpy, screen);
    Colormap colormap = DefaultColormap(dpy, screen);
    XftFont* font = XftFontOpenName(dpy, screen, "Noto Sans CJK KR:pixelsize=14");
    if (!font) font = XftFontOpenName(dpy, screen, "sans:pixelsize=14");
    if (font) {
        XftDraw* draw = XftDrawCreate(dpy, picture, visual, colormap);
        XRenderColor ink{0x1A1A, 0x1A1A, 0x1A1A, 0xFFFF};
        XftColor color;
        if (draw && XftColorAllocValue(dpy, visual, colormap, &ink, &color)) {
            const auto* text = reinterpret_cast<const FcChar8*>(label.data());
            XGlyphInfo extent{};
            XftTextExtentsUtf8(dpy, font, text, int(label.size()), &extent);
            const int tx = (iw - int(extent.xOff)) / 2;
            const int ty = (ih + font->ascent - font->descent) / 2;
            XftDrawStringUtf8(draw, &color, font, tx, ty, text, int(label.size()));
            XftColorFree(dpy, visual, colormap, &color);
        }
        if (draw) XftDrawDestroy(draw);
        XftFontClose(dpy, font);
    }
    XSetWindowBackgroundPixmap(dpy, w, picture);
    XFreePixmap(dpy, picture);
    XSync(dpy, False);
    return std::uint32_t(w);
}

void CurtainWindows::place(std::uint32_t window, const CurtainRect& f) {
    if (impl_->x->failed()) return;
    ::Display* dpy = impl_->x->get();
    XMoveResizeWindow(dpy, window, f.x, f.y, unsigned(std::max(1, f.width)), unsigned(std::max(1, f.height)));
    XSync(dpy, False);
}

void CurtainWindows::setMapped(std::uint32_t window, bool mapped) {
    if (impl_->x->failed()) return;
    ::Display* dpy = impl_->x->get();
    if (mapped) XMapRaised(dpy, window);
    else XUnmapWindow(dpy, window);
    XSync(dpy, False);
}

void CurtainWindows::raise(const std::vector<std::uint32_t>& bottomToTop) {
    if (impl_->x->failed()) return;
    ::Display* dpy = impl_->x->get();
    for (auto w : bottomToTop) XRaiseWindow(dpy, w);
    XSync(dpy, False);
}

void CurtainWindows::destroy(std::uint32_t window) {
    if (impl_->x->failed()) return;
    ::Display* dpy = impl_->x->get();
    XDestroyWindow(dpy, window);
    XSync(dpy, False);
}

std::vector<CurtainRect> CurtainWindows::monitors() {
    if (impl_->x->failed()) return {};
    return readMonitors(impl_->x->get());
}

void CurtainWindows::watchInput(bool on, std::optional<std::uint32_t> panel) {
    std::unique_lock lock(impl_->mutex);
    impl_->wantInput = on;
    impl_->panel = panel;
    impl_->ask(lock);
}

void CurtainWindows::watchScreens(bool on, std::set<std::uint32_t> ours) {
    std::unique_lock lock(impl_->mutex);
    impl_->wantScreens = on;
    impl_->ours = std::move(ours);
    impl_->ask(lock);
}

bool CurtainWindows::failed() const { return impl_->x->failed(); }

} // namespace Platform::X11
