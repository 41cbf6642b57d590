// The host model's picture at 1280x720: a moving desktop with its frame
// number in blocks (testing/SyntheticDesktop) is painted onto an Xvfb root
// window 30 times a second; the host model, made from a temporary home
// (AgentTestHome), captures that server, and a viewer on a loopback peer
// pair (AgentLoopbackViewer) decodes the picture over WebRTC. Frame rate
// (distinct frame numbers decoded per second) and capture-to-decode latency
// (from the painting's XSync to the viewer's decoded frame, median and p95).
// Beside it in the same run, the bare peer pair (runPeerVideoDemo) fed the
// same pictures 30 times a second straight from memory; the ratios are
// printed. The session's signalling travels in-process: the rendezvous and
// account services carry no picture, so they are not on the measured path.
#include "Kaldrevian/Agent/tests/AgentLoopbackViewer.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/PeerVideoDemo.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Task.h"
#include "Platform/X11/DisplayQueries.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/SyntheticDesktop.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Kaldrevian;

namespace {

// 15 seconds at 30 pictures a second bounds a run at about 450 distinct frame numbers.
constexpr int width = 1280, height = 720, fps = 30, measuredSeconds = 15;

// What one path delivered over the measured time: the first decode of each
// frame number and its latency.
struct Delivery {
    // Guards all the fields below: the painter thread writes to them while the main thread polls,
    // clears and reads them.
    std::mutex lock;
    std::map<std::uint32_t, double> submitted; // frame number -> uptime at hand-over
    std::map<std::uint32_t, double> firstDecoded;
    std::vector<double> latenciesMS;
    std::uint64_t decodedFrames = 0, unreadable = 0;
    // Holds back decoded frames only. Hand-over times are recorded whether or not it is set.
    bool counting = false;

    void submit(std::uint32_t n) {
        std::lock_guard l(lock);
        submitted[n] = Platform::uptimeSeconds();
    }
    void decoded(const Platform::WebRTC::VideoFrameView& f) {
        // The time is taken before the frame number is read from the pixels and before waiting for
        // the lock, so neither adds to the latency.
        const double at = Platform::uptimeSeconds();
        std::optional<std::uint32_t> n;
        // A frame in another format or size is not read at all; it leaves n empty and counts as
        // unreadable.
        if (f.format == Platform::WebRTC::FrameFormat::bgra && f.width == width && f.height == height)
            n = ::Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
        std::lock_guard l(lock);
        if (!counting) return;
        ++decodedFrames;
        if (!n) {
            ++unreadable;
            return;
        }
        // A number seen before fails to insert and stops here. If picture 7 is decoded twice,
        // decodedFrames grows by two but the frame rate and the latencies take it once.
        if (!firstDecoded.emplace(*n, at).second) return;
        // A number with no recorded hand-over still counts toward the frame rate but gives no
        // latency.
        if (auto it = submitted.find(*n); it != submitted.end()) latenciesMS.push_back((at - it->second) * 1000.0);
    }
    void start() {
        std::lock_guard l(lock);
        counting = true;
    }
    void stop() {
        std::lock_guard l(lock);
        counting = false;
    }
};

// Here frames is the count of distinct numbers and decoded the count of all decoded pictures,
// repeats and unreadable ones included.
struct Figures {
    double fps = 0, p50 = 0, p95 = 0;
    std::uint64_t frames = 0, decoded = 0, unreadable = 0;
};
// Carry each benchmark's result to main, which prints the comparison. One stays empty if its
// benchmark was filtered out or skipped.
std::optional<Figures> model, bare;

Figures figures(Delivery& d, double seconds) {
    std::lock_guard l(d.lock);
    std::sort(d.latenciesMS.begin(), d.latenciesMS.end());
    // Takes the sorted value at the index rounded down: of 450 latencies, p95 is 0.95 x 449 =
    // 426.55, so index 426. No samples give 0.
    auto pct = [&](double p) {
        return d.latenciesMS.empty() ? 0.0 : d.latenciesMS[std::size_t(p * double(d.latenciesMS.size() - 1))];
    };
    Figures f;
    f.frames = d.firstDecoded.size();
    // Distinct pictures over the real elapsed time: 441 numbers in 15 s are 29.4 per second.
    f.fps = seconds > 0 ? double(f.frames) / seconds : 0;
    f.p50 = pct(0.5);
    f.p95 = pct(0.95);
    f.decoded = d.decodedFrames;
    f.unreadable = d.unreadable;
    return f;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["fps"] = f.fps;
    state.counters["latency_ms_p50"] = f.p50;
    state.counters["latency_ms_p95"] = f.p95;
    state.counters["frames_decoded"] = double(f.decoded);
    state.counters["unreadable"] = double(f.unreadable);
}

constexpr const char* hostPreferences =
    R"({"audio":false,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// The Xvfb, the model over it and the viewer; the painter runs while measured.
struct ModelSession {
    // Declared first and so destroyed last: the X server outlives the model, the viewer and the
    // home that use it.
    std::unique_ptr<::Testing::Xvfb> xvfb;
    Kaldrevian::Testing::AgentTestHome home;
    Kaldrevian::Testing::LoopbackViewer viewer;
    std::shared_ptr<AgentModel> host;
    // Empty on success. The constructor reports trouble here instead of throwing, so the
    // destructor still runs and clears up a session that got only partway.
    std::string failure;

    ModelSession(Delivery& delivery) {
        std::string why;
        xvfb = ::Testing::Xvfb::start(width, height, &why);
        if (!xvfb) {
            failure = "Xvfb could not start: " + why;
            return;
        }
        Kaldrevian::Testing::LoopbackViewer::useLoopbackOnly();
        const std::string display = xvfb->displayName();
        ::setenv("DISPLAY", display.c_str(), 1);
        // A setting for the whole process, like DISPLAY above it; the destructor takes this one
        // back.
        Platform::ScreenCapture::setServerName(display);
        home.open(home.home.path());
        // The finished setup and the stored preferences must both be in the home before the model
        // is made from its environment.
        MacFirstSetupState done;
        done.completed = true;
        MacFirstSetupState::save(*home.defaults, done);
        home.files->add({KeychainSessionStore::service, "host-preferences", "host-preferences", "ak",
                         Platform::toBytes(hostPreferences)});
        home.screenGranted = home.postingGranted = true;
        auto env = home.environment();
        // Display queries are answered from the Xvfb server by name. The name is captured by
        // value, since the local string ends with the constructor.
        env.displaySnapshot = [display] { return Platform::X11::queryDisplays(display); };
        host = AgentModel::make(std::move(env));
        Kaldrevian::Testing::AgentTestHome::drain();
        host->setScreenCaptureVerified(true);
        // The stored preferences have startSharing false, so sharing is switched on by hand before
        // the viewer starts.
        host->sharing = true;
        viewer.start(*host);
        auto& loop = Platform::MainActor::loop();
        // The viewer's peer comes into being while the loop runs, and the track handler below
        // can't be set until it exists.
        if (!loop.runUntil([&] { return bool(viewer.viewerPeer); }, Platform::seconds(10))) {
            failure = "no viewer peer";
            return;
        }
        // The handlers keep a reference to delivery, so the caller must declare it before the
        // session, as HostModel does.
        viewer.viewerPeer->onVideoTrack = [&delivery](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track) {
            track->setFrameHandler([&delivery](const Platform::WebRTC::VideoFrameView& f) { delivery.decoded(f); });
        };
        if (!loop.runUntil([&] { return viewer.channelsOpen() && host->captureActive.get(); }, Platform::seconds(30)))
            failure = "the session never captured: " + host->status.get();
    }
    ~ModelSession() {
        viewer.close();
        if (host) {
            // Resetting the host drops this session's hold on the model, so a copy of the capture
            // pointer is kept to stop it afterwards and wait for that to finish.
            auto capture = host->capture;
            host.reset();
            // An exception leaving a destructor would end the process, so a failed or late stop is
            // only printed.
            try {
                Platform::runBlocking(capture->stop(), Platform::seconds(10));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "capture stop: %s\n", e.what());
            }
        }
        // Runs the loop for 200 ms so that work left by the close can finish before the server
        // name is cleared and the members are destroyed.
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
        Platform::ScreenCapture::setServerName(std::nullopt);
    }
};

// Paints the desktop onto the root window at the frame rate until stopped.
class Painter {
public:
    Painter(const std::string& display, Delivery& delivery)
        : thread_([this, display, &delivery] {
              ::Testing::XDrawing drawing(display);
              ::Testing::SyntheticDesktop desktop(width, height);
              // The schedule is absolute, in steps of 33,333 microseconds. A picture that takes 40
              // ms delays the next one but does not shift the rest.
              auto next = std::chrono::steady_clock::now();
              for (std::uint32_t n = 1; !stop_; ++n) {
                  desktop.render(n);
                  drawing.putRoot(0, 0, width, height, desktop.pixels().data(), desktop.stride());
                  // Waits until the X server has handled the drawing, so the latency recorded from
                  // the next line starts with a picture that is on the root window.
                  drawing.sync();
                  delivery.submit(n);
                  next += std::chrono::microseconds(1'000'000 / fps);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Painter() {
        // The thread sees the flag at its next loop test, so the join can take about one frame
        // period.
        stop_ = true;
        thread_.join();
    }

private:
    // Must stay above thread_: members are initialised in this order, and the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void HostModel(benchmark::State& state) {
    Delivery delivery;
    for (auto _ : state) {
        ModelSession session(delivery);
        if (!session.failure.empty()) return state.SkipWithError(session.failure.c_str());
        // Declared after the session, so on every way out the painting stops before the X server
        // does.
        Painter painter(session.xvfb->displayName(), delivery);
        auto& loop = Platform::MainActor::loop();
        // Counting starts once the first numbered picture has come through.
        delivery.start();
        // The loop runs while waiting, and the lock is held just for each check, so decoded frames
        // can still be recorded.
        if (!loop.runUntil([&] {
                std::lock_guard l(delivery.lock);
                return !delivery.firstDecoded.empty();
            }, Platform::seconds(30)))
            return state.SkipWithError("no picture reached the viewer");
        {
            // Throws away what was counted during the start. The hand-over times stay, so a
            // picture painted before this point and decoded after it still gets its latency.
            std::lock_guard l(delivery.lock);
            delivery.firstDecoded.clear();
            delivery.latenciesMS.clear();
            delivery.decodedFrames = delivery.unreadable = 0;
        }
        const double t0 = Platform::uptimeSeconds();
        // A plain sleep would stop the main loop, which the session was driven by during its
        // setup; this passes the 15 seconds while running it.
        loop.runUntil([] { return false; }, Platform::seconds(measuredSeconds));
        delivery.stop();
        model = figures(delivery, Platform::uptimeSeconds() - t0);
    }
    // Set by now: each way out of the loop before the assignment returns with an error.
    report(state, *model);
}

void BarePeerPair(benchmark::State& state) {
    Delivery delivery;
    for (auto _ : state) {
        ::Testing::SyntheticDesktop desktop(width, height);
        PeerVideoDemoOptions o;
        o.fps = fps;
        o.seconds = measuredSeconds;
        // 35 seconds in all, which leaves 20 for connecting and for the first picture.
        o.timeoutSeconds = measuredSeconds + 20;
        o.source = [&](std::uint32_t n) {
            desktop.render(n);
            NativePeer::HostFrameSample s;
            // The pixels are copied into a buffer of their own because desktop paints the next
            // picture over the same memory.
            s.pixels = std::make_shared<std::vector<std::uint8_t>>(desktop.pixels());
            s.width = width;
            s.height = height;
            s.stride = desktop.stride();
            // Recorded after the painting and the copy, so the latency leaves out the cost of
            // making the picture.
            delivery.submit(n);
            return s;
        };
        o.onDecodedFrame = [&](const Platform::WebRTC::VideoFrameView& f) { delivery.decoded(f); };
        delivery.start();
        const double t0 = Platform::uptimeSeconds();
        auto r = runPeerVideoDemo(o);
        delivery.stop();
        if (!r.connected) return state.SkipWithError("the peers did not connect");
        // The demo's seconds count from its first decoded picture, as the model's do.
        std::optional<double> first;
        {
            std::lock_guard l(delivery.lock);
            // The map is ordered by frame number, so the earliest decode is looked for by time.
            if (!delivery.firstDecoded.empty()) first = std::min_element(delivery.firstDecoded.begin(), delivery.firstDecoded.end(),
                                                                         [](auto& a, auto& b) { return a.second < b.second; })
                                                            ->second;
        }
        // If nothing was decoded there is no first time and the start of the run is used, which
        // gives 0 frames per second.
        bare = figures(delivery, Platform::uptimeSeconds() - first.value_or(t0));
    }
    report(state, *bare);
}

} // namespace

BENCHMARK(HostModel)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BarePeerPair)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Without both results there is nothing to compare, so the table is left out and the exit code
    // is still 0.
    if (!model || !bare) return 0;
    // A zero on the bare side gives 0 instead of a division by zero. For the frame rate 27 against
    // 30 prints x0.90; for latency a value above 1 means the model is slower.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nhost model (Xvfb capture) / bare peer pair, %dx%d, %d pictures per second, same run\n", width, height, fps);
    std::printf("  frame rate   %.1f / %.1f per second (x%.2f)\n", model->fps, bare->fps, ratio(model->fps, bare->fps));
    std::printf("  latency p50  %.1f / %.1f ms (x%.2f)\n", model->p50, bare->p50, ratio(model->p50, bare->p50));
    std::printf("  latency p95  %.1f / %.1f ms (x%.2f)\n", model->p95, bare->p95, ratio(model->p95, bare->p95));
    return 0;
}
