// The Windows realtime decoder: 1280 x 720 libx265 units at 60 fps, each
// offered and waited for at `output` (its queue, checks and one synchronous
// decode), beside HEVCDecoderSession::decode alone on the same units.
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"

#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Platform/Video/HEVCDecoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace WindowsRemoteClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 60;

const std::vector<Kaldrevian::ZorvikStreamVideoFrame>& units() {
    static auto frames = Kaldrevian::StreamTesting::encodeFrames(1280, 720, kFrames);
    return frames;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_RealtimeDecoderBesideDecodeAlone(benchmark::State& state) {
    const auto& frames = units();
    if (frames.size() != std::size_t(kFrames)) return state.SkipWithError("no stream");
    auto format = Kaldrevian::makeHEVCFormatDescription(4, frames[0].parameters->sets);
    std::vector<Kaldrevian::SampleRef> samples;
    for (const auto& f : frames) samples.push_back(Kaldrevian::makeImmediateSampleBuffer(f.bytes, format));
    double path = 0, bare = 0;
    std::uint64_t shown = 0, decoded = 0;
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        std::uint64_t out = 0;
        auto decoder = ZorvikStreamRealtimeDecoder::make(
            [&](Kaldrevian::SampleRef, const UUID&) {
                std::lock_guard l(m);
                ++out;
                cv.notify_all();
            },
            [] {}, [] {});
        auto t = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            decoder->enqueue(samples[std::size_t(i)], format, frames[std::size_t(i)].keyframe, *decoder->currentGeneration());
            std::unique_lock l(m);
            if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return out == std::uint64_t(i + 1); })) break;
        }
        path += since(t);
        shown += out;
        decoder->close();

        auto session = Platform::Video::HEVCDecoderSession::create(*format, {}, nullptr);
        t = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            auto r = session->decode(Platform::ByteView(samples[std::size_t(i)]->bytes.data(), samples[std::size_t(i)]->bytes.size()),
                                     std::uint64_t(i + 1));
            decoded += r.kind == Platform::Video::HEVCDecoderSession::Result::Kind::picture;
        }
        bare += since(t);
    }
    const auto frameCount = double(state.iterations()) * kFrames;
    if (shown != std::uint64_t(frameCount) || decoded != std::uint64_t(frameCount)) return state.SkipWithError("pictures were lost");
    state.counters["decoder_us_per_frame"] = path / frameCount * 1e6;
    state.counters["decode_alone_us_per_frame"] = bare / frameCount * 1e6;
    state.counters["decoder_over_decode_alone"] = path / bare;
}
BENCHMARK(BM_RealtimeDecoderBesideDecodeAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
