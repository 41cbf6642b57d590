// The host video road's per-frame costs at 1080p: the stream's intake
// (acceptCapture up to the encoder's submit) beside a bare submit of the same
// picture; the wrapped hand-over of the capture's planes beside a copy of
// them; and the reference scale 2560x1440 BGRA -> 1920x1080 '420f' beside
// libyuv doing the same work alone. Ratios are printed at the end.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Crypto.h"
#include "Platform/X11/ScreenCapture.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

using namespace Kaldrevian;
namespace SC = Platform::ScreenCapture;

namespace {

std::map<std::string, double>& perFrameNS() {
    // Filled by record() while the benchmarks run and read by main afterwards; being a function
    // static, it exists from the first use on.
    static std::map<std::string, double> m;
    return m;
}
void record(benchmark::State& state, const std::string& name, double seconds) {
    // Turns the total time of a run into a per-frame cost: 0.5 s over 1000 iterations is 500000
    // ns. The lower bound of 1 prevents a division by zero.
    const double ns = seconds * 1e9 / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // The library may call a benchmark several times while it looks for an iteration count; each
    // call overwrites the entry, so the last run is the one main compares.
    perFrameNS()[name] = ns;
    state.counters["ns_per_frame"] = ns;
}

std::shared_ptr<SC::PixelBuffer> capturedNV12(int w, int h) {
    auto b = SC::PixelBuffer::make(SC::PixelFormat::yuv420FullRange, w, h);
    // Fills whole rows including any stride padding with a diagonal gradient that wraps at 256,
    // for example x + y = 300 stores 44.
    for (std::size_t p = 0; p < b->planes.size(); ++p)
        for (int y = 0; y < b->planes[p].height; ++y)
            for (int x = 0; x < b->planes[p].stride; ++x) b->planes[p].data[std::size_t(y) * b->planes[p].stride + x] = std::uint8_t(x + y);
    return b;
}

std::shared_ptr<ZorvikStreamHEVCEncoder> encoder1080p() {
    ZorvikStreamHEVCEncoder::Configuration c;
    c.width = 1920;
    c.height = 1080;
    c.fps = 60;
    c.bitrate = 10'000'000;
    c.software = true;
    c.prioritizeSpeed = true;
    auto e = ZorvikStreamHEVCEncoder::create(c);
    // Encoded output is dropped and done is called within the callback, so no consumer adds work
    // of its own.
    e->setOnEncoded([](Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) { done(); });
    return e;
}

template <class F> double timed(benchmark::State& state, F&& body) {
    // Returns the total for all iterations, not the time of one. Callers do their setup before and
    // their teardown after this call to keep both out of the figure. It consumes the state's loop,
    // so a benchmark calls it once per run.
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The stream's intake with a matching encoder installed: checks, cadence, wrap, submit.
void BM_AcceptCapture(benchmark::State& state) {
    auto stream = ZorvikStreamStream::create(true);
    auto encoder = encoder1080p();
    {
        // The encoder and the capture settings are put in place together under the stream's lock,
        // before the first sample is handed in.
        std::lock_guard guard(stream->lock);
        stream->encoder = encoder;
        stream->captureAllowed = true;
        stream->captureChroma = VideoChroma::yuv420;
    }
    SC::SampleBuffer sample;
    sample.imageBuffer = capturedNV12(1920, 1080);
    double t = 1;
    const double seconds = timed(state, [&] {
        // Presentation times advance by 1/60 s per call, matching the encoder's 60 fps, although
        // the calls follow each other without waiting. The image itself is reused for every
        // sample.
        sample.presentationTime = t += 1.0 / 60;
        stream->acceptCapture(sample, std::nullopt);
    });
    record(state, "accept", seconds);
    {
        // The stream lets go of the encoder under its lock first, so the invalidate below acts on
        // an encoder the stream no longer holds, and close() runs after that.
        std::lock_guard guard(stream->lock);
        stream->encoder.reset();
    }
    encoder->invalidate();
    stream->close();
}

// The bare encoder submit of the same (already wrapped) picture.
void BM_BareSubmit(benchmark::State& state) {
    auto encoder = encoder1080p();
    auto image = capturedNV12(1920, 1080);
    // Wrapped once outside the timing, so the gap between this benchmark and BM_AcceptCapture
    // includes the cost of wrapping each frame.
    auto picture = ZorvikStreamStream::encoderPicture(image);
    std::int64_t n = 0;
    const double seconds = timed(state, [&] { encoder->submit(picture, Platform::Video::MediaTime::make(++n, 60)); });
    record(state, "submit", seconds);
    encoder->invalidate();
}

// The hand-over as built: the picture wraps the capture's planes.
void BM_WrappedHandOver(benchmark::State& state) {
    auto image = capturedNV12(1920, 1080);
    // The wrapper is created and released in each iteration, so both ends of its life are counted.
    const double seconds = timed(state, [&] { benchmark::DoNotOptimize(ZorvikStreamStream::encoderPicture(image)); });
    record(state, "wrap", seconds);
}

// The hand-over it replaces: a picture of its own with the planes copied in.
void BM_CopiedHandOver(benchmark::State& state) {
    auto image = capturedNV12(1920, 1080);
    const double seconds = timed(state, [&] {
        // The destination is created inside the timed body, so the figure includes making and
        // releasing a picture per frame as well as copying it.
        auto p = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::nv12, 1920, 1080);
        for (int i = 0; i < 2; ++i)
            for (int y = 0; y < p->planeHeight(i); ++y)
                std::memcpy(p->plane(i) + std::size_t(y) * p->stride(i), image->planes[i].data + std::size_t(y) * image->planes[i].stride,
                            1920);
        benchmark::DoNotOptimize(p);
    });
    record(state, "copy", seconds);
}

std::shared_ptr<SC::PixelBuffer> bgra1440p() {
    auto b = SC::PixelBuffer::make(SC::PixelFormat::bgra, 2560, 1440);
    // Writes the 2560 x 4 = 10240 pixel bytes of each row and leaves any padding alone; values
    // wrap at 256, so x = 100, y = 10 stores 310 - 256 = 54.
    for (int y = 0; y < 1440; ++y)
        for (int x = 0; x < 2560 * 4; ++x) b->planes[0].data[std::size_t(y) * b->planes[0].stride + x] = std::uint8_t(x * 3 + y);
    return b;
}

void BM_ReferenceScale(benchmark::State& state) {
    auto source = bgra1440p();
    const double seconds = timed(state, [&] { benchmark::DoNotOptimize(SC::scaleToFullRangeYUV(*source, 1920, 1080, false)); });
    record(state, "scale", seconds);
}

// libyuv alone: scale, full-range 4:2:0, chroma interleaved, into buffers made once.
void BM_BareLibyuvScale(benchmark::State& state) {
    auto source = bgra1440p();
    // Sizes follow 4:2:0: each chroma plane has a quarter of the luma samples, 960 x 540 = 518400,
    // and the interleaved plane holds both, 1920 x 540 = 1036800.
    std::vector<std::uint8_t> scaled(std::size_t(1920) * 1080 * 4), y(std::size_t(1920) * 1080), u(960 * 540), v(960 * 540),
        uv(std::size_t(1920) * 540);
    const double seconds = timed(state, [&] {
        // Scaling comes first, so the colour conversion handles 1920 x 1080 pixels instead of 2560
        // x 1440. libyuv's ARGB is stored as B, G, R, A in memory, which is why the BGRA plane can
        // be passed directly.
        libyuv::ARGBScale(source->planes[0].data, source->planes[0].stride, 2560, 1440, scaled.data(), 1920 * 4, 1920, 1080,
                          libyuv::kFilterBilinear);
        libyuv::ARGBToJ420(scaled.data(), 1920 * 4, y.data(), 1920, u.data(), 960, v.data(), 960, 1920, 1080);
        libyuv::MergeUVPlane(u.data(), 960, v.data(), 960, uv.data(), 1920, 960, 540);
        benchmark::DoNotOptimize(uv.data());
    });
    record(state, "bare_scale", seconds);
}

} // namespace

// UseRealTime makes the library go by wall time, as timed() does, rather than by the CPU time of
// the calling thread.
BENCHMARK(BM_BareSubmit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AcceptCapture)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CopiedHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WrappedHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareLibyuvScale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceScale)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto& m = perFrameNS();
    auto ratio = [&](const char* what, const char* ours, const char* bare) {
        // A pair is printed only if both halves ran, since a benchmark filter may leave one out.
        // count() comes before the indexing because operator[] would insert a zero entry for a
        // missing name. 30000 ns against 20000 ns prints 1.50.
        if (m.count(ours) && m.count(bare) && m[bare] > 0)
            std::printf("%s: %.0f ns vs bare %.0f ns per frame: ratio %.2f\n", what, m[ours], m[bare], m[ours] / m[bare]);
    };
    ratio("acceptCapture -> submit vs bare submit (1080p 420f)", "accept", "submit");
    // Here the second name is the copy, so a ratio below 1 means wrapping is the cheaper way.
    ratio("wrapped hand-over vs copy of the planes (1080p)", "wrap", "copy");
    ratio("reference scale 1440p BGRA -> 1080p 420f vs libyuv alone", "scale", "bare_scale");
    benchmark::Shutdown();
    return 0;
}
