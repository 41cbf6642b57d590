// Frames per second and submit-to-output latency of the stream encoder beside a
// bare libx265 session with the same settings, at 720p and 1080p, with the worker
// pool sized by the session itself (by its pixel rate) and limited to two threads.
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/tests/SyntheticFrames.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <algorithm>
#include <cmath>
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

// Arguments: width, height, worker threads (0 = the session sizes its pool by its pixel rate). Compare the two
// rows of the same arguments: their fps ratio is the encoder's overhead.
void sizes(benchmark::internal::Benchmark* b) {
    for (int threads : {0, 2}) {
        b->Args({1280, 720, threads});
        b->Args({1920, 1080, threads});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

// The hardware probe on this machine, beside the bare device check it starts with.
void BM_HardwareProbe(benchmark::State& state) {
    double probeUS = 0, bareUS = 0;
    int n = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CompressionSession::hardwareEncoderAvailable());
        bareUS += elapsedSeconds(t) * 1e6;
        t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ZorvikStreamHEVCEncoder::probeHardware(1));
        probeUS += elapsedSeconds(t) * 1e6;
        ++n;
    }
    state.counters["probe_us"] = probeUS / n;
    state.counters["bare_check_us"] = bareUS / n;
    if (bareUS > 0) state.counters["ratio"] = probeUS / bareUS;
}

// One S2 rate change on a running 1080p libx265 encoder: the cost of the
// change, the sizes of the next three frames and the time of the first (the
// change is taken in place, so its size stays near the steady size: target at
// most 1.5x), beside the steady frame time and size and beside the bare
// session's own rate change.
void BM_S2RateChange(benchmark::State& state) {
    ZorvikStreamHEVCEncoder::Configuration c;
    c.width = 1920;
    c.height = 1080;
    c.fps = 60;
    c.bitrate = 10'000'000;
    c.software = true;
    c.stutterTest = Kaldrevian::ZorvikStreamStutterTest::s2;
    auto encoder = ZorvikStreamHEVCEncoder::create(c);
    Waiter waiter;
    std::mutex sizesLock;
    std::vector<double> sizes;
    encoder->setOnEncoded([&](Platform::Bytes b, bool, auto, std::function<void()> done) {
        {
            std::lock_guard l(sizesLock);
            sizes.push_back(double(b.size()));
        }
        done();
        waiter.signal();
    });
    auto pictures = frames(1920, 1080);
    int n = 0;
    auto encodeOne = [&] {
        encoder->submit(pictures[n % pictures.size()], MediaTime::make(n, 60));
        ++n;
        waiter.waitFor(n);
    };
    for (int i = 0; i < 10; ++i) encodeOne();
    double steadyMS = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t = std::chrono::steady_clock::now();
        encodeOne();
        steadyMS += elapsedSeconds(t) * 1000;
    }
    double changeMS = 0;
    std::int64_t rate = 8'000'000;
    for (auto _ : state) {
        std::promise<bool> done;
        const auto t = std::chrono::steady_clock::now();
        encoder->setS2Bitrate(rate, [&](bool ok) { done.set_value(ok); });
        benchmark::DoNotOptimize(done.get_future().get());
        changeMS += elapsedSeconds(t) * 1000;
        rate = rate == 8'000'000 ? 12'000'000 : 8'000'000;
    }
    const auto before = std::size_t(n);
    const auto changedAt = std::chrono::steady_clock::now();
    encodeOne();
    const double changedMS = elapsedSeconds(changedAt) * 1000;
    for (int i = 0; i < 2; ++i) encodeOne();
    {
        std::lock_guard l(sizesLock);
        double steadyBytes = 0;
        for (std::size_t i = before - 10; i < before; ++i) steadyBytes += sizes[i];
        state.counters["steady_frame_ms"] = steadyMS / 10;
        state.counters["steady_frame_bytes"] = steadyBytes / 10;
        for (int i = 0; i < 3; ++i) state.counters["next_" + std::to_string(i + 1) + "_bytes"] = sizes[before + std::size_t(i)];
        if (steadyBytes > 0) state.counters["next_vs_steady_size"] = sizes[before] * 10 / steadyBytes;
        state.counters["changed_frame_ms"] = changedMS;
        if (steadyMS > 0) state.counters["changed_vs_steady_time"] = changedMS * 10 / steadyMS;
    }
    state.counters["rate_change_ms"] = changeMS / double(state.iterations());
    encoder->invalidate();

    // The bare session changing its rate the same way (average rate and window).
    auto session = ZorvikStreamHEVCEncoder::makeSession(1920, 1080, 60, 10'000'000, false, true, false,
                                                        Kaldrevian::ZorvikStreamStutterTest::s2, true, 0, false, false,
                                                        Kaldrevian::VideoChroma::yuv420);
    Waiter bareWaiter;
    session->encodeFrame(pictures[0], MediaTime::make(0, 60), MediaTime::invalid(), true,
                         [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample>) { bareWaiter.signal(); });
    bareWaiter.waitFor(1);
    const auto t = std::chrono::steady_clock::now();
    ZorvikStreamHEVCEncoder::applyShortWindowBitrate(8'000'000, *session);
    const double bareMS = elapsedSeconds(t) * 1000;
    state.counters["bare_rate_change_ms"] = bareMS;
    if (bareMS > 0) state.counters["ratio"] = state.counters["rate_change_ms"] / bareMS;
    session->invalidate();
}


// The stream encoder as the two own-stream modes make it (TCP's one-second
// rate window; S2's short window, and S2 after a live rate change, which the
// session then holds by its own QP), at the same size, frame rate and bit
// rate, fed in real time with pictures already in 4:2:0 as the capture gives
// them. The three run in turns, three rounds of two seconds each, so that a
// busy machine weighs on all alike: the median submit-to-encoded time and
// frame size of each, and the S2 sessions' times against the TCP one's (the
// same cost is the target, within 1.1).
void BM_SessionByMode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int fps = static_cast<int>(state.range(2));
    std::vector<std::shared_ptr<PixelBuffer>> pictures;
    for (int i = 0; i < 30; ++i) {
        auto bgra = makeDesktopFrame(w, h, i * 3);
        auto yuv = PixelBuffer::create(PixelFormat::i420, w, h);
        convertPixels(*bgra, *yuv);
        pictures.push_back(yuv);
    }
    constexpr int modes = 3; // TCP, S2, S2 after a rate change
    std::vector<double> times[modes], bytes[modes];
    auto run = [&](int mode) {
        ZorvikStreamHEVCEncoder::Configuration c;
        c.width = w;
        c.height = h;
        c.fps = fps;
        c.bitrate = 10'000'000;
        c.software = true;
        c.quiet = true;
        c.stutterTest = mode ? Kaldrevian::ZorvikStreamStutterTest::s2 : Kaldrevian::ZorvikStreamStutterTest::off;
        auto encoder = ZorvikStreamHEVCEncoder::create(c);
        std::mutex m;
        std::condition_variable cv;
        std::map<int, std::chrono::steady_clock::time_point> submitted;
        int out = 0;
        encoder->setOnEncoded([&](Platform::Bytes b, bool, auto, double at, std::function<void()> done) {
            done();
            std::lock_guard l(m);
            auto it = submitted.find(int(std::lround(at * fps)));
            // The first frames (the key frame, the pool's start) are left out.
            if (it != submitted.end() && out >= 5) {
                times[mode].push_back(elapsedSeconds(it->second) * 1000);
                bytes[mode].push_back(double(b.size()));
            }
            ++out;
            cv.notify_all();
        });
        const auto began = std::chrono::steady_clock::now();
        const int count = fps * 2;
        for (int n = 0; n < count; ++n) {
            std::this_thread::sleep_until(began + std::chrono::microseconds(1'000'000LL * n / fps));
            {
                std::lock_guard l(m);
                submitted[n] = std::chrono::steady_clock::now();
            }
            encoder->submit(pictures[n % pictures.size()], MediaTime::make(n, fps));
            if (mode == 2 && n == 2) encoder->setS2Bitrate(12'000'000, [](bool) {});
        }
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(2), [&] { return out >= count - 2; });
        l.unlock();
        encoder->invalidate();
    };
    for (auto _ : state)
        for (int round = 0; round < 3; ++round)
            for (int mode = 0; mode < modes; ++mode) run(mode);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const char* names[modes] = {"tcp", "s2", "s2_changed"};
    const double tcp = median(times[0]);
    for (int mode = 0; mode < modes; ++mode) {
        state.counters[std::string(names[mode]) + "_ms"] = median(times[mode]);
        state.counters[std::string(names[mode]) + "_bytes"] = median(bytes[mode]);
        if (mode && tcp > 0) state.counters[std::string(names[mode]) + "_vs_tcp"] = median(times[mode]) / tcp;
    }
}

} // namespace

BENCHMARK(BM_BareX265)->Apply(sizes);
BENCHMARK(BM_StreamEncoder)->Apply(sizes);
BENCHMARK(BM_HardwareProbe)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_S2RateChange)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionByMode)
    ->Args({1280, 720, 30})->Args({1920, 1080, 30})->Args({1280, 720, 60})->Args({1920, 1080, 60})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
