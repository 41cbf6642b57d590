#include "Platform/X11/XNoticeWatcher.h"
#include "Platform/X11/ActiveWindow.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace Platform::X11 {

struct XNoticeWatcher::Impl {
    Handler handler;
    std::optional<std::string> displayName;
    Duration dpmsPoll;
    int wake[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false, opened = false;
    std::thread thread;

    ~Impl() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void announce(bool open) {
        {
            std::lock_guard lock(mutex);
            started = true;
            opened = open;
        }
        ready.notify_all();
    }

    void run() {
        Connection x(displayName);
        ::Display* dpy = x ? x.get() : nullptr;
        if (!dpy) {
            announce(false);
            return;
        }
        ::Window root = DefaultRootWindow(dpy);
        const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        XSelectInput(dpy, root, PropertyChangeMask);
        int rrEvent = 0, rrError = 0;
        const bool randr = XRRQueryExtension(dpy, &rrEvent, &rrError);
        if (randr) XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
        int dpmsEvent = 0, dpmsError = 0;
        const bool dpms = DPMSQueryExtension(dpy, &dpmsEvent, &dpmsError) && DPMSCapable(dpy);
        int ssEvent = 0, ssError = 0;
        const bool saver = !dpms && XScreenSaverQueryExtension(dpy, &ssEvent, &ssError);
        if (saver) XScreenSaverSelectInput(dpy, root, ScreenSaverNotifyMask);
        XSync(dpy, False);
        // Announced only once the masks are set, so no change right after start is missed.
        announce(true);

        bool dark = false;
        auto setDark = [&](bool now) {
            if (now == dark) return;
            dark = now;
            handler(now ? Notice::screensSlept : Notice::screensWoke);
        };
        const int timeoutMS = int(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(dpmsPoll).count()));
        for (;;) {
            while (XPending(dpy) > 0 && !x.failed()) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type == PropertyNotify && event.xproperty.atom == active) {
                    handler(Notice::activeWindowChanged);
                } else if (randr && event.type == rrEvent + RRScreenChangeNotify) {
                    XRRUpdateConfiguration(&event);
                    handler(Notice::screenChanged);
                } else if (saver && event.type == ssEvent + ScreenSaverNotify) {
                    const auto* notify = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event);
                    setDark(notify->state == ScreenSaverOn);
                }
            }
            if (x.failed()) return;
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, dpms ? timeoutMS : -1);
            if (n < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (dpms) {
                CARD16 level = DPMSModeOn;
                BOOL enabled = False;
                if (DPMSInfo(dpy, &level, &enabled)) setDark(enabled && level != DPMSModeOn);
            }
        }
    }
};

std::unique_ptr<XNoticeWatcher> XNoticeWatcher::start(Handler handler, const std::optional<std::string>& displayName,
                                                      Duration dpmsPoll) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->displayName = displayName;
    impl->dpmsPoll = dpmsPoll;
    if (::pipe(impl->wake) != 0) return nullptr;
    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->run(); });
    bool opened = false;
    {
        std::unique_lock lock(raw->mutex);
        raw->ready.wait(lock, [raw] { return raw->started; });
        opened = raw->opened;
    }
    if (!opened) {
        raw->thread.join();
        return nullptr;
    }
    return std::unique_ptr<XNoticeWatcher>(new XNoticeWatcher(std::move(impl)));
}

XNoticeWatcher::XNoticeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XNoticeWatcher::~XNoticeWatcher() {
    const char byte = 1;
    (void)!::write(impl_->wake[1], &byte, 1);
    impl_->thread.join();
}

std::optional<std::string> XNoticeWatcher::activeApplication(const std::optional<std::string>& displayName) {
    ActiveWindowReader reader(displayName);
    auto active = reader.read();
    return active ? active->windowClass : std::nullopt;
}

} // namespace Platform::X11
