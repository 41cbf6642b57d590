// The picture's pause in a monitor switch, under Xvfb with two RandR monitors:
// from the viewer receiving changingDisplay to the first frame of the new
// stream its peer decodes, through the host model's switch (restore, stop,
// track renewal, start, renegotiation) with real peers on loopback; beside a
// bare CaptureManager stop and start on the other monitor until its first
// frame, on the same monitors in the same run.
#include "Kaldrevian/Agent/tests/AgentLoopbackViewer.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;
using Platform::MainActor::loop;
// Written by the bare benchmark and read by the model one to form their ratio; zero means that the
// bare one has not run.
double bareMS = 0;

// Times are kept as raw clock ticks so that they fit an atomic integer; msBetween turns a
// difference of ticks back into milliseconds.
std::int64_t now() { return Clock::now().time_since_epoch().count(); }
double msBetween(std::int64_t a, std::int64_t b) {
    return std::chrono::duration<double, std::milli>(Clock::duration(b - a)).count();
}

struct Screen {
    std::unique_ptr<::Testing::Xvfb> server;
    std::atomic<bool> stop{false};
    std::thread mover;
    std::vector<CaptureManager::Display> displays;
    // The thread draws on the server and reads stop through a plain pointer, so it has to be
    // joined before any member is destroyed.
    ~Screen() {
        stop = true;
        if (mover.joinable()) mover.join();
    }
};

// Two 960 x 540 monitors side by side, dark on the left and bright on the
// right (a decoded frame tells which it shows), a square moving across both.
Screen* screen() {
    // Built on the first call and shared by both benchmarks. After a failed start the object stays
    // without a server, so later calls return null at once instead of trying again.
    static std::unique_ptr<Screen> s;
    if (s) return s->server ? s.get() : nullptr;
    s = std::make_unique<Screen>();
    s->server = ::Testing::Xvfb::start(1920, 540);
    if (!s->server) return nullptr;
    {
        ::Testing::XDrawing d(s->server->displayName());
        // The monitors must exist before the displays are fetched below, or the list would lack
        // the second one.
        d.setMonitor("LEFT", 0, 0, 960, 540, true, true);
        d.setMonitor("RIGHT", 960, 0, 960, 540);
        d.sync();
    }
    Platform::ScreenCapture::setServerName(s->server->displayName());
    Screen* raw = s.get();
    // The thread opens its own drawing connection and takes the name by value; the plain pointer
    // stays valid because Screen's destructor joins the thread.
    s->mover = std::thread([raw, name = s->server->displayName()] {
        ::Testing::XDrawing d(name);
        d.fillRoot(0, 0, 960, 540, 0x304050);
        d.fillRoot(960, 0, 960, 540, 0xE0D0C0);
        // Each step repaints the band in both background colours, then draws the square in it. The
        // left edge stays below 1880, so 40 pixels always fit in the 1920: step 144 is at 1872,
        // step 145 back at 5. The band starts at row 250, well clear of the corner that bright()
        // samples.
        for (int i = 0; !raw->stop; ++i) {
            d.fillRoot(0, 250, 960, 40, 0x304050);
            d.fillRoot(960, 250, 960, 40, 0xE0D0C0);
            d.fillRoot((i * 13) % 1880, 250, 40, 40, 0xFFFFFF);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    s->displays = Platform::runBlocking(CaptureManager::fetchDisplays());
    // Dropping the server is what marks the screen as unusable, for this call and later ones.
    if (s->displays.size() < 2) s->server.reset();
    return s->server ? s.get() : nullptr;
}

void BM_BareStopAndStartOnTheOtherMonitor(benchmark::State& state) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb with two monitors cannot start");
    auto engine = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("bench.capture"));
    Platform::runBlocking(engine->start(s->displays[0].displayID, 4096, 3200, 60, s->displays, [] { return true; }));
    // Timing starts from a running capture that has already delivered a picture, so the first
    // round measures a switch and not a cold start.
    Platform::runBlocking(engine->waitForFirstFrame(engine->generation));
    double total = 0;
    // Display 0 is running now, so the first round goes to display 1, and 1 - next then alternates
    // between the two.
    size_t next = 1;
    for (auto _ : state) {
        const auto t0 = now();
        Platform::runBlocking(engine->stop());
        Platform::runBlocking(engine->start(s->displays[next].displayID, 4096, 3200, 60, s->displays, [] { return true; }));
        // The generation is read only after start has completed, so the wait is for the new run's
        // frame and not the stopped one's.
        Platform::runBlocking(engine->waitForFirstFrame(engine->generation));
        const double ms = msBetween(t0, now());
        state.SetIterationTime(ms / 1000);
        total += ms;
        next = 1 - next;
    }
    Platform::runBlocking(engine->stop());
    bareMS = total / double(state.iterations());
    state.counters["pause_ms"] = bareMS;
}

// What the viewer saw: when changingDisplay came, and the first frame
// decoded after it that shows the monitor switched to.
struct Seen {
    // Zero means not yet. The handlers store a time only over a zero, so the first event after a
    // reset is the one kept.
    std::atomic<std::int64_t> changing{0}, decoded{0};
    std::atomic<int> tracks{0};
    std::atomic<bool> wantBright{false};
};

// Whether the frame's top-left corner is the bright monitor's.
bool bright(const Platform::WebRTC::VideoFrameView& f) {
    if (!f.data || f.width < 20 || f.height < 20) return false;
    // Samples the pixel at row 10, column 10. In BGRA that is bytes 40 to 42: the bright colour
    // E0D0C0 averages 208 and the dark 304050 averages 64, on either side of 128. Other formats
    // have one byte per pixel in the first plane, so byte 10 is compared directly.
    const std::uint8_t* p = f.data + 10 * f.stride;
    if (f.format == Platform::WebRTC::FrameFormat::bgra) return (p[40] + p[41] + p[42]) / 3 > 128;
    return p[10] > 128;
}

void BM_ModelMonitorSwitch(benchmark::State& state) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb with two monitors cannot start");
    Kaldrevian::Testing::LoopbackViewer::useLoopbackOnly();
    Kaldrevian::Testing::AgentTestHome home;
    home.open(home.home.path());
    home.screenGranted = home.postingGranted = true;
    auto env = home.environment();
    // Asks the private server by name, so the model sees the same two monitors that the capture
    // uses.
    env.displaySnapshot = [name = s->server->displayName()] { return Platform::X11::queryDisplays(name); };
    // Access is reported as granted while deliver refuses each event, so no input reaches a real
    // desktop.
    env.inputServices = [] {
        RemoteInputExecutor::Services services;
        services.deliver = [](const RemoteInputExecutor::Event&) { return false; };
        services.inputAccess = [] { return true; };
        services.systemAccessibility = [] { return true; };
        services.systemPostAccess = [] { return true; };
        return services;
    };
    auto model = AgentModel::make(env);
    // Runs what the model queued while being made, before its state is set by hand below.
    loop().drain();
    model->setAllowControl(true);
    model->sharing = true;
    model->screenCaptureVerified = true;
    model->screenAllowed = true;
    model->accessibilityAllowed = true;
    auto seen = std::make_shared<Seen>();
    {
        Kaldrevian::Testing::LoopbackViewer viewer;
        viewer.start(*model);
        if (!loop().runUntil([&] { return bool(viewer.viewerPeer); }, Platform::seconds(10)))
            return state.SkipWithError("no viewer peer");
        // The viewer takes the signals that renegotiate a renewed track, as its controller does.
        viewer.viewerPeer->onControl = [seen, session = std::weak_ptr<AuthenticatedSession>(viewer.viewer)](
                                           const ControlMessage& m, bool) {
            if (m.get<ControlMessage::ChangingDisplay>()) {
                std::int64_t none = 0;
                seen->changing.compare_exchange_strong(none, now());
            }
            auto signal = m.get<ControlMessage::SessionSignal>();
            auto session_ = session.lock();
            if (!signal || !session_) return;
            try {
                session_->receiveSessionSignal(signal->_0.body, signal->_0.signature);
            } catch (const std::exception&) {
                // A refused signal leaves the switch without a new picture: the wait below reports it.
            }
        };
        // A switch renews the track, so the frame handler is attached to each track that arrives,
        // not just the first.
        viewer.viewerPeer->onVideoTrack = [seen](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track) {
            ++seen->tracks;
            track->setFrameHandler([seen](const Platform::WebRTC::VideoFrameView& frame) {
                // Frames of the old monitor can still arrive after changingDisplay. They are told
                // apart by brightness, so only a picture of the monitor switched to stops the
                // clock.
                if (!seen->changing || bright(frame) != seen->wantBright.load()) return;
                std::int64_t none = 0;
                seen->decoded.compare_exchange_strong(none, now());
            });
        };
        if (!loop().runUntil([&] { return viewer.channelsOpen() && model->captureActive.get() && seen->tracks > 0; },
                             Platform::seconds(20)))
            return state.SkipWithError("capture did not reach the viewer");
        loop().runUntil([] { return false; }, Platform::milliseconds(500));
        double total = 0, worst = 0;
        std::int64_t missed = 0;
        for (auto _ : state) {
            // Picks a display other than the one now shown; with two monitors the rounds go back
            // and forth.
            std::uint32_t to = 0;
            for (const auto& d : model->availableDisplays)
                if (d.id != model->geometry->displayID) to = d.id;
            // Taken before the switch, so that the wait at the end of the round can tell this
            // switch's answer from earlier ones.
            const int answered = viewer.hostPeer->counters().appliedDescriptions;
            // Clearing changing first makes the frame handler ignore frames that arrive from here
            // on, so they cannot fill decoded again before the switch begins.
            seen->changing = 0;
            seen->decoded = 0;
            // The right monitor starts at x = 960 and is the bright one. This has to be set before
            // the switch is scheduled, since the frame handler compares against it.
            for (const auto& d : s->displays)
                if (d.displayID == to) seen->wantBright = d.frame.x >= 960;
            // Sets the model's pending choice directly and lets its own scheduling carry out the
            // switch, as the viewer's peer would be served.
            model->pendingMonitor = std::make_pair(to, std::weak_ptr<NativePeer>(viewer.hostPeer));
            model->schedulePendingDisplayChange();
            const bool shown = loop().runUntil([&] { return seen->decoded != 0; }, Platform::seconds(20));
            if (shown) {
                const double ms = msBetween(seen->changing, seen->decoded);
                total += ms;
                worst = std::max(worst, ms);
                state.SetIterationTime(ms / 1000);
            } else {
                std::fprintf(stderr, "missed: active=%d display=%u to=%u tracks=%d changing=%d hostTrack=%s\n", int(model->captureActive.get()),
                             model->geometry ? model->geometry->displayID : 0, to, seen->tracks.load(), int(seen->changing != 0),
                             viewer.hostPeer->videoTrackID().c_str());
                ++missed;
                // A missed round is reported as the full 20 seconds waited, but stays out of total
                // and worst, so the counters describe completed switches alone.
                state.SetIterationTime(20);
            }
            loop().runUntil([&] { return !model->displayChanging; }, Platform::seconds(10));
            // Each switch starts from a settled connection: the renewed track's offer is answered
            // first, since a track cannot be renewed while signalling is busy.
            loop().runUntil([&] {
                return viewer.hostPeer->counters().appliedDescriptions > answered && !viewer.hostPeer->creatingOffer();
            }, Platform::seconds(10));
            loop().runUntil([] { return false; }, Platform::milliseconds(300));
        }
        // With 8 rounds and 1 missed, the mean is taken over 7; with all missed, only the missed
        // counter is given.
        const double n = double(state.iterations() - missed);
        if (n > 0) {
            state.counters["pause_ms"] = total / n;
            state.counters["worst_ms"] = worst;
            // The ratio is left out when a filter has skipped the bare benchmark, since there is
            // then nothing to divide by.
            if (bareMS > 0) state.counters["ratio_to_bare"] = total / n / bareMS;
        }
        state.counters["missed"] = double(missed);
        viewer.close();
    }
    // This copy keeps the capture manager reachable after the model is released, so that its stop
    // can still be awaited.
    auto capture = model->capture;
    model.reset();
    Platform::runBlocking(capture->stop());
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
}

} // namespace

// Benchmarks run in the order they are registered, so the bare one comes first and its mean is
// ready for the ratio. With manual time only the measured pause counts, not the settling waits
// between rounds.
BENCHMARK(BM_BareStopAndStartOnTheOtherMonitor)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelMonitorSwitch)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
