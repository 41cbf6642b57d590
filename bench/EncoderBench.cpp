// Frames per second and submit-to-output latency of the stream encoder beside a
// bare libx265 session with the same settings, at 720p and 1080p, with the worker
// pool unrestricted and limited to two threads.
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/SyntheticFrames.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

using namespace Platform::Video;
using Kaldrevian::ZorvikStreamHEVCEncoder;

namespace {

constexpr int framesPerRun = 60;

// Bare-session frame rates by (width, height, threads), for the overhead ratio.
std::map<std::tuple<long, long, long>, double>& bareFPS() {
    static std::map<std::tuple<long, long, long>, double> m;
    return m;
}
double elapsedSeconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::vector<std::shared_ptr<PixelBuffer>> frames(int w, int h) {
    std::vector<std::shared_ptr<PixelBuffer>> out;
    for (int i = 0; i < 8; ++i) out.push_back(makeDesktopFrame(w, h, i));
    return out;
}

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    void signal() {
        std::lock_guard l(m);
        ++done;
        cv.notify_all();
    }
    void waitFor(int n) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return done >= n; });
    }
};

// One picture at a time, waiting for its output: latency and throughput of the path.
void BM_StreamEncoder(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    CompressionSession::setSoftwareWorkerThreads(static_cast<int>(state.range(2)));
    ZorvikStreamHEVCEncoder::Configuration c;
    c.width = w;
    c.height = h;
    c.fps = 60;
    c.bitrate = 10'000'000;
    c.software = true;
    auto encoder = ZorvikStreamHEVCEncoder::create(c);
    Waiter waiter;
    encoder->setOnEncoded([&](Platform::Bytes, bool, auto, std::function<void()> done) {
        done();
        waiter.signal();
    });
    auto pictures = frames(w, h);
    int n = 0;
    double latency = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < framesPerRun; ++i) {
            const auto start = std::chrono::steady_clock::now();
            encoder->submit(pictures[n % pictures.size()], MediaTime::make(n, 60));
            ++n;
            waiter.waitFor(n);
            latency += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    }
    state.counters["fps"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["latency_ms"] = latency / n;
    const double fps = n / elapsedSeconds(began);
    auto bare = bareFPS().find({state.range(0), state.range(1), state.range(2)});
    if (bare != bareFPS().end() && fps > 0) state.counters["overhead_ratio"] = bare->second / fps;
    encoder->invalidate();
    CompressionSession::setSoftwareWorkerThreads(0);
}

// The bare session with the same settings the encoder gives it.
void BM_BareX265(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    CompressionSession::setSoftwareWorkerThreads(static_cast<int>(state.range(2)));
    auto session = ZorvikStreamHEVCEncoder::makeSession(w, h, 60, 10'000'000, false, true, false,
                                                        Kaldrevian::ZorvikStreamStutterTest::off, true, 0, false, false,
                                                        Kaldrevian::VideoChroma::yuv420);
    Waiter waiter;
    auto pictures = frames(w, h);
    int n = 0;
    double latency = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < framesPerRun; ++i) {
            const auto start = std::chrono::steady_clock::now();
            session->encodeFrame(pictures[n % pictures.size()], MediaTime::make(n, 60), MediaTime::invalid(), n == 0,
                                 [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample>) { waiter.signal(); });
            ++n;
            waiter.waitFor(n);
            latency += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    }
    state.counters["fps"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["latency_ms"] = latency / n;
    bareFPS()[{state.range(0), state.range(1), state.range(2)}] = n / elapsedSeconds(began);
    session->invalidate();
    CompressionSession::setSoftwareWorkerThreads(0);
}

// Arguments: width, height, worker threads (0 = one per core). Compare the two
// rows of the same arguments: their fps ratio is the encoder's overhead.
void sizes(benchmark::internal::Benchmark* b) {
    for (int threads : {0, 2}) {
        b->Args({1280, 720, threads});
        b->Args({1920, 1080, threads});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

} // namespace

BENCHMARK(BM_BareX265)->Apply(sizes);
BENCHMARK(BM_StreamEncoder)->Apply(sizes);
BENCHMARK_MAIN();
