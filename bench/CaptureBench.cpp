// Screen capture under Xvfb: CPU time per frame of the capture thread (its
// thread clock) at 1080p and 4K, BGRA and NV12, with and without a
// full-screen window left out of the picture, beside the bare XShmGetImage
// (client CPU, and the X server's copy) and one BGRA to NV12 conversion, in
// the same run. The target: the capture thread within 2x of grab plus one
// conversion.
#include "Platform/X11/ScreenCapture.h"
#include "Platform/Core/Crypto.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace SC = Platform::ScreenCapture;

namespace {

// Reads the calling thread's own CPU clock, so time spent blocked and work done by other threads
// are left out. Two readings can be subtracted only when both were taken on the same thread.
double threadCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU seconds the process has used (user + system), from /proc.
double processCPUSeconds(pid_t pid) {
    // An unreadable stat file leaves the line empty, no ')' is found, and the result is 0.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The second field is the command name in parentheses and may itself hold spaces or ')', so
    // splitting starts after the last ')'. Skipping two characters passes ") " and puts the next
    // token at field 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields count from 1 as in the stat format: 14 is user time and 15 is system time, both in
    // clock ticks. A line that ends early leaves the missing value at 0.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    // The resolution is one tick. At 100 ticks per second, 250 ticks give 2.5 s and nothing below
    // 10 ms shows, so the figure only means something over a longer run.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One Xvfb per screen size, with a small window moving on it so every frame
// changes; optionally a window of this process over the whole screen.
struct Screen {
    // Declared before the drawing so that it is destroyed after it: the drawing's connection goes
    // while the server still runs.
    std::unique_ptr<Testing::Xvfb> server;
    std::unique_ptr<Testing::XDrawing> drawing;
    // Id of the full-screen window, with 0 meaning there is none.
    std::uint32_t cover = 0;
    std::atomic<bool> stop{false};
    std::thread mover;
    // The mover reads stop through a raw pointer to this object and draws on the server, so it has
    // to be joined before any member is destroyed.
    ~Screen() {
        stop = true;
        if (mover.joinable()) mover.join();
    }
};

// Keeps one Screen per size in a static map, so benchmarks of the same size share the server, the
// mover and any cover window left from the run before.
Screen* screenFor(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<Screen>> screens;
    auto& s = screens[{w, h}];
    if (!s) {
        s = std::make_unique<Screen>();
        s->server = Testing::Xvfb::start(w, h);
        if (!s->server) return nullptr;
        auto name = s->server->displayName();
        s->drawing = std::make_unique<Testing::XDrawing>(name);
        s->drawing->fillRoot(0, 0, w, h, 0x304050);
        // The map holds the Screen by unique_ptr, so this pointer stays valid when other sizes are
        // added.
        Screen* raw = s.get();
        s->mover = std::thread([raw, name, w] {
            // The thread opens its own connection, because setCover uses the shared drawing from
            // the benchmark thread.
            Testing::XDrawing d(name);
            const auto window = d.createWindow(0, 100, 64, 64, 0xC08040);
            for (int i = 0; !raw->stop; ++i) {
                // Keeps the window on the screen: at width 1920, x runs from 0 to 1855 and the
                // 64-pixel window ends at 1919 at most. y steps through 100 to 118.
                d.moveWindow(window, (i * 13) % (w - 64), 100 + (i % 7) * 3);
                // At most 500 moves a second, while the stream benchmark asks for no more than 240
                // frames.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    return s.get();
}

// Brings the cover to the wanted state and does nothing if it is already there. Each benchmark
// calls it first, since the screen is shared and an earlier run may have left the window up.
void setCover(Screen* s, bool on, int w, int h) {
    if (on && !s->cover) s->cover = s->drawing->createWindow(0, 0, w, h, 0x000000);
    if (!on && s->cover) {
        s->drawing->destroyWindow(s->cover);
        s->cover = 0;
    }
}

struct Figures {
    double clientMS = 0, serverMS = 0;
};
// The benchmarks leave their results in these maps for the summary in main. The library may call a
// benchmark several times with growing iteration counts; each call overwrites its entry, so the
// last one stays. Width is enough as a key because each width is used with a single height.
std::map<int, Figures> bareGrab;                            // by width
std::map<int, double> conversionMS;                         // by width
std::map<std::tuple<int, int, bool>, Figures> captureFrame; // by width, format, excluded

// Counts delivered images. The stream's queue writes frames and the benchmark thread waits on it,
// so both sides hold m.
struct Counter : SC::StreamOutput {
    std::mutex m;
    std::condition_variable cv;
    std::int64_t frames = 0;
    void didOutputSampleBuffer(SC::Stream&, const SC::SampleBuffer& s, SC::OutputType) override {
        // Samples without an image are not counted as frames.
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
    setCover(screen, false, w, h);
    SC::setServerName(screen->server->displayName());
    // Built before the first clock readings, so its set-up is not part of the per-grab figure.
    SC::RawGrabber grabber(0, 0, w, h);
    const double cpu0 = threadCPUSeconds(), server0 = processCPUSeconds(screen->server->pid());
    for (auto _ : state) benchmark::DoNotOptimize(grabber.grab());
    const double n = double(state.iterations());
    // Total CPU seconds become milliseconds per grab: 1.2 s over 400 grabs is 1.2 * 1000 / 400 = 3
    // ms. The server's share also includes serving the moving window.
    bareGrab[w] = {(threadCPUSeconds() - cpu0) * 1000 / n, (processCPUSeconds(screen->server->pid()) - server0) * 1000 / n};
    state.counters["client_cpu_ms"] = bareGrab[w].clientMS;
    state.counters["server_cpu_ms"] = bareGrab[w].serverMS;
}

void BM_ConvertBGRAToNV12(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    auto src = SC::PixelBuffer::make(SC::PixelFormat::bgra, w, h);
    // Fills the source with varying bytes before the clock starts. Rows are addressed by stride,
    // which may be wider than w * 4. At 3840 x 2160 the largest product is about 232 million, so
    // it fits an int before the cast keeps its low byte.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x) src->planes[0].data[size_t(y) * src->planes[0].stride + x] = std::uint8_t((y * w * 4 + x) * 7);
    auto dst = SC::PixelBuffer::make(SC::PixelFormat::yuv420FullRange, w, h);
    const double cpu0 = threadCPUSeconds();
    for (auto _ : state) {
        SC::convertBGRAToNV12(*src, *dst);
        // Makes the compiler treat the written planes as observed, so the conversion's stores
        // cannot be dropped.
        benchmark::ClobberMemory();
    }
    conversionMS[w] = (threadCPUSeconds() - cpu0) * 1000 / double(state.iterations());
    state.counters["cpu_ms"] = conversionMS[w];
}

// Each iteration waits for a new frame, but the CPU figure comes from the stream's own statistics,
// taken before and after the loop. The benchmark thread's CPU time would say nothing about the
// capture thread.
void BM_CaptureStream(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    // Benchmark arguments are integers, so the format travels as its enum value and is cast back
    // here.
    const auto format = SC::PixelFormat(state.range(2));
    const bool excluded = state.range(3) != 0;
    auto screen = screenFor(w, h);
    if (!screen) return state.SkipWithError("Xvfb cannot start");
    setCover(screen, excluded, w, h);
    SC::setServerName(screen->server->displayName());
    auto content = SC::getShareableContent(false, true);
    SC::StreamConfiguration cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.minimumFrameInterval = Platform::seconds(1.0 / 240); // as fast as it goes
    cfg.pixelFormat = format;
    cfg.queueDepth = 5;
    cfg.showsCursor = false;
    SC::ContentFilter filter{content.displays.at(0), {}};
    // The cover's id exists only after setCover has created the window, so that call has to come
    // before the filter.
    if (excluded) filter.excludedWindows = {screen->cover};
    auto stream = SC::Stream::create(filter, cfg, {});
    auto counter = std::make_shared<Counter>();
    auto queue = std::make_shared<Platform::DispatchQueue>("bench.capture");
    stream->addStreamOutput(counter, SC::OutputType::screen, queue);
    std::promise<void> started;
    // The handler holds a reference to the promise on this stack, so the wait below must finish
    // before the function can go on.
    stream->startCapture([&](std::exception_ptr) { started.set_value(); });
    started.get_future().wait();
    {
        std::unique_lock lock(counter->m);
        // Waits for three frames so that start-up work falls before the first statistics. The
        // result is not checked, because the loop below reports missing frames itself.
        counter->cv.wait_for(lock, std::chrono::seconds(5), [&] { return counter->frames > 2; });
    }
    const auto s0 = stream->statistics();
    const double server0 = processCPUSeconds(screen->server->pid());
    std::int64_t seen = 0;
    {
        std::lock_guard lock(counter->m);
        seen = counter->frames;
    }
    for (auto _ : state) {
        std::unique_lock lock(counter->m);
        // Frames that arrived between iterations are taken together: with seen at 10 and the count
        // at 13, the wait returns at once and seen becomes 13. Iterations can therefore be fewer
        // than frames, and the cost is divided by the frame counts in the statistics.
        if (!counter->cv.wait_for(lock, std::chrono::seconds(5), [&] { return counter->frames > seen; })) {
            state.SkipWithError("no frames");
            break;
        }
        seen = counter->frames;
    }
    const auto s1 = stream->statistics();
    // Read before the stream stops, so the server's work for the stop is left out.
    const double server = processCPUSeconds(screen->server->pid()) - server0;
    std::promise<void> stopped;
    stream->stopCapture([&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    const double frames = double(s1.frames - s0.frames);
    // Without frames there is nothing to divide by; no entry is stored and the summary prints no
    // line for this case.
    if (frames <= 0) return;
    auto& f = captureFrame[{w, int(format), excluded}];
    f.clientMS = (s1.threadCPUSeconds - s0.threadCPUSeconds) * 1000 / frames;
    // The server also serves the moving window; its share is shown, not compared.
    f.serverMS = server * 1000 / frames;
    state.counters["capture_thread_cpu_ms"] = f.clientMS;
    state.counters["server_cpu_ms"] = f.serverMS;
}

// The rate at a 60 fps interval while the screen changes all the time: each
// second should bring 60 frames (the target is 58 or more); the bare figure is
// the interval's own 60.
void BM_CaptureRateAt60(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto format = SC::PixelFormat(state.range(2));
    auto screen = screenFor(w, h);
    if (!screen) return state.SkipWithError("Xvfb cannot start");
    setCover(screen, false, w, h);
    SC::setServerName(screen->server->displayName());
    auto content = SC::getShareableContent(false, true);
    SC::StreamConfiguration cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.minimumFrameInterval = Platform::seconds(1.0 / 60);
    cfg.pixelFormat = format;
    cfg.queueDepth = 5;
    cfg.showsCursor = false;
    auto stream = SC::Stream::create(SC::ContentFilter{content.displays.at(0), {}}, cfg, {});
    auto counter = std::make_shared<Counter>();
    auto queue = std::make_shared<Platform::DispatchQueue>("bench.capture.rate");
    stream->addStreamOutput(counter, SC::OutputType::screen, queue);
    std::promise<void> started;
    stream->startCapture([&](std::exception_ptr) { started.set_value(); });
    started.get_future().wait();
    double fps = 0;
    for (auto _ : state) {
        // Lets the stream settle before the counting window opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::int64_t before = 0, after = 0;
        {
            std::lock_guard lock(counter->m);
            before = counter->frames;
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        {
            std::lock_guard lock(counter->m);
            after = counter->frames;
        }
        // Divides by the measured time, since a sleep can run past 3 s: 180 frames in 3.1 s count
        // as 58.1 fps, not 60.
        fps = double(after - before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::promise<void> stopped;
    stream->stopCapture([&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    state.counters["fps"] = fps;
    state.counters["interval_fps"] = 60;
    state.counters["fps_over_interval"] = fps / 60;
}

} // namespace

// A single iteration already lasts about 3.5 s, so the count is fixed instead of letting the
// library raise it.
BENCHMARK(BM_CaptureRateAt60)
    ->Args({1920, 1080, int64_t(SC::PixelFormat::bgra)})
    ->Args({1920, 1080, int64_t(SC::PixelFormat::yuv420FullRange)})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// A run of at least a second also gives the tick-based server figure enough ticks to be useful.
BENCHMARK(BM_BareXShmGetImage)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConvertBGRAToNV12)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
// Two products keep width and height paired; one product would also combine 1920 with 2160. Each
// gives two formats times two cover states, so eight cases in all. Real time decides the run
// length because the benchmark thread mostly waits and uses little CPU.
BENCHMARK(BM_CaptureStream)
    ->ArgsProduct({{1920}, {1080}, {int64_t(SC::PixelFormat::bgra), int64_t(SC::PixelFormat::yuv420FullRange)}, {0, 1}})
    ->ArgsProduct({{3840}, {2160}, {int64_t(SC::PixelFormat::bgra), int64_t(SC::PixelFormat::yuv420FullRange)}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\ncapture thread CPU per frame beside the bare grab (client CPU) plus one conversion:\n");
    for (const auto& [key, f] : captureFrame) {
        const auto [w, format, excluded] = key;
        auto bare = bareGrab.find(w);
        // A command-line filter can leave the bare grab out; such widths have no baseline and are
        // skipped.
        if (bare == bareGrab.end()) continue;
        const bool nv12 = format != int(SC::PixelFormat::bgra);
        // BGRA frames need no conversion, so their baseline is the grab alone. For NV12 it is also
        // 0 when the conversion benchmark did not run.
        const double conversion = nv12 && conversionMS.count(w) ? conversionMS[w] : 0.0;
        // With a grab of 2 ms and a conversion of 1 ms the baseline is 3 ms: a capture at 5 ms
        // prints ratio 1.67, and one above 6 ms gets the "over 2x" mark.
        const double baseline = bare->second.clientMS + conversion;
        std::printf("  %d %s%s: %.3f ms (server %.3f ms) vs bare %.3f ms + conversion %.3f ms (server %.3f ms): ratio %.2f%s\n",
                    w, nv12 ? "NV12" : "BGRA", excluded ? " with a full-screen window left out" : "", f.clientMS,
                    f.serverMS, bare->second.clientMS, conversion, bare->second.serverMS,
                    baseline > 0 ? f.clientMS / baseline : 0.0, baseline > 0 && f.clientMS > 2 * baseline ? "  (over 2x)" : "");
    }
    benchmark::Shutdown();
    SC::setServerName(std::nullopt);
    return 0;
}
