// Time to the first frame at 1920 x 1080 under Xvfb: from the capture start
// to the first frame the forwarder hands to the host peer, and to the first
// frame the viewer peer decodes over loopback, beside the bare capture start
// plus its first-frame wait on the same display in the same run.
#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Platform/Core/RunLoop.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Mean of the bare benchmark, read by the peer benchmark for its ratios. It stays 0 when the bare
// one did not run, and the ratios are then left out.
double bareMS = 0;

double msSince(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); }

// The destructor joins the mover first, because that thread reads stop and draws on the server
// until told to end.
struct Screen {
    std::unique_ptr<Testing::Xvfb> server;
    std::atomic<bool> stop{false};
    std::thread mover;
    std::vector<Kaldrevian::CaptureManager::Display> displays;
    ~Screen() {
        stop = true;
        if (mover.joinable()) mover.join();
    }
};

// Sets up one screen on first use and keeps it. A Screen whose server is null marks a failed
// set-up, so later calls return null without trying again.
Screen* screen() {
    static std::unique_ptr<Screen> s;
    if (s) return s->server ? s.get() : nullptr;
    s = std::make_unique<Screen>();
    s->server = Testing::Xvfb::start(1920, 1080);
    if (!s->server) return nullptr;
    Platform::ScreenCapture::setServerName(s->server->displayName());
    Screen* raw = s.get();
    // A square keeps moving so the capture always has a new frame to give.
    s->mover = std::thread([raw, name = s->server->displayName()] {
        Testing::XDrawing d(name);
        d.fillRoot(0, 0, 1920, 1080, 0x304050);
        for (int i = 0; !raw->stop; ++i) {
            // Repainting the strip wipes the old square before the new one is drawn. x stays below
            // 1880, so the 40-pixel square never leaves the 1920-pixel screen.
            d.fillRoot(0, 500, 1920, 40, 0x304050);
            d.fillRoot((i * 11) % 1880, 500, 40, 40, 0xFFFFFF);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The server name has to be set before this call, as the displays are to come from the Xvfb
    // just started.
    s->displays = Platform::runBlocking(Kaldrevian::CaptureManager::fetchDisplays());
    if (s->displays.empty()) s->server.reset();
    return s->server ? s.get() : nullptr;
}

void BM_BareStartToFirstFrame(benchmark::State& state) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb cannot start");
    double total = 0;
    for (auto _ : state) {
        // A new engine for each iteration, created before the clock starts, so only the start and
        // the wait for the first frame are timed.
        auto engine = Kaldrevian::CaptureManager::create(std::make_shared<Platform::DispatchQueue>("bench.capture"));
        const auto t0 = Clock::now();
        Platform::runBlocking(engine->start(s->displays[0].displayID, 4096, 3200, 60, s->displays, [] { return true; }));
        // The generation is read after start has finished, so the wait refers to this start.
        Platform::runBlocking(engine->waitForFirstFrame(engine->generation));
        const double ms = msSince(t0, Clock::now());
        // Manual time is in seconds, so 80 ms is passed as 0.08. The stop below is not part of it.
        state.SetIterationTime(ms / 1000);
        total += ms;
        Platform::runBlocking(engine->stop());
    }
    bareMS = total / double(state.iterations());
    state.counters["first_frame_ms"] = bareMS;
}

// Connects two peers once over loopback, then restarts the capture for each iteration and notes
// when the first frame is handed over and when the first is decoded.
void BM_StartToPeerAndViewer(benchmark::State& state) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb cannot start");
    using namespace Kaldrevian;
    // The address and STUN settings are made before either peer is created, to keep the connection
    // on this machine.
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    SessionPeerConfiguration h, v;
    h.host = true;
    auto host = NativePeer::create(h);
    auto viewer = NativePeer::create(v);
    auto id = UUID::random();
    host->bindSession(id);
    viewer->bindSession(id);
    auto link = [](const std::shared_ptr<NativePeer>& from, const std::shared_ptr<NativePeer>& to) {
        forwardSignals(from, to);
    };
    // Signals have to flow both ways, since the offer and its answer travel in opposite
    // directions.
    link(host, viewer);
    link(viewer, host);
    // Both hold steady-clock ticks, with 0 meaning "not yet". They are shared pointers because the
    // frame handlers keep their own copies.
    auto decoded = std::make_shared<std::atomic<std::int64_t>>(0);
    auto handed = std::make_shared<std::atomic<std::int64_t>>(0);
    // Installed before the offer, so the track cannot arrive before there is a handler for it.
    viewer->onVideoTrack = [decoded, handed](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
        t->setFrameHandler([decoded, handed](const Platform::WebRTC::VideoFrameView&) {
            // Frames of the previous stream still in flight do not count.
            if (!*handed) return;
            std::int64_t none = 0;
            // The exchange succeeds only while the value is still 0, so the first frame's time is
            // kept and later frames change nothing.
            decoded->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        });
    };
    host->createOffer(false);
    // Runs the main loop while waiting, so work queued on it can proceed, and gives up after 15
    // seconds.
    if (!Platform::MainActor::loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); },
                                              Platform::seconds(15)))
        return state.SkipWithError("the loopback peers did not connect");
    CaptureForwarder forwarder(std::make_unique<HostStreamingActivity>(), nullptr);
    forwarder.setPeer(host, false);
    double handedTotal = 0, decodedTotal = 0, firstDecoded = 0;
    std::int64_t missed = 0;
    for (auto _ : state) {
        auto engine = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("bench.capture"));
        // Set before start so the first frame cannot be missed. The time is taken after
        // deliverFrame returns, so the handed figure includes that call.
        engine->onFrame = [&forwarder, handed](const Platform::ScreenCapture::SampleBuffer& sample) {
            forwarder.deliverFrame(sample);
            std::int64_t none = 0;
            handed->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        };
        *handed = 0;
        *decoded = 0;
        const auto t0 = Clock::now();
        Platform::runBlocking(engine->start(s->displays[0].displayID, 4096, 3200, 60, s->displays, [] { return true; }));
        const bool seen = Platform::MainActor::loop().runUntil([&] { return *decoded != 0; }, Platform::seconds(10));
        // Turns stored ticks back into a time point and gives the milliseconds since this
        // iteration's start.
        auto at = [&](std::int64_t ticks) { return msSince(t0, Clock::time_point(Clock::duration(ticks))); };
        // decoded is only set once handed is non-zero, so both times are valid here.
        if (seen) {
            handedTotal += at(*handed);
            decodedTotal += at(*decoded);
            if (firstDecoded == 0) firstDecoded = at(*decoded);
            state.SetIterationTime(at(*decoded) / 1000);
        } else {
            // A miss reports the full 10 s wait as its time but stays out of the averages: with
            // one miss in eight iterations, the totals are divided by 7.
            ++missed;
            state.SetIterationTime(10);
        }
        Platform::runBlocking(engine->stop());
        // Let the stopped stream's last frames drain out of the pipeline.
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
        *handed = 0;
    }
    const double n = double(state.iterations() - missed);
    if (n > 0) {
        state.counters["handed_ms"] = handedTotal / n;
        state.counters["decoded_ms"] = decodedTotal / n;
        if (bareMS > 0) {
            state.counters["handed_ratio_to_bare"] = handedTotal / n / bareMS;
            state.counters["decoded_ratio_to_bare"] = decodedTotal / n / bareMS;
        }
    }
    // The first start also sets up the encoder and the viewer's decoder.
    state.counters["first_decoded_ms"] = firstDecoded;
    state.counters["missed"] = double(missed);
    // The forwarder lets go of the host before it closes, and the drain then runs what closing
    // left queued on the main loop.
    forwarder.setPeer(nullptr, false);
    host->close();
    viewer->close();
    Platform::MainActor::loop().drain();
}

} // namespace

// Registered first because benchmarks run in this order and the next one divides by bareMS.
BENCHMARK(BM_BareStartToFirstFrame)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToPeerAndViewer)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
