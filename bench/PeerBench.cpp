// Real webrtcbin peers on loopback: start to control channels open, and the
// round trip of one control message (half of it is the one-way latency).
// Beside it in the same iteration, the bare pair: the WebRTC stack alone
// (two PeerConnections, the host's same video and audio tracks and data
// channels, offer and answer and candidates handed straight across, the
// host echoing the message on the stack's own thread), without our peer,
// its session binding, control codec or dispatch.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/PeerDemo.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/WebRTC/PeerConnection.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace Kaldrevian;
namespace RTC = Platform::WebRTC;

namespace {

using Clock = std::chrono::steady_clock;
// Read from the steady clock, so a change of the wall clock during a run can't distort a figure.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A run can end with connected true and failure set, when the channels opened but no reply came
// back, so a caller has to check both.
struct BareResult {
    bool connected = false;
    double secondsToConnected = 0, secondsToFirstControl = 0;
    std::string failure;
};

// The event is value-initialised first, so fields other than the kind go out with their defaults
// and not with stray memory.
Bytes heartbeatMessage() {
    InputEvent heartbeat{};
    heartbeat.kind = InputKind::heartbeat;
    return ControlMessage{ControlMessage::Input{heartbeat}}.encode();
}

// The library's pair doing the demo's work. Every hop the stack's threads
// make to the main actor is one post, as the demo's peers make theirs.
BareResult runBarePair(double timeoutSeconds = 15) {
    // The locals from here on are captured by reference in handlers and posted tasks, so the
    // function must not return normally before the handlers are cleared and the loop drained at
    // its end.
    BareResult result;
    auto& loop = Platform::MainActor::loop();
    const auto start = Clock::now();
    RTC::Configuration c;
    c.localAddresses = {"127.0.0.1"};
    auto host = RTC::PeerConnection::create(c);
    auto viewer = RTC::PeerConnection::create(c);
    if (!host || !viewer) {
        result.failure = "the stack made no peer connection";
        return result;
    }
    // Set by a task on the main actor and read by the wait below on the same loop, so it needs no
    // lock.
    std::shared_ptr<RTC::DataChannel> viewerControl;
    std::atomic<bool> replied{false};
    std::string failure;
    // Serves both as a helper and as the completion callback of the description calls: an empty
    // optional means success and does nothing. The text is copied into the post, because the
    // callback's argument is gone by the time the task runs.
    auto fail = [&](std::optional<std::string> error) {
        if (error) Platform::MainActor::post([&failure, e = *error] { failure = e; });
    };

    RTC::PeerConnection::Handlers hh, vh;
    hh.iceCandidate = [&viewer](std::string line, std::optional<std::string>, int index) {
        Platform::MainActor::post([&viewer, line, index] { viewer->addICECandidate(line, index); });
    };
    vh.iceCandidate = [&host](std::string line, std::optional<std::string>, int index) {
        Platform::MainActor::post([&host, line, index] { host->addICECandidate(line, index); });
    };
    // The reply handler is attached at once on the calling thread, and only then is the channel
    // posted. The main actor therefore can't see the channel, let alone send on it, before a reply
    // would be noticed.
    vh.dataChannel = [&](std::shared_ptr<RTC::DataChannel> ch) {
        if (ch->label() == "control-reliable") {
            RTC::DataChannel::Handlers dh;
            // The payload isn't compared: the first message to arrive counts as the echo. The flag
            // is set through a post, so the round trip includes one hop to the main actor.
            dh.message = [&replied](RTC::DataChannel&, Bytes) {
                Platform::MainActor::post([&replied] { replied = true; });
            };
            ch->setHandlers(dh);
        }
        Platform::MainActor::post([&viewerControl, ch] {
            if (ch->label() == "control-reliable") viewerControl = ch;
        });
    };
    // Both sets of handlers go in before the offer is made, so no candidate or channel turns up
    // with nobody listening.
    host->setHandlers(hh);
    viewer->setHandlers(vh);

    // The host's side as our host peer builds it: a video track sending, system audio off, the six channels.
    auto video = host->addVideoTrack("screen", {"desktop"});
    auto audio = host->addAudioTrack("system-audio", {"desktop"});
    if (!video || !audio) {
        result.failure = "the stack could not build the host's tracks";
        return result;
    }
    // Switched off after being added, not left out, so the offer still carries an audio section.
    audio->setTrackEnabled(false);
    std::shared_ptr<RTC::DataChannel> hostControl;
    std::vector<std::shared_ptr<RTC::DataChannel>> channels;
    for (const auto& label : NativePeer::DataChannelLabels()) {
        RTC::DataChannelInit init;
        // Unordered with no retransmits: a lost message is dropped and never holds up later ones.
        // The other labels keep the defaults of the init.
        if (label == "pointer-fast") {
            init.ordered = false;
            init.maxRetransmits = 0;
        }
        // The channels must exist before createOffer, or the offer would have no data section to
        // negotiate.
        auto ch = host->createDataChannel(label, init);
        if (!ch) {
            result.failure = "the stack made no channel " + label;
            return result;
        }
        if (label == "control-reliable") {
            hostControl = ch;
            RTC::DataChannel::Handlers dh;
            // The echo goes back from within the handler, with no post, so the host side adds no
            // main actor hop.
            dh.message = [](RTC::DataChannel& self, Bytes data) { self.sendBinary(data); };
            ch->setHandlers(dh);
        }
        // Channels other than the control one have no other owner in this function, so the vector
        // keeps them alive until it returns.
        channels.push_back(ch);
    }

    host->createOffer([&](std::optional<RTC::SessionDescription> offer, std::optional<std::string> error) {
        if (!offer) return fail(error.value_or("no offer"));
        // Local and remote description are set in one task. Gathering starts with the local
        // description, and a candidate is handed over by its own post, so it can only run after
        // the other side's setRemoteDescription has been called. The answer below relies on the
        // same order.
        Platform::MainActor::post([&, offer = *offer] {
            host->setLocalDescription(offer, fail);
            viewer->setRemoteDescription(offer, [&](std::optional<std::string> e) {
                if (e) return fail(e);
                viewer->createAnswer([&](std::optional<RTC::SessionDescription> answer, std::optional<std::string> e2) {
                    if (!answer) return fail(e2.value_or("no answer"));
                    Platform::MainActor::post([&, answer = *answer] {
                        viewer->setLocalDescription(answer, fail);
                        host->setRemoteDescription(answer, fail);
                    });
                });
            });
        });
    });
    // The null check matters for the viewer's channel, which stays empty until its post has run.
    auto open = [](const std::shared_ptr<RTC::DataChannel>& ch) { return ch && ch->state() == RTC::DataChannelState::open; };
    // A failure ends the wait early and doesn't use up the timeout. With failure at "no answer"
    // the condition is met, but the last test still makes connected false.
    result.connected = loop.runUntil([&] { return (open(hostControl) && open(viewerControl)) || !failure.empty(); },
                                     Platform::seconds(timeoutSeconds)) &&
                       failure.empty();
    result.secondsToConnected = secondsSince(start);
    if (result.connected) {
        // The demo's message, encoded before the clock starts.
        const Bytes message = heartbeatMessage();
        const auto sentAt = Clock::now();
        viewerControl->sendBinary(message);
        // This wait has a full timeout of its own, so with the default of 15 seconds the two waits
        // can take up to 30.
        loop.runUntil([&] { return replied.load(); }, Platform::seconds(timeoutSeconds));
        result.secondsToFirstControl = secondsSince(sentAt);
        if (!replied) failure = "no control reply";
    }
    result.failure = failure;
    // The handlers are emptied before closing because the viewer's one refers to a local flag.
    hostControl->setHandlers({});
    if (viewerControl) viewerControl->setHandlers({});
    host->close();
    viewer->close();
    // Tasks still queued hold references to this function's locals, so they are run now, while
    // those exist.
    loop.drain();
    return result;
}

// Per row, each iteration's figures: ours and the bare pair's, in turn.
struct Runs {
    // All in milliseconds; the control figures are already halved to one way.
    std::vector<double> open, control, bareOpen, bareControl;
};
// Outlives the benchmark function, so main can take medians over all repetitions: 5 iterations
// times 3 make up to 15 entries per list.
std::map<std::string, Runs> runs;

// Sorts its own copy, so the caller's list keeps its order. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_PeerConnectAndControl(benchmark::State& state) {
    auto& r = runs["peer"];
    double open = 0, control = 0, bareOpen = 0, bareControl = 0;
    bool bareFirst = false;
    for (auto _ : state) {
        // In turn which goes first, so that neither always meets the other's leftovers.
        bareFirst = !bareFirst;
        BareResult bare;
        if (bareFirst) bare = runBarePair();
        auto ours = runPeerDemo();
        // Leaving here, or at the check of the bare pair below, records nothing, so the lists only
        // hold iterations in which both sides worked and stay equal in length.
        if (!ours.connected) return state.SkipWithError(ours.failure.value_or("not connected").c_str());
        if (!bareFirst) bare = runBarePair();
        if (!bare.connected || !bare.failure.empty())
            return state.SkipWithError(("bare pair: " + (bare.failure.empty() ? std::string("not connected") : bare.failure)).c_str());
        open += ours.secondsToConnected, control += ours.secondsToFirstControl;
        bareOpen += bare.secondsToConnected, bareControl += bare.secondsToFirstControl;
        // Seconds to milliseconds, then half the round trip: 0.004 s becomes 4 ms there and back,
        // 2 ms one way.
        r.open.push_back(ours.secondsToConnected * 1000), r.control.push_back(ours.secondsToFirstControl * 1000 / 2);
        r.bareOpen.push_back(bare.secondsToConnected * 1000), r.bareControl.push_back(bare.secondsToFirstControl * 1000 / 2);
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.counters["open_ms"] = open / n * 1000;
    state.counters["bare_open_ms"] = bareOpen / n * 1000;
    state.counters["open_over_bare"] = bareOpen > 0 ? open / bareOpen : 0;
    state.counters["control_one_way_ms"] = control / n * 1000 / 2;
    state.counters["bare_control_one_way_ms"] = bareControl / n * 1000 / 2;
    state.counters["control_over_bare"] = bareControl > 0 ? control / bareControl : 0;
}

} // namespace

// The time the library prints covers our peers and the bare pair together; the counters are what
// tells them apart.
BENCHMARK(BM_PeerConnectAndControl)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Looked up with find, so a run whose filter left this benchmark out prints no summary and
    // adds no empty row.
    if (auto it = runs.find("peer"); it != runs.end() && !it->second.open.empty()) {
        const auto& r = it->second;
        auto line = [](const char* what, double ours, double bare) {
            std::printf("%s: median %.2f ms; bare pair %.2f ms; ratio %.2f\n", what, ours, bare, bare > 0 ? ours / bare : 0.0);
        };
        std::printf("\nour peers / the WebRTC stack alone, %zu runs each, in turn\n", r.open.size());
        line("start to control channels open", median(r.open), median(r.bareOpen));
        line("control message one way (half the round trip)", median(r.control), median(r.bareControl));
    }
    return 0;
}
