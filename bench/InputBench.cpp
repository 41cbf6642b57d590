// Injected pointer moves under Xvfb: moves per second through the executor
// (decode, gate, post) and post-to-server latency, beside a bare XTest post
// and a bare post plus one round trip on the same server; and a viewer's move
// until another X client sees the pointer there (XQueryPointer), beside the
// bare XTest post, XSync and the same query.
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/Xvfb.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace Kaldrevian;

namespace {
struct Setup {
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::shared_ptr<Platform::XInput::XTestInjector> injector;
    std::shared_ptr<RemoteInputExecutor> ex;
    Display* bare = nullptr;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 1920, 1080, 1920, 1080};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    Setup() {
        xvfb = Testing::Xvfb::start(1920, 1080);
        if (!xvfb) return;
        injector = Platform::XInput::XTestInjector::make(xvfb->displayName());
        // No logind here: the lock state is not determined, and is asked only per tick anyway.
        auto lock = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
        ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices(injector, lock));
        ex->beginSession(session, geometry, true);
        bare = XOpenDisplay(xvfb->displayName().c_str());
    }
    ~Setup() {
        if (bare) XCloseDisplay(bare);
        if (observer) XCloseDisplay(observer);
    }
    // Another client of the server, which asks where the pointer is.
    Display* observer = nullptr;
    // Polls the pointer until it is on the wanted side of the screen's middle; false after 2 s.
    bool pointerSeen(bool right) {
        if (!observer) observer = XOpenDisplay(xvfb->displayName().c_str());
        if (!observer) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            Window root = 0, child = 0;
            int x = 0, y = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &x, &y, &wx, &wy, &mask) &&
                (right ? x > 960 : x < 960))
                return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    Bytes moveJSON(double x) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = InputKind::mouseMove;
        e.createdAtMS = Platform::wallMilliseconds();
        e.point = NormalizedPoint{x, 0.5};
        return e.encode();
    }
};
Setup& setup() {
    static Setup s;
    return s;
}
std::map<std::string, double> secondsPer;

void record(const char* name, benchmark::State& state, double seconds) {
    if (state.iterations() > 0) secondsPer[name] = seconds / double(state.iterations());
}
double elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
} // namespace

// Decode, gate and post a pointer move; the post is flushed, not waited for.
static void BM_InjectedMove(benchmark::State& state) {
    auto& s = setup();
    if (!s.ex || !s.ex->enabled) return state.SkipWithError("Xvfb could not start");
    int i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) s.ex->handle(InputEvent::decode(s.moveJSON((i++ % 1000) / 1000.0)), true);
    s.injector->sync();
    record("injected", state, elapsed(t0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectedMove);

// From the received JSON until the X server has acted on the move.
static void BM_InjectedMoveToServer(benchmark::State& state) {
    auto& s = setup();
    if (!s.ex || !s.ex->enabled) return state.SkipWithError("Xvfb could not start");
    int i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s.ex->handle(InputEvent::decode(s.moveJSON((i++ % 1000) / 1000.0)), true);
        s.injector->sync();
    }
    record("injectedToServer", state, elapsed(t0));
}
BENCHMARK(BM_InjectedMoveToServer);

// The library alone: one XTest motion, flushed.
static void BM_BareXTestPost(benchmark::State& state) {
    auto& s = setup();
    if (!s.bare) return state.SkipWithError("Xvfb could not start");
    int i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        XTestFakeMotionEvent(s.bare, -1, (i++ % 1000) * 1920 / 1000, 540, CurrentTime);
        XFlush(s.bare);
    }
    XSync(s.bare, False);
    record("bare", state, elapsed(t0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareXTestPost);

// The library alone: one XTest motion and one round trip.
static void BM_BareXTestPostAndRoundTrip(benchmark::State& state) {
    auto& s = setup();
    if (!s.bare) return state.SkipWithError("Xvfb could not start");
    int i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        XTestFakeMotionEvent(s.bare, -1, (i++ % 1000) * 1920 / 1000, 540, CurrentTime);
        XSync(s.bare, False);
    }
    record("bareRoundTrip", state, elapsed(t0));
}
BENCHMARK(BM_BareXTestPostAndRoundTrip);

// A viewer's move, from its JSON through the executor's handle, until
// XQueryPointer on another connection reports the pointer there.
static void BM_MoveSeenByAnotherClient(benchmark::State& state) {
    auto& s = setup();
    if (!s.ex || !s.ex->enabled) return state.SkipWithError("Xvfb could not start");
    bool right = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        right = !right;
        s.ex->handle(InputEvent::decode(s.moveJSON(right ? 0.75 : 0.25)), true);
        if (!s.pointerSeen(right)) return state.SkipWithError("the pointer never arrived");
    }
    record("seen", state, elapsed(t0));
}
BENCHMARK(BM_MoveSeenByAnotherClient);

// The library alone: XTestFakeMotionEvent and XSync, then the same query.
static void BM_BareMoveSeenByAnotherClient(benchmark::State& state) {
    auto& s = setup();
    if (!s.bare) return state.SkipWithError("Xvfb could not start");
    bool right = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        right = !right;
        XTestFakeMotionEvent(s.bare, -1, right ? 1440 : 480, 540, CurrentTime);
        XSync(s.bare, False);
        if (!s.pointerSeen(right)) return state.SkipWithError("the pointer never arrived");
    }
    record("bareSeen", state, elapsed(t0));
}
BENCHMARK(BM_BareMoveSeenByAnotherClient);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto ratio = [](const char* a, const char* b, const char* what) {
        auto x = secondsPer.find(a), y = secondsPer.find(b);
        if (x == secondsPer.end() || y == secondsPer.end() || y->second <= 0) return;
        std::printf("%s: %.2f us vs %.2f us bare, ratio %.2f\n", what, x->second * 1e6, y->second * 1e6,
                    x->second / y->second);
    };
    ratio("injected", "bare", "injected move (posted, flushed)");
    ratio("injectedToServer", "bareRoundTrip", "injected move until the server acted");
    ratio("seen", "bareSeen", "viewer move until XQueryPointer reports it");
    benchmark::Shutdown();
    return 0;
}
