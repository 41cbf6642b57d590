// Local input to the host's X server: an XTest pointer motion or key press on
// the viewer's display goes through the viewer's window (Qt, the remote input
// item and view) to the host's input executor on a second Xvfb, until that
// server shows it; beside the host's bare injection (XTest on the host's
// server alone) on the same servers. The network between them is the peer
// benchmarks' part. Median and p95 of each, and their ratio; for the key
// press also its two stages (until the window's input view sends it, and the
// executor's handling), and the executor alone on a stream of key events
// beside bare XTest key events. The key press is measured twice: as the
// pointer is (the viewer's loop asks the host's server until it shows the
// key, the bare key straight after the last), and after the same rest on
// both sides with the host's server watched off the viewer's loop.
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/Window.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/QtDisplay.h"
#include "testing/Xvfb.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;

namespace {

// The viewer's sends go straight to the host's executor.
class ExecutorTarget : public RemoteInputTarget {
public:
    std::shared_ptr<RemoteInputExecutor> ex;
    DisplayGeometry geometry;
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    bool canControl() const override { return true; }
    bool screenLocked() const override { return false; }
    bool hasVideo() const override { return true; }
    UUID inputRevision() const override { return revision; }
    std::optional<UUID> inputEpoch() const override { return geometry.epoch; }
    UUID generation() const override { return revision; }
    bool windowsAttached() const override { return false; }
    bool desktopInputSupported() const override { return true; }
    bool middleMouseSupported() const override { return true; }
    DesktopInputProfile profile() const override { return {}; }
    void sendInput(const RemoteInputRequest& r) override {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = r.kind;
        e.createdAtMS = Platform::wallMilliseconds();
        e.point = r.point;
        e.keyCode = r.keyCode;
        e.modifiers = r.modifiers;
        e.clickCount = r.clickCount;
        if (!e.isValid()) return;
        const auto at = Clock::now();
        ex->handle(e, r.kind == InputKind::mouseMove);
        if (r.kind == InputKind::keyDown && !keyDownSent) {
            keyDownSent = at;
            keyDownHandled = Clock::now();
        }
    }
    // The first key press the view sent since the last reset: when, and when the executor had handled it.
    std::optional<Clock::time_point> keyDownSent;
    Clock::time_point keyDownHandled;
    void syncDesktopModifiers(KeyModifiers) override {}
    void sendReleaseAll() override {}
    void releaseRemoteInput() override {}
    void requestInputSource(bool) override {}
    void monitorWindowClosed(std::optional<std::uint32_t>) override {}
    void refreshVideoSurface() override {}
    void updateWorkspaceSize(const UUID&, double, double) override {}
    void clearPrimaryMonitorClosed() override {}
    UUID revision = UUID::random();
};

struct Setup {
    std::string why;
    std::unique_ptr<Testing::Xvfb> hostX;
    Display* viewerDisplay = nullptr; // the local user's XTest
    Display* hostDisplay = nullptr;   // watching the host's server, and the bare injection
    std::shared_ptr<ExecutorTarget> target = std::make_shared<ExecutorTarget>();
    std::unique_ptr<Platform::UI::Window> window;
    std::shared_ptr<Platform::UI::RemoteInputItem> item;
    std::shared_ptr<MacAssistanceInputView> view;
    bool ready = false;

    Setup() {
        auto* app = Testing::qtApplication(&why);
        hostX = Testing::Xvfb::start(1600, 900, &why);
        if (!app || !hostX) return;
        viewerDisplay = XOpenDisplay(app->displayName().c_str());
        hostDisplay = XOpenDisplay(hostX->displayName().c_str());
        std::shared_ptr<Platform::XInput::XTestInjector> injector = Platform::XInput::XTestInjector::make(hostX->displayName());
        auto lock = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
        target->ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices(injector, lock));
        target->geometry = DisplayGeometry{UUID::random(), 1, 0, 0, 1600, 900, 1600, 900};
        target->ex->beginSession(target->session, target->geometry, true);
        window = Platform::UI::Window::make("Zorvik bench", 1600, 900);
        item = Platform::UI::RemoteInputItem::make();
        item->fill(window->contentItem());
        view = MacAssistanceInputView::make(target, nullptr);
        item->setSink(view);
        view->setWindow(item.get());
        window->show();
        auto& loop = Platform::MainActor::loop();
        ready = loop.runUntil([&] { return window->exposed() && window->active(); }, std::chrono::seconds(10));
        view->syncInputState();
        loop.runUntil([&] { return item->focusOwner() == Platform::XInput::ViewInputWindow::Focus::view; },
                      std::chrono::seconds(5));
        ready = ready && viewerDisplay && hostDisplay && target->ex->enabled &&
                item->focusOwner() == Platform::XInput::ViewInputWindow::Focus::view;
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

std::map<std::string, std::vector<double>> samples;

std::pair<int, int> hostPointer(Display* d) {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}
bool hostKeyDown(Display* d, KeyCode k) {
    char keys[32];
    XQueryKeymap(d, keys);
    return keys[k / 8] & (1 << (k % 8));
}

// Runs the viewer's loop until the host's server shows what was posted; seconds, or negative when it never did.
double until(Clock::time_point t0, const std::function<bool()>& seen) {
    auto& loop = Platform::MainActor::loop();
    if (!loop.runUntil(seen, std::chrono::seconds(2))) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void measure(benchmark::State& state, const char* name, const std::function<double(int)>& once) {
    if (!setup().ready) return state.SkipWithError(("no Xvfb or Qt: " + setup().why).c_str());
    int i = 0;
    for (auto _ : state) {
        const double s = once(i++);
        if (s < 0) return state.SkipWithError("the host's server did not show the input");
        state.SetIterationTime(s);
        samples[name].push_back(s);
    }
}

// Pointer positions the picture maps one to one onto the host's display.
int xAt(int i) { return 100 + (i * 37) % 1400; }

void BM_WindowMotionToHost(benchmark::State& state) {
    auto& s = setup();
    measure(state, "windowMotion", [&s](int i) {
        const int x = xAt(i), y = 200 + (i * 13) % 500;
        const auto t0 = Clock::now();
        XTestFakeMotionEvent(s.viewerDisplay, -1, x, y, CurrentTime);
        XFlush(s.viewerDisplay);
        return until(t0, [&] { auto p = hostPointer(s.hostDisplay); return std::abs(p.first - x) <= 1 && std::abs(p.second - y) <= 1; });
    });
}
BENCHMARK(BM_WindowMotionToHost)->UseManualTime()->Iterations(200);

void BM_BareMotionOnHost(benchmark::State& state) {
    auto& s = setup();
    measure(state, "bareMotion", [&s](int i) {
        const int x = xAt(i), y = 200 + (i * 13) % 500;
        const auto t0 = Clock::now();
        XTestFakeMotionEvent(s.hostDisplay, -1, x, y, CurrentTime);
        XFlush(s.hostDisplay);
        return until(t0, [&] { return hostPointer(s.hostDisplay) == std::pair(x, y); });
    });
}
BENCHMARK(BM_BareMotionOnHost)->UseManualTime()->Iterations(200);

void BM_WindowKeyToHost(benchmark::State& state) {
    auto& s = setup();
    const KeyCode viewerA = XKeysymToKeycode(s.viewerDisplay, XK_a), hostA = XKeysymToKeycode(s.hostDisplay, XK_a);
    measure(state, "windowKey", [&](int) {
        s.target->keyDownSent.reset();
        const auto t0 = Clock::now();
        XTestFakeKeyEvent(s.viewerDisplay, viewerA, True, CurrentTime);
        XFlush(s.viewerDisplay);
        // The viewer's loop runs no event of its own while it waits for the host's server to answer.
        std::optional<Clock::time_point> firstAnswer;
        const double down = until(t0, [&] {
            const bool seen = hostKeyDown(s.hostDisplay, hostA);
            if (!firstAnswer) firstAnswer = Clock::now();
            return seen;
        });
        if (down >= 0 && firstAnswer)
            samples["windowKeyFirstAnswer"].push_back(std::chrono::duration<double>(*firstAnswer - t0).count());
        if (down >= 0 && s.target->keyDownSent) {
            const auto sent = *s.target->keyDownSent;
            samples["windowKeyUntilSent"].push_back(std::chrono::duration<double>(sent - t0).count());
            samples["windowKeyExecutor"].push_back(std::chrono::duration<double>(s.target->keyDownHandled - sent).count());
        }
        // Released at once, and a little later pressed again: not an auto-repeat.
        XTestFakeKeyEvent(s.viewerDisplay, viewerA, False, CurrentTime);
        XFlush(s.viewerDisplay);
        until(Clock::now(), [&] { return !hostKeyDown(s.hostDisplay, hostA); });
        Platform::MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(5));
        return down;
    });
}
BENCHMARK(BM_WindowKeyToHost)->UseManualTime()->Iterations(200);

void BM_BareKeyOnHost(benchmark::State& state) {
    auto& s = setup();
    const KeyCode hostA = XKeysymToKeycode(s.hostDisplay, XK_a);
    measure(state, "bareKey", [&](int) {
        const auto t0 = Clock::now();
        XTestFakeKeyEvent(s.hostDisplay, hostA, True, CurrentTime);
        XFlush(s.hostDisplay);
        const double down = until(t0, [&] { return hostKeyDown(s.hostDisplay, hostA); });
        XTestFakeKeyEvent(s.hostDisplay, hostA, False, CurrentTime);
        XSync(s.hostDisplay, False);
        return down;
    });
}
BENCHMARK(BM_BareKeyOnHost)->UseManualTime()->Iterations(200);

// The host's key presses and releases as its server reports them (XInput 2
// raw events), seen by a thread of its own on its own connection: the
// viewer's loop is not held up by asking the host's server, and the stamp is
// taken when the server reports, on both rows alike.
class HostKeyWatch {
public:
    explicit HostKeyWatch(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        int op = 0, ev = 0, err = 0, major = 2, minor = 0;
        if (!d_ || !XQueryExtension(d_, "XInputExtension", &op, &ev, &err) || XIQueryVersion(d_, &major, &minor) != Success)
            return;
        opcode_ = op;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
        XSync(d_, False);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~HostKeyWatch() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) close(stop_);
        if (d_) XCloseDisplay(d_);
    }
    bool ready() const { return thread_.joinable(); }
    // Forgets what was seen; the next press and release are stamped.
    void arm() {
        press.store(0);
        release.store(0);
    }
    static std::int64_t nanos(Clock::time_point t) { return t.time_since_epoch().count(); }
    std::atomic<std::int64_t> press{0}, release{0}; // steady clock, nanoseconds; 0 while not seen

private:
    void run() {
        pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                const auto at = nanos(Clock::now());
                if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_) continue;
                std::int64_t none = 0;
                if (e.xcookie.evtype == XI_RawKeyPress) press.compare_exchange_strong(none, at);
                else if (e.xcookie.evtype == XI_RawKeyRelease) release.compare_exchange_strong(none, at);
                Platform::MainActor::post([] {}); // wakes the viewer's loop to look
            }
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }
    Display* d_ = nullptr;
    int opcode_ = 0;
    int stop_ = -1;
    std::thread thread_;
};
HostKeyWatch& hostKeyWatch() {
    static HostKeyWatch w(setup().hostX->displayName());
    return w;
}

// One press and release through `display`, each waited for on the watch by the viewer's loop, after the
// same rest for both rows: the seconds until the host's server reported the press, or negative.
double watchedKeyPress(Display* display, KeyCode key, Clock::time_point* pressedAt = nullptr) {
    auto& w = hostKeyWatch();
    auto& loop = Platform::MainActor::loop();
    loop.runUntil([] { return false; }, std::chrono::milliseconds(5));
    w.arm();
    const auto t0 = Clock::now();
    if (pressedAt) *pressedAt = t0;
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XFlush(display);
    if (!loop.runUntil([&] { return w.press.load() != 0; }, std::chrono::seconds(2))) return -1;
    const double down = double(w.press.load() - HostKeyWatch::nanos(t0)) * 1e-9;
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
    if (!loop.runUntil([&] { return w.release.load() != 0; }, std::chrono::seconds(2))) return -1;
    return down;
}

void BM_WindowKeyToHostWatched(benchmark::State& state) {
    auto& s = setup();
    if (s.ready && !hostKeyWatch().ready()) return state.SkipWithError("no XInput 2 on the host's server");
    const KeyCode viewerA = XKeysymToKeycode(s.viewerDisplay, XK_a);
    measure(state, "windowKeyWatched", [&](int) {
        s.target->keyDownSent.reset();
        Clock::time_point t0;
        const double down = watchedKeyPress(s.viewerDisplay, viewerA, &t0);
        if (down >= 0 && s.target->keyDownSent)
            samples["windowKeyWatchedUntilSent"].push_back(std::chrono::duration<double>(*s.target->keyDownSent - t0).count());
        return down;
    });
}
BENCHMARK(BM_WindowKeyToHostWatched)->UseManualTime()->Iterations(200);

void BM_BareKeyOnHostWatched(benchmark::State& state) {
    auto& s = setup();
    if (s.ready && !hostKeyWatch().ready()) return state.SkipWithError("no XInput 2 on the host's server");
    const KeyCode hostA = XKeysymToKeycode(s.hostDisplay, XK_a);
    measure(state, "bareKeyWatched", [&](int) { return watchedKeyPress(s.hostDisplay, hostA); });
}
BENCHMARK(BM_BareKeyOnHostWatched)->UseManualTime()->Iterations(200);

// The executor alone on a stream of key presses and releases as the view
// sends them (a key route's press carries no text), posted and flushed, not
// waited for; beside the bare XTest press or release and flush. Seconds per
// event, by the main loop's clock.
std::map<std::string, double> perEvent;
void BM_ExecutorKeyEvents(benchmark::State& state) {
    auto& s = setup();
    if (!s.ready) return state.SkipWithError(("no Xvfb or Qt: " + s.why).c_str());
    int i = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        InputEvent e;
        e.sessionID = s.target->session;
        e.epoch = s.target->geometry.epoch;
        e.sequence = ++s.target->sequence;
        e.kind = i++ % 2 ? InputKind::keyUp : InputKind::keyDown;
        e.createdAtMS = Platform::wallMilliseconds();
        e.keyCode = std::uint16_t(0); // A
        s.target->ex->handle(e, false);
    }
    perEvent["executorKey"] = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    XSync(s.hostDisplay, False);
}
BENCHMARK(BM_ExecutorKeyEvents);

void BM_BareKeyEvents(benchmark::State& state) {
    auto& s = setup();
    if (!s.ready) return state.SkipWithError(("no Xvfb or Qt: " + s.why).c_str());
    const KeyCode hostA = XKeysymToKeycode(s.hostDisplay, XK_a);
    int i = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        XTestFakeKeyEvent(s.hostDisplay, hostA, i++ % 2 ? False : True, CurrentTime);
        XFlush(s.hostDisplay);
    }
    perEvent["bareKeyEvent"] = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    XSync(s.hostDisplay, False);
}
BENCHMARK(BM_BareKeyEvents);

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto report = [](const char* path, const char* bare, const char* what) {
        auto a = samples.find(path), b = samples.find(bare);
        if (a == samples.end() || b == samples.end() || a->second.empty() || b->second.empty()) return;
        const double m = percentile(a->second, 50), p = percentile(a->second, 95);
        const double bm = percentile(b->second, 50), bp = percentile(b->second, 95);
        std::printf("%s: median %.0f us, p95 %.0f us; bare injection median %.0f us, p95 %.0f us; ratio %.1f (median)\n",
                    what, m * 1e6, p * 1e6, bm * 1e6, bp * 1e6, m / bm);
    };
    report("windowMotion", "bareMotion", "pointer motion in the viewer's window to the host's server");
    auto stages = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        for (const auto& [stage, what] : list)
            if (auto it = samples.find(stage); it != samples.end() && !it->second.empty())
                std::printf("  of which %s: median %.0f us, p95 %.0f us\n", what, percentile(it->second, 50) * 1e6,
                            percentile(it->second, 95) * 1e6);
    };
    // Polled from the viewer's own loop after a rest, beside a bare side that never rests: the host's first
    // answer holds the key in the viewer's queue, so this row measures the poll as much as the path.
    report("windowKey", "bareKey", "key press in the viewer's window to the host's server, polled from the viewer's loop");
    // Where the key press's time goes: the viewer's side until its input view sends, then the host's executor.
    stages({{"windowKeyFirstAnswer", "until the host's server answered the viewer loop's first look (no event runs meanwhile)"},
            {"windowKeyUntilSent", "until the window's input view sent it"},
            {"windowKeyExecutor", "the host's executor handling it"}});
    report("windowKeyWatched", "bareKeyWatched",
           "key press after a 5 ms rest, both sides alike, until the host's server reports it, watched off the viewer's loop "
           "(target: ratio <= 5)");
    stages({{"windowKeyWatchedUntilSent", "until the window's input view sent it"}});
    if (perEvent.count("executorKey") && perEvent.count("bareKeyEvent"))
        std::printf("a key event through the host's executor alone: %.1f us; bare XTest key event and flush %.1f us; ratio %.1f\n",
                    perEvent["executorKey"] * 1e6, perEvent["bareKeyEvent"] * 1e6,
                    perEvent["executorKey"] / perEvent["bareKeyEvent"]);
    benchmark::Shutdown();
    return 0;
}
