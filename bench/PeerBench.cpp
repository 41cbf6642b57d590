#include "Kaldrevian/Peer/PeerDemo.h"
#include <benchmark/benchmark.h>

// Real webrtcbin peers on loopback: start to data channels open, and the
// round trip of one control message (half of it is the one-way latency).
static void BM_PeerConnectAndControl(benchmark::State& state) {
    for (auto _ : state) {
        auto r = Kaldrevian::runPeerDemo();
        if (!r.connected) {
            state.SkipWithError(r.failure.value_or("not connected").c_str());
            break;
        }
        state.counters["open_ms"] = r.secondsToConnected * 1000;
        state.counters["control_one_way_ms"] = r.secondsToFirstControl * 1000 / 2;
    }
}
BENCHMARK(BM_PeerConnectAndControl)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
