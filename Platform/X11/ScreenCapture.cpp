#include "Platform/X11/ScreenCapture.h"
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
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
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
        b->storage = std::make_shared<std::vector<std::uint8_t>>(size_t(width) * height * 4);
        b->planes.push_back({b->storage->data(), width * 4, width, height});
    } else {
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        b->storage = std::make_shared<std::vector<std::uint8_t>>(size_t(width) * height + size_t(cw) * 2 * ch);
        b->planes.push_back({b->storage->data(), width, width, height});
        b->planes.push_back({b->storage->data() + size_t(width) * height, cw * 2, cw, ch});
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
            d.displayID = m.noutput > 0 ? std::uint32_t(m.outputs[0]) : std::uint32_t(i + 1);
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
    impl_->wake.notify_all();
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
            impl_->wake.notify_all();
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
            impl.wake.notify_all();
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

// A BGRA image of a screen area grabbed through shared memory (or plainly
// when the server has no shared memory).
class ScreenGrab {
public:
    ScreenGrab(::Display* dpy, int x, int y, int w, int h) : dpy_(dpy), x_(x), y_(y), w_(w), h_(h) {
        int screen = DefaultScreen(dpy);
        if (XShmQueryExtension(dpy)) {
            image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
                                     nullptr, &shm_, unsigned(w), unsigned(h));
            if (image_) {
                shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * h, IPC_CREAT | 0600);
                if (shm_.shmid >= 0) {
                    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
                    shm_.readOnly = False;
                    if (shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm_)) {
                        XSync(dpy, False);
                        shmctl(shm_.shmid, IPC_RMID, nullptr); // freed once both sides detach
                        attached_ = true;
                    }
                }
                if (!attached_) release();
            }
        }
    }
    ~ScreenGrab() { release(); }

    // The grabbed pixels (BGRA, 32 bits a pixel) or null on failure.
    XImage* grab() {
        if (attached_) {
            if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, x_, y_, AllPlanes)) return nullptr;
            return image_->bits_per_pixel == 32 ? image_ : nullptr;
        }
        if (plain_) XDestroyImage(plain_);
        plain_ = XGetImage(dpy_, DefaultRootWindow(dpy_), x_, y_, unsigned(w_), unsigned(h_), AllPlanes, ZPixmap);
        return plain_ && plain_->bits_per_pixel == 32 ? plain_ : nullptr;
    }

private:
    void release() {
        if (attached_) XShmDetach(dpy_, &shm_);
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (!attached_ && shm_.shmid > 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (plain_) XDestroyImage(plain_);
        image_ = plain_ = nullptr;
        shm_ = {};
        attached_ = false;
    }
    ::Display* dpy_;
    int x_, y_, w_, h_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    XImage* plain_ = nullptr;
    bool attached_ = false;
};

void copyImage(const XImage* img, std::uint8_t* dst, int dstStride, int w, int h) {
    libyuv::ARGBCopy(reinterpret_cast<const std::uint8_t*>(img->data), img->bytes_per_line, dst, dstStride, w, h);
}

// Repaints the areas of the excluded windows from the other windows' own
// pixmaps (kept by composite redirection), bottom to top, over black: what
// the root itself showed there is not kept by the server.
void paintOverExcluded(::Display* dpy, const std::set<std::uint32_t>& excluded, int rx, int ry, int rw, int rh,
                       std::uint8_t* dst, int stride) {
    ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return;
    struct Box {
        ::Window window;
        int x0, y0, x1, y1;
    };
    std::vector<Box> visible, holes;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        Box b{children[i], a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width};
        (excluded.count(std::uint32_t(children[i])) ? holes : visible).push_back(b);
    }
    if (children) XFree(children);
    for (const auto& h : holes) {
        const int hx0 = std::max(h.x0, rx), hy0 = std::max(h.y0, ry);
        const int hx1 = std::min(h.x1, rx + rw), hy1 = std::min(h.y1, ry + rh);
        if (hx0 >= hx1 || hy0 >= hy1) continue;
        for (int y = hy0; y < hy1; ++y) std::memset(dst + size_t(y - ry) * stride + size_t(hx0 - rx) * 4, 0, size_t(hx1 - hx0) * 4);
        for (const auto& w : visible) {
            const int x0 = std::max(w.x0, hx0), y0 = std::max(w.y0, hy0);
            const int x1 = std::min(w.x1, hx1), y1 = std::min(w.y1, hy1);
            if (x0 >= x1 || y0 >= y1) continue;
            Pixmap pm = XCompositeNameWindowPixmap(dpy, w.window);
            XImage* img = XGetImage(dpy, pm, x0 - w.x0, y0 - w.y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
            if (img && img->bits_per_pixel == 32)
                copyImage(img, dst + size_t(y0 - ry) * stride + size_t(x0 - rx) * 4, stride, x1 - x0, y1 - y0);
            if (img) XDestroyImage(img);
            XFreePixmap(dpy, pm);
        }
    }
}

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
            d[3] = 0xFF;
        }
    }
}

void setOpaque(std::uint8_t* dst, int stride, int w, int h) {
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = dst + size_t(y) * stride;
        for (int x = 0; x < w; ++x) row[x * 4 + 3] = 0xFF;
    }
}

} // namespace

void Stream::Impl::run(CompletionHandler started) {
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

    int damageEvent = 0, damageError = 0;
    Damage damage = 0;
    if (XDamageQueryExtension(dpy, &damageEvent, &damageError)) damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    int fixesEvent = 0, fixesError = 0;
    const bool haveFixes = XFixesQueryExtension(dpy, &fixesEvent, &fixesError);
    int compositeEvent = 0, compositeError = 0;
    const bool haveComposite = XCompositeQueryExtension(dpy, &compositeEvent, &compositeError);
    bool redirected = false;
    XSync(dpy, False);
    if (started) started(nullptr);

    ContentFilter f;
    StreamConfiguration cfg;
    std::unique_ptr<ScreenGrab> grabber;
    std::shared_ptr<PixelBuffer> source;      // the grabbed area, BGRA
    std::shared_ptr<PixelBuffer> scaled;      // at the configured size, BGRA (when converting)
    std::vector<std::shared_ptr<PixelBuffer>> pool;
    int rx = 0, ry = 0, rw = 0, rh = 0;
    bool changed = true, idleSent = false;
    long lastCursorSerial = -1;
    int lastCursorX = -1, lastCursorY = -1;
    auto nextTick = std::chrono::steady_clock::now();
    std::exception_ptr failure;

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
        if (!grabber || nx != rx || ny != ry || nw != rw || nh != rh) {
            rx = nx, ry = ny, rw = nw, rh = nh;
            grabber = std::make_unique<ScreenGrab>(dpy, rx, ry, rw, rh);
            source = PixelBuffer::make(PixelFormat::bgra, rw, rh);
        }
        cfg.width = std::max(2, cfg.width);
        cfg.height = std::max(2, cfg.height);
        cfg.queueDepth = std::clamp(cfg.queueDepth, 1, 8);
        pool.clear();
        scaled.reset();
        if (haveComposite) {
            if (!f.excludedWindows.empty() && !redirected) {
                XCompositeRedirectSubwindows(dpy, root, CompositeRedirectAutomatic);
                redirected = true;
            } else if (f.excludedWindows.empty() && redirected) {
                XCompositeUnredirectSubwindows(dpy, root, CompositeRedirectAutomatic);
                redirected = false;
            }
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
        });
    };

    auto freeBuffer = [&]() -> std::shared_ptr<PixelBuffer> {
        for (auto& b : pool) {
            if (b.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);
                return b;
            }
        }
        if (int(pool.size()) < cfg.queueDepth) {
            pool.push_back(PixelBuffer::make(cfg.pixelFormat, cfg.width, cfg.height));
            return pool.back();
        }
        return nullptr; // every buffer is still held downstream: skip this frame
    };

    while (true) {
        {
            std::unique_lock lock(mutex);
            wake.wait_until(lock, nextTick, [&] { return stopRequested || reconfigured; });
            if (stopRequested) break;
            if (reconfigured) {
                lock.unlock();
                applyConfiguration();
                continue;
            }
        }
        const auto interval = std::max(cfg.minimumFrameInterval, Duration(std::chrono::milliseconds(1)));
        // From the time this tick really began: a late wake-up must not bring
        // the next frame closer than the minimum interval.
        nextTick = std::max(nextTick, std::chrono::steady_clock::now()) +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);

        // Unchanged screen: no new picture.
        if (damage) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == damageEvent + XDamageNotify) changed = true;
            }
            XDamageSubtract(dpy, damage, None, None);
        } else {
            changed = true;
        }
        XFixesCursorImage* cursor = nullptr;
        if (cfg.showsCursor && haveFixes) {
            cursor = XFixesGetCursorImage(dpy);
            if (cursor && (long(cursor->cursor_serial) != lastCursorSerial || cursor->x != lastCursorX ||
                           cursor->y != lastCursorY))
                changed = true;
        }
        if (x.failed()) {
            if (cursor) XFree(cursor);
            failure = std::make_exception_ptr(streamError(StreamErrorCode::connectionInterrupted, "the X server connection was lost"));
            break;
        }
        if (!changed) {
            if (cursor) XFree(cursor);
            if (!idleSent) {
                idleSent = true;
                SampleBuffer idle;
                idle.attachments = std::vector<FrameInfo>{FrameInfo{std::int64_t(FrameStatus::idle), {}, 1.0}};
                idle.presentationTime = uptimeSeconds();
                deliver(idle);
            }
            continue;
        }
        auto out = freeBuffer();
        if (!out) {
            if (cursor) XFree(cursor);
            continue; // changed stays set: the next tick tries again
        }
        const double pts = uptimeSeconds();
        auto& sp = source->planes[0];
        {
            XImage* img = grabber->grab();
            if (!img) {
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
            copyImage(img, sp.data, sp.stride, rw, rh);
        }
        if (!f.excludedWindows.empty() && redirected) {
            std::set<std::uint32_t> excluded(f.excludedWindows.begin(), f.excludedWindows.end());
            paintOverExcluded(dpy, excluded, rx, ry, rw, rh, sp.data, sp.stride);
        }
        if (cursor) {
            lastCursorSerial = long(cursor->cursor_serial);
            lastCursorX = cursor->x;
            lastCursorY = cursor->y;
            drawCursor(cursor, rx, ry, sp.data, sp.stride, rw, rh);
            XFree(cursor);
        }
        changed = false;
        idleSent = false;

        const PixelBuffer* bgra = source.get();
        if (cfg.width != rw || cfg.height != rh) {
            auto& target = cfg.pixelFormat == PixelFormat::bgra ? out : scaled;
            if (!target) target = PixelBuffer::make(PixelFormat::bgra, cfg.width, cfg.height);
            libyuv::ARGBScale(sp.data, sp.stride, rw, rh, target->planes[0].data, target->planes[0].stride, cfg.width,
                              cfg.height, libyuv::kFilterBilinear);
            bgra = target.get();
        } else if (cfg.pixelFormat == PixelFormat::bgra) {
            libyuv::ARGBCopy(sp.data, sp.stride, out->planes[0].data, out->planes[0].stride, rw, rh);
            bgra = out.get();
        }
        if (cfg.pixelFormat == PixelFormat::bgra) setOpaque(out->planes[0].data, out->planes[0].stride, cfg.width, cfg.height);
        else convertBGRAToNV12(*bgra, *out);

        SampleBuffer sample;
        sample.attachments = std::vector<FrameInfo>{
            FrameInfo{std::int64_t(FrameStatus::complete), Rect{0, 0, double(rw), double(rh)}, 1.0}};
        sample.imageBuffer = out;
        sample.presentationTime = pts;
        deliver(sample);
    }

    grabber.reset();
    if (!x.failed()) {
        if (redirected) XCompositeUnredirectSubwindows(dpy, root, CompositeRedirectAutomatic);
        if (damage) XDamageDestroy(dpy, damage);
        XSync(dpy, False);
    }
    finish(failure, true);
}

// ---------------------------------------------------------------- raw grabber

struct RawGrabber::Impl {
    X11::Connection x;
    std::unique_ptr<ScreenGrab> grab;
};

RawGrabber::RawGrabber(int x, int y, int width, int height) : impl_(std::make_unique<Impl>()) {
    if (!impl_->x) throw streamError(StreamErrorCode::failedToStart, "the X server cannot be reached");
    impl_->grab = std::make_unique<ScreenGrab>(impl_->x.get(), x, y, width, height);
}

RawGrabber::~RawGrabber() = default;

const std::uint8_t* RawGrabber::grab() {
    XImage* img = impl_->grab->grab();
    if (!img) throw streamError(StreamErrorCode::internalError, "the screen could not be read");
    return reinterpret_cast<const std::uint8_t*>(img->data);
}

} // namespace Platform::ScreenCapture
