// The Windows stream display's plain path: enqueue of 1280 x 720 access units
// into a layer without a surface (flushed every 8 frames so its decode queue
// never grows; each is decoded, untimed, before the next), beside makeImmediateSampleBuffer alone on the same bytes.
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace WindowsRemoteClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 60;

const std::vector<Kaldrevian::ZorvikStreamVideoFrame>& units() {
    static auto frames = Kaldrevian::StreamTesting::encodeFrames(1280, 720, kFrames, 1, false, 8);
    return frames;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_PlainEnqueueBesideTheSampleAlone(benchmark::State& state) {
    const auto& frames = units();
    if (frames.size() != std::size_t(kFrames)) return state.SkipWithError("no stream");
    auto format = Kaldrevian::makeHEVCFormatDescription(4, frames[0].parameters->sets);
    auto display = ZorvikStreamDisplay::make();
    int requests = 0;
    display->onNeedsKeyframe = [&] { ++requests; };
    display->setPendingPresentation({"pc-screen", 60, true, false});
    display->attach(nullptr);
    requests = 0; // the presentation's own first request
    // The layer's own hand-off to its decode queue, for where the time goes.
    auto layer = Kaldrevian::SampleBufferLayer::make();
    double path = 0, bare = 0, handoff = 0;
    std::size_t made = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            // Every 8 frames a keyframe follows the flush, so the layer never waits.
            if (i % 8 == 0) display->layer->flush();
            const auto before = display->layer->decodedCount();
            auto t = Clock::now();
            display->enqueue(frames[std::size_t(i)], "pc-screen");
            path += since(t);
            // Untimed: the layer's queue has decoded it, so the next one is admitted too.
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (display->layer->decodedCount() == before && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            t = Clock::now();
            auto sample = Kaldrevian::makeImmediateSampleBuffer(frames[std::size_t(i)].bytes, format);
            bare += since(t);
            made += sample != nullptr;
            if (i % 8 == 0) layer->flush();
            const auto decodedBefore = layer->decodedCount();
            t = Clock::now();
            layer->enqueue(sample);
            handoff += since(t);
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (layer->decodedCount() == decodedBefore && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            benchmark::DoNotOptimize(sample);
        }
    }
    const double n = double(state.iterations()) * kFrames;
    if (made != std::size_t(n)) return state.SkipWithError("no sample");
    state.counters["enqueue_us_per_frame"] = path / n * 1e6;
    state.counters["sample_alone_us_per_frame"] = bare / n * 1e6;
    state.counters["enqueue_over_sample_alone"] = path / bare;
    state.counters["layer_handoff_alone_us_per_frame"] = handoff / n * 1e6;
    if (requests != 0) return state.SkipWithError(("frames were refused: " + std::to_string(requests)).c_str());
    display->reset();
}
BENCHMARK(BM_PlainEnqueueBesideTheSampleAlone)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
