// Injected pointer moves under Xvfb: moves per second through the executor
// (decode, gate, post) and post-to-server latency, beside a bare XTest post
// and a bare post plus one round trip on the same server; a viewer's move
// until another X client sees the pointer there (XQueryPointer), through the
// executor alone and from a viewer on a loopback peer pair through the host
// model's dispatcher and intake, beside the bare XTest post, XSync and the
// same query; and the CPU time of one host pointer tick with cursor images,
// beside the bare pointer query, cursor read and channel send. Under load run
// it with --benchmark_repetitions=N: the printed ratios take the medians.
// A key press or pointer motion given to the viewer's window, through Qt and
// its input view to the host's server: bench/ViewerInputBench.
#include "Kaldrevian/Agent/tests/AgentLoopbackViewer.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Task.h"
#include "Platform/X11/ScreenCapture.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/Xvfb.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

using namespace Kaldrevian;

namespace {
struct Setup {
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::shared_ptr<Platform::XInput::XTestInjector> injector;
    std::shared_ptr<RemoteInputExecutor> ex;
    Display* bare = nullptr;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 1920, 1080, 1920, 1080};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    Setup() {
        xvfb = ::Testing::Xvfb::start(1920, 1080);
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
    // With pump, the main actor's ready work runs between the queries.
    bool pointerSeen(bool right, bool pump = false) {
        if (!observer) observer = XOpenDisplay(xvfb->displayName().c_str());
        if (!observer) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            if (pump) Platform::MainActor::loop().drain();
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
// Seconds per iteration of each run of a row with its iteration count. The
// ratios use the median of the runs with the most iterations: the repetitions,
// not the library's shorter runs that pick the count.
std::map<std::string, std::vector<std::pair<benchmark::IterationCount, double>>> secondsPer;
double median(const std::vector<std::pair<benchmark::IterationCount, double>>& runs) {
    benchmark::IterationCount most = 0;
    for (const auto& r : runs) most = std::max(most, r.first);
    std::vector<double> v;
    for (const auto& r : runs)
        if (r.first == most) v.push_back(r.second);
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
void record(const char* name, benchmark::State& state, double seconds) {
    if (state.iterations() > 0) secondsPer[name].push_back({state.iterations(), seconds / double(state.iterations())});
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

namespace {
constexpr const char* controlPreferences =
    R"({"audio":false,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// The host model sharing the bench's Xvfb with a viewer on a loopback peer
// pair, its executor posting through XTEST on that server.
struct HostSetup {
    Setup& screen;
    Kaldrevian::Testing::AgentTestHome home;
    Kaldrevian::Testing::LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;
    std::uint64_t sequence = 0;
    std::string failure;

    explicit HostSetup(Setup& s) : screen(s) {
        if (!s.ex) {
            failure = "Xvfb could not start";
            return;
        }
        Kaldrevian::Testing::LoopbackViewer::useLoopbackOnly();
        const std::string display = s.xvfb->displayName();
        ::setenv("DISPLAY", display.c_str(), 1); // the cursor sampler's server
        Platform::ScreenCapture::setServerName(display);
        home.open(home.home.path());
        MacFirstSetupState done;
        done.completed = true;
        MacFirstSetupState::save(*home.defaults, done);
        Platform::Keychain::Item item{KeychainSessionStore::service, "host-preferences", "host-preferences", "ak",
                                      Platform::toBytes(controlPreferences)};
        home.files->add(item);
        home.screenGranted = home.postingGranted = true;
        auto env = home.environment();
        env.inputServices = [display] {
            auto injector = std::shared_ptr<Platform::XInput::XTestInjector>(Platform::XInput::XTestInjector::make(display));
            auto lock = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
            return RemoteInputExecutor::defaultServices(injector, lock, display);
        };
        model = AgentModel::make(std::move(env));
        Kaldrevian::Testing::AgentTestHome::drain();
        model->setScreenCaptureVerified(true);
        model->sharing = true;
        viewer.start(*model);
        auto& loop = Platform::MainActor::loop();
        if (!loop.runUntil([&] { return viewer.channelsOpen(); }, Platform::seconds(30))) {
            failure = "the peers never opened their channels";
            return;
        }
        if (!loop.runUntil([&] { return model->captureActive.get() && model->geometry; }, Platform::seconds(30))) {
            failure = "capture never started: " + model->status.get();
            return;
        }
        // The permission refresh that begins the session's input is not run here.
        model->input->beginSession(viewer.sessionID, *model->geometry, true);
        // The first moves may arrive while the session is still turning input on.
        bool right = false;
        for (int i = 0; i < 40 && failure.empty(); ++i) {
            right = !right;
            sendMove(right);
            if (screen.pointerSeen(right, true)) return;
        }
        failure = "the viewer's moves never reached the pointer";
    }
    ~HostSetup() {
        viewer.close();
        if (model) {
            try {
                Platform::runBlocking(model->capture->stop());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "capture stop: %s\n", e.what());
            }
            model.reset();
        }
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
        Platform::ScreenCapture::setServerName(std::nullopt);
    }
    InputEvent move(bool right) {
        InputEvent e;
        e.sessionID = viewer.sessionID;
        e.epoch = model->geometry->epoch;
        e.sequence = ++sequence;
        e.kind = InputKind::mouseMove;
        e.createdAtMS = Platform::wallMilliseconds();
        e.point = NormalizedPoint{right ? 0.75 : 0.25, 0.5};
        return e;
    }
    void sendMove(bool right) { viewer.viewerPeer->sendControl(ControlMessage{ControlMessage::Input{move(right)}}, "pointer-fast"); }
};
std::unique_ptr<HostSetup> hostSetup;
HostSetup& host() {
    if (!hostSetup) hostSetup = std::make_unique<HostSetup>(setup());
    return *hostSetup;
}

std::optional<Platform::ScopedVirtualClock> virtualClock;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
} // namespace

// A viewer's move sent on its "pointer-fast" channel, through the host's
// peer, dispatcher, intake and executor, until XQueryPointer on another
// connection reports the pointer there (the row's time). In turn with it, so
// that all meet the same load (the session captures the same server and its
// main actor runs between the queries), the counters time:
//   dispatcher_us: the same send until the host's main actor hands the
//     decoded message to the dispatcher, the loopback pair alone;
//   host_us: the received bytes through the host peer's decoding and
//     routing, the dispatcher, intake and executor, the host's side alone;
//   executor_us: the executor's handle alone;
//   bare_us: the bare XTest move, XSync and query.
static void BM_ViewerMoveThroughTheHost(benchmark::State& state) {
    auto& h = host();
    if (!h.failure.empty()) return state.SkipWithError(h.failure.c_str());
    auto& s = h.screen;
    auto dispatcher = h.viewer.hostPeer->onControl;
    bool arrived = false;
    double arrivedAfter = 0;
    std::chrono::steady_clock::time_point sent;
    h.viewer.hostPeer->onControl = [&](const ControlMessage& m, bool fast) {
        if (!arrived) arrivedAfter = elapsed(sent);
        arrived = true;
        dispatcher(m, fast);
    };
    bool right = false;
    double whole = 0, untilDispatcher = 0, hostSide = 0, executor = 0, bare = 0;
    // Moves the pointer across the screen's middle and times it until seen;
    // names the path that never got there.
    std::string failed;
    auto timed = [&](const char* path, double& sum, const std::function<void(bool)>& move) {
        right = !right;
        const auto t0 = std::chrono::steady_clock::now();
        move(right);
        if (s.pointerSeen(right, true)) {
            sum += elapsed(t0);
            return true;
        }
        failed = path;
        for (const auto& [key, count] : h.model->input->diagnostics)
            failed += " " + key + "=" + std::to_string(count);
        return false;
    };
    // "pointer-fast" never retransmits: a move it loses is sent again, counted, untimed.
    int lost = 0;
    auto viewerMove = [&] {
        for (;;) {
            arrived = false;
            sent = std::chrono::steady_clock::now();
            if (timed("viewer's move", whole, [&](bool r) { h.sendMove(r); })) return true;
            if (arrived || ++lost > 10) return false;
            right = !right;
            failed.clear();
        }
    };
    for (auto _ : state) {
        const double wholeBefore = whole;
        const bool ok =
            viewerMove() &&
            timed("received move", hostSide,
                  [&](bool r) {
                      h.viewer.hostPeer->receiveChannelMessage(
                          ControlMessage{ControlMessage::Input{h.move(r)}}.encode(), "pointer-fast");
                  }) &&
            timed("executor's move", executor,
                  [&](bool r) { h.model->input->handle(InputEvent::decode(h.move(r).encode()), true); }) &&
            timed("bare move", bare, [&](bool r) {
                XTestFakeMotionEvent(s.bare, -1, r ? 1440 : 480, 540, CurrentTime);
                XSync(s.bare, False);
            });
        if (!ok) {
            h.viewer.hostPeer->onControl = dispatcher;
            failed = "the pointer never arrived: " + failed + (arrived ? "" : " (the host never dispatched it)");
            return state.SkipWithError(failed.c_str());
        }
        untilDispatcher += arrivedAfter;
        state.SetIterationTime(whole - wholeBefore);
    }
    h.viewer.hostPeer->onControl = dispatcher;
    const auto n = double(state.iterations());
    if (n == 0) return;
    record("throughHost", state, whole);
    record("untilDispatcher", state, untilDispatcher);
    record("receivedByHost", state, hostSide);
    record("executorBesideSession", state, executor);
    record("bareBesideSession", state, bare);
    state.counters["dispatcher_us"] = untilDispatcher / n * 1e6;
    state.counters["host_us"] = hostSide / n * 1e6;
    state.counters["executor_us"] = executor / n * 1e6;
    state.counters["bare_us"] = bare / n * 1e6;
    state.counters["lost"] = lost;
}
BENCHMARK(BM_ViewerMoveThroughTheHost)->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {
// The same work by the libraries alone: XQueryPointer, the cursor read each
// 0.1 s (a third of the ticks) and, when the model would send, the channel
// send of an encoded report of the same kind.
struct BareTick {
    Setup& s;
    std::shared_ptr<Platform::WebRTC::DataChannel> channel;
    Bytes plain, withCursor;
    int ticks = 0;
    void operator()(bool moving) {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(s.bare, DefaultRootWindow(s.bare), &root, &child, &x, &y, &wx, &wy, &mask);
        if (ticks % 3 == 0)
            if (XFixesCursorImage* cursor = XFixesGetCursorImage(s.bare)) XFree(cursor);
        if (ticks % 15 == 0) channel->sendBinary(withCursor);
        else if (moving) channel->sendBinary(plain);
        ++ticks;
    }
};
BareTick bareTick(HostSetup& h) {
    HostPointerPosition report;
    report.sessionID = h.viewer.sessionID;
    report.epoch = h.model->geometry->epoch;
    report.sequence = 1;
    report.point = NormalizedPoint{0.5, 0.5};
    report.appliedInputSequence = 0;
    const Bytes plain = ControlMessage{ControlMessage::HostPointer{report}}.encode();
    report.cursor = HostCursorSampler().sample(0);
    return {h.screen, h.viewer.hostPeer->channel("pointer-fast"), plain,
            ControlMessage{ControlMessage::HostPointer{report}}.encode()};
}

// Ticks at the timer's 1/30 s in virtual time, the model's tick and the bare
// one in turn so both meet the same load; between them (not timed) the
// pointer moves when asked and the channel drains so no send is refused.
void pointerTicks(benchmark::State& state, bool moving, const char* name, const char* bareName) {
    auto& h = host();
    if (!h.failure.empty()) return state.SkipWithError(h.failure.c_str());
    h.model->viewerAcceptsHostCursor = true;
    auto& s = h.screen;
    auto channel = h.viewer.hostPeer->channel("pointer-fast");
    auto bare = bareTick(h);
    // One virtual clock for every tick row, so the sampler's and the model's times run on.
    if (!virtualClock) virtualClock.emplace();
    auto& loop = Platform::MainActor::loop();
    auto drained = [&] { loop.runUntil([&] { return channel->bufferedAmount() == 0; }, Platform::seconds(2)); };
    int i = 0;
    double cpu = 0, bareCPU = 0;
    for (auto _ : state) {
        loop.advance(std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(1.0 / 30)));
        if (moving) {
            XWarpPointer(s.bare, None, DefaultRootWindow(s.bare), 0, 0, 0, 0, 400 + (i++ % 2) * 600, 500);
            XSync(s.bare, False);
        }
        double before = threadSeconds();
        h.model->hostPointerTick(h.viewer.hostPeer);
        const double spent = threadSeconds() - before;
        drained();
        before = threadSeconds();
        bare(moving);
        bareCPU += threadSeconds() - before;
        drained();
        cpu += spent;
        state.SetIterationTime(spent);
    }
    if (state.iterations() == 0) return;
    record(name, state, cpu);
    record(bareName, state, bareCPU);
    state.counters["bare_us"] = bareCPU / double(state.iterations()) * 1e6;
    if (bareCPU > 0) state.counters["ratio"] = cpu / bareCPU;
}
} // namespace

// CPU of one pointer tick with cursor images on (the row's time), the
// pointer moving every tick: a report per tick, the cursor image with it
// every 0.5 s; bare_us is the bare tick's.
static void BM_PointerTickMoving(benchmark::State& state) { pointerTicks(state, true, "tickMoving", "bareTickMoving"); }
BENCHMARK(BM_PointerTickMoving)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The pointer at rest: a report with the cursor image every 0.5 s only.
static void BM_PointerTickResting(benchmark::State& state) { pointerTicks(state, false, "tickResting", "bareTickResting"); }
BENCHMARK(BM_PointerTickResting)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The figure of a beside its baseline b, named what; against names b's kind.
    auto ratio = [](const char* a, const char* b, const char* what, const char* against = "bare") {
        auto x = secondsPer.find(a), y = secondsPer.find(b);
        if (x == secondsPer.end() || y == secondsPer.end() || x->second.empty() || y->second.empty()) return;
        const double mx = median(x->second), my = median(y->second);
        if (my <= 0) return;
        std::printf("%s: %.2f us vs %.2f us %s, ratio %.2f\n", what, mx * 1e6, my * 1e6, against, mx / my);
    };
    ratio("injected", "bare", "injected move (posted, flushed)");
    ratio("injectedToServer", "bareRoundTrip", "injected move until the server acted");
    ratio("seen", "bareSeen", "viewer move until XQueryPointer reports it");
    ratio("throughHost", "bareBesideSession",
          "viewer move over the loopback pair through the host until XQueryPointer reports it");
    ratio("throughHost", "executorBesideSession", "the same", "through the executor's handle alone");
    ratio("untilDispatcher", "throughHost", "of which the loopback pair until the host's dispatcher has it", "in all");
    ratio("receivedByHost", "executorBesideSession", "the host's side (peer decoding, dispatcher, intake, executor)",
          "through the executor's handle alone");
    ratio("receivedByHost", "bareBesideSession", "the host's side");
    ratio("tickMoving", "bareTickMoving", "CPU of a pointer tick with cursor images, pointer moving");
    ratio("tickResting", "bareTickResting", "CPU of a pointer tick with cursor images, pointer at rest");
    virtualClock.reset();
    hostSetup.reset();
    benchmark::Shutdown();
    return 0;
}
