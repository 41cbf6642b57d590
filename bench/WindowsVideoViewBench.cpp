// The Windows video view's WebRTC path: 1920 x 1080 BGRA frames from a
// stack-like thread through the view's frame arrival (one copy into its pool)
// and main-actor delivery into a surface without a window, beside a bare
// memcpy of the same frames into a reused buffer.
#include "WindowsRemoteClient/Video/VideoTouchView.h"

#include "Platform/Core/RunLoop.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "testing/QtDisplay.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace WindowsRemoteClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 60;

void BM_FrameArrivalBesideMemcpy(benchmark::State& state) {
    std::string why;
    if (!Testing::qtApplication(&why)) return state.SkipWithError(("no Qt: " + why).c_str());
    auto view = VideoTouchView::make();
    auto track = std::make_shared<Platform::WebRTC::RemoteVideoTrack>("pc-screen", std::vector<std::string>{"desktop"});
    view->bind(track, nullptr);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 2; ++i) pictures.emplace_back(std::size_t(kWidth) * kHeight * 4, std::uint8_t(i * 100));
    std::vector<std::uint8_t> target(pictures[0].size());
    double path = 0, bare = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            Platform::WebRTC::VideoFrameView f;
            f.data = pictures[std::size_t(i % 2)].data();
            f.width = kWidth, f.height = kHeight, f.stride = kWidth * 4;
            auto t = Clock::now();
            std::thread([&] { track->deliver(f); }).join();
            Platform::MainActor::loop().drain();
            path += std::chrono::duration<double>(Clock::now() - t).count();
            t = Clock::now();
            std::thread([&] { std::memcpy(target.data(), f.data, target.size()); }).join();
            benchmark::ClobberMemory();
            bare += std::chrono::duration<double>(Clock::now() - t).count();
        }
    }
    if (!view->thumbnail("pc-screen")) return state.SkipWithError("no frame arrived");
    const double n = double(state.iterations()) * kFrames;
    state.counters["view_us_per_frame"] = path / n * 1e6;
    state.counters["memcpy_us_per_frame"] = bare / n * 1e6;
    state.counters["view_over_memcpy"] = path / bare;
    view->unbind();
}
BENCHMARK(BM_FrameArrivalBesideMemcpy)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
