#include "Platform/X11/ScreenCapture.h"
#include "Platform/X11/DisplayQueries.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace Platform::ScreenCapture {

ServiceError streamError(StreamErrorCode code, const std::string& message) {
    return ServiceError(streamErrorDomain, static_cast<std::int32_t>(code), message);
}

// ---------------------------------------------------------------- pixel buffers

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int width, int height) {
    auto b = std::make_shared<PixelBuffer>();
    b->format = format;
    b->width = width;
    b->height = height;
    if (format == PixelFormat::bgra) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(size_t(width) * height * 4);
        b->planes.push_back({bytes->data(), width * 4, width, height});
        b->bytes = bytes;
        b->storage = std::move(bytes);
    } else if (format == PixelFormat::yuv444FullRange) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(size_t(width) * height * 3);
        b->planes.push_back({bytes->data(), width, width, height});
        b->planes.push_back({bytes->data() + size_t(width) * height, width * 2, width, height});
        b->bytes = bytes;
        b->storage = std::move(bytes);
    } else {
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(size_t(width) * height + size_t(cw) * 2 * ch);
        b->planes.push_back({bytes->data(), width, width, height});
        b->planes.push_back({bytes->data() + size_t(width) * height, cw * 2, cw, ch});
        b->bytes = bytes;
        b->storage = std::move(bytes);
    }
    return b;
}

void convertBGRAToNV12(const PixelBuffer& src, PixelBuffer& dst) {
    if (src.width != dst.width || src.height != dst.height || dst.planes.size() != 2 || src.planes.empty())
        throw Error("convertBGRAToNV12: mismatched buffers");
    const auto& s = src.planes[0];
    auto& y = dst.planes[0];
    auto& uv = dst.planes[1];
    if (dst.format == PixelFormat::yuv420VideoRange) {
        libyuv::ARGBToNV12(s.data, s.stride, y.data, y.stride, uv.data, uv.stride, src.width, src.height);
        return;
    }
    // Full range: libyuv has it only as planar (J420); interleave the chroma after.
    const int cw = (src.width + 1) / 2, ch = (src.height + 1) / 2;
    thread_local std::vector<std::uint8_t> chroma;
    chroma.resize(size_t(cw) * ch * 2);
    libyuv::ARGBToJ420(s.data, s.stride, y.data, y.stride, chroma.data(), cw, chroma.data() + size_t(cw) * ch, cw,
                       src.width, src.height);
    libyuv::MergeUVPlane(chroma.data(), cw, chroma.data() + size_t(cw) * ch, cw, uv.data, uv.stride, cw, ch);
}

std::shared_ptr<PixelBuffer> scaleToFullRangeYUV(const PixelBuffer& src, int width, int height, bool fullChroma) {
    if (src.format != PixelFormat::bgra || src.planes.empty() || !src.planes[0].data) return nullptr;
    if (width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
    const PixelBuffer* bgra = &src;
    std::shared_ptr<PixelBuffer> scaled;
    if (src.width != width || src.height != height) {
        scaled = PixelBuffer::make(PixelFormat::bgra, width, height);
        const auto& s = src.planes[0];
        if (libyuv::ARGBScale(s.data, s.stride, src.width, src.height, scaled->planes[0].data, scaled->planes[0].stride, width,
                              height, libyuv::kFilterBilinear) != 0)
            return nullptr;
        bgra = scaled.get();
    }
    if (!fullChroma) {
        auto out = PixelBuffer::make(PixelFormat::yuv420FullRange, width, height);
        convertBGRAToNV12(*bgra, *out);
        return out;
    }
    // libyuv has no full-range 4:4:4 from BGRA: the JPEG (full-range BT.601) equations per pixel.
    auto out = PixelBuffer::make(PixelFormat::yuv444FullRange, width, height);
    const auto& s = bgra->planes[0];
    auto& y = out->planes[0];
    auto& uv = out->planes[1];
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* in = s.data + size_t(row) * s.stride;
        std::uint8_t* yl = y.data + size_t(row) * y.stride;
        std::uint8_t* cl = uv.data + size_t(row) * uv.stride;
        for (int x = 0; x < width; ++x) {
            const int b = in[x * 4], g = in[x * 4 + 1], r = in[x * 4 + 2];
            auto clamp = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
            yl[x] = clamp((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
            cl[x * 2] = clamp(((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128);
            cl[x * 2 + 1] = clamp(((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128);
        }
    }
    return out;
}

std::shared_ptr<PixelBuffer> fullRange444To420(const PixelBuffer& src) {
    if (src.format != PixelFormat::yuv444FullRange || src.planes.size() != 2 || !src.planes[0].data || !src.planes[1].data ||
        src.width < 1 || src.height < 1)
        return nullptr;
    auto out = PixelBuffer::make(PixelFormat::yuv420FullRange, src.width, src.height);
    const auto& sy = src.planes[0];
    const auto& suv = src.planes[1];
    auto& y = out->planes[0];
    auto& uv = out->planes[1];
    for (int row = 0; row < src.height; ++row)
        std::memcpy(y.data + size_t(row) * y.stride, sy.data + size_t(row) * sy.stride, size_t(src.width));
    const int cw = (src.width + 1) / 2, ch = (src.height + 1) / 2;
    for (int row = 0; row < ch; ++row) {
        const int r0 = row * 2, r1 = std::min(r0 + 1, src.height - 1);
        const std::uint8_t* a = suv.data + size_t(r0) * suv.stride;
        const std::uint8_t* b = suv.data + size_t(r1) * suv.stride;
        std::uint8_t* o = uv.data + size_t(row) * uv.stride;
        for (int x = 0; x < cw; ++x) {
            const int c0 = x * 2, c1 = std::min(c0 + 1, src.width - 1);
            for (int k = 0; k < 2; ++k)
                o[x * 2 + k] = std::uint8_t((a[c0 * 2 + k] + a[c1 * 2 + k] + b[c0 * 2 + k] + b[c1 * 2 + k] + 2) / 4);
        }
    }
    return out;
}

// ---------------------------------------------------------------- content

namespace {

std::optional<std::int32_t> windowPID(::Display* dpy, ::Window w) {
    Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pidAtom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::int32_t> pid;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1) pid = std::int32_t(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

bool isDesktopWindow(::Display* dpy, ::Window w) {
    Atom typeAtom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", True);
    Atom desktop = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", True);
    if (typeAtom == None || desktop == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool result = false;
    if (XGetWindowProperty(dpy, w, typeAtom, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        auto atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) result = result || atoms[i] == desktop;
        XFree(data);
    }
    return result;
}

std::vector<Display> listDisplays(::Display* dpy) {
    std::vector<Display> result;
    ::Window root = DefaultRootWindow(dpy);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XRRQueryExtension(dpy, &eventBase, &errorBase) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
        for (int i = 0; i < n; ++i) {
            const auto& m = monitors[i];
            Display d;
            d.displayID = m.noutput > 0 ? std::uint32_t(m.outputs[0]) : X11::outputlessMonitorID(m.name);
            d.width = m.width;
            d.height = m.height;
            d.frame = Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
            if (m.primary) result.insert(result.begin(), d);
            else result.push_back(d);
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    if (result.empty()) {
        // No monitor list: the whole screen is one display.
        Display d;
        d.displayID = 1;
        d.width = DisplayWidth(dpy, DefaultScreen(dpy));
        d.height = DisplayHeight(dpy, DefaultScreen(dpy));
        d.frame = Rect{0, 0, double(d.width), double(d.height)};
        result.push_back(d);
    }
    return result;
}

} // namespace

ShareableContent getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) {
    X11::Connection x;
    if (!x) throw streamError(StreamErrorCode::noDisplayList, "the X server cannot be reached");
    ::Display* dpy = x.get();
    ShareableContent content;
    content.displays = listDisplays(dpy);
    ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, children[i], &a) || a.c_class == InputOnly) continue;
            const bool onScreen = a.map_state == IsViewable;
            if (onScreenWindowsOnly && !onScreen) continue;
            if (excludeDesktopWindows && isDesktopWindow(dpy, children[i])) continue;
            Window w;
            w.windowID = std::uint32_t(children[i]);
            w.owningProcessID = windowPID(dpy, children[i]);
            if (!w.owningProcessID) {
                // Under a window manager the process is named on the client inside the frame.
                ::Window r2 = 0, p2 = 0, *sub = nullptr;
                unsigned int m = 0;
                if (XQueryTree(dpy, children[i], &r2, &p2, &sub, &m)) {
                    for (unsigned int j = 0; j < m && !w.owningProcessID; ++j) w.owningProcessID = windowPID(dpy, sub[j]);
                    if (sub) XFree(sub);
                }
            }
            w.frame = Rect{double(a.x), double(a.y), double(a.width), double(a.height)};
            w.onScreen = onScreen;
            content.windows.push_back(w);
        }
        if (children) XFree(children);
    }
    if (x.failed()) throw streamError(StreamErrorCode::connectionInterrupted, "the X server connection was lost");
    return content;
}

std::uint32_t mainDisplayID() {
    X11::Connection x;
    if (!x) return 0;
    auto displays = listDisplays(x.get());
    return displays.empty() ? 0 : displays.front().displayID;
}

// ---------------------------------------------------------------- stream

struct Stream::Impl {
    struct Output {
        std::weak_ptr<StreamOutput> output;
        std::shared_ptr<DispatchQueue> queue;
    };
    enum class State { idle, running, ended };

    std::mutex mutex;
    std::condition_variable wake;
    ContentFilter filter;
    StreamConfiguration configuration;
    std::weak_ptr<StreamDelegate> delegate;
    std::weak_ptr<Stream> self;
    std::map<OutputType, Output> outputs;
    State state = State::idle;
    bool stopRequested = false;
    bool reconfigured = false;
    std::vector<CompletionHandler> appliedHandlers; // config and filter updates, run after the next apply
    std::vector<CompletionHandler> stopHandlers;
    std::thread thread;
    std::thread::id threadId;
    std::atomic<std::uint64_t> framesMade{0};
    std::atomic<double> cpuSeconds{0};
    // Wakes the capture thread's wait for the X server's events as well.
    int wakeFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (wakeFD >= 0) ::close(wakeFD);
    }
    // Called with `mutex` held or after a change made under it.
    void notify() {
        wake.notify_all();
        if (wakeFD >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFD, &one, sizeof one);
        }
    }
    void run(CompletionHandler started);
};

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Stream> Stream::create(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) {
    auto impl = std::make_shared<Impl>();
    impl->filter = std::move(filter);
    impl->configuration = std::move(configuration);
    impl->delegate = std::move(delegate);
    std::shared_ptr<Stream> s(new Stream(std::move(impl)));
    s->impl_->self = s;
    return s;
}

Stream::~Stream() {
    // The capture thread keeps its own reference to the state; we only wait
    // for it so that its X connection is gone when the stream is.
    std::thread t;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopRequested = true;
        t = std::move(impl_->thread);
    }
    impl_->notify();
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

void Stream::addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type, std::shared_ptr<DispatchQueue> queue) {
    if (!queue) throw streamError(StreamErrorCode::internalError, "no sample queue");
    std::lock_guard lock(impl_->mutex);
    if (impl_->outputs.count(type)) throw streamError(StreamErrorCode::internalError, "output already added");
    impl_->outputs[type] = Impl::Output{std::move(output), std::move(queue)};
}

void Stream::removeStreamOutput(OutputType type) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->outputs.erase(type)) throw streamError(StreamErrorCode::internalError, "no such output");
}

StreamConfiguration Stream::configuration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}

Stream::Statistics Stream::statistics() const { return {impl_->framesMade.load(), impl_->cpuSeconds.load()}; }

ContentFilter Stream::filter() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->filter;
}

void Stream::startCapture(CompletionHandler done) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state != Impl::State::idle) {
            auto e = std::make_exception_ptr(streamError(StreamErrorCode::failedToStart, "the stream was already started"));
            if (done) done(e);
            return;
        }
        impl_->state = Impl::State::running;
        impl_->thread = std::thread([impl = impl_, done = std::move(done)]() mutable { impl->run(std::move(done)); });
        impl_->threadId = impl_->thread.get_id();
    }
}

void Stream::stopCapture(CompletionHandler done) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == Impl::State::running && impl_->thread.joinable()) {
            impl_->stopRequested = true;
            if (done) impl_->stopHandlers.push_back(std::move(done));
            impl_->notify();
            return;
        }
        impl_->state = Impl::State::ended;
    }
    if (done) done(nullptr);
}

// Changes a setting in place: a running stream applies it on its capture
// thread and answers then; a stopped one answers at once.
template <class Impl, class Change> void changeInPlace(Impl& impl, Change change, CompletionHandler done) {
    {
        std::lock_guard lock(impl.mutex);
        change();
        if (impl.state == Impl::State::running) {
            impl.reconfigured = true;
            if (done) impl.appliedHandlers.push_back(std::move(done));
            impl.notify();
            return;
        }
    }
    if (done) done(nullptr);
}

void Stream::updateConfiguration(StreamConfiguration configuration, CompletionHandler done) {
    changeInPlace(*impl_, [&] { impl_->configuration = std::move(configuration); }, std::move(done));
}

void Stream::updateContentFilter(ContentFilter filter, CompletionHandler done) {
    changeInPlace(*impl_, [&] { impl_->filter = std::move(filter); }, std::move(done));
}

// ---------------------------------------------------------------- capture thread

namespace {

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    long area() const { return empty() ? 0 : long(x1 - x0) * (y1 - y0); }
    Box clip(const Box& o) const { return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)}; }
    Box unite(const Box& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
    }
    Box moved(int dx, int dy) const { return {x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
};

// A System V shared-memory segment that the X server writes into. The
// capture thread detaches it from the server before its connection closes;
// this process's mapping stays until the last pixel buffer over it is gone.
class ShmSegment {
public:
    static std::shared_ptr<ShmSegment> create(X11::Connection& x, size_t bytes) {
        auto s = std::shared_ptr<ShmSegment>(new ShmSegment());
        s->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (s->info_.shmid < 0) return nullptr;
        void* addr = shmat(s->info_.shmid, nullptr, 0);
        // Freed by the kernel once both sides have detached.
        shmctl(s->info_.shmid, IPC_RMID, nullptr);
        if (addr == reinterpret_cast<void*>(-1)) return nullptr;
        s->info_.shmaddr = static_cast<char*>(addr);
        s->info_.readOnly = False;
        const auto errors = x.errorCount();
        if (!XShmAttach(x.get(), &s->info_)) return nullptr;
        XSync(x.get(), False);
        if (x.errorCount() != errors || x.failed()) return nullptr; // a server that cannot see our memory
        s->attached_ = true;
        return s;
    }
    ~ShmSegment() {
        if (info_.shmaddr) shmdt(info_.shmaddr);
    }
    std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(info_.shmaddr); }
    XShmSegmentInfo* info() { return &info_; }
    // The server lets go; only on the connection that attached it, while it lives.
    void detach(X11::Connection& x) {
        if (attached_ && !x.failed()) XShmDetach(x.get(), &info_);
        attached_ = false;
    }

private:
    ShmSegment() = default;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

// A BGRA image of w x h in shared memory, read from a drawable with one
// XShmGetImage (the server's copy); none where the server has no MIT-SHM.
class ShmImage {
public:
    static std::unique_ptr<ShmImage> create(X11::Connection& x, int w, int h) {
        ::Display* dpy = x.get();
        const int screen = DefaultScreen(dpy);
        auto image = std::unique_ptr<ShmImage>(new ShmImage());
        XShmSegmentInfo probe{};
        XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
                                      nullptr, &probe, unsigned(w), unsigned(h));
        if (!img) return nullptr;
        image->image_ = img;
        if (img->bits_per_pixel != 32) return nullptr;
        image->segment_ = ShmSegment::create(x, size_t(img->bytes_per_line) * h);
        if (!image->segment_) return nullptr;
        img->data = reinterpret_cast<char*>(image->segment_->data());
        img->obdata = reinterpret_cast<char*>(image->segment_->info());
        image->w_ = w;
        image->h_ = h;
        return image;
    }
    ~ShmImage() {
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_); // the structure only: the pixels are the segment's
        }
    }
    bool grab(::Display* dpy, Drawable d, int x, int y) { return XShmGetImage(dpy, d, image_, x, y, AllPlanes); }
    std::uint8_t* data() const { return segment_->data(); }
    int stride() const { return image_->bytes_per_line; }
    int width() const { return w_; }
    int height() const { return h_; }
    const std::shared_ptr<ShmSegment>& segment() const { return segment_; }
    void detach(X11::Connection& x) { if (segment_) segment_->detach(x); }

private:
    ShmImage() = default;
    XImage* image_ = nullptr;
    std::shared_ptr<ShmSegment> segment_;
    int w_ = 0, h_ = 0;
};

// Reads a drawable area into BGRA memory: through shared memory where it can,
// else with a plain XGetImage and one copy.
bool plainGrab(::Display* dpy, Drawable d, int x, int y, int w, int h, std::uint8_t* dst, int stride) {
    XImage* img = XGetImage(dpy, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) return false;
    const bool ok = img->bits_per_pixel == 32;
    if (ok) libyuv::CopyPlane(reinterpret_cast<const std::uint8_t*>(img->data), img->bytes_per_line, dst, stride, w * 4, h);
    XDestroyImage(img);
    return ok;
}

// What lies under the excluded windows: composed on the server from the
// other windows' own pixmaps (kept by composite redirection, named once per
// window) over black, and read back through shared memory only when a window
// under the holes changed.
class Backdrop {
public:
    explicit Backdrop(X11::Connection& x) : x_(x), dpy_(x.get()) {}
    ~Backdrop() { release(); }

    // The holes (in area coordinates) of the current layout.
    const std::vector<Box>& holes() const { return holes_; }
    const Box& bounds() const { return bounds_; }
    // One hole covers the whole area: the picture is the backdrop alone.
    bool coversArea() const { return covers_; }
    bool dirty() const { return dirty_; }
    void markDirty() { dirty_ = true; }
    // A damage event of one of the windows under the holes.
    bool owns(Damage d) const {
        for (const auto& [w, c] : cache_)
            if (c.damage == d) return true;
        return false;
    }

    // Re-reads the window layout and recomposes the backdrop. Area: the
    // captured area in root coordinates.
    void refresh(const std::set<std::uint32_t>& excluded, const Box& area) {
        dirty_ = false;
        ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
        unsigned int n = 0;
        struct Visible {
            ::Window window;
            Box box;
        };
        std::vector<Visible> visible;
        std::vector<Box> holes;
        if (XQueryTree(dpy_, root, &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) {
                XWindowAttributes a;
                if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly)
                    continue;
                const Box b{a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width};
                if (excluded.count(std::uint32_t(children[i]))) holes.push_back(b.clip(area));
                else if (a.depth == DefaultDepth(dpy_, DefaultScreen(dpy_))) visible.push_back({children[i], b});
            }
            if (children) XFree(children);
        }
        holes_.clear();
        Box bounds;
        for (const auto& h : holes)
            if (!h.empty()) {
                holes_.push_back(h.moved(-area.x0, -area.y0));
                bounds = bounds.unite(h);
            }
        bounds_ = bounds.moved(-area.x0, -area.y0);
        covers_ = holes_.size() == 1 && holes_[0].x0 == 0 && holes_[0].y0 == 0 &&
                  holes_[0].x1 == area.x1 - area.x0 && holes_[0].y1 == area.y1 - area.y0;
        std::set<::Window> seen;
        if (bounds.empty()) {
            forgetExcept(seen);
            return;
        }
        const int bw = bounds.x1 - bounds.x0, bh = bounds.y1 - bounds.y0;
        if (!composed_ || bw != composedW_ || bh != composedH_) {
            if (composed_) XFreePixmap(dpy_, composed_);
            if (image_) image_->detach(x_);
            image_.reset();
            composed_ = XCreatePixmap(dpy_, DefaultRootWindow(dpy_), unsigned(bw), unsigned(bh),
                                      unsigned(DefaultDepth(dpy_, DefaultScreen(dpy_))));
            composedW_ = bw, composedH_ = bh;
            if (!gc_) gc_ = XCreateGC(dpy_, composed_, 0, nullptr);
            image_ = ShmImage::create(x_, bw, bh);
            plain_.assign(image_ ? 0 : size_t(bw) * bh * 4, 0);
        }
        XSetForeground(dpy_, gc_, BlackPixel(dpy_, DefaultScreen(dpy_)));
        XFillRectangle(dpy_, composed_, gc_, 0, 0, unsigned(bw), unsigned(bh));
        for (const auto& v : visible) {
            const Box part = v.box.clip(bounds);
            if (part.empty()) continue;
            auto& c = cache_[v.window];
            const int w = v.box.x1 - v.box.x0, h = v.box.y1 - v.box.y0;
            // A resized or remapped window has new storage: name it again.
            if (!c.pixmap || c.w != w || c.h != h) {
                if (c.pixmap) XFreePixmap(dpy_, c.pixmap);
                c.pixmap = XCompositeNameWindowPixmap(dpy_, v.window);
                c.w = w, c.h = h;
            }
            if (!c.damage) c.damage = XDamageCreate(dpy_, v.window, XDamageReportNonEmpty);
            XDamageSubtract(dpy_, c.damage, None, None);
            seen.insert(v.window);
            XCopyArea(dpy_, c.pixmap, composed_, gc_, part.x0 - v.box.x0, part.y0 - v.box.y0, unsigned(part.x1 - part.x0),
                      unsigned(part.y1 - part.y0), part.x0 - bounds.x0, part.y0 - bounds.y0);
        }
        forgetExcept(seen);
        if (!covers_) readBack();
    }

    // Puts the backdrop into the picture at the holes (the picture is the
    // captured area, BGRA); when one hole covers the area, the picture is
    // read straight from the composed pixmap instead.
    bool grabWhole(ShmImage* target, std::uint8_t* dst, int stride) {
        if (target) return target->grab(dpy_, composed_, 0, 0);
        return plainGrab(dpy_, composed_, 0, 0, composedW_, composedH_, dst, stride);
    }
    void paint(std::uint8_t* dst, int stride) const {
        const std::uint8_t* src = image_ ? image_->data() : plain_.data();
        const int srcStride = image_ ? image_->stride() : composedW_ * 4;
        for (const auto& h : holes_) {
            const Box local = h.moved(-bounds_.x0, -bounds_.y0);
            libyuv::CopyPlane(src + size_t(local.y0) * srcStride + size_t(local.x0) * 4, srcStride,
                              dst + size_t(h.y0) * stride + size_t(h.x0) * 4, stride, (h.x1 - h.x0) * 4, h.y1 - h.y0);
        }
    }

    void release() {
        std::set<::Window> none;
        forgetExcept(none);
        if (image_) image_->detach(x_);
        image_.reset();
        if (!x_.failed()) {
            if (composed_) XFreePixmap(dpy_, composed_);
            if (gc_) XFreeGC(dpy_, gc_);
        }
        composed_ = 0;
        gc_ = nullptr;
        holes_.clear();
        bounds_ = {};
        dirty_ = true;
    }

private:
    struct Cached {
        Pixmap pixmap = 0;
        Damage damage = 0;
        int w = 0, h = 0;
    };
    void readBack() {
        if (image_) image_->grab(dpy_, composed_, 0, 0);
        else plainGrab(dpy_, composed_, 0, 0, composedW_, composedH_, plain_.data(), composedW_ * 4);
    }
    void forgetExcept(const std::set<::Window>& keep) {
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (keep.count(it->first)) { ++it; continue; }
            if (!x_.failed()) {
                if (it->second.pixmap) XFreePixmap(dpy_, it->second.pixmap);
                if (it->second.damage) XDamageDestroy(dpy_, it->second.damage);
            }
            it = cache_.erase(it);
        }
    }

    X11::Connection& x_;
    ::Display* dpy_;
    std::map<::Window, Cached> cache_;
    std::vector<Box> holes_;
    Box bounds_;
    bool covers_ = false;
    bool dirty_ = true;
    Pixmap composed_ = 0;
    int composedW_ = 0, composedH_ = 0;
    GC gc_ = nullptr;
    std::unique_ptr<ShmImage> image_;
    std::vector<std::uint8_t> plain_;
};

// Draws the pointer (premultiplied ARGB in longs) over a BGRA area at (rx, ry).
void drawCursor(const XFixesCursorImage* c, int rx, int ry, std::uint8_t* dst, int stride, int rw, int rh) {
    const int left = c->x - c->xhot - rx, top = c->y - c->yhot - ry;
    for (int cy = 0; cy < c->height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= rh) continue;
        for (int cx = 0; cx < c->width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= rw) continue;
            const auto p = std::uint32_t(c->pixels[cy * c->width + cx]);
            const unsigned a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = dst + size_t(y) * stride + size_t(x) * 4;
            const unsigned inv = 255 - a;
            d[0] = std::uint8_t((p & 0xFF) + d[0] * inv / 255);
            d[1] = std::uint8_t(((p >> 8) & 0xFF) + d[1] * inv / 255);
            d[2] = std::uint8_t(((p >> 16) & 0xFF) + d[2] * inv / 255);
        }
    }
}

Box cursorBox(const XFixesCursorImage* c, int rx, int ry) {
    const int left = c->x - c->xhot - rx, top = c->y - c->yhot - ry;
    return {left, top, left + c->width, top + c->height};
}

// BGRA to NV12 for one area (even-aligned), in the buffer's range.
void convertArea(const std::uint8_t* src, int srcStride, PixelBuffer& dst, const Box& b) {
    auto& y = dst.planes[0];
    auto& uv = dst.planes[1];
    const std::uint8_t* s = src + size_t(b.y0) * srcStride + size_t(b.x0) * 4;
    std::uint8_t* yd = y.data + size_t(b.y0) * y.stride + b.x0;
    std::uint8_t* uvd = uv.data + size_t(b.y0 / 2) * uv.stride + b.x0;
    const int w = b.x1 - b.x0, h = b.y1 - b.y0;
    if (dst.format == PixelFormat::yuv420VideoRange) {
        libyuv::ARGBToNV12(s, srcStride, yd, y.stride, uvd, uv.stride, w, h);
        return;
    }
    // Full range: libyuv has it only as planar (J420); interleave the chroma after.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    thread_local std::vector<std::uint8_t> chroma;
    chroma.resize(size_t(cw) * ch * 2);
    libyuv::ARGBToJ420(s, srcStride, yd, y.stride, chroma.data(), cw, chroma.data() + size_t(cw) * ch, cw, w, h);
    libyuv::MergeUVPlane(chroma.data(), cw, chroma.data() + size_t(cw) * ch, cw, uvd, uv.stride, cw, ch);
}

double threadCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One buffer of the frame pool: handed downstream as a shared pointer and
// free again once nobody else holds it.
struct Slot {
    std::shared_ptr<PixelBuffer> buffer;
    std::unique_ptr<ShmImage> image; // the buffer's own shared memory (BGRA at the area size)
    Box pending;                     // changed since this buffer was last written (area coordinates)
    bool whole = true;               // nothing valid in it yet
};

} // namespace

void Stream::Impl::run(CompletionHandler started) {
    // This thread owns its X connection: it opens, uses and closes it, and
    // everything made on it (segments, pixmaps, damage) goes before it closes.
    X11::Connection x;
    auto finish = [&](std::exception_ptr error, bool reportStop) {
        std::vector<CompletionHandler> stops, applied;
        std::shared_ptr<StreamDelegate> d;
        bool requested;
        {
            std::lock_guard lock(mutex);
            state = State::ended;
            requested = stopRequested;
            stops.swap(stopHandlers);
            applied.swap(appliedHandlers);
            d = delegate.lock();
        }
        for (auto& h : applied) h(error ? error : std::make_exception_ptr(streamError(StreamErrorCode::userStopped, "the stream stopped")));
        for (auto& h : stops) h(nullptr);
        if (reportStop && !requested && error && d) {
            if (auto s = self.lock()) d->didStopWithError(*s, error);
        }
    };
    if (!x) {
        {
            std::lock_guard lock(mutex);
            state = State::ended;
        }
        if (started) started(std::make_exception_ptr(streamError(StreamErrorCode::failedToStart, "the X server cannot be reached")));
        finish(nullptr, false);
        return;
    }
    ::Display* dpy = x.get();
    ::Window root = DefaultRootWindow(dpy);
    const double cpuAtStart = threadCPUSeconds();

    int damageEvent = 0, damageError = 0;
    Damage damage = 0;
    int fixesEvent = 0, fixesError = 0;
    const bool haveFixes = XFixesQueryExtension(dpy, &fixesEvent, &fixesError);
    if (XDamageQueryExtension(dpy, &damageEvent, &damageError)) damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    XserverRegion damaged = haveFixes && damage ? XFixesCreateRegion(dpy, nullptr, 0) : 0;
    int compositeEvent = 0, compositeError = 0;
    const bool haveComposite = XCompositeQueryExtension(dpy, &compositeEvent, &compositeError);
    const bool haveShm = XShmQueryExtension(dpy);
    bool redirected = false;
    XSync(dpy, False);
    if (started) started(nullptr);

    ContentFilter f;
    StreamConfiguration cfg;
    std::unique_ptr<ShmImage> source;         // the grabbed area, BGRA (when converting or scaling)
    std::vector<std::uint8_t> plainSource;    // the same without shared memory
    std::shared_ptr<PixelBuffer> scaled;      // at the configured size, BGRA (scaling to NV12)
    std::vector<Slot> pool;
    std::unique_ptr<Backdrop> backdrop;
    std::set<std::uint32_t> excluded;
    int rx = 0, ry = 0, rw = 0, rh = 0;
    bool changed = true, idleSent = false;
    Box frameDamage;                          // this tick's changes, area coordinates
    long lastCursorSerial = -1;
    Box lastCursor;
    std::exception_ptr failure;

    auto releasePool = [&] {
        for (auto& s : pool)
            if (s.image) s.image->detach(x);
        pool.clear();
    };
    auto applyConfiguration = [&] {
        std::vector<CompletionHandler> applied;
        {
            std::lock_guard lock(mutex);
            f = filter;
            cfg = configuration;
            reconfigured = false;
            applied.swap(appliedHandlers);
        }
        const int nx = int(f.display.frame.x), ny = int(f.display.frame.y);
        const int nw = std::max(2, int(f.display.frame.width)), nh = std::max(2, int(f.display.frame.height));
        cfg.width = std::max(2, cfg.width);
        cfg.height = std::max(2, cfg.height);
        cfg.queueDepth = std::clamp(cfg.queueDepth, 1, 8);
        const bool moved = nx != rx || ny != ry || nw != rw || nh != rh;
        rx = nx, ry = ny, rw = nw, rh = nh;
        if (moved || (!source && plainSource.empty())) {
            if (source) source->detach(x);
            source = haveShm ? ShmImage::create(x, rw, rh) : nullptr;
            plainSource.assign(source ? 0 : size_t(rw) * rh * 4, 0);
        }
        releasePool();
        scaled.reset();
        excluded = std::set<std::uint32_t>(f.excludedWindows.begin(), f.excludedWindows.end());
        if (haveComposite) {
            if (!excluded.empty() && !redirected) {
                XCompositeRedirectSubwindows(dpy, root, CompositeRedirectAutomatic);
                redirected = true;
            } else if (excluded.empty() && redirected) {
                XCompositeUnredirectSubwindows(dpy, root, CompositeRedirectAutomatic);
                redirected = false;
            }
        }
        if (redirected) {
            if (!backdrop) backdrop = std::make_unique<Backdrop>(x);
            backdrop->markDirty();
            // Windows mapped, moved or gone under the holes change the backdrop
            // without damaging the root where it shows.
            XSelectInput(dpy, root, SubstructureNotifyMask);
        } else {
            if (backdrop) XSelectInput(dpy, root, NoEventMask);
            backdrop.reset();
        }
        changed = true;
        for (auto& h : applied) h(nullptr);
    };
    applyConfiguration();

    auto deliver = [&](const SampleBuffer& sample) {
        std::shared_ptr<DispatchQueue> queue;
        std::weak_ptr<StreamOutput> output;
        {
            std::lock_guard lock(mutex);
            auto it = outputs.find(OutputType::screen);
            if (it == outputs.end()) return;
            queue = it->second.queue;
            output = it->second.output;
        }
        std::weak_ptr<Stream> weakSelf = self;
        queue->async([output, weakSelf, sample] {
            auto o = output.lock();
            auto s = weakSelf.lock();
            if (o && s) o->didOutputSampleBuffer(*s, sample, OutputType::screen);
            // The output often owns this very queue, and the stream holds it too:
            // their last references must not go here, where the queue would
            // have to join its own thread.
            if ((o && o.use_count() == 1) || (s && s.use_count() == 1))
                std::thread([o = std::move(o), s = std::move(s)]() mutable {
                    o.reset();
                    s.reset();
                }).detach();
        });
    };

    // A buffer nobody downstream holds, or a new one while the pool is not full.
    auto freeSlot = [&](bool direct) -> Slot* {
        for (auto& s : pool) {
            if (s.buffer.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);
                return &s;
            }
        }
        if (int(pool.size()) >= cfg.queueDepth) return nullptr; // every buffer is still held downstream
        Slot s;
        if (direct && haveShm) s.image = ShmImage::create(x, rw, rh);
        if (s.image) {
            auto b = std::make_shared<PixelBuffer>();
            b->format = PixelFormat::bgra;
            b->width = rw;
            b->height = rh;
            b->storage = s.image->segment();
            b->planes.push_back({s.image->data(), s.image->stride(), rw, rh});
            s.buffer = std::move(b);
        } else {
            s.buffer = PixelBuffer::make(cfg.pixelFormat, cfg.width, cfg.height);
        }
        pool.push_back(std::move(s));
        return &pool.back();
    };

    auto grabInto = [&](ShmImage* image, std::uint8_t* dst, int stride) -> bool {
        if (backdrop && backdrop->coversArea()) return backdrop->grabWhole(image, dst, stride);
        if (image) return image->grab(dpy, root, rx, ry);
        return plainGrab(dpy, root, rx, ry, rw, rh, dst, stride);
    };

    // Takes the layout events (windows mapped, moved, gone) already received;
    // true when there was one. Damage events stay queued for the next look.
    auto layoutChanged = [&] {
        auto isLayout = [](::Display*, XEvent* ev, XPointer) -> Bool {
            return ev->type == MapNotify || ev->type == UnmapNotify || ev->type == ConfigureNotify ||
                   ev->type == DestroyNotify || ev->type == CirculateNotify || ev->type == ReparentNotify;
        };
        bool any = false;
        XEvent ev;
        while (XCheckIfEvent(dpy, &ev, isLayout, nullptr)) any = true;
        return any;
    };

    // What changed since the last look: the root's damage, and the windows'
    // under the holes.
    auto collectChanges = [&](const Box& areaBox) {
        if (damage) {
            bool rootDamaged = false;
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (backdrop && (ev.type == MapNotify || ev.type == UnmapNotify || ev.type == ConfigureNotify ||
                                 ev.type == DestroyNotify || ev.type == CirculateNotify || ev.type == ReparentNotify))
                    backdrop->markDirty();
                if (ev.type != damageEvent + XDamageNotify) continue;
                auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&ev);
                if (notify->damage == damage) rootDamaged = true;
                else if (backdrop && backdrop->owns(notify->damage)) backdrop->markDirty();
            }
            if (rootDamaged) {
                changed = true;
                // Only a converted picture at the area's size uses the rectangles;
                // fetching them is a round trip the other paths need not pay.
                const bool convertsChanges = cfg.pixelFormat != PixelFormat::bgra && cfg.width == rw && cfg.height == rh;
                if (damaged && convertsChanges) {
                    XDamageSubtract(dpy, damage, None, damaged);
                    int n = 0;
                    XRectangle* rects = XFixesFetchRegion(dpy, damaged, &n);
                    for (int i = 0; i < n; ++i)
                        frameDamage = frameDamage.unite(
                            Box{rects[i].x - rx, rects[i].y - ry, rects[i].x - rx + rects[i].width, rects[i].y - ry + rects[i].height}.clip(areaBox));
                    if (rects) XFree(rects);
                } else {
                    XDamageSubtract(dpy, damage, None, None);
                    frameDamage = areaBox;
                }
                if (backdrop && !frameDamage.clip(backdrop->bounds()).empty()) backdrop->markDirty();
            }
        } else {
            changed = true;
            frameDamage = areaBox;
        }
        if (backdrop && backdrop->dirty()) {
            backdrop->refresh(excluded, Box{rx, ry, rx + rw, ry + rh});
            frameDamage = frameDamage.unite(backdrop->bounds());
            changed = true;
        }
    };
    // The pointer sends no event: it is looked at on each tick and for each
    // frame it is drawn into.
    auto lookAtPointer = [&](const Box& areaBox) -> XFixesCursorImage* {
        XFixesCursorImage* cursor = nullptr;
        if (cfg.showsCursor && haveFixes) {
            cursor = XFixesGetCursorImage(dpy);
            if (cursor) {
                const Box now = cursorBox(cursor, rx, ry);
                if (long(cursor->cursor_serial) != lastCursorSerial || now.x0 != lastCursor.x0 || now.y0 != lastCursor.y0) {
                    changed = true;
                    frameDamage = frameDamage.unite(lastCursor.clip(areaBox)).unite(now.clip(areaBox));
                }
            }
        } else if (!lastCursor.empty()) {
            frameDamage = frameDamage.unite(lastCursor.clip(areaBox)); // the pointer drawn last time goes
            lastCursor = {};
            changed = true;
        }
        return cursor;
    };

    // nextGrab is the earliest time of the next frame; from then on a change
    // is grabbed as soon as its damage arrives. Sampling on the interval's
    // ticks instead beat against a screen that changes at the capture's own
    // rate: two changes fell between two ticks and the next tick found none
    // (about 45 of 60 frames a second at 1080p60).
    auto nextGrab = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> retryAt; // every buffer was held downstream
    while (true) {
        {
            std::unique_lock lock(mutex);
            wake.wait_until(lock, retryAt.value_or(nextGrab), [&] { return stopRequested || reconfigured; });
            if (stopRequested) break;
            if (reconfigured) {
                lock.unlock();
                applyConfiguration();
                continue;
            }
        }
        const auto interval = std::max(cfg.minimumFrameInterval, Duration(std::chrono::milliseconds(1)));
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        const Box areaBox{0, 0, rw, rh};

        // Until something changes. The first look is at once; after each
        // further interval without a change the pointer is looked at again
        // and a still screen gives its one idle sample.
        auto tick = std::chrono::steady_clock::now();
        bool firstLook = true, interrupted = false;
        XFixesCursorImage* cursor = nullptr;
        while (true) {
            const auto now = std::chrono::steady_clock::now();
            const bool onTick = now >= tick;
            if (onTick && cursor) {
                XFree(cursor);
                cursor = nullptr;
            }
            if (onTick) cursor = lookAtPointer(areaBox);
            collectChanges(areaBox);
            if (x.failed() || changed) break;
            if (onTick) {
                if (!firstLook && !idleSent) {
                    idleSent = true;
                    SampleBuffer idle;
                    idle.attachments = std::vector<FrameInfo>{FrameInfo{std::int64_t(FrameStatus::idle), {}, 1.0}};
                    idle.presentationTime = uptimeSeconds();
                    deliver(idle);
                }
                firstLook = false;
                tick += step;
                if (tick <= now) tick = now + step;
            }
            if (QLength(dpy) > 0) continue; // events read with a reply above
            XFlush(dpy);
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFD, POLLIN, 0}};
            const auto left = std::max(std::chrono::steady_clock::duration::zero(), tick - std::chrono::steady_clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            if (::ppoll(fds, wakeFD >= 0 ? 2 : 1, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wakeFD, &count, sizeof count);
                std::lock_guard lock(mutex);
                if (stopRequested || reconfigured) {
                    interrupted = true;
                    break;
                }
            }
        }
        if (interrupted) {
            if (cursor) XFree(cursor);
            continue; // the wait above sees the stop or the new settings at once
        }
        if (!cursor && !x.failed()) cursor = lookAtPointer(areaBox); // drawn into this frame
        if (x.failed()) {
            if (cursor) XFree(cursor);
            failure = std::make_exception_ptr(streamError(StreamErrorCode::connectionInterrupted, "the X server connection was lost"));
            break;
        }
        // Every buffer keeps what changed since it was last written.
        for (auto& s : pool) s.pending = s.pending.unite(frameDamage);
        frameDamage = {};
        const bool sameSize = cfg.width == rw && cfg.height == rh;
        const bool direct = sameSize && cfg.pixelFormat == PixelFormat::bgra;
        Slot* slot = freeSlot(direct);
        if (!slot) {
            if (cursor) XFree(cursor);
            // Soon again, not a whole interval later: by then the screen's
            // next change had come and this one was lost with the wait.
            retryAt = std::chrono::steady_clock::now() +
                      std::min(step / 8, std::chrono::steady_clock::duration(std::chrono::milliseconds(2)));
            continue; // changed stays set
        }
        const auto grabAt = std::chrono::steady_clock::now();
        // On the interval's grid: a grab a little late leaves the next one
        // its place on the grid; one further behind starts a new grid. The
        // interval shortens by a quarter at most (less a millisecond), as
        // much as the WebRTC sender's frame-rate limit takes early: a frame
        // closer than that was grabbed only to be dropped there.
        nextGrab = std::max(nextGrab + step, grabAt + step * 3 / 4 + std::chrono::milliseconds(1));
        retryAt.reset();
        const double pts = uptimeSeconds();
        // Direct: the server writes the frame into the buffer handed downstream.
        ShmImage* target = direct ? slot->image.get() : source.get();
        std::uint8_t* pixels = direct ? slot->buffer->planes[0].data : source ? source->data() : plainSource.data();
        const int stride = direct ? slot->buffer->planes[0].stride : source ? source->stride() : rw * 4;
        bool grabbed = grabInto(target, pixels, stride);
        // A window mapped or moved just before the grab is in it before its event is read (the grab's
        // reply comes after that event): an excluded window would show for a frame. The layout under
        // the holes is read again and the frame grabbed again.
        for (int again = 0; grabbed && backdrop && again < 3 && layoutChanged(); ++again) {
            backdrop->refresh(excluded, Box{rx, ry, rx + rw, ry + rh});
            for (auto& s : pool) s.pending = s.pending.unite(backdrop->bounds());
            grabbed = grabInto(target, pixels, stride);
        }
        if (!grabbed) {
            if (cursor) XFree(cursor);
            // Most often the display has gone or shrunk below the area.
            auto displays = listDisplays(dpy);
            bool inside = false;
            for (const auto& d : displays)
                inside = inside || (rx >= d.frame.x && ry >= d.frame.y && rx + rw <= d.frame.x + d.frame.width &&
                                    ry + rh <= d.frame.y + d.frame.height);
            failure = std::make_exception_ptr(
                x.failed() ? streamError(StreamErrorCode::connectionInterrupted, "the X server connection was lost")
                : inside   ? streamError(StreamErrorCode::internalError, "the screen could not be read")
                           : streamError(StreamErrorCode::noCaptureSource, "the captured display is gone"));
            break;
        }
        if (backdrop && !backdrop->coversArea() && !backdrop->holes().empty()) backdrop->paint(pixels, stride);
        if (cursor) {
            lastCursorSerial = long(cursor->cursor_serial);
            lastCursor = cursorBox(cursor, rx, ry);
            drawCursor(cursor, rx, ry, pixels, stride, rw, rh);
            XFree(cursor);
        }
        changed = false;
        idleSent = false;

        auto& out = *slot->buffer;
        if (!sameSize) {
            // Scaled: the whole picture, through a scaled BGRA copy for NV12.
            auto* target = cfg.pixelFormat == PixelFormat::bgra ? &out : nullptr;
            if (!target) {
                if (!scaled) scaled = PixelBuffer::make(PixelFormat::bgra, cfg.width, cfg.height);
                target = scaled.get();
            }
            libyuv::ARGBScale(pixels, stride, rw, rh, target->planes[0].data, target->planes[0].stride, cfg.width,
                              cfg.height, libyuv::kFilterBilinear);
            if (cfg.pixelFormat != PixelFormat::bgra) convertArea(target->planes[0].data, target->planes[0].stride, out, Box{0, 0, cfg.width, cfg.height});
        } else if (!direct) {
            // The buffer still holds its last picture: convert only what changed since.
            Box area = slot->whole ? areaBox : slot->pending.clip(areaBox);
            area.x0 &= ~1, area.y0 &= ~1;
            area.x1 = std::min(rw, (area.x1 + 1) & ~1), area.y1 = std::min(rh, (area.y1 + 1) & ~1);
            if (!area.empty()) convertArea(pixels, stride, out, area);
        }
        slot->whole = false;
        slot->pending = {};
        framesMade += 1;
        cpuSeconds = threadCPUSeconds() - cpuAtStart;

        SampleBuffer sample;
        sample.attachments = std::vector<FrameInfo>{
            FrameInfo{std::int64_t(FrameStatus::complete), Rect{0, 0, double(rw), double(rh)}, 1.0}};
        sample.imageBuffer = slot->buffer;
        sample.presentationTime = pts;
        deliver(sample);
    }

    releasePool();
    if (source) source->detach(x);
    backdrop.reset();
    if (!x.failed()) {
        if (redirected) XCompositeUnredirectSubwindows(dpy, root, CompositeRedirectAutomatic);
        if (damaged) XFixesDestroyRegion(dpy, damaged);
        if (damage) XDamageDestroy(dpy, damage);
        XSync(dpy, False);
    }
    finish(failure, true);
}

// ---------------------------------------------------------------- raw grabber

struct RawGrabber::Impl {
    X11::Connection x;
    std::unique_ptr<ShmImage> image;
    std::vector<std::uint8_t> plain;
    int x0 = 0, y0 = 0, w = 0, h = 0;
    ~Impl() {
        if (image) image->detach(x);
    }
};

RawGrabber::RawGrabber(int x, int y, int width, int height) : impl_(std::make_unique<Impl>()) {
    if (!impl_->x) throw streamError(StreamErrorCode::failedToStart, "the X server cannot be reached");
    impl_->x0 = x, impl_->y0 = y, impl_->w = width, impl_->h = height;
    if (XShmQueryExtension(impl_->x.get())) impl_->image = ShmImage::create(impl_->x, width, height);
    if (!impl_->image) impl_->plain.assign(size_t(width) * height * 4, 0);
}

RawGrabber::~RawGrabber() = default;

const std::uint8_t* RawGrabber::grab() {
    ::Display* dpy = impl_->x.get();
    const bool ok = impl_->image ? impl_->image->grab(dpy, DefaultRootWindow(dpy), impl_->x0, impl_->y0)
                                 : plainGrab(dpy, DefaultRootWindow(dpy), impl_->x0, impl_->y0, impl_->w, impl_->h,
                                             impl_->plain.data(), impl_->w * 4);
    if (!ok) throw streamError(StreamErrorCode::internalError, "the screen could not be read");
    return impl_->image ? impl_->image->data() : impl_->plain.data();
}

} // namespace Platform::ScreenCapture
