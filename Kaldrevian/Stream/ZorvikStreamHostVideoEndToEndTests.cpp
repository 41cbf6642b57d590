// The host's video road as a whole: a private X server with a moving desktop,
// captured by the capture manager, encoded by libx265 in the host engine, sent
// over real data channels between two peers on loopback (or over pinned TLS
// 1.3 on loopback), and decoded from the viewer engine's frames.
#include "Kaldrevian/Transport/ZorvikStreamFrameStages.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamPictureCheck.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Task.h"
#include "Platform/Net/PortMapping.h"
#include "testing/FakeNATGateway.h"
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

// Shared state of the end-to-end tests. The feeder thread paints the X server, the capture hands
// frames to the host stream, and the viewer stream appends what it receives to frames, which is
// why that vector is read and written under mutex. The streams exist from construction, while the
// peers and the capture stay null until a test connects or starts capturing, so TearDown has to
// cope with a test that stopped halfway.
struct HostVideoEndToEnd : ::testing::Test {
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamStream> host = ZorvikStreamStream::create(true);
    std::shared_ptr<ZorvikStreamStream> viewer = ZorvikStreamStream::create(false);
    std::shared_ptr<CaptureManager> capture;
    std::atomic<bool> feeding{true};
    std::thread feeder;
    std::mutex mutex;
    std::vector<ZorvikStreamVideoFrame> frames; // onVideo runs on the viewer's queue
    int hostReady = 0, viewerReady = 0;
    std::vector<std::string> failures;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void SetUp() override {
        std::string why;
        xvfb = ::Testing::Xvfb::start(kWidth, kHeight, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
        ::Testing::XDrawing strip(xvfb->displayName());
        // Three still colour fields side by side below the desktop area, at x = 0, a third and two
        // thirds of the width. The feeder paints only the top kDesktopHeight rows, so the strip
        // keeps its colours for the whole test and can be compared after decoding.
        for (int i = 0; i < 3; ++i) strip.fillRoot(i * kWidth / 3, kDesktopHeight, kWidth / 3, kHeight - kDesktopHeight, kStrip[i]);
        // The thread opens its own drawing connection from a copy of the display name, so it
        // shares no connection with the code above. A new picture about every 30 ms keeps the
        // capture supplied with changes.
        feeder = std::thread([this, name = xvfb->displayName()] {
            ::Testing::XDrawing drawing(name);
            ::Testing::SyntheticDesktop desktop(kWidth, kDesktopHeight);
            for (std::uint32_t n = 1; feeding; ++n) {
                drawing.putRoot(0, 0, kWidth, kDesktopHeight, desktop.render(n), desktop.stride());
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    // Stops the producers before the consumers: first the capture, then the painter, then the
    // streams and the peers that carry them. A failure to stop the capture is reported but does
    // not end the teardown, because the thread still has to be joined and the process-wide
    // overrides reset.
    void TearDown() override {
        if (capture) {
            try {
                Platform::runBlocking(capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
        }
        // The flag must fall before the join, as the painter's loop has no other end. If SetUp
        // left early the thread was never started, hence the joinable check; destroying a joinable
        // std::thread would terminate the process.
        feeding = false;
        if (feeder.joinable()) feeder.join();
        for (auto& s : {host, viewer}) {
            s->onOffer = nullptr;
            s->onVideo = nullptr;
            s->close();
        }
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        // Runs what the closed streams and peers have posted while the fixture's members, which
        // the callbacks reach through this, still exist.
        loop().drain();
        // These three are process-wide, so a value left behind would reach the next test in the
        // same binary.
        SC::setServerName(std::nullopt);
        Platform::Net::PortMapping::overrideGateway(std::nullopt);
        setDirectAddressScope(DirectAddressScope::standard);
    }

    // Wires host and viewer over two in-process peers and starts the host. The callbacks and both
    // stream transports are set before start and createOffer, so no offer or ready report can
    // arrive without a receiver. Returns false if no client identity can be installed or the two
    // sides are not both ready within 20 s.
    bool connect() {
        SessionPeerConfiguration h, v;
        h.host = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        pairInProcess(hostPeer, viewerPeer);
        if (!viewer->installClientIdentity(std::nullopt)) return false;
        // The host's callback holds the viewer weakly, so an offer that arrives after the viewer
        // has gone is ignored and the callback does not prolong the viewer's life.
        std::weak_ptr<ZorvikStreamStream> weakViewer = viewer;
        host->onOffer = [weakViewer](const ZorvikStreamOffer& o) {
            if (auto v = weakViewer.lock()) v->acceptOffer(o);
        };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        host->onFailure = [this](const std::string& t) { failures.push_back(t); };
        viewer->onVideo = [this](const ZorvikStreamVideoFrame& f, const std::string&) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        };
        hostPeer->setStreamTransport(host->rtc);
        viewerPeer->setStreamTransport(viewer->rtc);
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = Bytes(32, 3);
        s.track = "screen-0";
        s.fps = 30;
        s.bitrate = 12'000'000;
        s.transport = ZorvikStreamTransport::webRTC;
        s.captureForwarding = true;
        host->start(s);
        hostPeer->createOffer(false);
        // Exactly one ready report per side is expected: a count that jumps from 0 to 2 between
        // two checks never satisfies the condition and ends in the timeout.
        return loop().runUntil([&] { return hostReady == 1 && viewerReady == 1; }, seconds(20));
    }
    // The same two engines over a direct TLS connection on loopback, without peers;
    // the router is the fake gateway, so nothing leaves the machine.
    bool connectDirect(::Testing::FakeNATGateway& gateway) {
        setDirectAddressScope(DirectAddressScope::loopback);
        Platform::Net::PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
        ZorvikStreamStream::Services services;
        services.localInterfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        // Services are passed at creation, so the host made with the fixture is replaced. This
        // comes before any callback is set on it; callbacks set earlier would stay on the old
        // object.
        host = ZorvikStreamStream::create(true, services);
        auto identity = ZorvikStreamTLSIdentity::generate();
        if (!identity || !viewer->installClientIdentity(*identity)) return false;
        std::weak_ptr<ZorvikStreamStream> weakViewer = viewer;
        host->onOffer = [weakViewer](const ZorvikStreamOffer& o) {
            if (auto v = weakViewer.lock()) v->acceptOffer(o);
        };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        host->onFailure = [this](const std::string& t) { failures.push_back(t); };
        viewer->onFailure = [this](const std::string& t) { failures.push_back(t); };
        viewer->onVideo = [this](const ZorvikStreamVideoFrame& f, const std::string&) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        };
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        // The pin is the fingerprint of the very identity installed in the viewer above, which
        // ties this connection to that certificate. The data channel variant uses a fixed 32-byte
        // filler instead.
        s.clientPin = identity->fingerprint;
        s.track = "screen-0";
        s.fps = 30;
        s.bitrate = 12'000'000;
        s.transport = ZorvikStreamTransport::tcp;
        s.captureForwarding = true;
        host->start(s);
        return loop().runUntil([&] { return hostReady == 1 && viewerReady == 1; }, seconds(20));
    }
    // Capture as the host model would run it for the own stream.
    void startCapture(bool referencePixels) {
        // The capture library finds its X server through this process-wide name, so it is set
        // before the displays are fetched.
        SC::setServerName(xvfb->displayName());
        capture = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
        capture->zorvikStreamMode = true;
        capture->hevcReferencePixels = referencePixels;
        std::weak_ptr<ZorvikStreamStream> weak = host;
        // The peer's routing: BGRA to the reference intake, the rest to the YUV intake.
        capture->onFrame = [weak](const SC::SampleBuffer& sample) {
            auto s = weak.lock();
            if (!s || !sample.imageBuffer) return;
            if (sample.imageBuffer->format == SC::PixelFormat::bgra) s->acceptReferenceCapture(sample, sample.imageBuffer);
            else s->acceptCapture(sample, std::nullopt);
        };
        // The reference target equals the source size here, so the scaler's work is the conversion
        // from BGRA to YUV, not a change of size.
        if (referencePixels) host->updateReference({true, kWidth, kHeight, kWidth, kHeight, kWidth});
        {
            // Opens the host's intake before the capture starts. While captureAllowed is false,
            // acceptCapture drops what it gets, and the first pictures would be lost.
            std::lock_guard guard(host->lock);
            host->captureAllowed = true;
        }
        auto displays = Platform::runBlocking(CaptureManager::fetchDisplays());
        ASSERT_FALSE(displays.empty());
        Platform::runBlocking(capture->start(displays[0].displayID, kWidth, kHeight, 30, displays, [] { return true; }));
    }
    // Runs work on the host's queue, where the stream's queue-bound fields can be read without
    // racing it, and brings the answer back as text. Calling it from that queue would wait for
    // itself until the timeout.
    template <class F> std::string onHostQueue(F work) {
        // The promise is shared with the queued closure: if the wait gives up after 10 s and this
        // function returns, late work still sets a live promise.
        auto done = std::make_shared<std::promise<std::string>>();
        auto future = done->get_future();
        host->queue->async([s = host, work, done] { done->set_value(work(*s)); });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(queue busy)";
        return future.get();
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    void expectPictures(std::size_t wanted) {
        // libx265 on a loaded machine: a generous bound, few frames needed.
        ASSERT_TRUE(loop().runUntil([&] { return frameCount() >= wanted; }, seconds(90)))
            << "frames " << frameCount() << " failures " << failures.size() << " host: "
            << onHostQueue([](ZorvikStreamStream& s) {
                   return "dropped " + std::to_string(s.gameDroppedFrames) + " recoveries " + std::to_string(s.gameRecoveries) +
                          " ready " + std::to_string(s.ready);
               });
        // The frames are copied under the mutex and decoded outside it, so the slow decoding does
        // not block the viewer's queue, which keeps appending.
        std::vector<ZorvikStreamVideoFrame> got;
        {
            std::lock_guard lock(mutex);
            got = frames;
        }
        StreamTests::expectDecodedDesktop(got, {kWidth, kHeight, kDesktopHeight, kStrip}, wanted);
        EXPECT_TRUE(failures.empty());
    }
};

} // namespace

TEST_F(HostVideoEndToEnd, FullRangeCaptureReachesTheViewerAsDecodableHEVC) {
    // The stage record is one object for the process, so frames stamped by an earlier test would
    // count towards the 8 expected below.
    ZorvikStreamFrameStages::host().clear();
    ASSERT_TRUE(connect());
    startCapture(false);
    expectPictures(8);
    // Each frame sent was stamped at capture, submit, encoded and sent, in that order.
    EXPECT_GE(ZorvikStreamFrameStages::host().frames(), 8u);
    // Four stamps have three gaps between neighbours, and each gap yields one median.
    EXPECT_EQ(ZorvikStreamFrameStages::host().mediansMS().size(), 3u);
}

TEST_F(HostVideoEndToEnd, BGRACaptureTakesTheReferenceScalerRoad) {
    ASSERT_TRUE(connect());
    startCapture(true);
    expectPictures(8);
}

TEST_F(HostVideoEndToEnd, PinnedTLSCarriesTheStreamWithAcknowledgements) {
    ::Testing::FakeNATGateway gateway;
    ASSERT_TRUE(connectDirect(gateway));
    EXPECT_EQ(onHostQueue([](ZorvikStreamStream& s) { return s.route; }), "TCP/TLS · 직접 연결 · LAN");
    startCapture(false);
    expectPictures(8);
    // The viewer's delivery reports come back over the same connection.
    EXPECT_TRUE(loop().runUntil(
        [&] { return onHostQueue([](ZorvikStreamStream& s) { return std::string(s.deliveryProgressAt > 0 ? "acked" : ""); }) == "acked"; },
        seconds(10)));
    // Confirms that the stream ended up on the TCP transport and did not reach the viewer by
    // another road; the comparison comes back as the text 1 or 0.
    EXPECT_EQ(onHostQueue([](ZorvikStreamStream& s) { return std::to_string(s.mode == ZorvikStreamTransport::tcp); }), "1");
}
