// The own stream carried by two peers on loopback: each peer's engine, its capture
// routing, controls, statistics and the first picture.
// The host's video road as a whole: a private X server with a moving desktop,
// captured by the capture manager, encoded by libx265 in the host engine, sent
// over real data channels between two peers on loopback, and decoded from the
// viewer engine's frames.
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamPictureCheck.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Task.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;
namespace SC = Platform::ScreenCapture;

namespace {

using StreamTests::kDesktopHeight;
using StreamTests::kHeight;
using StreamTests::kStrip;
using StreamTests::kWidth;

// Frames reach the viewer on its stream queue; the sink outlives the fixture if it must.
struct FrameSink {
    std::mutex mutex;
    std::vector<ZorvikStreamVideoFrame> frames;
    std::vector<std::string> tracks;
};

struct PeerEndToEnd : ::testing::Test {
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamStream> host, viewer; // the peers' own engines
    std::shared_ptr<CaptureManager> capture;
    std::atomic<bool> feeding{true};
    std::thread feeder;
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    int hostReady = 0, viewerReady = 0;
    std::vector<std::string> failures;
    std::vector<StreamMetrics> viewerMetrics;
    std::vector<ControlMessage> hostControls, viewerControls;
    Platform::LogCapture logs;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        setOwnStreamSessions(true);
    }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(kWidth, kHeight, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
        Testing::XDrawing strip(xvfb->displayName());
        for (int i = 0; i < 3; ++i) strip.fillRoot(i * kWidth / 3, kDesktopHeight, kWidth / 3, kHeight - kDesktopHeight, kStrip[i]);
        feeder = std::thread([this, name = xvfb->displayName()] {
            Testing::XDrawing drawing(name);
            Testing::SyntheticDesktop desktop(kWidth, kDesktopHeight);
            for (std::uint32_t n = 1; feeding; ++n) {
                drawing.putRoot(0, 0, kWidth, kDesktopHeight, desktop.render(n), desktop.stride());
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    void TearDown() override {
        // Tests hand it their own locals, gone by now; the stop below runs
        // the main actor, where the next status line would still reach them.
        if (viewerPeer) viewerPeer->onZorvikStreamStatus = nullptr;
        if (capture) {
            try {
                Platform::runBlocking(capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
        }
        feeding = false;
        if (feeder.joinable()) feeder.join();
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
        SC::setServerName(std::nullopt);
    }

    // Both peers in own-stream mode over the data channels; the host's plan
    // pins the viewer engine's client fingerprint.
    bool connect() {
        QualitySettings initial;
        initial.fps = 30;
        initial.bitrate = 12'000'000;
        initial.zorvikStreamMode = true;
        initial.zorvikStreamTransport = ZorvikStreamTransport::webRTC;
        SessionPeerConfiguration v;
        v.initialZorvikStream = initial;
        viewerPeer = NativePeer::create(v);
        viewer = viewerPeer->zorvikStream();
        Bytes fingerprint;
        {
            std::lock_guard guard(viewer->lock);
            if (!viewer->identity) return false;
            fingerprint = viewer->identity->fingerprint;
        }
        SessionPeerConfiguration h;
        h.host = true;
        h.initialZorvikStream = initial;
        hostPeer = NativePeer::create(h);
        host = hostPeer->zorvikStream();
        pairInProcess(hostPeer, viewerPeer);
        hostPeer->onChannelReady = [this] { ++hostReady; };
        viewerPeer->onChannelReady = [this] { ++viewerReady; };
        for (auto& p : {hostPeer, viewerPeer})
            p->onFailure = [this](const std::string& t) { failures.push_back(t); };
        hostPeer->onControl = [this](const ControlMessage& m, bool) { hostControls.push_back(m); };
        viewerPeer->onControl = [this](const ControlMessage& m, bool) { viewerControls.push_back(m); };
        viewerPeer->onMetrics = [this](const StreamMetrics& m) { viewerMetrics.push_back(m); };
        std::weak_ptr<NativePeer> weakViewer = viewerPeer;
        viewerPeer->onZorvikStreamVideo = [sink = sink, weakViewer](const ZorvikStreamVideoFrame& f, const std::string& track) {
            {
                std::lock_guard lock(sink->mutex);
                sink->frames.push_back(f);
                sink->tracks.push_back(track);
            }
            // Shown: the viewer notes the rendered frame on the main actor.
            Platform::MainActor::post([weakViewer, track] {
                if (auto p = weakViewer.lock()) p->noteRenderedFrame(track);
            });
        };
        hostPeer->setZorvikStreamClient(fingerprint, ZorvikStreamTransport::webRTC);
        auto decision = QualityDecision::fromSettings(initial);
        decision.zorvikStreamMode = true;
        hostPeer->applyQualityDecision(decision, kWidth, kHeight);
        hostPeer->createOffer(false);
        return loop().runUntil([&] { return hostReady >= 1 && viewerReady >= 1; }, seconds(20));
    }
    // Capture as the host model would run it for the own stream.
    void startCapture(bool referencePixels) {
        SC::setServerName(xvfb->displayName());
        capture = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
        capture->zorvikStreamMode = true;
        capture->hevcReferencePixels = referencePixels;
        std::weak_ptr<NativePeer> weak = hostPeer;
        // The peer routes each capture to its stream (BGRA to the reference intake).
        capture->onFrame = [weak](const SC::SampleBuffer& sample) {
            if (auto p = weak.lock()) p->deliverCapturedFrame(sample);
        };
        if (referencePixels) host->updateReference({true, kWidth, kHeight, kWidth, kHeight, kWidth});
        auto displays = Platform::runBlocking(CaptureManager::fetchDisplays());
        ASSERT_FALSE(displays.empty());
        Platform::runBlocking(capture->start(displays[0].displayID, kWidth, kHeight, 30, displays, [] { return true; }));
    }
    template <class F> std::string onHostQueue(F work) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto future = done->get_future();
        host->queue->async([s = host, work, done] { done->set_value(work(*s)); });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(queue busy)";
        return future.get();
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto& line : logs.lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    std::size_t frameCount() {
        std::lock_guard lock(sink->mutex);
        return sink->frames.size();
    }

    void expectPictures(std::size_t wanted) {
        // libx265 on a loaded machine: a generous bound, few frames needed.
        ASSERT_TRUE(loop().runUntil([&] { return frameCount() >= wanted; }, seconds(90)))
            << "frames " << frameCount() << " failures " << failures.size() << " host: "
            << onHostQueue([](ZorvikStreamStream& s) {
                   return "dropped " + std::to_string(s.gameDroppedFrames) + " recoveries " + std::to_string(s.gameRecoveries) +
                          " ready " + std::to_string(s.ready);
               });
        std::vector<ZorvikStreamVideoFrame> got;
        {
            std::lock_guard lock(sink->mutex);
            got = sink->frames;
        }
        StreamTests::expectDecodedDesktop(got, {kWidth, kHeight, kDesktopHeight, kStrip}, wanted);
        EXPECT_TRUE(failures.empty());
    }
};

} // namespace

TEST_F(PeerEndToEnd, FullRangeCaptureReachesTheViewerAsDecodableHEVC) {
    ASSERT_TRUE(connect());
    startCapture(false);
    expectPictures(8);
}

TEST_F(PeerEndToEnd, BGRACaptureTakesTheReferenceScalerRoad) {
    ASSERT_TRUE(connect());
    startCapture(true);
    expectPictures(8);
}

TEST_F(PeerEndToEnd, PeersCarryControlsAndStatisticsOverTheirOwnStream) {
    ASSERT_TRUE(connect());
    EXPECT_TRUE(hostPeer->isControlReady());
    EXPECT_TRUE(viewerPeer->isControlReady());
    EXPECT_EQ(viewerPeer->zorvikStreamViewerTrack(), hostPeer->videoTrackID());
    EXPECT_EQ(count("zorvikStream_startup phase=offer mode=webRTC"), 1u);

    // Control messages travel over the stream, both ways.
    EXPECT_TRUE(viewerPeer->sendControl(ControlMessage{ControlMessage::SelectDisplay{7}}, "control-reliable"));
    EXPECT_TRUE(hostPeer->sendControl(ControlMessage{ControlMessage::ClipboardText{UUID::random(), "안녕"}}, "control-reliable"));
    auto received = [](const std::vector<ControlMessage>& list, auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        for (auto& m : list)
            if (auto c = m.get<T>()) return std::optional<T>(*c);
        return std::optional<T>();
    };
    ASSERT_TRUE(loop().runUntil(
        [&] {
            return received(hostControls, (ControlMessage::SelectDisplay*)nullptr) &&
                   received(viewerControls, (ControlMessage::ClipboardText*)nullptr);
        },
        seconds(10)));
    EXPECT_EQ(received(hostControls, (ControlMessage::SelectDisplay*)nullptr)->_0, 7u);
    EXPECT_EQ(received(viewerControls, (ControlMessage::ClipboardText*)nullptr)->_1, "안녕");

    startCapture(false);
    expectPictures(8);
    {
        std::lock_guard lock(sink->mutex);
        for (auto& t : sink->tracks) EXPECT_EQ(t, hostPeer->videoTrackID());
    }
    ASSERT_TRUE(loop().runUntil([&] { return count("zorvikStream_startup phase=first_frame mode=webRTC") > 0; }, seconds(5)));
    EXPECT_EQ(count("zorvikStream_startup phase=first_frame mode=webRTC"), 1u) << "once per presentation";
    EXPECT_FALSE(viewerPeer->zorvikStreamPresentationPending());

    // The viewer's stream-mode metrics, once a second, on the stream's path.
    viewerMetrics.clear();
    ASSERT_TRUE(loop().runUntil([&] { return viewerMetrics.size() >= 2; }, seconds(6)));
    for (auto& m : viewerMetrics) {
        EXPECT_EQ(m.connectionHealth.path, "stream-" + hostPeer->videoTrackID());
        EXPECT_TRUE(m.connectionHealth.applicationRTT);
    }
    EXPECT_TRUE(failures.empty());
}

// Each statistics pass hands the selected candidate pair to both engines: the
// data channel's route on loopback, its identity and its UDP protocol.
TEST_F(PeerEndToEnd, TheSelectedPairBecomesTheStreamsRoute) {
    ASSERT_TRUE(connect());
    auto routeOf = [](const std::shared_ptr<ZorvikStreamStream>& stream) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto future = done->get_future();
        stream->queue->async([stream, done] {
            auto& s = *stream;
            done->set_value(s.route + "|" + (s.remoteRoute ? "remote" : "local") + "|" + (s.icePathIdentity ? "path" : "no path") + "|" +
                            (!s.iceUDP ? "no protocol" : *s.iceUDP ? "udp" : "tcp"));
        });
        return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : "(queue busy)";
    };
    const std::string wanted = "WebRTC 데이터 채널 · 직접 연결 · LAN|local|path|udp";
    ASSERT_TRUE(loop().runUntil([&] { return routeOf(host) == wanted && routeOf(viewer) == wanted; }, seconds(10)))
        << routeOf(host) << " / " << routeOf(viewer);
    // The viewer's status line names it.
    std::vector<std::string> lines;
    viewerPeer->onZorvikStreamStatus = [&](const std::string& line) { lines.push_back(line); };
    startCapture(false);
    expectPictures(4);
    ASSERT_TRUE(loop().runUntil([&] { return !lines.empty(); }, seconds(5)));
    EXPECT_EQ(lines.back().rfind("WebRTC 데이터 채널 · 직접 연결 · LAN · ", 0), 0u) << lines.back();
    EXPECT_TRUE(failures.empty());
}

// With acknowledgements flowing the stream keeps running and the viewer shows
// one status line a second.
TEST_F(PeerEndToEnd, ThirtySecondsWithAcknowledgementsAndOneStatusLineASecond) {
    ASSERT_TRUE(connect());
    std::vector<double> statusTimes;
    viewerPeer->onZorvikStreamStatus = [&](const std::string&) { statusTimes.push_back(Platform::uptimeSeconds()); };
    startCapture(false);
    expectPictures(4);
    statusTimes.clear();
    const auto before = frameCount();
    const double started = Platform::uptimeSeconds();
    loop().runUntil([&] { return !failures.empty(); }, seconds(30));
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GE(Platform::uptimeSeconds() - started, 29.0);
    EXPECT_GT(frameCount(), before + 30) << "frames kept arriving";
    const std::string acknowledged = onHostQueue([](ZorvikStreamStream& s) { return std::to_string(s.delivery.acknowledged); });
    EXPECT_NE(acknowledged, "0") << "the host heard acknowledgements";
    // One line a second: never two within the same second, and not one missing for long.
    ASSERT_GE(statusTimes.size(), 20u);
    EXPECT_LE(statusTimes.size(), 31u);
    for (std::size_t i = 1; i < statusTimes.size(); ++i) EXPECT_GE(statusTimes[i] - statusTimes[i - 1], 0.9) << i;
}

// A viewer that stops acknowledging: the host's acknowledged position stands
// still while it goes on sending. The stall failure watches the local send
// backlog, which the data channel keeps draining, so the stream itself goes on.
TEST_F(PeerEndToEnd, AViewerThatStopsAcknowledging) {
    ASSERT_TRUE(connect());
    startCapture(false);
    expectPictures(4);
    viewer->queue->async([v = viewer] { v->acknowledgementsHeld = true; });
    auto positions = [&] {
        return onHostQueue([](ZorvikStreamStream& s) { return std::to_string(s.delivery.acknowledged) + " " + std::to_string(s.delivery.sent); });
    };
    loop().runUntil([] { return false; }, seconds(1)); // acknowledgements already on their way arrive
    const auto held = positions();
    const auto before = frameCount();
    ASSERT_TRUE(loop().runUntil([&] { return frameCount() >= before + 10; }, seconds(60)));
    const auto later = positions();
    EXPECT_EQ(later.substr(0, later.find(' ')), held.substr(0, held.find(' '))) << held << " -> " << later;
    EXPECT_NE(later, held) << "bytes went on being sent";
}
