/*
 * Tests how the forwarder routes frames and audio to peers, when it holds the streaming activity,
 * and on which thread it gives up a peer. The Forwarder tests use in-process peers and count
 * activity and audio calls through injected functions. The LiveForwarder test captures a real X
 * server and sends the pictures over loopback to a second peer. The test thread plays the main
 * actor: work posted there runs only when a test drains or runs the loop, and several expectations
 * depend on that.
 */
#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/CaptureForwarderTestHook.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

using namespace Kaldrevian;

namespace {

// Tests the predicate before the time, so it runs at least once even with a zero limit. It runs
// again about every 2 ms, so a predicate with side effects must cope with repeated calls.
template <class P> bool waitUntil(P predicate, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(HostStreamingActivity, BeginAndEndAreIdempotentAndEndOnRelease) {
    std::vector<std::string> calls;
    std::mutex m;
    HostStreamingActivity::Token next = 0;
    {
        // Both actions number and record their calls, so the list shows which token was given
        // back. The mutex is needed because the threads below could call them at once if the
        // activity failed to hold them back.
        HostStreamingActivity a(
            [&] {
                std::lock_guard l(m);
                calls.push_back("begin");
                return ++next;
            },
            [&](HostStreamingActivity::Token t) {
                std::lock_guard l(m);
                calls.push_back("end " + std::to_string(t));
            });
        // Ending before anything began must record nothing; otherwise the list would start with an
        // end.
        a.endIfHeld();
        a.beginIfNeeded();
        a.beginIfNeeded();
        EXPECT_TRUE(a.isActive());
        a.endIfHeld();
        a.endIfHeld();
        EXPECT_FALSE(a.isActive());
        // Begins a second activity with token 2, which is left held on purpose: its end must come
        // from the destructor at the closing brace.
        a.beginIfNeeded();
        // From several threads at once: still one activity.
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { a.beginIfNeeded(); });
        for (auto& t : threads) t.join();
    }
    // Read after the scope has closed, so that the destructor's "end 2" is in the list.
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "end 1", "begin", "end 2"}));

    // The default actions log the activity with its reason and hold nothing else.
    Platform::LogCapture logs;
    {
        HostStreamingActivity a;
        a.beginIfNeeded();
    }
    EXPECT_TRUE(logs.contains("streaming_activity_begin"));
    EXPECT_TRUE(logs.contains("reason=사용자가 연결한 실시간 원격 화면과 입력 전송"));
    EXPECT_TRUE(logs.contains("streaming_activity_end"));
}

struct Forwarder : ::testing::Test {
    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        // The forwarder goes first, so it no longer refers to a peer when the peers are closed.
        // The drain then runs what was posted to the main actor, including peer releases, before
        // the next test begins.
        forwarder.reset();
        for (auto& p : peers)
            if (p) p->close();
        Platform::MainActor::loop().drain();
    }
    std::shared_ptr<NativePeer> host() {
        SessionPeerConfiguration c;
        c.host = true;
        auto p = NativePeer::create(c);
        // The fixture keeps a reference of its own for the cleanup. A test that wants to see a
        // peer freed must clear this vector as well as its own pointer.
        peers.push_back(p);
        return p;
    }
    std::unique_ptr<CaptureForwarder> make() {
        auto activity = std::make_unique<HostStreamingActivity>(
            [this] {
                begins++;
                return HostStreamingActivity::Token(1);
            },
            [this](HostStreamingActivity::Token) { ends++; });
        return std::make_unique<CaptureForwarder>(std::move(activity), [this](CaptureForwarder::AudioBuffer) { audio++; });
    }
    static Platform::ScreenCapture::SampleBuffer frame(double pts, Platform::ScreenCapture::PixelFormat format =
                                                                       Platform::ScreenCapture::PixelFormat::bgra) {
        Platform::ScreenCapture::SampleBuffer s;
        s.imageBuffer = Platform::ScreenCapture::PixelBuffer::make(format, 64, 48);
        s.presentationTime = pts;
        return s;
    }
    static CaptureForwarder::AudioBuffer audioBuffer() {
        auto b = std::make_shared<Platform::Audio::SampleBuffer>();
        return b;
    }
    // Adds up the readings and stops at the first positive one, so the result proves that frames
    // arrived, not how many in total. Expecting 0 costs the full 2 seconds, because only the
    // timeout can end the wait.
    int delivered(NativePeer& p) {
        int n = 0;
        waitUntil([&] {
            n += p.captureDelivery()->takeStatistics().delivered;
            return n > 0;
        }, 2);
        return n;
    }

    std::vector<std::shared_ptr<NativePeer>> peers;
    std::atomic<int> begins{0}, ends{0}, audio{0};
    // Declared after the counters because its activity calls back into them: members are destroyed
    // in reverse order, so they are still there if the forwarder ends its activity last.
    std::unique_ptr<CaptureForwarder> forwarder = make();
};

TEST_F(Forwarder, NoPeerWithoutKeepingAudioClearsOnlyTheAudioPeer) {
    auto p = host();
    forwarder->setPeer(p, false);
    // Frames stop and the activity ends, while the weak audio reference stays on p.
    forwarder->setPeer(nullptr, true);
    EXPECT_EQ(forwarder->audioPeer(), p);
    // The current peer is already null, so setPeer returns early, but only after it has updated
    // the audio peer. That order is what this test holds in place.
    forwarder->setPeer(nullptr, false);
    EXPECT_FALSE(forwarder->audioPeer());
    EXPECT_FALSE(forwarder->peer());
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1) << "the second call changed nothing else";
}

TEST_F(Forwarder, TheCurrentPeerAgainChangesNothing) {
    auto p = host();
    auto other = host();
    forwarder->setPeer(p, false);
    forwarder->setPeer(other, true);
    // A repeated peer with keepAudioPeer set leaves the audio on p. The replacement before it
    // asked for the activity again while it was held, hence a single begin.
    forwarder->setPeer(other, true);
    EXPECT_EQ(forwarder->audioPeer(), p) << "not even the audio peer";
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 0);
}

TEST_F(Forwarder, FramesStopButAudioFollowsThePeersLife) {
    auto p = host();
    forwarder->setAudioEnabled(true);
    forwarder->setPeer(p, false);
    EXPECT_TRUE(forwarder->streamingActivity().isActive());
    forwarder->deliverFrame(frame(1.0));
    EXPECT_GE(delivered(*p), 1);
    forwarder->setPeer(nullptr, true);
    EXPECT_FALSE(p->captureForwarding());
    EXPECT_FALSE(p->captureDelivery()->isActive());
    EXPECT_EQ(ends, 1);
    forwarder->deliverFrame(frame(2.0));
    EXPECT_EQ(delivered(*p), 0) << "frames stop";
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 1) << "audio goes on while the peer lives";
    forwarder->setAudioEnabled(false);
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 1) << "audio switched off";
    forwarder->setAudioEnabled(true);
    // Audio follows a weak reference, so it ends only when the last owner is gone. The peer is
    // closed, then both the fixture's and the test's pointers are dropped, and the loop runs in
    // case a release is waiting there.
    p->close();
    peers.clear();
    p.reset();
    Platform::MainActor::loop().drain();
    EXPECT_TRUE(waitUntil([&] { return !forwarder->audioPeer(); }));
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 1) << "stopped by itself when the peer was freed";
}

TEST_F(Forwarder, ReplacingAPeerSwapsForwardingInOneStep) {
    auto a = host();
    auto b = host();
    forwarder->setPeer(a, false);
    EXPECT_TRUE(a->captureForwarding());
    // Taken before the swap: switching a peer off must raise its generation, which is how a frame
    // still held for it is recognised as outdated.
    const auto generation = a->captureDelivery()->currentGeneration();
    forwarder->setPeer(b, false);
    EXPECT_FALSE(a->captureForwarding());
    EXPECT_FALSE(a->captureDelivery()->isActive());
    EXPECT_GT(a->captureDelivery()->currentGeneration(), generation) << "its held frame is dropped";
    EXPECT_TRUE(b->captureForwarding());
    EXPECT_TRUE(b->captureDelivery()->isActive());
    EXPECT_EQ(begins, 1);
    // The activity is asked for before the old peer is switched off and ended only when the new
    // peer is null, so a swap leaves no gap.
    EXPECT_EQ(ends, 0) << "never ended in between";
    EXPECT_EQ(forwarder->audioPeer(), b);
    forwarder->deliverFrame(frame(1.0));
    EXPECT_GE(delivered(*b), 1);
    EXPECT_EQ(delivered(*a), 0);
}

TEST_F(Forwarder, NothingIsDeliveredWithoutAPeerOrAudio) {
    forwarder->deliverFrame(frame(1.0));
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 0);
    auto p = host();
    forwarder->setPeer(p, false);
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 0) << "audio not switched on";
    // A frame without pixels (an idle sample) is not handed on.
    Platform::ScreenCapture::SampleBuffer idle;
    // Returns before the peer is looked up, since imageBuffer is null.
    forwarder->deliverFrame(idle);
    EXPECT_EQ(delivered(*p), 0);
}

// The capture queue must never let go of a peer's last reference: the
// session can drop the peer on the main actor while a frame is on its way.
TEST_F(Forwarder, APeerLetGoDuringAHandOffIsReleasedOnTheMainActor) {
    auto p = host();
    // Drops the fixture's reference; with it in place the peer would outlive the whole test and
    // prove nothing.
    peers.clear();
    forwarder->setPeer(p, false);
    std::weak_ptr<NativePeer> weak = p;
    std::promise<void> handedOff, letGo;
    auto letGoDone = letGo.get_future().share();
    // Holds the capture thread between the hand-off and the forwarder's second look at its peer.
    // The wait is bounded so that a failing test cannot hang. A promise can be set only once, so
    // one frame at most may pass while this hook is installed.
    CaptureForwarderTestHook::setAfterHandOff([&] {
        handedOff.set_value();
        letGoDone.wait_for(std::chrono::seconds(10));
    });
    std::atomic<bool> aliveOnCaptureQueue{false};
    std::thread captureQueue([&] {
        forwarder->deliverFrame(frame(1.0));
        // Read on the capture thread right after the delivery: an expired pointer here would mean
        // that the peer was destroyed on this thread.
        aliveOnCaptureQueue = !weak.expired();
    });
    ASSERT_EQ(handedOff.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The session lets go: the forwarder and the model drop their references.
    forwarder->setPeer(nullptr, false);
    p->close();
    p.reset();
    // By now the capture thread's copy is the last one the test knows of, so the resumed delivery
    // finds another current peer and must post its copy to the main actor.
    letGo.set_value();
    captureQueue.join();
    // The hook is process-wide and refers to locals of this test, so it must be gone before they
    // are.
    CaptureForwarderTestHook::setAfterHandOff(nullptr);
    EXPECT_TRUE(aliveOnCaptureQueue) << "the capture queue dropped the last reference";
    // Certain rather than a matter of timing: the posted release owns the peer, and nothing runs
    // the loop before the drain below.
    EXPECT_FALSE(weak.expired()) << "released only when the main actor runs";
    Platform::MainActor::loop().drain();
    EXPECT_TRUE(weak.expired()) << "the main actor released it";
}

TEST_F(Forwarder, AHandOffToTheCurrentPeerLeavesNoReferenceBehind) {
    auto p = host();
    forwarder->setPeer(p, false);
    // Compared with itself later rather than with a fixed number, because the fixture, this test
    // and the forwarder all hold the peer. The loop is not drained before the second reading, so a
    // posted release would show as one extra reference.
    const auto before = p.use_count();
    std::thread captureQueue([&] { forwarder->deliverFrame(frame(1.0)); });
    captureQueue.join();
    EXPECT_EQ(p.use_count(), before) << "the copy was dropped at once, nothing waits on the main actor";
    EXPECT_GE(delivered(*p), 1);
}

// Real frames: a CaptureManager on its own X server feeds the forwarder,
// whose host peer sends them over loopback to a viewer. The capture gives
// NV12 on this path; the screen track must take it as it comes.
struct LiveForwarder : ::testing::Test {
    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the forwarder: " << why);
        // Must precede the engine and the display query, which are to use this server and not the
        // default one.
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        drawing = std::make_unique<Testing::XDrawing>(xvfb->displayName());
        // Left half red, right half black: a plane read with the wrong
        // stride or order shows neither.
        drawing->fillRoot(0, 0, 640, 480, 0x000000);
        drawing->fillRoot(0, 0, 320, 480, 0xFF0000);
        engine = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Quorrelix.capture"));
        engine->onFrame = [this](const Platform::ScreenCapture::SampleBuffer& s) {
            if (s.imageBuffer && s.imageBuffer->format == Platform::ScreenCapture::PixelFormat::yuv420VideoRange) nv12Frames++;
            forwarder.deliverFrame(s);
        };
        SessionPeerConfiguration h, v;
        h.host = true;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        // Both ends are bound to the same session, and signals are linked in both directions,
        // before the test creates an offer.
        auto id = UUID::random();
        host->bindSession(id);
        viewer->bindSession(id);
        link(host, viewer);
        link(viewer, host);
        // The handler owns a share of the counter and not the fixture, so a late frame can still
        // count without touching a destroyed object.
        viewer->onVideoTrack = [shown = shown](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
            t->setFrameHandler([shown](const Platform::WebRTC::VideoFrameView& f) {
                if (f.format != Platform::WebRTC::FrameFormat::bgra || f.width != 640 || f.height != 480) return;
                auto at = [&](int x, int y) {
                    // Bytes lie in the order blue, green, red, alpha, and rows are stride bytes
                    // apart. With a stride of 2560, the point (160, 240) starts at 240 * 2560 +
                    // 160 * 4 = 615040.
                    const std::uint8_t* p = f.data + std::size_t(y) * std::size_t(f.stride) + std::size_t(x) * 4;
                    return std::array<int, 3>{p[2], p[1], p[0]};
                };
                // The middles of the two halves, far from their border. The limits 200 and 50
                // leave room for colour conversion and lossy encoding.
                auto left = at(160, 240), right = at(480, 240);
                bool red = left[0] > 200 && left[1] < 50 && left[2] < 50;
                bool black = right[0] < 50 && right[1] < 50 && right[2] < 50;
                if (red && black) (*shown)++;
            });
        };
    }
    void TearDown() override {
        // Frames are cut off first, then the capture is stopped, then the peers are closed. The
        // engine's callback uses this fixture, so it has to be quiet before the members go. A
        // failed stop is recorded instead of thrown, so the remaining cleanup still runs.
        forwarder.setPeer(nullptr, false);
        if (engine) {
            try {
                Platform::runBlocking(engine->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
        }
        for (auto& p : {host, viewer})
            if (p) p->close();
        Platform::MainActor::loop().drain();
        Platform::ScreenCapture::setServerName(std::nullopt);
    }
    static void link(std::shared_ptr<NativePeer> from, std::shared_ptr<NativePeer> to) {
        forwardSignals(from, to);
    }

    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Testing::XDrawing> drawing;
    std::shared_ptr<CaptureManager> engine;
    CaptureForwarder forwarder{std::make_unique<HostStreamingActivity>(), [](CaptureForwarder::AudioBuffer) {}};
    std::shared_ptr<NativePeer> host, viewer;
    std::atomic<int> nv12Frames{0};
    std::shared_ptr<std::atomic<int>> shown = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LiveForwarder, CapturedNV12FramesReachTheViewerOfTheCurrentPeer) {
    host->createOffer(false);
    // Signalling needs the main loop, so the wait runs it instead of sleeping.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); },
                                                     Platform::seconds(15)));
    forwarder.setPeer(host, false);
    auto displays = Platform::runBlocking(CaptureManager::fetchDisplays());
    ASSERT_FALSE(displays.empty());
    // The limits are far above 640x480, so the picture keeps the size the viewer's handler insists
    // on. The check must be given and return true; an empty one makes start refuse.
    Platform::runBlocking(engine->start(displays[0].displayID, 4096, 3200, 30, displays, [] { return true; }));
    // A small square keeps moving in the black half, so the capture has new frames to give.
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        // The thread draws through an object of its own and shares none with the fixture.
        Testing::XDrawing d(xvfb->displayName());
        for (int i = 0; i < 2000 && !stop; ++i) { // bounded: at most ~20 s
            d.fillRoot(400, 400, 200, 40, 0x000000);
            // The square stays within the strip cleared above: x runs from 400 to at most 579,
            // plus 20 wide. The strip covers rows 400 to 439, so it never touches the sampled
            // point (480, 240).
            d.fillRoot(400 + (i * 7) % 180, 410, 20, 20, 0xFFFFFF);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    bool reached = Platform::MainActor::loop().runUntil([&] { return *shown >= 5; }, Platform::seconds(20));
    stop = true;
    mover.join();
    EXPECT_GT(nv12Frames, 0) << "the capture gave NV12";
    EXPECT_TRUE(reached) << *shown << " pictures with the screen's halves at the viewer, " << nv12Frames << " NV12 frames captured";
}

} // namespace
