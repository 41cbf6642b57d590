#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Clock.h"
#include "testing/SyntheticDesktop.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

// A real host and viewer on loopback (webrtcbin, openh264); the host is fed by
// a synthetic moving desktop on its own thread, as the capture queue would.
struct VideoPair : ::testing::Test {
    std::shared_ptr<NativePeer> host, viewer;
    std::vector<std::string> failures;
    std::vector<StreamMetrics> hostMetrics, viewerMetrics;
    std::vector<std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>> tracks;
    std::vector<std::uint32_t> displayTracks;
    std::mutex numbersLock;
    std::vector<std::uint32_t> numbers;
    std::atomic<bool> stop{false};
    std::thread feeder;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void SetUp() override {
        SessionPeerConfiguration h, v;
        h.host = true;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        auto id = UUID::random();
        host->bindSession(id);
        viewer->bindSession(id);
        link(host, viewer, "host");
        link(viewer, host, "viewer");
        host->onMetrics = [this](const StreamMetrics& m) { hostMetrics.push_back(m); };
        viewer->onMetrics = [this](const StreamMetrics& m) { viewerMetrics.push_back(m); };
        viewer->onVideoTrack = [this](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
            tracks.push_back(t);
            t->setFrameHandler([this](const Platform::WebRTC::VideoFrameView& f) {
                auto n = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
                std::lock_guard l(numbersLock);
                if (n) numbers.push_back(*n);
            });
        };
        viewer->onDisplayTrack = [this](std::uint32_t id, std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>) { displayTracks.push_back(id); };
    }
    void TearDown() override {
        stop = true;
        if (feeder.joinable()) feeder.join();
        for (auto& p : {host, viewer})
            if (p) p->close();
        loop().drain();
    }
    void link(std::shared_ptr<NativePeer> from, std::shared_ptr<NativePeer> to, std::string who) {
        forwardSignals(from, to);
        from->onFailure = [this, who](const std::string& text) { failures.push_back(who + ": " + text); };
    }
    bool connect() {
        host->createOffer(false);
        return loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15));
    }
    void feed(int width = 640, int height = 360) {
        std::weak_ptr<NativePeer> weak = host;
        feeder = std::thread([this, weak, width, height] {
            Testing::SyntheticDesktop desktop(width, height);
            for (std::uint32_t n = 1; n < 3000 && !stop; ++n) {
                desktop.render(n);
                NativePeer::HostFrameSample s;
                s.pixels = std::make_shared<std::vector<std::uint8_t>>(desktop.pixels());
                s.width = desktop.width();
                s.height = desktop.height();
                s.stride = desktop.stride();
                s.presentationTime = Platform::uptimeSeconds();
                if (auto p = weak.lock()) p->submitHostFrame(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    std::size_t received() {
        std::lock_guard l(numbersLock);
        return numbers.size();
    }
};

TEST_F(VideoPair, FramesArriveAtTheViewerAndBothSidesReportMetrics) {
    ASSERT_TRUE(connect());
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return received() >= 15 && hostMetrics.size() >= 3 && viewerMetrics.size() >= 3; }, seconds(20)))
        << received() << " frames";
    // A rate needs two reports that both saw the stream: two more from here.
    const auto reports = viewerMetrics.size();
    ASSERT_TRUE(loop().runUntil([&] { return viewerMetrics.size() >= reports + 2; }, seconds(20)));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->trackID(), host->videoTrackID());
    EXPECT_EQ(tracks[0]->trackID().rfind("screen-", 0), 0u);
    {
        std::lock_guard l(numbersLock);
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    }
    auto& h = hostMetrics.back();
    EXPECT_EQ(h.connectionType, "Direct");
    EXPECT_EQ(h.codec, "video/H264");
    ASSERT_TRUE(h.captureFPS);
    EXPECT_GT(*h.captureFPS, 5);
    EXPECT_TRUE(h.captureAgeMS);
    EXPECT_EQ(viewerMetrics.back().connectionType, "Direct");
    EXPECT_TRUE(viewerMetrics.back().mbps);
    EXPECT_EQ(viewerMetrics.back().codec, "video/H264") << "the receiver's codec comes from the description";
    EXPECT_EQ(host->selectedPath(), "Direct");
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// The overlay's picture line over the WebRTC track: the received size and
// frame rate at the viewer, the round trip at the host that sends.
TEST_F(VideoPair, TheViewerReportsThePictureAndTheHostTheRoundTrip) {
    ASSERT_TRUE(connect());
    feed(704, 396);
    auto shown = [](const StreamMetrics& m) { return m.fps && *m.fps > 0 && m.resolution != "—"; };
    auto measured = [](const StreamMetrics& m) { return m.rttMS.has_value(); };
    // Any report of each side will do: on a loaded machine the newest host
    // report may be one whose round trip the stack has not measured again yet.
    std::optional<StreamMetrics> viewerShown, hostMeasured;
    ASSERT_TRUE(loop().runUntil(
        [&] {
            for (const auto& m : viewerMetrics)
                if (shown(m)) viewerShown = m;
            for (const auto& m : hostMetrics)
                if (measured(m)) hostMeasured = m;
            return viewerShown && hostMeasured;
        },
        seconds(30)))
        << viewerMetrics.size() << " viewer and " << hostMetrics.size() << " host reports";
    const auto& v = *viewerShown;
    EXPECT_EQ(v.resolution, "704×396");
    EXPECT_LE(*v.fps, 90) << "frames go out 30 a second; a burst after a stall may bring more";
    EXPECT_NE(v.overlayText().find("704×396 · "), std::string::npos) << v.overlayText();
    EXPECT_EQ(v.overlayText().find("— FPS"), std::string::npos) << v.overlayText();
    const auto& h = *hostMeasured;
    EXPECT_GT(*h.rttMS, 0);
    EXPECT_TRUE(std::isfinite(*h.rttMS));
    EXPECT_EQ(h.overlayText().find("RTT — ms"), std::string::npos) << h.overlayText();
}

TEST_F(VideoPair, QualityDecisionsSetTheSenderAndPrimingIsRetriedWhileRefused) {
    Platform::LogCapture logs;
    ASSERT_TRUE(connect());
    QualityDecision d;
    d.longEdge = 1280;
    d.fps = 24;
    d.bitrate = 3000000;
    host->applyQualityDecision(d, 0, 0);
    EXPECT_FALSE(host->lastQuality()) << "a 0 x 0 source changes nothing";
    host->applyQualityDecision(d, 1920, 1080);
    ASSERT_TRUE(host->lastQuality());
    // Below the 4096 x 3200 bound the source size is kept.
    EXPECT_EQ(*host->lastQuality(), (NativePeer::LastQuality{1920, 1080, 24, 3000000, false}));
    auto p = host->sender()->parameters();
    EXPECT_EQ(p.maxBitrateBps, 3000000);
    EXPECT_EQ(p.maxFramerate, 24.0);
    EXPECT_EQ(p.degradationPreference, 2);
    // webrtcbin cannot take a bandwidth estimate: never primed, never logged.
    EXPECT_FALSE(host->initialBandwidthBps());
    EXPECT_FALSE(logs.contains("host_encoder_primed"));
    // The recovery probe asks for at most 1 Mbps and logs the refusal.
    host->probeEncoderRecovery();
    EXPECT_TRUE(logs.contains("host_encoder_recovery_probe bps=1000000 accepted=0"));
    QualityDecision large;
    large.longEdge = 4096;
    large.fps = 60;
    large.bitrate = 30000000;
    host->applyQualityDecision(large, 5120, 2880);
    EXPECT_EQ(*host->lastQuality(), (NativePeer::LastQuality{4096, 2304, 60, 15000000, false}));
    EXPECT_EQ(host->sender()->parameters().maxBitrateBps, 15000000);
    d.prioritizesLatency = true;
    host->applyQualityDecision(d, 1920, 1080);
    EXPECT_TRUE(host->captureDelivery()->isLowLatency());
    // Own-stream mode without an agreed stream: video off, the owner told.
    d.zorvikStreamMode = true;
    host->applyQualityDecision(d, 1920, 1080);
    EXPECT_FALSE(host->captureDelivery()->isActive());
    EXPECT_FALSE(host->sender()->trackEnabled());
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), "host: 화면 연결 인증이 완료되지 않았어요. 다시 연결해 주세요.");
}

TEST_F(VideoPair, VideoSwitchMovesForwardingAndKeepsEncoderFlags) {
    EXPECT_TRUE(host->captureForwarding());
    EXPECT_TRUE(host->captureDelivery()->isActive());
    host->statistics().hostEncoderProgress.recoveryAttempted = true;
    host->statistics().hostEncoderProgress.stalledSince = 3;
    host->setVideoEnabled(false);
    EXPECT_FALSE(host->captureForwarding());
    EXPECT_FALSE(host->captureDelivery()->isActive());
    EXPECT_FALSE(host->sender()->trackEnabled());
    EXPECT_EQ(host->mediaBufferLimit(), 4194304u);
    EXPECT_TRUE(host->statistics().hostEncoderProgress.recoveryAttempted);
    EXPECT_FALSE(host->statistics().hostEncoderProgress.stalledSince);
    host->setVideoEnabled(true);
    EXPECT_TRUE(host->captureDelivery()->isActive());
    EXPECT_TRUE(host->sender()->trackEnabled());
    EXPECT_EQ(host->mediaBufferLimit(), 262144u);
    EXPECT_FALSE(viewer->captureForwarding()) << "a viewer never forwards";
}

TEST_F(VideoPair, ReplacingTheScreenTrackKeepsTheFirstSenderDisabledAndRenegotiates) {
    ASSERT_TRUE(connect());
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return received() >= 3; }, seconds(15)));
    auto first = host->sender();
    auto firstID = host->videoTrackID();
    auto generation = host->captureDelivery()->currentGeneration();
    host->replaceScreenTrack();
    EXPECT_NE(host->sender(), first);
    EXPECT_FALSE(first->trackEnabled());
    EXPECT_FALSE(first->stopped()) << "the construction-time sender stays";
    EXPECT_NE(host->videoTrackID(), firstID);
    EXPECT_GT(host->captureDelivery()->currentGeneration(), generation);
    EXPECT_FALSE(host->lastQuality());
    std::string offered;
    host->onSignal = [this, &offered, weak = std::weak_ptr<NativePeer>(viewer)](const std::string& kind, const Bytes& payload) {
        if (kind == "offer") offered = std::string(payload.begin(), payload.end());
        Platform::MainActor::post([weak, kind, payload] {
            if (auto p = weak.lock()) p->handleSignal(kind, payload);
        });
    };
    ASSERT_TRUE(loop().runUntil([&] { return tracks.size() >= 2; }, seconds(15))) << offered;
    EXPECT_EQ(tracks.back()->trackID(), host->videoTrackID());
    // A viewer cannot replace anything.
    EXPECT_THROW(viewer->replaceScreenTrack(), TransportError);
}

TEST_F(VideoPair, FiveReplacementsLeaveTheFirstSenderAndOneLiveBranch) {
    ASSERT_TRUE(connect());
    auto first = host->sender();
    std::vector<std::shared_ptr<NativePeer::VideoSender>> replaced;
    for (int i = 0; i < 5; ++i) {
        auto answered = host->counters().appliedDescriptions;
        host->replaceScreenTrack();
        replaced.push_back(host->sender());
        // The viewer's answer is in: signalling is stable again.
        ASSERT_TRUE(loop().runUntil([&] { return host->counters().appliedDescriptions > answered && !host->creatingOffer(); }, seconds(10)))
            << i;
    }
    // The construction-time branch (disabled) and the current one.
    EXPECT_EQ(host->videoBranchCount(), 2u);
    EXPECT_FALSE(first->trackEnabled());
    EXPECT_TRUE(host->sender()->trackEnabled());
    for (std::size_t i = 0; i + 1 < replaced.size(); ++i) EXPECT_TRUE(replaced[i]->released()) << i;
    EXPECT_FALSE(host->sender()->released());
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return received() >= 5; }, seconds(15)));
    EXPECT_EQ(tracks.back()->trackID(), host->videoTrackID());
}

TEST_F(VideoPair, TheBitrateCapHoldsOnANoisePicture) {
    ASSERT_TRUE(connect());
    QualityDecision d;
    d.longEdge = 640;
    d.fps = 30;
    d.bitrate = 4000000;
    d.userTuned = true; // the cap as set, not the automatic bits-per-pixel share
    host->applyQualityDecision(d, 640, 360);
    // Noise defeats every prediction: the hardest picture for the rate control
    // (uncapped, 640 x 360 of it at 30 fps is well over 4 Mbit/s), and small
    // enough that the encoder keeps its frame rate on a loaded machine.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> noise;
    std::uint64_t x = 88172645463325252ull;
    for (int f = 0; f < 6; ++f) {
        auto p = std::make_shared<std::vector<std::uint8_t>>(std::size_t(640) * 360 * 4);
        for (auto& b : *p) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = std::uint8_t(x);
        }
        noise.push_back(p);
    }
    std::weak_ptr<NativePeer> weak = host;
    feeder = std::thread([this, weak, noise] {
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < 1200 && !stop; ++n) {
            NativePeer::HostFrameSample s{noise[std::size_t(n) % noise.size()], 640, 360, 640 * 4, Platform::uptimeSeconds(), true};
            if (auto p = weak.lock()) p->submitHostFrame(s);
            next += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(next);
        }
    });
    // Start-up (the first key frames and the buffer filling) is left out.
    ASSERT_TRUE(loop().runUntil([&] { return viewerMetrics.size() >= 3 && viewerMetrics.back().mbps && !tracks.empty(); }, seconds(15)));
    auto from = viewerMetrics.size();
    auto framesFrom = tracks[0]->framesDecoded();
    double at = Platform::uptimeSeconds();
    // Eight one-second reports: a key frame or a catch-up burst is a small part of it.
    ASSERT_TRUE(loop().runUntil([&] { return viewerMetrics.size() >= from + 8; }, seconds(30)));
    double elapsed = Platform::uptimeSeconds() - at;
    auto frames = tracks[0]->framesDecoded() - framesFrom;
    double sum = 0;
    int n = 0;
    for (auto i = from; i < viewerMetrics.size(); ++i)
        if (viewerMetrics[i].mbps) {
            sum += *viewerMetrics[i].mbps;
            ++n;
        }
    ASSERT_GE(n, 6);
    ASSERT_GT(frames, 10u);
    double mbps = sum / n;
    double fps = double(frames) / elapsed;
    // The rule: over time no more than the cap, at any frame rate; a busy
    // machine encodes fewer frames and so only sends less.
    EXPECT_LT(mbps, 5.0) << "the 4 Mbit/s cap holds, within 25 %; " << fps << " fps";
    // And the cap is what limits it: each noise frame takes at least its
    // share of the cap at the 30 fps the encoder is told (more where the rate
    // control counts the real, longer frame time), so a machine that
    // encodes fewer frames sends proportionally less, never less than that.
    // Per-frame upper bounds would depend on the machine's speed: the VBV
    // lets a frame borrow when frames come slower.
    double least = 4.0 * 0.75 * std::min(1.0, fps / 30);
    EXPECT_GT(mbps, least) << "within 25 % of the cap's share per frame; " << fps << " fps";
    EXPECT_EQ(host->sender()->encoderName(), "x264enc");
}

TEST_F(VideoPair, ExtraDisplaysArePublishedOnceAndNamedForTheViewer) {
    ASSERT_TRUE(connect());
    EXPECT_FALSE(viewer->setExtraDisplays({2})) << "a viewer publishes nothing";
    EXPECT_FALSE(host->setExtraDisplays({2})) << "a change was started";
    EXPECT_FALSE(host->setExtraDisplays({2, 3})) << "an offer is being made";
    EXPECT_EQ(host->displaySenders().size(), 1u);
    ASSERT_TRUE(loop().runUntil([&] { return host->setExtraDisplays({2}); }, seconds(10)));
    std::weak_ptr<NativePeer> weak = host;
    auto display = host->displaySenders().at(2);
    // The feeder outlives the test body until the fixture joins it, so it owns its picture.
    feeder = std::thread([this, weak, display] {
        Testing::SyntheticDesktop desktop(640, 360);
        for (std::uint32_t n = 1; n < 600 && !stop; ++n) {
            desktop.render(n);
            NativePeer::HostFrameSample s{std::make_shared<std::vector<std::uint8_t>>(desktop.pixels()), desktop.width(), desktop.height(),
                                          desktop.stride(), Platform::uptimeSeconds(), true};
            if (auto p = weak.lock()) p->deliverExtraDisplayFrame(s, display);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    ASSERT_TRUE(loop().runUntil([&] { return !displayTracks.empty(); }, seconds(15)));
    EXPECT_EQ(displayTracks, std::vector<std::uint32_t>{2});
}

} // namespace

namespace {

// Records the thread its last owner released it on.
struct ReleaseWitness {
    std::atomic<bool>* released;
    std::thread::id* thread;
    ~ReleaseWitness() {
        *thread = std::this_thread::get_id();
        released->store(true);
    }
};

// A host peer dropped by its owner while frames flow, in direct and in
// latest-frame mode, with and without a connected viewer: the capture and
// hand-off threads only ever see it weakly, and the last reference is
// released on the main actor.
TEST(NativePeerLifetime, DroppedWhileFramesFlowIsDestroyedOnTheMainActor) {
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    const auto mainThread = std::this_thread::get_id();
    Testing::SyntheticDesktop desktop(320, 180);
    desktop.render(1);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(desktop.pixels());
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        SessionPeerConfiguration h, v;
        h.host = true;
        auto host = NativePeer::create(h);
        std::shared_ptr<NativePeer> viewer;
        const bool connected = round % 3 == 0;
        if (connected) {
            viewer = NativePeer::create(v);
            auto id = UUID::random();
            host->bindSession(id);
            viewer->bindSession(id);
            for (auto [from, to] : {std::pair{host, viewer}, std::pair{viewer, host}}) {
                forwardSignals(from, to);
            }
            host->createOffer(false);
            ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
        }
        QualityDecision d;
        d.fps = 60;
        d.bitrate = 2000000;
        d.prioritizesLatency = round % 2 == 0;
        host->applyQualityDecision(d, 320, 180);
        ASSERT_EQ(host->captureDelivery()->isLowLatency(), d.prioritizesLatency);

        std::atomic<bool> released{false};
        std::thread::id releasedOn;
        host->onMetrics = [witness = std::make_shared<ReleaseWitness>(ReleaseWitness{&released, &releasedOn})](const StreamMetrics&) {};
        std::weak_ptr<NativePeer> weak = host;
        std::atomic<int> submitted{0};
        std::thread capture([weak, pixels, &submitted] {
            for (int n = 0; n < 20000; ++n) {
                auto peer = weak.lock(); // the capture queue holds the peer while it submits
                if (!peer) return;
                NativePeer::HostFrameSample s{pixels, 320, 180, 320 * 4, Platform::uptimeSeconds(), true};
                peer->submitHostFrame(s);
                ++submitted;
                peer.reset();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        ASSERT_TRUE(loop().runUntil([&] { return submitted.load() > 20; }, seconds(10)));
        loop().runUntil([] { return false; }, Platform::milliseconds(30 + 10 * round));
        host.reset();
        ASSERT_TRUE(loop().runUntil([&] { return released.load(); }, seconds(10)));
        capture.join();
        EXPECT_EQ(releasedOn, mainThread);
        if (viewer) viewer->close();
        viewer.reset();
        loop().drain();
    }
}

} // namespace
