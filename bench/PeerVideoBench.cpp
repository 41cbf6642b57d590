// Video over the WebRTC peer on loopback at 720p30, 1080p30 and 1080p60, on
// a moving desktop, on noise (the hardest picture for the rate control) and on
// a still desktop, beside the same encoder and decoder elements alone on the
// same frames; the bit rate against the cap (target within 25 %).
// Host and viewer share this process, so the CPU figure covers both sides
// (encode and decode) in both runs.
#include "Kaldrevian/Peer/PeerVideoDemo.h"
#include "Kaldrevian/Protocol/QualityDecision.h"
#include "Platform/Core/Clock.h"
#include "Platform/WebRTC/CodecBaseline.h"
#include "testing/SyntheticDesktop.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <vector>

using namespace Kaldrevian;

namespace {

// User plus system time of the whole process, all threads included. Only the difference of two
// calls is of use: 2 s and 500000 µs read as 2.5.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the sample at the rank rounded down, without interpolating: with 11 samples and p 0.95 the
// index is 9.5, cut to 9, the tenth smallest. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::size_t(p * double(v.size() - 1))];
}

// The pictures of one case: the synthetic desktop, noise, or the desktop's
// first frame held still, the last two with the desktop's frame-number
// blocks along their top edge so latency can be read.
enum class Scene { moving = 0, noise = 1, still = 2 };

class Pictures {
public:
    // The noise and still pictures are made here once, so render only has to copy during the
    // measured run.
    Pictures(int width, int height, Scene scene) : desktop_(width, height), scene_(scene), frame_(desktop_.pixels().size()) {
        if (scene == Scene::still) {
            const std::uint8_t* first = desktop_.render(0);
            pool_.emplace_back(first, first + frame_.size());
        }
        if (scene != Scene::noise) return;
        // A xorshift generator with a fixed seed, so each run gets the same noise. The seed must
        // not be zero, since the shifts and xors would then yield zeros for ever.
        std::uint64_t x = 88172645463325252ull;
        for (int f = 0; f < 6; ++f) {
            std::vector<std::uint8_t> p(frame_.size());
            for (auto& b : p) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                b = std::uint8_t(x);
            }
            pool_.push_back(std::move(p));
        }
    }
    // The result points into a buffer that the next call may overwrite, so a caller that keeps a
    // picture must copy it.
    const std::uint8_t* render(std::uint32_t n) {
        const std::uint8_t* d = desktop_.render(n);
        if (scene_ == Scene::moving) return d;
        // The still scene has one picture, so the index is always 0; noise has six, so frame 7
        // shows picture 1.
        std::memcpy(frame_.data(), pool_[n % pool_.size()].data(), frame_.size());
        // The top rows, two blocks high, come from the live desktop, because the viewer reads the
        // frame number there. So even the still scene changes in that strip.
        std::memcpy(frame_.data(), d, std::size_t(desktop_.stride()) * Testing::SyntheticDesktop::blockSize * 2);
        return frame_.data();
    }
    int width() const { return desktop_.width(); }
    int height() const { return desktop_.height(); }
    int stride() const { return desktop_.stride(); }
    std::size_t size() const { return frame_.size(); }

private:
    // Must stay declared before frame_, whose size is taken from it during construction.
    Testing::SyntheticDesktop desktop_;
    Scene scene_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::vector<std::uint8_t>> pool_;
};

// Start-up (first key frame, buffers filling) is this long after the first
// decoded frame; the steady-state figures start after it.
constexpr double startupSeconds = 1.0;
// With the first second after the first decoded frame cut off, somewhat under 5 of these seconds
// feed the steady figures.
constexpr double runSeconds = 6;

void PeerVideo(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), fps = int(state.range(2));
    const auto scene = Scene(state.range(3));
    // The argument is in Mbit/s, the cap in bits per second: 8 becomes 8000000.
    const std::int64_t cap = state.range(4) * 1000000;
    Pictures pictures(width, height, scene);
    // Guards the submit times and the decoded list, which the source and the decoded-frame
    // callback both work on.
    std::mutex lock;
    // Keyed by frame number and not cleared between iterations. The benchmark is registered with a
    // single iteration, so the numbers of two runs never mix.
    std::map<std::uint32_t, double> submitted;
    struct Decoded {
        double at, latencyMS;
    };
    std::vector<Decoded> decodedFrames;
    std::vector<double> viewerMbps;
    double firstSubmit = 0, lastSubmit = 0, cpu = 0;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        PeerVideoDemoOptions o;
        o.fps = fps;
        o.seconds = runSeconds;
        o.onConnected = [&](NativePeer& host) {
            QualityDecision d;
            d.longEdge = width;
            d.fps = fps;
            d.bitrate = cap;
            d.userTuned = true; // the cap as set
            host.applyQualityDecision(d, width, height);
        };
        o.source = [&](std::uint32_t n) {
            const std::uint8_t* p = pictures.render(n);
            NativePeer::HostFrameSample s;
            // A copy, because the next render reuses the buffer while this frame may still be on
            // its way.
            s.pixels = std::make_shared<std::vector<std::uint8_t>>(p, p + pictures.size());
            s.width = pictures.width();
            s.height = pictures.height();
            s.stride = pictures.stride();
            std::lock_guard l(lock);
            // Read after the picture has been drawn and copied, so that work isn't counted as
            // latency.
            double now = Platform::uptimeSeconds();
            if (submitted.empty()) firstSubmit = now;
            lastSubmit = now;
            submitted[n] = now;
            return s;
        };
        o.onDecodedFrame = [&](const Platform::WebRTC::VideoFrameView& f) {
            // Read first, so neither reading the number nor waiting for the lock adds to the
            // latency.
            double at = Platform::uptimeSeconds();
            auto n = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
            std::lock_guard l(lock);
            // A frame whose number can't be read, or was never submitted, is left out of both the
            // latency and the frame rate.
            if (!n) return;
            auto it = submitted.find(*n);
            if (it != submitted.end()) decodedFrames.push_back({at, (at - it->second) * 1000.0});
        };
        o.onSecond = [&](const StreamMetrics& viewer, const StreamMetrics&, int) {
            if (viewer.mbps) viewerMbps.push_back(*viewer.mbps);
        };
        // The difference spans the whole demo call, so connecting and drawing the pictures are in
        // the CPU figure too.
        double cpu0 = cpuSeconds();
        auto r = runPeerVideoDemo(o);
        cpu += cpuSeconds() - cpu0;
        if (!r.connected) state.SkipWithError("peers did not connect");
        sent += r.framesSent;
    }
    if (decodedFrames.empty()) {
        state.SkipWithError("no frame was decoded");
        return;
    }
    // If the first frame was decoded at 10.0, only frames decoded from 11.0 on count.
    const double steadyFrom = decodedFrames.front().at + startupSeconds;
    std::vector<double> steady;
    std::uint64_t inWindow = 0;
    for (const auto& d : decodedFrames) {
        if (d.at < steadyFrom) continue;
        steady.push_back(d.latencyMS);
        // Frames that arrive after the last submit still give a latency, but not a frame rate,
        // whose window ends at that submit.
        if (d.at <= lastSubmit) ++inWindow;
    }
    // The first reports hold the start-up burst.
    double mbps = 0;
    int reports = 0;
    // Starts at the third report, so six reports average the last four; with two or fewer the rate
    // is 0.
    for (std::size_t i = 2; i < viewerMbps.size(); ++i, ++reports) mbps += viewerMbps[i];
    mbps = reports ? mbps / reports : 0;
    // Say the first frame was decoded at 0.4 and the last submitted at 6.0: the window is 4.6 s,
    // and 138 frames in it make 30 per second.
    const double window = lastSubmit - steadyFrom;
    const double peerFPS = window > 0 ? double(inWindow) / window : 0;
    const double peerP50 = percentile(steady, 0.5), peerP95 = percentile(steady, 0.95);
    const double peerCPU = sent ? cpu * 1000.0 / double(sent) : 0;

    // Runs after the peers have finished, so the two don't compete for the processor, and with the
    // same size, rate, cap, length and pictures.
    Platform::WebRTC::CodecBaselineOptions b;
    b.width = width;
    b.height = height;
    b.fps = fps;
    b.bitrateBps = cap;
    b.seconds = runSeconds;
    b.stride = pictures.stride();
    b.picture = [&](std::uint32_t n) { return pictures.render(n); };
    double cpu0 = cpuSeconds();
    auto bare = Platform::WebRTC::runCodecBaseline(b);
    const double bareCPUSeconds = cpuSeconds() - cpu0;
    if (!bare.ran) {
        state.SkipWithError("the bare codec pipeline could not run");
        return;
    }
    // The same start-up cut: the frames fed in the first second.
    const std::size_t skip = std::min(bare.latenciesMS.size(), std::size_t(startupSeconds * fps));
    std::vector<double> bareSteady(bare.latenciesMS.begin() + std::ptrdiff_t(skip), bare.latenciesMS.end());
    const double bareP50 = percentile(bareSteady, 0.5), bareP95 = percentile(bareSteady, 0.95);
    const double bareFPS = bare.seconds > 0 ? double(bare.framesDecoded) / bare.seconds : 0;
    // Bytes to Mbit/s: 6000000 bytes in 6 s make 8.
    const double bareMbps = bare.seconds > 0 ? double(bare.encodedBytes) * 8 / bare.seconds / 1e6 : 0;
    const double bareCPU = bare.framesFed ? bareCPUSeconds * 1000.0 / double(bare.framesFed) : 0;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    // Counted from the first frame handed over, not from the start of the demo call.
    state.counters["startup_ms"] = (decodedFrames.front().at - firstSubmit) * 1000.0;
    state.counters["latency_ms_p50"] = peerP50;
    state.counters["latency_ms_p95"] = peerP95;
    state.counters["decoded_fps"] = peerFPS;
    state.counters["cpu_ms_per_frame"] = peerCPU;
    state.counters["mbps"] = mbps;
    state.counters["cap_mbps"] = double(cap) / 1e6;
    // 1 means exactly at the cap, so the 25 % target is 0.75 to 1.25; 6 Mbit/s under a cap of 8
    // gives 0.75.
    state.counters["mbps_vs_cap"] = ratio(mbps, double(cap) / 1e6);
    state.counters["bare_latency_ms_p50"] = bareP50;
    state.counters["bare_latency_ms_p95"] = bareP95;
    state.counters["bare_fps"] = bareFPS;
    state.counters["bare_cpu_ms_per_frame"] = bareCPU;
    state.counters["bare_mbps"] = bareMbps;
    state.counters["bare_mbps_vs_cap"] = ratio(bareMbps, double(cap) / 1e6);
    state.counters["ratio_latency_p50"] = ratio(peerP50, bareP50);
    state.counters["ratio_fps"] = ratio(peerFPS, bareFPS);
    state.counters["ratio_cpu"] = ratio(peerCPU, bareCPU);
    // Names the encoder that was used, since figures from different encoders aren't comparable.
    state.SetLabel(bare.encoder + (scene == Scene::noise ? " noise" : scene == Scene::still ? " still desktop" : " desktop"));
}

} // namespace

// width, height, fps, scene (0 moving desktop, 1 noise, 2 still desktop), cap in Mbit/s
BENCHMARK(PeerVideo)
    ->ArgNames({"w", "h", "fps", "scene", "cap"})
    ->Args({1280, 720, 30, 0, 4})
    ->Args({1920, 1080, 30, 0, 8})
    ->Args({1920, 1080, 60, 0, 8})
    ->Args({1280, 720, 30, 1, 4})
    ->Args({1920, 1080, 60, 1, 8})
    ->Args({1280, 720, 30, 2, 4})
    ->Args({1920, 1080, 60, 2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
