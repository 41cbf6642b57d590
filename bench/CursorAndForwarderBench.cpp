// The host cursor sampler for an unchanged cursor at the largest size beside
// the bare cursor read it starts with, and the capture forwarder's frame
// hand-off beside a bare lock and shared-pointer copy.
#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/HostCursorSampler.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/X11/CursorImage.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

namespace {

// The drawing is declared last and so destroyed first, while its server is still running.
struct CursorScreen {
    std::unique_ptr<Testing::Xvfb> server;
    std::unique_ptr<Testing::XDrawing> drawing;
};

// The lambda runs once, on the first call. If the server cannot start, the null result is kept and
// each benchmark that needs it skips itself.
CursorScreen* cursorScreen() {
    static std::unique_ptr<CursorScreen> screen = [] {
        auto s = std::make_unique<CursorScreen>();
        s->server = Testing::Xvfb::start(320, 240);
        if (!s->server) return std::unique_ptr<CursorScreen>();
        s->drawing = std::make_unique<Testing::XDrawing>(s->server->displayName());
        // The window covers the whole 320 x 240 screen, so the pointer at (100, 100) is over it
        // and shows the cursor defined for it.
        const auto window = s->drawing->createWindow(0, 0, 320, 240, 0x304050);
        std::vector<std::uint32_t> pixels(96 * 96);
        // Every seventh pixel is fully transparent; the others are opaque, with the lowest byte
        // running from 0x40 to 0x44, so the image is not one flat colour.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 7 == 0 ? 0x00000000u : 0xFF203040u + std::uint32_t(i % 5);
        s->drawing->defineCursor(window, 96, 96, 4, 4, pixels);
        s->drawing->warpPointer(100, 100);
        Platform::ScreenCapture::setServerName(s->server->displayName());
        return s;
    }();
    return screen.get();
}

// Mean seconds per iteration of the bare benchmarks, by name. Their counterparts read it for the
// ratio and leave the ratio out when the entry is missing.
std::map<std::string, double> seconds;

void BM_BareCursorRead(benchmark::State& state) {
    if (!cursorScreen()) return state.SkipWithError("Xvfb cannot start");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(Platform::X11::currentCursorImage());
    seconds["cursor"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void BM_SampleUnchangedCursor(benchmark::State& state) {
    if (!cursorScreen()) return state.SkipWithError("Xvfb cannot start");
    Kaldrevian::HostCursorSampler sampler;
    double now = 0;
    // The first sample sees the cursor as new, so it is taken before the clock starts; the timed
    // ones then find it unchanged.
    sampler.sample(now);
    const auto start = std::chrono::steady_clock::now();
    // Time is passed in by hand and moves on 0.2 per call, so the sampler sees advancing times
    // without any real waiting.
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(now += 0.2));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (seconds.count("cursor") && seconds["cursor"] > 0) state.counters["ratio_to_bare_read"] = s / seconds["cursor"];
}

void BM_BareLockAndCopy(benchmark::State& state) {
    std::mutex lock;
    auto value = std::make_shared<int>(1);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Declared outside the locked block, so the reference is dropped after the unlock but
        // still within the timed iteration.
        std::shared_ptr<int> copy;
        {
            std::lock_guard l(lock);
            copy = value;
        }
        benchmark::DoNotOptimize(copy);
    }
    seconds["lock"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void BM_ForwarderFrameHandOff(benchmark::State& state) {
    Kaldrevian::NativePeer::setLocalAddresses({"127.0.0.1"});
    Kaldrevian::NativePeer::setPublicSTUNEnabled(false);
    Kaldrevian::SessionPeerConfiguration c;
    c.host = true;
    auto peer = Kaldrevian::NativePeer::create(c);
    // Forwarding stays off on the peer: the hand-off is measured, not the video branch.
    Kaldrevian::CaptureForwarder forwarder(std::make_unique<Kaldrevian::HostStreamingActivity>(), nullptr);
    forwarder.setPeer(peer, false);
    // Comes after setPeer, so it is the last forwarding setting made before the loop.
    peer->setCaptureForwarding(false);
    Platform::ScreenCapture::SampleBuffer sample;
    // One small image serves every hand-off, so no allocation of pixels is timed.
    sample.imageBuffer = Platform::ScreenCapture::PixelBuffer::make(Platform::ScreenCapture::PixelFormat::bgra, 64, 48);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) forwarder.deliverFrame(sample);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (seconds.count("lock") && seconds["lock"] > 0) state.counters["ratio_to_bare"] = s / seconds["lock"];
    // The forwarder drops the peer before it is closed, and the drain then runs what is still
    // queued on the main loop.
    forwarder.setPeer(nullptr, false);
    peer->close();
    Platform::MainActor::loop().drain();
}

} // namespace

// Benchmarks run in registration order, so each bare one stands before the benchmark that divides
// by its result.
BENCHMARK(BM_BareCursorRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleUnchangedCursor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLockAndCopy)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwarderFrameHandOff)->Unit(benchmark::kNanosecond);
BENCHMARK_MAIN();
