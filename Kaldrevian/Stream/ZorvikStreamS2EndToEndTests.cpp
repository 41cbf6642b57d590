// S2 deadline video between a host and a viewer engine over two peers' real
// data channels on 127.0.0.1, in real time: frames cut by the host engine and
// carried on the unordered channel, chosen S2 messages dropped at the viewer
// before its reassembly, the keyframe request a lost frame brings, and the
// viewer's recovery request that moves video to the reliable channel.
// The test stands in for the host's encoder: it numbers its frames and makes
// the next one a keyframe whenever the host engine waits for one.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
using Fragment = ZorvikStreamS2Video::Fragment;

ZorvikStreamParameterSets sets() { return {4, {Bytes{0x40, 0x01, 0x0c}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01, 0xc0}}}; }

// Frame n: its number, then bytes that depend on it; 7 to 12 pieces, so one or two parity groups.
Bytes pictureOf(std::uint32_t n) {
    Bytes b(7000 + (n % 6) * 900);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t((n * 29 + i * 5) & 0xFF);
    b[0] = std::uint8_t(n >> 24), b[1] = std::uint8_t(n >> 16), b[2] = std::uint8_t(n >> 8), b[3] = std::uint8_t(n);
    return b;
}
std::uint32_t numberOf(const Bytes& b) {
    return b.size() < 4 ? 0 : (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// One data piece of every parity group: the sixth, or the group's last when it is shorter.
bool onePerGroup(const Fragment& f) {
    const auto first = f.index / 8 * 8;
    return !f.parity && f.index - first == std::min<std::int64_t>(5, std::min<std::int64_t>(8, f.count - first) - 1);
}

struct S2EndToEnd : ::testing::Test {
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamStream> host, viewer;
    int hostReady = 0, viewerReady = 0;
    std::vector<std::string> failures;
    std::vector<ZorvikStreamVideoFrame> frames; // onVideo: the viewer's queue is the main loop
    std::set<std::uint32_t> keyframes;          // numbers the test sent as keyframes
    std::vector<std::pair<std::uint8_t, double>> viewerFeedback; // kind, wall-clock stamp
    std::uint32_t nextFrame = 0;
    std::size_t startupKeyframes = 0, startupRequests = 0;
    Platform::LogCapture logs;

    // What reaches the viewer's S2 transport; the filter runs on the channel's thread.
    std::mutex filterMutex;
    std::function<bool(const Fragment&)> lose = [](const Fragment&) { return false; };
    std::size_t dropped = 0, arrived = 0;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void SetUp() override { loop().discardAll(); }
    void TearDown() override {
        for (auto& s : {host, viewer})
            if (s) {
                s->onS2Feedback = nullptr;
                s->close();
                s->rtc->drainQueue();
                s->s2Video->drainQueue();
            }
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
        host.reset();
        viewer.reset();
        loop().discardAll();
    }

    std::shared_ptr<ZorvikStreamStream> make(bool isHost) {
        ZorvikStreamStream::Services services;
        services.makeQueue = [] { return ZorvikStreamQueue::mainRunLoop(); };
        services.hardwareTests = StreamTests::noHardware();
        auto s = ZorvikStreamStream::create(isHost, services);
        s->onFailure = [this](const std::string& t) { failures.push_back(t); };
        s->onTransportFailure = [this](const std::string& t, PeerTransportLoss) { failures.push_back(t); };
        s->setS2DeadlineSupported(true);
        s->setS2RecoverySupported(true);
        return s;
    }
    bool wait(const std::function<bool()>& done, double limit = 15) { return loop().runUntil(done, seconds(limit)); }

    void setLoss(std::function<bool(const Fragment&)> rule) {
        std::lock_guard guard(filterMutex);
        lose = std::move(rule);
    }
    std::size_t droppedSoFar() {
        std::lock_guard guard(filterMutex);
        return dropped;
    }

    bool connect() {
        SessionPeerConfiguration h, v;
        h.host = true;
        h.s2Deadline = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        pairInProcess(hostPeer, viewerPeer);
        host = make(true);
        viewer = make(false);
        if (!viewer->installClientIdentity(std::nullopt)) return false;
        viewer->setS2Test(true);
        std::weak_ptr<ZorvikStreamStream> weakHost = host, weakViewer = viewer;
        host->onOffer = [weakViewer](const ZorvikStreamOffer& o) {
            if (auto v = weakViewer.lock()) v->acceptOffer(o);
        };
        // The S2 test's small messages travel on the peers' control channel; carried here as the peers would.
        host->onS2Feedback = [weakViewer](const S2Feedback& f) {
            if (auto v = weakViewer.lock()) v->handleS2Feedback(f);
        };
        viewer->onS2Feedback = [this, weakHost](const S2Feedback& f) {
            if (f.packet.size() >= ZorvikStreamMessage::headerSize)
                if (auto header = ZorvikStreamMessage::parse(ByteView(f.packet).first(ZorvikStreamMessage::headerSize)))
                    viewerFeedback.emplace_back(header->kind, header->timestamp);
            if (auto h = weakHost.lock()) h->handleS2Feedback(f);
        };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        viewer->onVideo = [this](const ZorvikStreamVideoFrame& f, const std::string&) { frames.push_back(f); };
        // Chosen S2 messages never reach the viewer's reassembly.
        viewer->s2Video->setOnPacket([this, weakViewer](Bytes bytes, UUID offerID) {
            {
                std::lock_guard guard(filterMutex);
                auto f = ZorvikStreamS2Video::parse(bytes);
                if (f && lose(*f)) {
                    ++dropped;
                    return;
                }
                ++arrived;
            }
            if (auto v = weakViewer.lock())
                v->queue->async([weakViewer, bytes = std::move(bytes), offerID]() mutable {
                    if (auto s = weakViewer.lock()) s->receiveS2Packet(std::move(bytes), offerID);
                });
        });
        hostPeer->setStreamTransport(host->rtc);
        hostPeer->setS2Sender(host->s2Video);
        viewerPeer->setStreamTransport(viewer->rtc);
        viewerPeer->setS2Sender(viewer->s2Video);
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = Bytes(32, 3);
        s.track = "screen-0";
        s.fps = 30;
        s.bitrate = 8'000'000;
        s.transport = ZorvikStreamTransport::webRTC;
        s.stutterTest = ZorvikStreamStutterTest::s2;
        host->start(s); // queued behind the settings above
        hostPeer->createOffer(false);
        if (!wait([&] { return hostReady == 1 && viewerReady == 1; }, 20)) return false;
        return firstPicture();
    }
    // Until its first keyframe the viewer asks for one every 0.5 s, and a request
    // still on its way when that keyframe arrives makes the host want another.
    // Starts the picture and lets those requests land; later counts start from here.
    bool firstPicture() {
        for (int round = 0; round < 3; ++round) {
            send();
            if (!wait([&] { return frames.size() == nextFrame; }, 10)) return false;
            loop().runUntil([] { return false; }, seconds(0.5));
            if (!host->needsKeyframe && !host->keyframeWanted) break;
        }
        startupKeyframes = keyframes.size();
        startupRequests = feedbackOf(249);
        return true;
    }

    // The encoder's part: frame n, a keyframe first and whenever the host wants one.
    void send() {
        const std::uint32_t n = nextFrame++;
        ZorvikStreamStream::EncodedFrame f;
        f.bytes = pictureOf(n);
        f.keyframe = n == 0 || host->needsKeyframe || host->keyframeWanted;
        if (f.keyframe) {
            f.parameters = sets();
            keyframes.insert(n);
        }
        f.width = 320;
        f.height = 180;
        f.deliveredAt = Platform::uptimeSeconds();
        host->sendEncodedFrame(std::move(f), host->generation, [] {});
    }
    // `count` frames at 30 fps, then a moment for the last ones to arrive or expire.
    void play(int count) {
        for (int i = 0; i < count; ++i) {
            send();
            loop().runUntil([] { return false; }, seconds(1.0 / 30));
        }
        loop().runUntil([] { return false; }, seconds(0.5));
    }
    std::string shown() const {
        std::string out;
        for (auto& f : frames) out += std::to_string(numberOf(f.bytes)) + (f.keyframe ? "k " : " ");
        out += "| keys";
        for (auto k : keyframes) out += " " + std::to_string(k);
        out += " | lost " + std::to_string(viewer->s2Reassembly.lost) + " expired " + std::to_string(host->s2LocalExpired) + " dropped " + std::to_string(host->gameDroppedFrames);
        return out;
    }
    // Kinds: 249 keyframe request, 242 S2 switch request.
    std::size_t feedbackOf(std::uint8_t kind) const {
        std::size_t n = 0;
        for (auto& [k, at] : viewerFeedback) n += k == kind;
        return n;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto& line : logs.lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Delivered frames are whole and in order, and after every gap start with a keyframe.
    void expectWholeFramesInOrder(std::size_t from = 0) {
        std::optional<std::uint32_t> previous;
        for (std::size_t i = from; i < frames.size(); ++i) {
            const auto n = numberOf(frames[i].bytes);
            ASSERT_EQ(frames[i].bytes, pictureOf(n)) << "frame " << i << " is frame " << n << " unaltered";
            EXPECT_EQ(frames[i].keyframe, keyframes.count(n) == 1) << n;
            if (!previous || n != *previous + 1) {
                EXPECT_TRUE(keyframes.count(n)) << "after a gap pictures resume at a keyframe (frame " << n << ")";
                EXPECT_EQ(frames[i].parameters, sets());
            }
            if (previous) {
                ASSERT_GT(n, *previous) << "in order";
            }
            previous = n;
        }
    }
};

TEST_F(S2EndToEnd, OneLostMessagePerGroupIsRepairedOnTheUnorderedChannel) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(host->s2DeadlineActive());
    ASSERT_TRUE(viewer->s2DeadlineActive());
    setLoss(onePerGroup);
    play(60);
    EXPECT_GE(droppedSoFar(), 60u) << "at least one message of every frame";
    EXPECT_GE(viewer->s2Reassembly.recovered, std::int64_t(droppedSoFar()));
    EXPECT_EQ(viewer->s2Reassembly.lost, 0);
    EXPECT_EQ(host->s2Sequence, nextFrame) << "every frame went out as one S2 batch";
    EXPECT_EQ(frames.size(), nextFrame) << "and every one arrived";
    expectWholeFramesInOrder();
    EXPECT_EQ(keyframes.size(), startupKeyframes) << "no frame was lost, so nobody asked for a keyframe";
    EXPECT_EQ(feedbackOf(249), startupRequests);
    EXPECT_EQ(viewer->s2Retired, host->delivery.sent) << "the viewer retired every byte the host booked";
    // The viewer's acknowledgements came back over the control channel.
    ASSERT_TRUE(wait([&] { return host->s2RemoteReceived == host->delivery.sent; }, 5));
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(S2EndToEnd, ALostFrameBringsAKeyframeRequestAndPicturesResume) {
    ASSERT_TRUE(connect());
    play(15);
    ASSERT_EQ(frames.size(), nextFrame) << shown();
    // Two pieces of one group of the next frame: beyond what parity repairs.
    const std::uint64_t victim = host->s2Sequence + 3;
    setLoss([victim](const Fragment& f) { return f.sequence == victim && !f.parity && (f.index == 1 || f.index == 2); });
    play(45);
    EXPECT_EQ(droppedSoFar(), 2u);
    EXPECT_EQ(viewer->s2Reassembly.lost, 1);
    ASSERT_GE(feedbackOf(249), startupRequests + 1) << "the viewer asked for a keyframe";
    EXPECT_LE(feedbackOf(249), startupRequests + 2) << "and stopped once one came";
    EXPECT_EQ(keyframes.size(), startupKeyframes + 1) << "the request brought one keyframe";
    EXPECT_LT(frames.size(), std::size_t(nextFrame)) << "the lost frame and the deltas after it are not shown";
    EXPECT_GT(frames.size(), 40u);
    expectWholeFramesInOrder();
    EXPECT_EQ(numberOf(frames.back().bytes), nextFrame - 1) << "the picture went on";
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(S2EndToEnd, RecoveryRequestMovesVideoToTheReliableChannel) {
    ASSERT_TRUE(connect());
    play(10);
    ASSERT_EQ(frames.size(), nextFrame) << shown();
    // The unordered channel stops carrying anything: no picture comes.
    const auto shownThen = frames.size();
    setLoss([](const Fragment&) { return true; });
    play(10);
    EXPECT_EQ(frames.size(), shownThen);
    const auto s2Before = viewer->s2Received;
    const auto sequenceBefore = host->s2Sequence;

    // What the peer does when the first picture is late; a second call within 2 s is not repeated.
    viewer->requestRecovery();
    viewer->requestRecovery();
    ASSERT_TRUE(wait([&] { return viewer->s2ReliableRecovery; }, 10));
    EXPECT_EQ(feedbackOf(242), 1u);
    EXPECT_TRUE(host->s2ReliableRecovery);
    EXPECT_FALSE(host->s2DeadlineActive());
    EXPECT_FALSE(viewer->s2DeadlineActive());
    EXPECT_EQ(count("s2_recovery transport=reliable host=1"), 1u);
    EXPECT_EQ(count("s2_recovery transport=reliable host=0"), 1u);

    const auto shownBefore = frames.size();
    play(30);
    EXPECT_EQ(host->s2Sequence, sequenceBefore) << "no more S2 batches";
    EXPECT_EQ(viewer->s2Received, s2Before);
    ASSERT_GE(frames.size(), shownBefore + 25) << "the picture goes on over the reliable channel";
    const auto firstAfter = numberOf(frames[shownBefore].bytes);
    EXPECT_TRUE(keyframes.count(firstAfter)) << "starting with the keyframe the host forced";
    expectWholeFramesInOrder(shownBefore);
    EXPECT_EQ(numberOf(frames.back().bytes), nextFrame - 1);
    // The viewer acknowledges on the reliable channel now.
    ASSERT_TRUE(wait([&] { return host->delivery.acknowledged > 0 && host->delivery.acknowledged == host->delivery.sent; }, 5))
        << host->delivery.acknowledged << " of " << host->delivery.sent;
    EXPECT_TRUE(failures.empty()) << failures.front();
}

} // namespace
} // namespace Kaldrevian
