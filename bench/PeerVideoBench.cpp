// Video over the WebRTC peer on loopback: frames per second decoded at the
// viewer, latency from the host's frame hand-off to the viewer's decoded
// frame, and CPU time per frame. Host and viewer share this process, so the
// CPU figure covers both sides (encode and decode).
#include "Kaldrevian/Peer/PeerVideoDemo.h"
#include "Platform/Core/Clock.h"
#include "testing/SyntheticDesktop.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <vector>

using namespace Kaldrevian;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PeerVideo(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    Testing::SyntheticDesktop desktop(width, height);
    std::mutex lock;
    std::map<std::uint32_t, double> submitted;
    std::vector<double> latencies;
    std::uint64_t sent = 0, decoded = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        PeerVideoDemoOptions o;
        o.fps = 30;
        o.seconds = 5;
        o.source = [&](std::uint32_t n) {
            desktop.render(n);
            NativePeer::HostFrameSample s;
            s.pixels = std::make_shared<std::vector<std::uint8_t>>(desktop.pixels());
            s.width = desktop.width();
            s.height = desktop.height();
            s.stride = desktop.stride();
            std::lock_guard l(lock);
            submitted[n] = Platform::uptimeSeconds();
            return s;
        };
        o.onDecodedFrame = [&](const Platform::WebRTC::VideoFrameView& f) {
            double at = Platform::uptimeSeconds();
            auto n = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
            std::lock_guard l(lock);
            if (!n) return;
            auto it = submitted.find(*n);
            if (it != submitted.end()) latencies.push_back((at - it->second) * 1000.0);
        };
        double cpu0 = cpuSeconds(), wall0 = Platform::uptimeSeconds();
        auto r = runPeerVideoDemo(o);
        cpu += cpuSeconds() - cpu0;
        wall += Platform::uptimeSeconds() - wall0;
        if (!r.connected) state.SkipWithError("peers did not connect");
        sent += r.framesSent;
        decoded += r.framesDecoded;
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[std::size_t(p * double(latencies.size() - 1))]; };
    state.counters["sent_frames"] = double(sent);
    state.counters["decoded_frames"] = double(decoded);
    state.counters["decoded_fps"] = wall > 0 ? double(decoded) / wall : 0;
    state.counters["latency_ms_p50"] = pct(0.5);
    state.counters["latency_ms_p95"] = pct(0.95);
    state.counters["cpu_ms_per_frame"] = sent ? cpu * 1000.0 / double(sent) : 0;
}

} // namespace

BENCHMARK(PeerVideo)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
