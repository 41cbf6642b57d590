/*
 * Runs an Xvfb server as a child process and acts on its screen as an X client. Starting forks the
 * server, reads the display number it reports through a pipe, and returns an object named after
 * it. Killing that server leaves its number occupied by a socket bound in this process, recorded
 * in a mutex-guarded map shared by all servers here, until a start under the same number or the
 * destructor releases it. The drawing half owns one Xlib connection, and its methods that change
 * the display finish with XSync, so the server has processed their requests before they return.
 */
#include "testing/Xvfb.h"
#include "testing/ChildProcess.h"

#include <X11/Xlib.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Testing {

namespace {
const char* findXvfb() {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// The name X clients and servers give display N first: the abstract socket.
// A server that cannot bind it counts the number as taken and tries the next.
sockaddr_un abstractAddress(int number, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, path.data(), path.size()); // sun_path[0] stays 0
    // Abstract names are counted, not zero-terminated, so the length must cover exactly the
    // leading zero and the path. For display 99 the path has 18 characters, giving 2 + 1 + 18 = 21
    // on Linux; passing sizeof(address) would bind a different name, padded with zeros.
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    return address;
}

// Guards the map below; hold it for the whole lookup and change, since servers may be started,
// killed and destroyed from different threads.
std::mutex& heldNumbersMutex() {
    static std::mutex mutex;
    return mutex;
}

// Display number -> the socket that holds it for a killed server.
std::map<int, int>& heldNumbers() {
    static std::map<int, int> held;
    return held;
}
} // namespace

// A negative display leaves the number to the server. Failures come back as null, with the reason
// in why when the caller passed one.
std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string* why, int display) {
    auto fail = [&](std::string reason) -> std::unique_ptr<Xvfb> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    const char* program = findXvfb();
    if (!program) return fail("Xvfb is not installed");
    int fds[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in the process; a stray copy
    // of the write end would hide the end of file the read loop relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");

    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {program};
    if (display >= 0) {
        // A number this process holds for a server it killed is given up to
        // the server that comes back under it.
        std::lock_guard lock(heldNumbersMutex());
        auto& held = heldNumbers();
        if (auto it = held.find(display); it != held.end()) {
            ::close(it->second);
            held.erase(it);
        }
        args.push_back(":" + std::to_string(display));
    }
    // Descriptor 3 is where the child places the pipe's write end, so the two must agree. With
    // -noreset the server keeps its state when its last client disconnects.
    args.insert(args.end(), {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset", "+extension", "DAMAGE", "+extension", "Composite", "+extension",
                                     "RANDR"});
    // Built before the fork because allocating in the child is not async-signal-safe. The pointers
    // refer into args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("cannot open /dev/null");
    }
    // Forked rather than spawned, so that the server dies with the process
    // that started it (a crashed or killed test, a child that _exits) instead
    // of outliving it under init. Only async-signal-safe calls in the child.
    const pid_t parent = ::getpid();
    // The death signal set in the child survives execve, but Linux ties it to the thread that
    // forked. The calling thread therefore has to live as long as the server is needed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127); // the parent went before the line above
        // When the write end already is descriptor 3, dup2 would do nothing and leave
        // close-on-exec set, so the flag is cleared by hand.
        if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(fds[1], 3); // dup2 clears close-on-exec
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program, argv.data(), environ);
        ::_exit(127);
    }
    // Saved at once, since the closes below may overwrite errno. The parent must also drop its
    // write end, or a server that dies early would never show up as end of file.
    const int forkError = errno;
    ::close(null);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return fail(std::string("cannot start Xvfb: ") + std::strerror(forkError));
    }
    // Xvfb writes its display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Short waits: a timeout or an interrupted poll just goes round again to check the
        // deadline.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // One byte per poll, so the read never blocks past the deadline. End of file means the
        // child is gone, for example after a failed execve, and leaves number empty.
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    // Anything but digits is the server's complaint (a number it could not serve).
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        ::kill(pid, SIGKILL);
        reapWithin(pid, 2000);
        return fail(number.empty() ? "Xvfb did not report a display number" : "Xvfb did not start: " + number);
    }
    // A reported "7" becomes ":7", the form XOpenDisplay takes.
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number, width, height));
}

// Returns whether the number is now held, not whether the server died. A second call sends no
// signal and only repeats that answer.
bool Xvfb::kill() {
    if (pid_ <= 0) return heldSocket_ >= 0;
    const int number = displayNumber();
    // Killed outright and reaped only after the bind below: the server's lock
    // file stays behind naming a live (zombie) process, so a server another
    // test starts meanwhile (-displayfd takes the lowest free number) skips
    // this one instead of answering under the dead server's name, while its
    // sockets are already gone for the bind.
    ::kill(pid_, SIGKILL);
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(number, length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    // SIGKILL takes effect asynchronously: bind fails as long as the dying server still has the
    // name, so it is retried until the kernel has closed its sockets.
    for (int i = 0; fd >= 0 && i < 600 && !bound; ++i) { // bounded at about 6 s
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        if (bound) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopChild(pid_);
    pid_ = -1;
    if (bound) {
        // The socket is bound but never listens, so clients connecting to this name are refused
        // while the name stays taken. The map entry lets start() find and close it without access
        // to this object.
        heldSocket_ = fd;
        std::lock_guard lock(heldNumbersMutex());
        heldNumbers()[number] = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
    return bound;
}

Xvfb::~Xvfb() {
    // A server at its end exits on its own terms, removing its lock and socket files.
    if (pid_ > 0) stopChild(pid_);
    pid_ = -1;
    // Set only by a successful kill(); otherwise there is no number to release.
    if (heldSocket_ < 0) return;
    std::lock_guard lock(heldNumbersMutex());
    // start() erases the entry when it closes the socket. Closing by heldSocket_ alone could then
    // hit an unrelated file that had received the same descriptor number.
    auto& held = heldNumbers();
    // Not given up already to a server started again under the number.
    if (auto it = held.find(displayNumber()); it != held.end() && it->second == heldSocket_) {
        ::close(heldSocket_);
        held.erase(it);
    }
}

// One connection per XDrawing, opened in its constructor and closed in its destructor.
struct XDrawing::Impl {
    ::Display* dpy = nullptr;
};

XDrawing::XDrawing(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->dpy = XOpenDisplay(displayName.c_str());
    if (!impl_->dpy) throw std::runtime_error("cannot open " + displayName);
}

XDrawing::~XDrawing() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

void XDrawing::fillRoot(int x, int y, int width, int height, std::uint32_t rgb) {
    auto dpy = impl_->dpy;
    ::Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    // By default drawing on the root is clipped by its child windows; this mode paints across them
    // too.
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
    // The value is used as a raw pixel with no colour allocation, so 0xFF0000 is red only on a
    // visual with red in bits 16 to 23, the usual depth 24 layout.
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, root, gc, x, y, unsigned(width), unsigned(height));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
}

// stride is the byte distance between source rows and may exceed width * 4. The copy is packed:
// with width 2 and stride 12, row 1 is read from byte 12 and written at byte 8.
void XDrawing::putRoot(int x, int y, int width, int height, const std::uint8_t* bgra, int stride) {
    auto dpy = impl_->dpy;
    ::Window root = DefaultRootWindow(dpy);
    const int screen = DefaultScreen(dpy);
    // Xlib frees the image's data with it: hand it a copy.
    auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    for (int row = 0; row < height; ++row) std::memcpy(data + std::size_t(row) * width * 4, bgra + std::size_t(row) * stride, std::size_t(width) * 4);
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap, 0, data,
                                 unsigned(width), unsigned(height), 32, width * 4);
    // Without an image nothing has taken over the buffer, so it is freed here; on the normal path
    // XDestroyImage does that.
    if (!image) {
        std::free(data);
        return;
    }
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
    XPutImage(dpy, root, gc, image, 0, 0, x, y, unsigned(width), unsigned(height));
    XFreeGC(dpy, gc);
    XDestroyImage(image);
    XSync(dpy, False);
}

std::uint32_t XDrawing::createWindow(int x, int y, int width, int height, std::uint32_t rgb, bool namePid, bool mapped) {
    auto dpy = impl_->dpy;
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    // Keeps a window manager from moving, framing or withholding the window, so it appears where
    // asked.
    a.override_redirect = True;
    ::Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    if (namePid) {
        // Xlib reads format 32 property data as an array of long, even where long has 64 bits; a
        // 32-bit variable would be read past its end.
        unsigned long pid = unsigned(::getpid());
        XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
    }
    if (mapped) {
        XMapRaised(dpy, w);
        XClearWindow(dpy, w);
    }
    XSync(dpy, False);
    return std::uint32_t(w);
}

// Shows a window made with mapped set to false, on top of its siblings.
void XDrawing::mapWindow(std::uint32_t window) {
    XMapRaised(impl_->dpy, window);
    XClearWindow(impl_->dpy, window);
    XSync(impl_->dpy, False);
}

void XDrawing::moveWindow(std::uint32_t window, int x, int y) {
    XMoveWindow(impl_->dpy, window, x, y);
    XSync(impl_->dpy, False);
}

void XDrawing::raiseWindow(std::uint32_t window) {
    XRaiseWindow(impl_->dpy, window);
    XSync(impl_->dpy, False);
}

void XDrawing::destroyWindow(std::uint32_t window) {
    XDestroyWindow(impl_->dpy, window);
    XSync(impl_->dpy, False);
}

void XDrawing::warpPointer(int x, int y) {
    // With no source window the move is unconditional, and x and y are absolute root coordinates.
    XWarpPointer(impl_->dpy, None, DefaultRootWindow(impl_->dpy), 0, 0, 0, 0, x, y);
    XSync(impl_->dpy, False);
}

void XDrawing::setTextProperty(std::uint32_t window, const std::string& name, const std::string& value) {
    // The length is in bytes and leaves out any terminator. Passing False to XInternAtom creates a
    // missing atom.
    XChangeProperty(impl_->dpy, window, XInternAtom(impl_->dpy, name.c_str(), False), XInternAtom(impl_->dpy, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
    XSync(impl_->dpy, False);
}

// Writes the root property the way a window manager announces the active window. It neither raises
// the window nor moves the input focus.
void XDrawing::activate(std::uint32_t window) {
    unsigned long w = window;
    XChangeProperty(impl_->dpy, DefaultRootWindow(impl_->dpy), XInternAtom(impl_->dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    XSync(impl_->dpy, False);
}

bool XDrawing::defineThemeCursor(std::uint32_t window, const std::string& name) {
    const Cursor cursor = XcursorLibraryLoadCursor(impl_->dpy, name.c_str());
    if (!cursor) return false;
    XDefineCursor(impl_->dpy, window, cursor);
    // Frees only this client's ID; the server keeps the cursor while a window uses it.
    XFreeCursor(impl_->dpy, cursor);
    XSync(impl_->dpy, False);
    return true;
}

void XDrawing::defineCursor(std::uint32_t window, int width, int height, int hotX, int hotY,
                            const std::vector<std::uint32_t>& argb) {
    XcursorImage* image = XcursorImageCreate(width, height);
    if (!image) throw std::runtime_error("no cursor image");
    image->xhot = unsigned(hotX);
    image->yhot = unsigned(hotY);
    // Pixels run row by row, (x, y) at index y * width + x, so argb should hold width * height
    // values; surplus ones are ignored. Xcursor expects colours premultiplied by alpha, and they
    // pass through unchanged.
    for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height) && i < argb.size(); ++i) image->pixels[i] = argb[i];
    const Cursor cursor = XcursorImageLoadCursor(impl_->dpy, image);
    XcursorImageDestroy(image);
    XDefineCursor(impl_->dpy, window, cursor);
    XFreeCursor(impl_->dpy, cursor);
    XSync(impl_->dpy, False);
}

std::uint32_t XDrawing::pixelAt(int x, int y) {
    XImage* img = XGetImage(impl_->dpy, DefaultRootWindow(impl_->dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    // A failed read returns 0, the same as a black pixel. The point must lie on the root, or X
    // answers with an error.
    if (!img) return 0;
    // Drops the unused top byte so the result compares directly with 0xRRGGBB.
    std::uint32_t p = std::uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
}

// With firstOutput the monitor is tied to the screen's first output; otherwise it is a bare
// rectangle with no output. A monitor that already has this name is replaced.
void XDrawing::setMonitor(const std::string& name, int x, int y, int width, int height, bool primary,
                          bool firstOutput) {
    RROutput output = None;
    if (firstOutput) {
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(impl_->dpy, DefaultRootWindow(impl_->dpy));
        // The ID is copied out because the list is freed on the next line, before the throw as
        // well.
        if (r && r->noutput > 0) output = r->outputs[0];
        if (r) XRRFreeScreenResources(r);
        if (output == None) throw std::runtime_error("the screen has no output");
    }
    XRRMonitorInfo* m = XRRAllocateMonitor(impl_->dpy, output == None ? 0 : 1);
    if (!m) throw std::runtime_error("XRRAllocateMonitor failed");
    if (output != None) m->outputs[0] = output;
    m->name = XInternAtom(impl_->dpy, name.c_str(), False);
    m->primary = primary;
    m->automatic = False;
    // The sizes in millimetres use integer arithmetic that rounds down: 1920 x 1080 gives 1920 *
    // 254 / 960 = 508 and 1080 * 254 / 960 = 285.
    m->x = x, m->y = y, m->width = width, m->height = height;
    // Physical size in millimetres at about 96 dpi.
    m->mwidth = width * 254 / 960, m->mheight = height * 254 / 960;
    XRRSetMonitor(impl_->dpy, DefaultRootWindow(impl_->dpy), m);
    XRRFreeMonitors(m);
    XSync(impl_->dpy, False);
}

void XDrawing::deleteMonitor(const std::string& name) {
    // The name must belong to an existing monitor; the server reports an error for others.
    XRRDeleteMonitor(impl_->dpy, DefaultRootWindow(impl_->dpy), XInternAtom(impl_->dpy, name.c_str(), False));
    XSync(impl_->dpy, False);
}

void XDrawing::sync() { XSync(impl_->dpy, False); }

// Registers the mode and offers it on the first output without switching to it. The returned ID is
// what a client uses to select it.
std::uint32_t XDrawing::addOutputMode(int width, int height) {
    ::Window root = DefaultRootWindow(impl_->dpy);
    XRRScreenResources* r = XRRGetScreenResourcesCurrent(impl_->dpy, root);
    if (!r || r->noutput == 0) {
        if (r) XRRFreeScreenResources(r);
        throw std::runtime_error("the screen has no output");
    }
    const RROutput output = r->outputs[0];
    XRRFreeScreenResources(r);
    // Mode names are unique on a server, so adding the same size twice is refused. The string must
    // outlive XRRCreateMode, as info only points at it.
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    XRRModeInfo info{};
    info.width = unsigned(width);
    info.height = unsigned(height);
    // A plain 60 Hz timing; Xvfb shows any.
    info.hTotal = unsigned(width) + 160;
    info.vTotal = unsigned(height) + 30;
    // Pixels per frame times 60 frames: 1920 x 1080 gives 2080 * 1110 * 60 = 138528000. The cast
    // comes first so that the product is computed in unsigned long.
    info.dotClock = (unsigned long)info.hTotal * info.vTotal * 60;
    info.name = const_cast<char*>(name.c_str());
    info.nameLength = unsigned(name.size());
    const RRMode mode = XRRCreateMode(impl_->dpy, root, &info);
    XRRAddOutputMode(impl_->dpy, output, mode);
    XSync(impl_->dpy, False);
    return std::uint32_t(mode);
}

// Replaces the whole resource string on the root. Xlib reads it when a display is opened, so
// clients already connected keep the string they started with.
void XDrawing::setResources(const std::string& text) {
    ::Window root = DefaultRootWindow(impl_->dpy);
    XChangeProperty(impl_->dpy, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    XSync(impl_->dpy, False);
}

std::pair<int, int> XDrawing::screenSize() {
    XSync(impl_->dpy, False);
    // The cached size changes only with a ConfigureNotify; ask the server.
    XWindowAttributes a{};
    // The root window always has the size of the screen, so this also reflects a resize made by
    // another client.
    XGetWindowAttributes(impl_->dpy, DefaultRootWindow(impl_->dpy), &a);
    return {a.width, a.height};
}

} // namespace Testing
