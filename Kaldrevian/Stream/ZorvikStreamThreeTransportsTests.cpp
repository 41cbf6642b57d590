// One HEVC stream over each of the three transports in turn: a private X
// server with a moving desktop, captured, encoded by libx265 in a host engine
// and taken from a viewer engine over the data channel between two peers on
// loopback, over pinned TLS 1.3 on loopback, and over pinned DTLS 1.2 on
// loopback through a relay that drops datagrams. Every picture is decoded and
// its frame number read back.
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamPictureCheck.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Task.h"
#include "Platform/Net/PortMapping.h"
#include "testing/DTLSLossRelay.h"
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
// The UDP round splits this in two: 12 pictures have to arrive before the burst, and at least 12
// more after it.
constexpr std::size_t kPictures = 24; // per transport

// What the viewer engine hands over, on its queue.
struct Received {
    // Guards both vectors: the viewer's queue appends to them while the test thread counts and
    // copies.
    std::mutex mutex;
    std::vector<ZorvikStreamVideoFrame> frames;
    // Parallel to frames: both are appended under one lock, so index i describes the same picture
    // in each.
    std::vector<std::int64_t> lostBefore; // the viewer's lost UDP frames when each frame came
    std::size_t count() {
        std::lock_guard guard(mutex);
        return frames.size();
    }
};

// The X server, the feeder thread and the fake gateway last for the whole test. The parts of a
// round are built by connect and startCapture and dropped by endRound, so the three transports
// share one desktop but no engine state.
struct ThreeTransports : ::testing::Test {
    std::unique_ptr<Testing::Xvfb> xvfb;
    // Atomic because the feeder thread reads it while TearDown clears it from the test thread.
    std::atomic<bool> feeding{true};
    std::thread feeder;
    Testing::FakeNATGateway gateway;
    // Not cleared by endRound, so it gathers the failures of all three rounds for the single check
    // at the end of the test.
    std::vector<std::string> failures;

    // One round's parts.
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamStream> host, viewer;
    std::shared_ptr<CaptureManager> capture;
    // Stays null except in the UDP round, where the first offer creates it.
    std::unique_ptr<Testing::DTLSLossRelay> relay;
    std::shared_ptr<Received> received;
    std::vector<std::string> statusLines;
    // connect waits for exactly one ready on each side. endRound zeroes the counts, so a round
    // can't pass on the ready of the round before.
    int hostReady = 0, viewerReady = 0;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(kWidth, kHeight, &why);
        // The lines below use xvfb without another check, so this has to leave SetUp. The feeder
        // has not started then, which TearDown allows for.
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
        SC::setServerName(xvfb->displayName());
        Testing::XDrawing strip(xvfb->displayName());
        // Three still colour bands below the moving part. The feeder draws only above
        // kDesktopHeight, so they are painted once and stay.
        for (int i = 0; i < 3; ++i) strip.fillRoot(i * kWidth / 3, kDesktopHeight, kWidth / 3, kHeight - kDesktopHeight, kStrip[i]);
        // The display name is copied into the lambda, and the thread opens its own drawing
        // connection instead of sharing the one above.
        feeder = std::thread([this, name = xvfb->displayName()] {
            Testing::XDrawing drawing(name);
            Testing::SyntheticDesktop desktop(kWidth, kDesktopHeight);
            // n is the frame number drawn into the picture, which the decoded pictures are later
            // checked for.
            for (std::uint32_t n = 1; feeding; ++n) {
                drawing.putRoot(0, 0, kWidth, kDesktopHeight, desktop.render(n), desktop.stride());
                // At most about 33 desktops a second (1000 / 30), slightly more than the 30 fps
                // that capture is asked for.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        // Direct paths dial loopback; the router is the fake gateway.
        setDirectAddressScope(DirectAddressScope::loopback);
        Platform::Net::PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
    }
    void TearDown() override {
        endRound();
        feeding = false;
        // A std::thread destroyed while still joinable ends the process, so the join must come
        // before the fixture's members go. The thread isn't joinable if SetUp left early.
        if (feeder.joinable()) feeder.join();
        SC::setServerName(std::nullopt);
        Platform::Net::PortMapping::overrideGateway(std::nullopt);
        setDirectAddressScope(DirectAddressScope::standard);
    }

    // Runs after each finished round and again from TearDown, so every step has to cope with parts
    // that are already gone. Capture stops first, so that nothing feeds the host while the engines
    // and peers close.
    void endRound() {
        if (capture) {
            // An exception here becomes a test failure instead of leaving the function, so the
            // engines and peers below are still closed.
            try {
                Platform::runBlocking(capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
            capture.reset();
        }
        for (auto& s : {host, viewer})
            if (s) {
                // Cleared before close, so that closing can't hand an offer, picture or status
                // line to a round that is ending. The failure handlers are left in place.
                s->onOffer = nullptr;
                s->onVideo = nullptr;
                s->onStatus = nullptr;
                s->close();
            }
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        // Runs what is already queued on the main loop while the engines still exist and before
        // the ready counts go back to zero.
        loop().drain();
        host.reset();
        viewer.reset();
        hostPeer.reset();
        viewerPeer.reset();
        relay.reset();
        statusLines.clear();
        hostReady = viewerReady = 0;
    }

    // Host and viewer engines for `transport`; the data channel, where the
    // transport uses one, is the peers' own between two peers on loopback.
    bool connect(ZorvikStreamTransport transport) {
        // Builds both engines, wires the host's offer straight into the viewer, starts the host
        // and runs the main loop until both report ready. False means that a part could not be set
        // up or that 20 s went by.
        ZorvikStreamStream::Services services;
        services.localInterfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        host = ZorvikStreamStream::create(true, services);
        viewer = ZorvikStreamStream::create(false);
        received = std::make_shared<Received>();
        auto identity = ZorvikStreamTLSIdentity::generate();
        // The viewer holds this identity and the host is given its fingerprint as clientPin below,
        // so both must come from the same generate call.
        if (!identity || !viewer->installClientIdentity(*identity)) return false;
        // Weak, because the viewer's own onVideo uses it too: a strong pointer there would make
        // the viewer own itself, and endRound's reset would not free it.
        std::weak_ptr<ZorvikStreamStream> weakViewer = viewer;
        const bool throughRelay = transport == ZorvikStreamTransport::udp;
        host->onOffer = [this, weakViewer, throughRelay](const ZorvikStreamOffer& o) {
            auto v = weakViewer.lock();
            if (!v) return;
            if (!throughRelay) return v->acceptOffer(o);
            // The viewer dials the relay in place of the host's listener.
            if (!relay) relay = std::make_unique<Testing::DTLSLossRelay>(o.port);
            // Only the candidate list changes. The rest of the offer, the host's fingerprint
            // included, reaches the viewer as it was, so the pin still names the host and not the
            // relay.
            auto through = o;
            through.tcpCandidates =
                std::vector<ZorvikStreamTCPCandidate>{{"127.0.0.1", relay->port(), ZorvikStreamTCPCandidate::Kind::local}};
            v->acceptOffer(through);
        };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        for (auto& s : {host, viewer}) {
            s->onFailure = [this](const std::string& t) { failures.push_back(t); };
            s->onTransportFailure = [this](const std::string& t, PeerTransportLoss) { failures.push_back(t); };
        }
        viewer->onStatus = [this](const std::string& line) { statusLines.push_back(line); };
        // The handler owns this round's Received through r, so a late picture can't land in the
        // next round's object.
        viewer->onVideo = [r = received, weakViewer](const ZorvikStreamVideoFrame& f, const std::string&) {
            // The viewer's queue: its UDP counts are its own here.
            auto v = weakViewer.lock();
            std::lock_guard guard(r->mutex);
            r->frames.push_back(f);
            r->lostBefore.push_back(v ? v->udpReassembly.lost : 0);
        };
        // UDP needs the peers as well as WebRTC, so the test is for anything but TCP. They are
        // paired and attached before the host starts.
        if (transport != ZorvikStreamTransport::tcp && !connectPeers()) return false;
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = identity->fingerprint;
        s.track = "screen-0";
        s.fps = 30;
        s.bitrate = 8'000'000;
        s.transport = transport;
        s.captureForwarding = true;
        host->start(s);
        if (transport != ZorvikStreamTransport::tcp) hostPeer->createOffer(false);
        return loop().runUntil([&] { return hostReady == 1 && viewerReady == 1; }, seconds(20));
    }
    bool connectPeers() {
        SessionPeerConfiguration h, v;
        h.host = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        pairInProcess(hostPeer, viewerPeer);
        // Each engine's rtc transport goes to the peer on its own side; swapped, the two engines
        // would change roles on the channel.
        hostPeer->setStreamTransport(host->rtc);
        viewerPeer->setStreamTransport(viewer->rtc);
        return true;
    }
    // Capture as the host model runs it for the own stream (4:2:0, full range).
    void startCapture() {
        capture = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
        capture->zorvikStreamMode = true;
        // Weak, so that a sample delivered after endRound dropped the host is ignored instead of
        // keeping the engine alive.
        std::weak_ptr<ZorvikStreamStream> weak = host;
        capture->onFrame = [weak](const SC::SampleBuffer& sample) {
            if (auto s = weak.lock()) s->acceptCapture(sample, std::nullopt);
        };
        {
            // The engine's tick reads this flag under the same lock, and until it is set sends no
            // keep-alives and runs no rate control.
            std::lock_guard guard(host->lock);
            host->captureAllowed = true;
        }
        auto displays = Platform::runBlocking(CaptureManager::fetchDisplays());
        // ASSERT returns from this helper only. The test notices through waitForPictures, which
        // then gets no pictures.
        ASSERT_FALSE(displays.empty());
        Platform::runBlocking(capture->start(displays[0].displayID, kWidth, kHeight, 30, displays, [] { return true; }));
    }
    // Runs work on the engine's own queue and waits for its result, so that mode and the UDP
    // counts are read where the engine changes them. Call it from another thread, since on that
    // queue it would wait for itself. work must return a value.
    template <class F> auto onQueueOf(const std::shared_ptr<ZorvikStreamStream>& s, F work) {
        auto done = std::make_shared<std::promise<decltype(work(*s))>>();
        auto future = done->get_future();
        s->queue->async([s, work, done] { done->set_value(work(*s)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }
    // libx265 on a loaded machine: a generous bound, few frames needed.
    bool waitForPictures(std::size_t wanted) {
        // The count starts at zero in each round because connect makes a new Received.
        return loop().runUntil([&] { return received->count() >= wanted; }, seconds(90));
    }
    // Returns a copy, so the slow decoding runs without the lock while the viewer goes on adding
    // pictures.
    std::vector<ZorvikStreamVideoFrame> frames() {
        std::lock_guard guard(received->mutex);
        return received->frames;
    }
    // A status line came and names the route.
    void expectRoute(const std::string& route) {
        ASSERT_TRUE(loop().runUntil([&] { return !statusLines.empty(); }, seconds(5)));
        // rfind with position 0 is a prefix test: it gives 0 only if the line starts with route.
        // Every line of the round is checked, so a change of route halfway fails too.
        for (auto& line : statusLines) EXPECT_EQ(line.rfind(route, 0), 0u) << line;
    }
};

} // namespace

TEST_F(ThreeTransports, OneHEVCStreamOverTheDataChannelPinnedTLSAndPinnedDTLSWithLoss) {
    const StreamTests::DesktopPicture desktop{kWidth, kHeight, kDesktopHeight, kStrip};

    // The peers' reliable data channel.
    ASSERT_TRUE(connect(ZorvikStreamTransport::webRTC));
    startCapture();
    ASSERT_TRUE(waitForPictures(kPictures)) << received->count();
    StreamTests::expectDecodedDesktop(frames(), desktop, kPictures);
    expectRoute("WebRTC 데이터 채널 · ");
    // Pictures alone don't prove the transport, so the mode the host ended up in is checked as
    // well.
    EXPECT_TRUE(onQueueOf(host, [](ZorvikStreamStream& s) { return s.mode == ZorvikStreamTransport::webRTC; }));
    endRound();

    // Pinned TLS 1.3 over TCP.
    ASSERT_TRUE(connect(ZorvikStreamTransport::tcp));
    startCapture();
    ASSERT_TRUE(waitForPictures(kPictures)) << received->count();
    StreamTests::expectDecodedDesktop(frames(), desktop, kPictures);
    expectRoute("TCP/TLS · 직접 연결 · LAN");
    EXPECT_TRUE(onQueueOf(host, [](ZorvikStreamStream& s) { return s.mode == ZorvikStreamTransport::tcp; }));
    endRound();

    // Pinned DTLS 1.2 over UDP through the relay: single losses, which parity
    // repairs, then a burst that loses frames.
    ASSERT_TRUE(connect(ZorvikStreamTransport::udp));
    // Created in the offer handler, so it exists only if the host's offer came through there.
    ASSERT_TRUE(relay);
    // Set once both sides are ready, so the handshake is over before these drops begin. Fixed
    // seeds keep the pattern the same from run to run.
    relay->setScript({.seed = 11, .minimumGap = 10, .maximumGap = 16});
    startCapture();
    ASSERT_TRUE(waitForPictures(kPictures / 2)) << received->count();
    // Twenty datagrams of every twenty-two, until forty are gone.
    const auto droppedBefore = relay->counts().dropped;
    relay->setScript({.seed = 12, .burstEvery = 2, .burstLength = 20});
    ASSERT_TRUE(loop().runUntil([&] { return relay->counts().dropped >= droppedBefore + 40; }, seconds(20)));
    // Back to single losses, so the stream has to recover while datagrams are still being dropped.
    relay->setScript({.seed = 13, .minimumGap = 10, .maximumGap = 16});
    const auto beforeResume = received->count();
    // Asks for 12 pictures beyond those already here: with 15 received, max(24, 15 + 12) waits for
    // 27.
    ASSERT_TRUE(waitForPictures(std::max(kPictures, beforeResume + kPictures / 2))) << received->count();
    auto got = frames();
    StreamTests::expectDecodedDesktop(got, desktop, kPictures);
    std::size_t resumed = 0;
    {
        std::lock_guard guard(received->mutex);
        // got is an earlier copy and the live vectors only grow, so indices below got.size()
        // match. With lost counts 0, 0, 3, 3 only index 2 counts as a resume, and that picture
        // must be a keyframe.
        for (std::size_t i = 1; i < got.size(); ++i)
            if (received->lostBefore[i] > received->lostBefore[i - 1]) {
                ++resumed;
                EXPECT_TRUE(got[i].keyframe) << "after a lost frame pictures resume at a keyframe (frame " << i << ")";
            }
    }
    // Without this the loop above could pass by finding no loss at all.
    EXPECT_GE(resumed, 1u) << "pictures went on after the burst";
    EXPECT_GT(relay->counts().dropped, 40u);
    EXPECT_GT(onQueueOf(viewer, [](ZorvikStreamStream& s) { return s.udpReassembly.recovered; }), 0) << "single losses were repaired";
    EXPECT_GT(onQueueOf(viewer, [](ZorvikStreamStream& s) { return s.udpReassembly.lost; }), 0) << "the burst lost frames";
    expectRoute("UDP/DTLS · 직접 연결 · LAN");
    EXPECT_TRUE(onQueueOf(host, [](ZorvikStreamStream& s) { return s.mode == ZorvikStreamTransport::udp; }));
    // front() is evaluated only when the expectation fails, so an empty vector is never asked for
    // its first entry.
    EXPECT_TRUE(failures.empty()) << failures.front();
}
