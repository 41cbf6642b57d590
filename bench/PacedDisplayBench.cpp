// The own stream's paced display on screen: 1920 x 1080 pictures of the
// numbered test desktop, encoded by libx265 before timing and fed at 60 fps
// into the stream display in paced mode, which decodes them on its queue and
// presents them on the real display link through its layer into a video
// surface in a Qt window on a private Xvfb.
// (a) decode + present latency per frame: from ZorvikStreamDisplay::enqueue
//     to the surface's on-screen report of that picture, median and p95;
// (b) pacing: the intervals between successive new pictures on screen, their
//     standard deviation, p95 of |interval - 16.67 ms|, and the refreshes a
//     picture stayed for another refresh (repeated) or pictures never shown
//     (skipped);
// (c) the bare HEVCDecoder decoding the same access units in the same run,
//     median and p95 per frame; the ratio (a) / (c);
// (d) the medians of each stage of a picture's way: enqueue, decode start and
//     end, pushed, taken by a tick, texture made, swapped.
// The window draws with the scene graph zorvik viewer chooses.
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "Platform/Video/HEVCDecoder.h"
#include "testing/QtDisplay.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace Kaldrevian;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFPS = 60, kFrames = 300;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}
double now() { return Platform::uptimeSeconds(); }

// The number in a decoded picture's top blocks, read from its luma.
std::optional<std::uint32_t> numberOf(const Platform::Video::PixelBuffer& p) {
    if (p.format() == Platform::Video::PixelFormat::bgra)
        return Testing::SyntheticDesktop::readNumber(p.plane(0), p.width(), p.height(), p.stride(0));
    constexpr int w = 32 * Testing::SyntheticDesktop::blockSize, h = Testing::SyntheticDesktop::blockSize;
    if (p.width() < w || p.height() < h) return std::nullopt;
    std::vector<std::uint8_t> grey(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t v = p.plane(0)[std::size_t(y) * p.stride(0) + x];
            std::fill_n(&grey[(std::size_t(y) * w + x) * 4], 3, v);
        }
    return Testing::SyntheticDesktop::readNumber(grey.data(), w, h, w * 4);
}

} // namespace

int main() {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    std::string why;
    // The scene graph zorvik viewer chooses (software without a GPU device, unless QT_QUICK_BACKEND says).
    if (auto* server = Testing::qtXvfb(&why)) Platform::UI::Application::start({server->displayName(), "Zorvik", true});
    auto* app = Testing::qtApplication(&why);
    if (!app) {
        std::printf("PacedDisplayBench: no Xvfb or Qt (%s)\n", why.c_str());
        return 1;
    }
    std::printf("encoding %d frames of %dx%d with libx265...\n", kFrames, kWidth, kHeight);
    std::fflush(stdout);
    const auto frames = StreamTesting::encodeFrames(kWidth, kHeight, kFrames, 1, false, kFPS);
    if (frames.size() != std::size_t(kFrames)) {
        std::printf("PacedDisplayBench: the encoder gave %zu frames\n", frames.size());
        return 1;
    }
    auto& loop = Platform::MainActor::loop();

    // (c) The bare decoder on the same access units.
    std::vector<double> bare;
    {
        Platform::Video::HEVCDecoder decoder;
        std::vector<Platform::Bytes> sets;
        for (const auto& f : frames) {
            if (f.parameters) sets = f.parameters->sets;
            const double t0 = now();
            auto picture = decoder.decode(f.parameters ? sets : std::vector<Platform::Bytes>{}, Platform::ByteView(f.bytes.data(), f.bytes.size()));
            const double t1 = now();
            if (picture) bare.push_back(t1 - t0);
        }
    }

    auto window = Platform::UI::Window::make("Zorvik paced display bench", kWidth, kHeight);
    auto surface = Platform::UI::VideoSurface::make();
    surface->fill(window->contentItem());
    surface->setHidden(false);
    window->show();
    if (!loop.runUntil([&] { return window->exposed(); }, 10s)) {
        std::printf("PacedDisplayBench: the window was not shown\n");
        return 1;
    }
    auto display = ZorvikStreamDisplay::make();
    std::vector<std::string> failures;
    display->onFailure = display->onDecoderFailure = [&](const std::string& m) { failures.push_back(m); };
    display->layer->setSurface(surface);
    auto timebase = std::make_shared<HostClockTimebase>();
    timebase->setTime(HostClockTimebase::hostTime());
    timebase->setRate(1.0);
    display->layer->controlTimebase = timebase;
    double refreshHz = 0;
    {
        std::lock_guard guard(display->lock);
        display->track = "screen-1";
        display->startPacing(surface, kFPS, "screen-1");
        std::lock_guard pacer(display->pacer->lock);
        if (display->pacer->link) refreshHz = display->pacer->link->refreshRate();
    }

    // Each picture's way to the screen. The number is read when the layer hands the picture to the surface,
    // under that hand-over's stamp; the swap report of that stamp is its time on screen, whatever came after.
    std::vector<double> enqueuedAt(kFrames + 1, NAN);
    struct Way {
        std::optional<ZorvikStreamPacedDisplay::Stages> stages;
        std::optional<double> uploaded, swapped;
        std::uint32_t number = 0;
    };
    std::mutex wayLock;
    // A picture shown at once reaches the surface before its stages are told; one held for its refresh after.
    // Either side waits here for the other (decoders reuse buffers: the newest entry is the one).
    std::map<const Platform::Video::PixelBuffer*, std::uint32_t> numberOfImage;
    std::map<const Platform::Video::PixelBuffer*, ZorvikStreamPacedDisplay::Stages> pendingStages;
    std::map<std::uint32_t, Way> ways;             // frame number -> its first hand-over
    std::map<std::uint64_t, std::uint32_t> stamps; // surface stamp -> frame number
    std::vector<std::pair<std::uint32_t, double>> reports;
    std::map<std::uint32_t, double> onScreen; // frame number -> first report
    auto seconds = [](Platform::Duration d) { return std::chrono::duration<double>(d).count(); };
    display->layer->onPicture = [&](const Platform::Video::PixelBufferRef& picture) {
        const std::uint64_t stamp = display->layer->shownStamp();
        auto n = picture ? numberOf(*picture) : std::nullopt;
        if (!n || *n < 1 || *n > std::uint32_t(kFrames)) return;
        std::lock_guard guard(wayLock);
        stamps[stamp] = *n;
        auto& way = ways[*n];
        way.number = *n;
        if (auto it = pendingStages.find(picture.get()); it != pendingStages.end()) {
            if (!way.stages) way.stages = it->second;
            pendingStages.erase(it);
        } else {
            numberOfImage[picture.get()] = *n;
        }
    };
    {
        std::lock_guard guard(display->lock);
        std::lock_guard pacer(display->pacer->lock);
        display->pacer->onStages = [&](const ZorvikStreamPacedDisplay::Stages& s) {
            std::lock_guard guard(wayLock);
            if (auto it = numberOfImage.find(s.image.get()); it != numberOfImage.end()) {
                auto& way = ways[it->second];
                if (!way.stages) way.stages = s;
                numberOfImage.erase(it);
            } else if (s.image) {
                pendingStages[s.image.get()] = s;
            }
        };
    }
    surface->onUploaded = [&](std::uint64_t stamp, Platform::Duration at) {
        std::lock_guard guard(wayLock);
        if (auto it = stamps.find(stamp); it != stamps.end() && !ways[it->second].uploaded) ways[it->second].uploaded = seconds(at);
    };
    surface->onShown = [&](std::uint64_t stamp, Platform::Duration at) {
        std::lock_guard guard(wayLock);
        auto it = stamps.find(stamp);
        if (it == stamps.end()) return;
        const double t = seconds(at);
        reports.emplace_back(it->second, t);
        onScreen.emplace(it->second, t);
        if (!ways[it->second].swapped) ways[it->second].swapped = t;
    };

    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kFPS));
            enqueuedAt[i + 1] = now();
            display->enqueue(frames[i], "screen-1");
        }
        done = true;
    });
    loop.runUntil([&] { return done.load(); }, 60s);
    feeder.join();
    loop.runUntil([] { return false; }, 500ms);
    display->reset();
    loop.runUntil([] { return false; }, 50ms);

    // (d) The stages of each picture shown: enqueue -> decode start -> decode end -> pushed -> taken by a tick ->
    // texture made -> swapped, as medians of each step; and how far past its refresh each swap came.
    const char* stageNames[] = {"enqueue -> decode start", "decode start -> end", "decode end -> pushed",
                                "pushed -> taken by a tick", "taken -> texture upload done", "upload done -> swapped"};
    std::vector<double> stageTimes[6], pastRefresh;
    for (const auto& [n, way] : ways) {
        if (!way.stages || !way.uploaded || !way.swapped || !std::isfinite(enqueuedAt[n])) continue;
        const auto& s = *way.stages;
        const double at[] = {enqueuedAt[n], s.decodeBegan, s.decodeEnded, s.pushed, s.taken, *way.uploaded, *way.swapped};
        for (int i = 0; i < 6; ++i) stageTimes[i].push_back(at[i + 1] - at[i]);
        pastRefresh.push_back(*way.swapped - s.scheduled);
    }

    // (a)
    std::vector<double> latency;
    for (const auto& [n, t] : onScreen)
        if (std::isfinite(enqueuedAt[n])) latency.push_back(t - enqueuedAt[n]);
    // (b) New pictures only, in the order they reached the screen.
    const double period = 1.0 / kFPS;
    std::vector<double> intervals, deviation;
    int repeated = 0, skipped = 0;
    std::uint32_t previous = 0;
    double previousAt = 0;
    for (const auto& [n, t] : reports) {
        if (n <= previous) continue;
        if (previous) {
            const double gap = t - previousAt;
            intervals.push_back(gap);
            deviation.push_back(std::fabs(gap - period));
            repeated += std::max(0, int(std::lround(gap / period)) - 1);
            skipped += int(n - previous - 1);
        }
        previous = n;
        previousAt = t;
    }
    double mean = 0, variance = 0;
    for (double g : intervals) mean += g;
    if (!intervals.empty()) mean /= double(intervals.size());
    for (double g : intervals) variance += (g - mean) * (g - mean);
    if (!intervals.empty()) variance /= double(intervals.size());

    std::printf("PacedDisplayBench: %dx%d at %d fps, %d frames, display link %.2f Hz\n", kWidth, kHeight, kFPS, kFrames,
                refreshHz);
    if (!failures.empty()) std::printf("display failure: %s\n", failures.front().c_str());
    std::printf("(a) enqueue -> on screen: median %.2f ms, p95 %.2f ms (%zu of %d pictures shown)\n",
                percentile(latency, 50) * 1e3, percentile(latency, 95) * 1e3, latency.size(), kFrames);
    std::printf("(b) on-screen intervals: mean %.2f ms, std dev %.2f ms, p95 |interval - %.2f ms| %.2f ms; "
                "repeated refreshes %d, skipped pictures %d\n",
                mean * 1e3, std::sqrt(variance) * 1e3, period * 1e3, percentile(deviation, 95) * 1e3, repeated, skipped);
    // The rate target the on-screen test once asserted: the median interval within 8 ms of the period.
    const double medianInterval = percentile(intervals, 50);
    std::printf("(b) median on-screen interval %.2f ms against the stream's period %.2f ms: %s (target within 8 ms)\n",
                medianInterval * 1e3, period * 1e3, std::fabs(medianInterval - period) <= 0.008 ? "met" : "NOT met");
    std::printf("(d) stage medians over %zu pictures:", stageTimes[0].size());
    for (int i = 0; i < 6; ++i) std::printf("%s %s %.2f ms", i ? ";" : "", stageNames[i], percentile(stageTimes[i], 50) * 1e3);
    std::printf("\n(d) swap after the refresh it was scheduled for: median %.2f ms\n", percentile(pastRefresh, 50) * 1e3);
    std::printf("(a) target: median at most 3 refresh periods (%.2f ms): %s\n", 3e3 / (refreshHz > 0 ? refreshHz : 60),
                percentile(latency, 50) <= 3.0 / (refreshHz > 0 ? refreshHz : 60) ? "met" : "NOT met");
    std::printf("(c) bare HEVCDecoder per frame: median %.2f ms, p95 %.2f ms\n", percentile(bare, 50) * 1e3,
                percentile(bare, 95) * 1e3);
    std::printf("ratio (a) / (c): median %.1f, p95 %.1f\n", percentile(latency, 50) / percentile(bare, 50),
                percentile(latency, 95) / percentile(bare, 95));
    return latency.empty() ? 1 : 0;
}
