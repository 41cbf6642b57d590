// The sound path's per-block work, each beside the bare work in the same run:
// the capture's conversion beside copying the block's bytes once, the viewer's
// render beside splitting the same interleaved block into its two planes.
#include "Kaldrevian/Peer/MacRemotePlaybackAudioDevice.h"
#include "Kaldrevian/Peer/PCMConverter.h"
#include "bench/BareRatio.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

using namespace Kaldrevian;
using Platform::Audio::Format;
using Platform::Audio::SampleType;

namespace {
// One 10 ms block of a 1 kHz tone in the given layout.
std::vector<std::uint8_t> toneBlock(const Format& f, int frames) {
    std::vector<std::uint8_t> data(size_t(frames) * size_t(f.bytesPerFrame()));
    for (int i = 0; i < frames; ++i) {
        float v = 0.5f * float(std::sin(2 * M_PI * 1000 * i / f.sampleRate));
        for (int c = 0; c < f.channels; ++c) {
            size_t idx = f.interleaved ? size_t(i) * size_t(f.channels) + size_t(c) : size_t(c) * size_t(frames) + size_t(i);
            if (f.type == SampleType::float32) std::memcpy(data.data() + idx * 4, &v, 4);
            else if (f.type == SampleType::int32) {
                auto s = std::int32_t(double(v) * 2147483647.0);
                std::memcpy(data.data() + idx * 4, &s, 4);
            } else {
                auto s = std::int16_t(v * 32767);
                std::memcpy(data.data() + idx * 2, &s, 2);
            }
        }
    }
    return data;
}

const Format captureFormats[] = {
    {48000, 2, SampleType::int16, true},    // the capture stream's own format
    {48000, 2, SampleType::float32, false}, // planar float, no resampling
    {44100, 2, SampleType::float32, false}, // planar float, resampled
    {96000, 6, SampleType::int32, true},    // many channels, downsampled
};
const char* captureNames[] = {"s16_48k_stereo", "f32_planar_48k", "f32_planar_44k1", "s32_96k_6ch"};

} // namespace

// Host side: one 10 ms captured buffer converted to 48 kHz s16 stereo.
static void BM_CaptureConversionPer10msBlock(benchmark::State& state) {
    const Format& f = captureFormats[state.range(0)];
    int frames = int(f.sampleRate / 100);
    auto block = toneBlock(f, frames);
    PCMConverter converter(f);
    std::vector<std::int16_t> out(size_t(PCMConverter::outputCapacity(frames, f.sampleRate)) * 2);
    int produced = 0;
    std::vector<std::uint8_t> copy(block.size());
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = BenchRatio::Clock::now();
        produced = converter.convert(block.data(), frames, out.data(), int(out.size() / 2));
        benchmark::DoNotOptimize(out.data());
        const auto t1 = BenchRatio::Clock::now();
        std::memcpy(copy.data(), block.data(), block.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t2 = BenchRatio::Clock::now();
        ours += BenchRatio::micros(t0, t1);
        bare += BenchRatio::micros(t1, t2);
    }
    BenchRatio::report(state, ours, bare, "bare_us");
    state.SetLabel(captureNames[state.range(0)]);
    state.counters["frames_out"] = produced;
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureConversionPer10msBlock)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Viewer side: one 10 ms render (480 frames) through the renderer: pull,
// conversion to planar float and crossfade. range(0): every n-th block
// pulls silence (0 = never), so the crossfade path is included.
static void BM_PlayoutRenderPer10msBlock(benchmark::State& state) {
    const std::int64_t silentEvery = state.range(0);
    std::int64_t call = 0;
    // The stack's side is a copy of a prepared block, so the figure is the renderer's.
    auto tone = toneBlock({48000, 2, SampleType::int16, true}, 480);
    MacRemoteAudioPCMRenderer renderer([&](std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t frames, AudioBufferList& list) {
        ++call;
        if (silentEvery && call % silentEvery == 0) return -1;
        std::memcpy(list.buffers[0].data, tone.data(), std::min<size_t>(tone.size(), size_t(frames) * 4));
        return 0;
    });
    std::vector<float> left(480), right(480);
    AudioBufferList list;
    list.numberBuffers = 2;
    list.buffers[0] = {1, 480 * 4, left.data()};
    list.buffers[1] = {1, 480 * 4, right.data()};
    AudioTimeStamp t{0, 0, AudioTimeStamp::sampleTimeValid | AudioTimeStamp::hostTimeValid};
    bool silence = true;
    std::vector<float> bareLeft(480), bareRight(480);
    const auto* samples = reinterpret_cast<const std::int16_t*>(tone.data());
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = BenchRatio::Clock::now();
        renderer.render(silence, t, 480, list);
        t.sampleTime += 480;
        t.hostTime += 10'000'000;
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        const auto t1 = BenchRatio::Clock::now();
        for (int i = 0; i < 480; ++i) {
            bareLeft[std::size_t(i)] = float(samples[2 * i]) / 32768.0f;
            bareRight[std::size_t(i)] = float(samples[2 * i + 1]) / 32768.0f;
        }
        benchmark::DoNotOptimize(bareLeft.data());
        benchmark::DoNotOptimize(bareRight.data());
        benchmark::ClobberMemory();
        const auto t2 = BenchRatio::Clock::now();
        ours += BenchRatio::micros(t0, t1);
        bare += BenchRatio::micros(t1, t2);
    }
    BenchRatio::report(state, ours, bare, "bare_us");
    state.SetLabel(silentEvery ? "with gaps" : "steady tone");
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlayoutRenderPer10msBlock)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
