#include "testing/LocalInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <stdexcept>

namespace Testing {

struct LocalInput::Impl {
    Display* dpy = nullptr;
    XDevice* keyboard = nullptr;
    XDevice* pointer = nullptr;
    int masterPointer = -1;
};

namespace {
int deviceNamed(Display* dpy, const char* name) {
    int n = 0, id = -1;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
    for (int i = 0; i < n; ++i)
        if (std::strcmp(info[i].name, name) == 0) id = info[i].deviceid;
    XIFreeDeviceInfo(info);
    return id;
}
} // namespace

LocalInput::LocalInput(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->dpy = XOpenDisplay(displayName.c_str());
    if (!impl_->dpy) throw std::runtime_error("cannot open " + displayName);
    Display* dpy = impl_->dpy;
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success) throw std::runtime_error("no XInput 2");
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("local");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(dpy, False);
    impl_->masterPointer = deviceNamed(dpy, "local pointer");
    const int keyboard = deviceNamed(dpy, "local XTEST keyboard");
    const int pointer = deviceNamed(dpy, "local XTEST pointer");
    if (impl_->masterPointer < 0 || keyboard < 0 || pointer < 0) throw std::runtime_error("no local master");
    impl_->keyboard = XOpenDevice(dpy, XID(keyboard));
    impl_->pointer = XOpenDevice(dpy, XID(pointer));
    if (!impl_->keyboard || !impl_->pointer) throw std::runtime_error("cannot open the local XTEST devices");
}

LocalInput::~LocalInput() {
    Display* dpy = impl_->dpy;
    if (!dpy) return;
    if (impl_->keyboard) XCloseDevice(dpy, impl_->keyboard);
    if (impl_->pointer) XCloseDevice(dpy, impl_->pointer);
    if (impl_->masterPointer >= 0) {
        XIRemoveMasterInfo remove{};
        remove.type = XIRemoveMaster;
        remove.deviceid = impl_->masterPointer;
        remove.return_mode = XIFloating;
        XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
}

void LocalInput::key(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(impl_->dpy, impl_->keyboard, keycode, down, nullptr, 0, 0);
    XFlush(impl_->dpy);
}
void LocalInput::button(unsigned button, bool down) {
    XTestFakeDeviceButtonEvent(impl_->dpy, impl_->pointer, button, down, nullptr, 0, 0);
    XFlush(impl_->dpy);
}
void LocalInput::motion(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(impl_->dpy, impl_->pointer, False, 0, axes, 2, 0);
    XFlush(impl_->dpy);
}
void LocalInput::sync() { XSync(impl_->dpy, False); }

namespace {
struct Connection {
    Display* dpy;
    explicit Connection(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
    ~Connection() {
        if (dpy) XCloseDisplay(dpy);
    }
};
int (*quiet)(Display*, XErrorEvent*) = [](Display*, XErrorEvent*) { return 0; };
} // namespace

struct ClickTarget::Impl {
    Display* dpy = nullptr;
    Window window = 0;
    int presses = 0;
};

ClickTarget::ClickTarget(const std::string& displayName, int x, int y, int width, int height, std::uint32_t rgb,
                         bool overrideRedirect)
    : impl_(std::make_unique<Impl>()) {
    impl_->dpy = XOpenDisplay(displayName.c_str());
    if (!impl_->dpy) throw std::runtime_error("cannot open " + displayName);
    Display* dpy = impl_->dpy;
    XSetWindowAttributes a{};
    a.override_redirect = overrideRedirect;
    a.background_pixel = rgb;
    a.event_mask = ButtonPressMask;
    impl_->window = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(dpy, impl_->window);
    XSync(dpy, False);
}

ClickTarget::~ClickTarget() {
    if (!impl_->dpy) return;
    XDestroyWindow(impl_->dpy, impl_->window);
    XCloseDisplay(impl_->dpy);
}

std::uint32_t ClickTarget::window() const { return std::uint32_t(impl_->window); }

int ClickTarget::presses(double waitSeconds) {
    Display* dpy = impl_->dpy;
    const int before = impl_->presses;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        XSync(dpy, False);
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == ButtonPress) ++impl_->presses;
        }
        if (impl_->presses > before || std::chrono::steady_clock::now() >= deadline) return impl_->presses;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

WindowFacts windowFacts(const std::string& displayName, std::uint32_t window) {
    Connection x(displayName);
    WindowFacts facts;
    if (!x.dpy) return facts;
    auto previous = XSetErrorHandler(quiet);
    XWindowAttributes a{};
    if (XGetWindowAttributes(x.dpy, window, &a)) {
        facts.exists = true;
        facts.mapped = a.map_state == IsViewable;
        facts.overrideRedirect = a.override_redirect;
        facts.x = a.x;
        facts.y = a.y;
        facts.width = a.width;
        facts.height = a.height;
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(x.dpy, window, ShapeInput, &count, &ordering);
        facts.inputRectangles = count;
        if (rects) XFree(rects);
    }
    XSync(x.dpy, False);
    XSetErrorHandler(previous);
    return facts;
}

std::vector<std::uint32_t> topLevelWindows(const std::string& displayName) {
    Connection x(displayName);
    std::vector<std::uint32_t> result;
    if (!x.dpy) return result;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(x.dpy, DefaultRootWindow(x.dpy), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) result.push_back(std::uint32_t(children[i]));
        if (children) XFree(children);
    }
    return result;
}

bool saveRootPNG(const std::string& displayName, const std::string& path, double* blackFraction) {
    Connection x(displayName);
    if (!x.dpy) return false;
    const int w = DisplayWidth(x.dpy, DefaultScreen(x.dpy)), h = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
    XImage* image = XGetImage(x.dpy, DefaultRootWindow(x.dpy), 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!image) return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    volatile bool ok = false; // set past setjmp
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(w) * 3);
    if (blackFraction) {
        size_t black = 0;
        for (int y = 0; y < h; ++y)
            for (int xx = 0; xx < w; ++xx) black += (XGetPixel(image, xx, y) & 0xFFFFFF) == 0;
        *blackFraction = double(black) / (double(w) * double(h));
    }
    if (file && png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < h; ++y) {
            for (int xx = 0; xx < w; ++xx) {
                const unsigned long p = XGetPixel(image, xx, y);
                row[size_t(xx) * 3] = png_byte((p >> 16) & 0xFF);
                row[size_t(xx) * 3 + 1] = png_byte((p >> 8) & 0xFF);
                row[size_t(xx) * 3 + 2] = png_byte(p & 0xFF);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    bool written = ok;
    if (file) written = std::fclose(file) == 0 && written;
    XDestroyImage(image);
    return written;
}

} // namespace Testing
