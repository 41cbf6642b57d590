#include "Platform/X11/HostProbes.h"
#include "Platform/X11/DisplayQueries.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace Platform::X11 {

namespace {
bool capturesOn(Connection& x) {
    ::Display* dpy = x.get();
    if (!XShmQueryExtension(dpy)) return false;
    const int screen = DefaultScreen(dpy);
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
                                    nullptr, &info, 1, 1);
    if (!image) return false;
    bool ok = false;
    info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
    if (info.shmid >= 0) {
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        // Marked for removal at once: the segment goes with its last detach.
        shmctl(info.shmid, IPC_RMID, nullptr);
        if (info.shmaddr != reinterpret_cast<char*>(-1)) {
            info.readOnly = False;
            const auto errorsBefore = x.errorCount();
            if (XShmAttach(dpy, &info)) {
                ok = XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes);
                XShmDetach(dpy, &info);
                XSync(dpy, False);
                ok = ok && x.errorCount() == errorsBefore && !x.failed();
            }
            shmdt(info.shmaddr);
        }
    }
    image->data = nullptr;
    XDestroyImage(image);
    return ok;
}

bool postsOn(Connection& x) {
    // The extension answer is cached by Xlib: a round trip shows whether the server is still there.
    XSync(x.get(), False);
    if (x.failed()) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(x.get(), &event, &error, &major, &minor);
}
} // namespace

bool screenCapturePreflight(const std::optional<std::string>& displayName) {
    Connection x(displayName);
    return x && !x.failed() && capturesOn(x);
}

bool inputPostingAvailable(const std::optional<std::string>& displayName) {
    Connection x(displayName);
    return x && !x.failed() && postsOn(x);
}

HostProbe::HostProbe(std::optional<std::string> displayName) : name_(std::move(displayName)) {}
HostProbe::~HostProbe() = default;

Connection* HostProbe::connection() {
    if (x_ && *x_ && !x_->failed()) return x_.get();
    x_.reset();
    auto x = std::make_unique<Connection>(name_);
    ++opened_;
    if (!*x || x->failed()) return nullptr;
    x_ = std::move(x);
    return x_.get();
}

bool HostProbe::screenCapturePreflight() {
    std::lock_guard lock(mutex_);
    auto x = connection();
    return x && capturesOn(*x);
}

bool HostProbe::inputPostingAvailable() {
    std::lock_guard lock(mutex_);
    auto x = connection();
    return x && postsOn(*x);
}

int HostProbe::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::optional<std::uint16_t> edidManufacturer(const unsigned char* edid, std::size_t size) {
    if (!edid || size < 10) return std::nullopt;
    return std::uint16_t((std::uint16_t(edid[8]) << 8) | edid[9]);
}

namespace {
std::optional<std::uint16_t> outputManufacturer(::Display* dpy, RROutput output) {
    Atom edidAtom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
    if (edidAtom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(dpy, output, edidAtom, 0, 64, False, False, AnyPropertyType, &type, &format, &count,
                             &remaining, &data) != Success)
        return std::nullopt;
    std::optional<std::uint16_t> code;
    if (data && format == 8) code = edidManufacturer(data, count);
    if (data) XFree(data);
    return code;
}
} // namespace

std::optional<std::uint32_t> userMainDisplayID(const std::optional<std::string>& displayName) {
    Connection x(displayName);
    if (!x || x.failed()) return std::nullopt;
    ::Display* dpy = x.get();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor) ||
        !(major > 1 || (major == 1 && minor >= 5)))
        return std::nullopt;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    if (!monitors) return std::nullopt;
    int chosen = -1;
    for (int i = 0; i < n && chosen < 0; ++i)
        if (monitors[i].primary) chosen = i;
    if (chosen < 0 && n > 0) chosen = 0;
    std::optional<std::uint32_t> id;
    if (chosen >= 0) {
        const auto& m = monitors[chosen];
        // Numbered as the capture service numbers displays.
        id = m.noutput > 0 ? std::uint32_t(m.outputs[0]) : outputlessMonitorID(m.name);
        if (m.noutput > 0 && outputManufacturer(dpy, m.outputs[0]) == virtualDisplayManufacturer) id.reset();
        if (m.noutput == 0)
            if (char* atomName = XGetAtomName(dpy, m.name)) {
                if (isDisplayHelperName(atomName)) id.reset();
                XFree(atomName);
            }
    }
    XRRFreeMonitors(monitors);
    return id;
}

} // namespace Platform::X11
