// Screen capture under Xvfb: frames per second and CPU time per frame of the
// capture stream beside a bare shared-memory grab, and BGRA to NV12
// conversion beside a plain copy of the same frame.
#include "Platform/X11/ScreenCapture.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <future>
#include <thread>

namespace SC = Platform::ScreenCapture;

namespace {

double processCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One Xvfb per screen size, with a rectangle moving on it so every frame changes.
struct Screen {
    std::unique_ptr<Testing::Xvfb> server;
    std::atomic<bool> stop{false};
    std::thread mover;
    ~Screen() {
        stop = true;
        if (mover.joinable()) mover.join();
    }
};

Screen* screenFor(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<Screen>> screens;
    auto& s = screens[{w, h}];
    if (!s) {
        s = std::make_unique<Screen>();
        s->server = Testing::Xvfb::start(w, h);
        if (!s->server) return nullptr;
        auto name = s->server->displayName();
        Screen* raw = s.get();
        s->mover = std::thread([raw, name] {
            Testing::XDrawing d(name);
            for (int i = 0; !raw->stop; ++i) {
                d.fillRoot((i * 13) % 600, 100, 64, 64, 0x000000 + (i * 0x010203 & 0xFFFFFF));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    return s.get();
}

std::map<int, double> bareGrabSeconds, streamFrameSeconds;

struct Counter : SC::StreamOutput {
    std::mutex m;
    std::condition_variable cv;
    std::int64_t frames = 0;
    void didOutputSampleBuffer(SC::Stream&, const SC::SampleBuffer& s, SC::OutputType) override {
        if (!s.imageBuffer) return;
        std::lock_guard lock(m);
        ++frames;
        cv.notify_all();
    }
};

void BM_BareXShmGetImage(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    auto screen = screenFor(w, h);
    if (!screen) return state.SkipWithError("Xvfb cannot start");
    SC::setServerName(screen->server->displayName());
    SC::RawGrabber grabber(0, 0, w, h);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(grabber.grab());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bareGrabSeconds[w] = s / double(state.iterations());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) / s);
}

void BM_CaptureStream(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    auto screen = screenFor(w, h);
    if (!screen) return state.SkipWithError("Xvfb cannot start");
    SC::setServerName(screen->server->displayName());
    auto content = SC::getShareableContent(false, true);
    SC::StreamConfiguration cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.minimumFrameInterval = Platform::seconds(1.0 / 240); // as fast as it goes
    cfg.pixelFormat = SC::PixelFormat::bgra;
    cfg.showsCursor = false;
    auto stream = SC::Stream::create(SC::ContentFilter{content.displays.at(0), {}}, cfg, {});
    auto counter = std::make_shared<Counter>();
    auto queue = std::make_shared<Platform::DispatchQueue>("bench.capture");
    stream->addStreamOutput(counter, SC::OutputType::screen, queue);
    std::promise<void> started;
    stream->startCapture([&](std::exception_ptr) { started.set_value(); });
    started.get_future().wait();
    std::int64_t first = 0;
    {
        std::unique_lock lock(counter->m);
        counter->cv.wait_for(lock, std::chrono::seconds(5), [&] { return counter->frames > 0; });
        first = counter->frames;
    }
    const double cpu0 = processCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t seen = first;
    for (auto _ : state) {
        std::unique_lock lock(counter->m);
        if (!counter->cv.wait_for(lock, std::chrono::seconds(5), [&] { return counter->frames > seen; })) {
            state.SkipWithError("no frames");
            break;
        }
        seen = counter->frames;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCPUSeconds() - cpu0;
    const double frames = double(seen - first);
    std::promise<void> stopped;
    stream->stopCapture([&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    if (frames <= 0) return;
    streamFrameSeconds[w] = wall / frames;
    state.counters["fps"] = benchmark::Counter(frames / wall);
    // CPU of this process only; the X server's share is not counted.
    state.counters["cpu_ms_per_frame"] = benchmark::Counter(cpu * 1000 / frames);
}

void BM_ConvertBGRAToNV12(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    auto src = SC::PixelBuffer::make(SC::PixelFormat::bgra, w, h);
    for (size_t i = 0; i < src->storage->size(); ++i) (*src->storage)[i] = std::uint8_t(i * 7);
    auto dst = SC::PixelBuffer::make(SC::PixelFormat(state.range(2)), w, h);
    for (auto _ : state) {
        SC::convertBGRAToNV12(*src, *dst);
        benchmark::ClobberMemory();
    }
}

void BM_MemcpyFrame(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    std::vector<std::uint8_t> src(size_t(w) * h * 4, 1), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_BareXShmGetImage)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CaptureStream)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ConvertBGRAToNV12)
    ->Args({1920, 1080, int64_t(SC::PixelFormat::yuv420VideoRange)})
    ->Args({1920, 1080, int64_t(SC::PixelFormat::yuv420FullRange)})
    ->Args({3840, 2160, int64_t(SC::PixelFormat::yuv420VideoRange)})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [w, streamSeconds] : streamFrameSeconds) {
        auto bare = bareGrabSeconds.find(w);
        if (bare != bareGrabSeconds.end() && bare->second > 0)
            std::printf("capture stream / bare XShmGetImage time per frame at width %d: %.2f\n", w, streamSeconds / bare->second);
    }
    benchmark::Shutdown();
    SC::setServerName(std::nullopt);
    return 0;
}
