#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/Xvfb.h"
#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace Kaldrevian;

namespace {
struct Setup {
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Platform::XInput::XTestInjector> probe;
    std::shared_ptr<RemoteInputExecutor> ex;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 1920, 1080, 1920, 1080};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    Setup() {
        xvfb = Testing::Xvfb::start(1920, 1080);
        if (!xvfb) return;
        ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
        probe = Platform::XInput::XTestInjector::open(xvfb->displayName());
        ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices());
        ex->beginSession(session, geometry, true);
    }
    Bytes moveJSON(double x) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = InputKind::mouseMove;
        e.point = NormalizedPoint{x, 0.5};
        return e.encode();
    }
};
Setup& setup() {
    static Setup s;
    return s;
}
} // namespace

// Decode, gate and post a pointer move, without waiting for the server.
static void BM_InjectMouseMove(benchmark::State& state) {
    auto& s = setup();
    if (!s.ex) { state.SkipWithError("Xvfb could not start"); return; }
    int i = 0;
    for (auto _ : state) {
        auto bytes = s.moveJSON((i++ % 1000) / 1000.0);
        s.ex->handle(InputEvent::decode(bytes), true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectMouseMove);

// From the received JSON to the X server reporting the new pointer position.
static void BM_InputLatencyToServer(benchmark::State& state) {
    auto& s = setup();
    if (!s.ex) { state.SkipWithError("Xvfb could not start"); return; }
    int i = 0;
    for (auto _ : state) {
        double x = (i++ % 1000) / 1000.0;
        auto bytes = s.moveJSON(x);
        s.ex->handle(InputEvent::decode(bytes), true);
        benchmark::DoNotOptimize(s.probe->cursorPosition()); // a round trip: the server has seen the move
    }
}
BENCHMARK(BM_InputLatencyToServer);

BENCHMARK_MAIN();
