// The direct UDP path between a host engine's DTLS listener and a viewer
// engine on 127.0.0.1, in real time: adoption by hello and echo, readiness
// with the data channel, heartbeats and feedback, and video through a relay
// that drops, bursts, duplicates and reorders the host's datagrams.
// The two engines' data channels are linked in memory: the webRTC stack is
// not the subject here and its own tests run it for real.
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/PortMapping.h"
#include "Platform/TLS/DTLS.h"
#include "testing/DTLSLossRelay.h"
#include "testing/FakeNATGateway.h"
#include "testing/LinkedStreamChannel.h"
#include "testing/LoopbackSockets.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
namespace K = ZorvikStreamKind;

using LinkedChannel = ::Testing::LinkedStreamChannel;

ZorvikStreamParameterSets sets() { return {4, {Bytes{0x40, 0x01, 0x0c}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01, 0xc0}}}; }

// Frame n: its number, then bytes that depend on it; every tenth is a keyframe.
Bytes pictureOf(std::uint32_t n) {
    Bytes b(7000 + (n % 5) * 700);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t((n * 31 + i * 7) & 0xFF);
    b[0] = std::uint8_t(n >> 24), b[1] = std::uint8_t(n >> 16), b[2] = std::uint8_t(n >> 8), b[3] = std::uint8_t(n);
    return b;
}
std::uint32_t numberOf(const Bytes& b) {
    return b.size() < 4 ? 0 : (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}
bool isKey(std::uint32_t n) { return n % 10 == 0; }

struct UDPEndToEnd : ::testing::Test {
    Testing::FakeNATGateway gateway;
    ZorvikStreamTLSIdentity viewerIdentity = *ZorvikStreamTLSIdentity::generate();
    std::shared_ptr<ZorvikStreamStream> host, viewer;
    std::shared_ptr<LinkedChannel> toViewer = std::make_shared<LinkedChannel>(), toHost = std::make_shared<LinkedChannel>();
    std::unique_ptr<Testing::DTLSLossRelay> relay;
    std::vector<ZorvikStreamOffer> offers;
    std::vector<std::string> failures, statusLines;
    std::vector<ZorvikStreamVideoFrame> frames;
    int hostReady = 0, viewerReady = 0;
    std::uint32_t nextFrame = 0;

    void SetUp() override {
        loop().discardAll();
        setDirectAddressScope(DirectAddressScope::loopback);
        Platform::Net::PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
    }
    void TearDown() override {
        for (auto& s : {host, viewer})
            if (s) {
                s->close();
                s->rtc->drainQueue();
            }
        loop().drain();
        host.reset();
        viewer.reset();
        relay.reset();
        loop().discardAll();
        Platform::Net::PortMapping::overrideGateway(std::nullopt);
        setDirectAddressScope(DirectAddressScope::standard);
    }

    std::shared_ptr<ZorvikStreamStream> make(bool isHost) {
        ZorvikStreamStream::Services services;
        services.makeQueue = [] { return ZorvikStreamQueue::mainRunLoop(); };
        services.hardwareTests = StreamTests::noHardware();
        services.localInterfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        auto s = ZorvikStreamStream::create(isHost, services);
        s->onFailure = [this](const std::string& t) { failures.push_back(t); };
        s->onTransportFailure = [this](const std::string& t, PeerTransportLoss) { failures.push_back(t); };
        return s;
    }
    bool wait(const std::function<bool()>& done, double limit = 15) { return loop().runUntil(done, seconds(limit)); }

    // Host and viewer adopted over DTLS through the relay; the viewer's data
    // channel opens only when `openViewerChannel` says so.
    void connect(bool holdViewerChannel = false, std::function<void(std::uint16_t)> beforeViewer = {}) {
        host = make(true);
        viewer = make(false);
        toViewer->to = viewer->rtc;
        toHost->to = host->rtc;
        if (holdViewerChannel) toHost->state = ZorvikStreamDataChannel::ReadyState::connecting;
        host->rtc->attach(toViewer);
        viewer->rtc->attach(toHost);
        host->onOffer = [this](const ZorvikStreamOffer& o) { offers.push_back(o); };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        viewer->onStatus = [this](const std::string& line) { statusLines.push_back(line); };
        viewer->onVideo = [this](const ZorvikStreamVideoFrame& f, const std::string&) { frames.push_back(f); };
        ASSERT_TRUE(viewer->installClientIdentity(viewerIdentity));
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = viewerIdentity.fingerprint;
        s.track = "screen-0";
        s.fps = 30;
        s.bitrate = 8'000'000;
        s.transport = ZorvikStreamTransport::udp;
        host->startOnQueue(s);
        ASSERT_TRUE(wait([&] { return !offers.empty(); }));
        if (beforeViewer) beforeViewer(offers[0].port);
        relay = std::make_unique<Testing::DTLSLossRelay>(offers[0].port);
        auto o = offers[0];
        o.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{{"127.0.0.1", relay->port(), ZorvikStreamTCPCandidate::Kind::local}};
        viewer->acceptOffer(o);
    }
    void send(std::uint32_t n) {
        ZorvikStreamStream::EncodedFrame f;
        f.bytes = pictureOf(n);
        f.keyframe = isKey(n);
        if (f.keyframe) f.parameters = sets();
        f.width = 320;
        f.height = 180;
        f.deliveredAt = Platform::uptimeSeconds();
        host->sendEncodedFrame(std::move(f), host->generation, [] {});
    }
    // `count` frames at 30 fps, then until the viewer has caught up.
    void play(int count) {
        for (int i = 0; i < count; ++i) {
            send(nextFrame++);
            loop().runUntil([] { return false; }, seconds(1.0 / 30));
        }
        wait([&] { return frames.size() >= host->udpSequence; }, 2);
        loop().runUntil([] { return false; }, seconds(0.2));
    }
    // Delivered frames are whole, in order, and after every gap start with a keyframe.
    void expectWholeFramesInOrder() {
        std::optional<std::uint32_t> previous;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto n = numberOf(frames[i].bytes);
            ASSERT_EQ(frames[i].bytes, pictureOf(n)) << "frame " << i << " is frame " << n << " unaltered";
            EXPECT_EQ(frames[i].keyframe, isKey(n));
            if (!previous || n != *previous + 1) {
                EXPECT_TRUE(isKey(n)) << "after a gap pictures resume at a keyframe (frame " << n << ")";
                EXPECT_EQ(frames[i].parameters, sets());
            }
            if (previous) {
                ASSERT_GT(n, *previous) << "in order";
            }
            previous = n;
        }
    }
    static std::optional<std::int64_t> recoveredIn(const std::string& line) {
        static const std::regex pattern("UDP 복구 ([0-9]+)조각 · 손실 ([0-9]+)건");
        std::smatch m;
        if (!std::regex_search(line, m, pattern)) return std::nullopt;
        return std::stoll(m[1]);
    }
};

// A UDP socket on 127.0.0.1 that sends one datagram and waits a bounded time for an answer.
struct ProbeSocket {
    std::uint16_t port = 0;
    int fd = Testing::boundLoopbackUDP(port);
    ~ProbeSocket() { ::close(fd); }
    void sendTo(std::uint16_t to, const Bytes& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::optional<Bytes> receive(int milliseconds) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return std::nullopt;
        Bytes b(2048);
        auto n = ::recv(fd, b.data(), b.size(), 0);
        if (n <= 0) return std::nullopt;
        b.resize(std::size_t(n));
        return b;
    }
};

// A DTLS client's first ClientHello (without a cookie), caught on a socket of the test's own.
Bytes firstClientHello(const ZorvikStreamTLSIdentity& identity) {
    ProbeSocket catcher;
    auto options = identity.connectionOptions(Platform::TLS::Connection::Role::client, Bytes(32, 1), false);
    auto flow = Platform::TLS::DatagramFlow::connect("127.0.0.1", catcher.port, options);
    flow->start({});
    auto hello = catcher.receive(5000);
    flow->close();
    return hello ? *hello : Bytes{};
}

// Once a flow is adopted the listener's socket answers no stranger: no
// HelloVerifyRequest for a new ClientHello, while the adopted flow still
// carries video.
TEST_F(UDPEndToEnd, AfterAdoptionTheListenerAnswersNoNewClient) {
    const Bytes hello = firstClientHello(*ZorvikStreamTLSIdentity::generate());
    ASSERT_GT(hello.size(), 13u);
    ASSERT_EQ(hello[0], 22) << "a handshake record";
    ProbeSocket before, after;
    connect(false, [&](std::uint16_t port) {
        before.sendTo(port, hello);
        EXPECT_TRUE(before.receive(5000)) << "an open listener answers with a HelloVerifyRequest";
    });
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    after.sendTo(offers[0].port, hello);
    EXPECT_FALSE(after.receive(500)) << "no cookie after adoption";
    play(20);
    EXPECT_EQ(frames.size(), host->udpSequence);
    EXPECT_GT(frames.size(), 5u);
    expectWholeFramesInOrder();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(UDPEndToEnd, AdoptionReadinessHeartbeatsAndFeedback) {
    connect(true);
    // The host adopts on the viewer's hello, the viewer on the host's echo.
    ASSERT_TRUE(wait([&] { return host->connection && viewer->connection; }));
    loop().runUntil([] { return false; }, seconds(0.3));
    EXPECT_TRUE(host->ready);
    EXPECT_FALSE(viewer->ready) << "the viewer's data channel is not open yet";
    EXPECT_EQ(viewerReady, 0);
    toHost->state = ZorvikStreamDataChannel::ReadyState::open;
    viewer->rtc->channelStateChanged();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    EXPECT_EQ(host->route, "UDP/DTLS · 직접 연결 · LAN");
    EXPECT_EQ(viewer->route, "UDP/DTLS · 직접 연결 · LAN");
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_EQ(viewer->connections.size(), 1u);

    // Three quiet seconds: heartbeats keep both sides hearing each other,
    // the viewer reports each second, and nobody sends a path-ready message.
    const auto feedbackBefore = toHost->stamps(K::udpFeedback).size();
    loop().runUntil([] { return false; }, seconds(3));
    const double now = Platform::uptimeSeconds();
    EXPECT_LT(now - host->udpReceivedAt, 1.3);
    EXPECT_LT(now - viewer->udpReceivedAt, 1.3);
    const auto feedback = toHost->stamps(K::udpFeedback).size() - feedbackBefore;
    EXPECT_GE(feedback, 2u);
    EXPECT_LE(feedback, 4u);
    EXPECT_TRUE(toHost->stamps(K::pathReady).empty());
    EXPECT_TRUE(toViewer->stamps(K::pathReady).empty());
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(UDPEndToEnd, OneLossPerGroupIsRepairedAndEveryFrameArrives) {
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    relay->setScript({.seed = 7, .minimumGap = 10, .maximumGap = 16});
    play(90);
    const auto counts = relay->counts();
    EXPECT_GT(counts.dropped, 20u);
    EXPECT_GT(viewer->udpReassembly.recovered, 20);
    EXPECT_EQ(viewer->udpReassembly.lost, 0);
    EXPECT_GE(host->udpSequence, 80u);
    EXPECT_EQ(frames.size(), host->udpSequence) << "every frame sent arrived";
    expectWholeFramesInOrder();
    // The status line counts the repaired pieces and they grow.
    std::vector<std::int64_t> recovered;
    for (auto& line : statusLines)
        if (auto r = recoveredIn(line)) recovered.push_back(*r);
    ASSERT_GE(recovered.size(), 2u);
    EXPECT_GT(recovered.back(), recovered.front());
    EXPECT_GT(recovered.back(), 0);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(UDPEndToEnd, BurstsLoseFramesAndPicturesResumeAtTheNextKeyframe) {
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    play(12); // a clean start
    const auto requestsBefore = toHost->stamps(K::keyFrameRequest).size();
    relay->setScript({.seed = 3, .burstEvery = 60, .burstLength = 12});
    play(120);
    relay->setScript({.seed = 4});
    play(30);
    EXPECT_GT(relay->counts().dropped, 20u);
    EXPECT_GT(viewer->udpReassembly.lost, 0);
    EXPECT_LT(frames.size(), std::size_t(nextFrame)) << "frames were lost";
    EXPECT_GT(frames.size(), 30u);
    expectWholeFramesInOrder();
    EXPECT_EQ(numberOf(frames.back().bytes), nextFrame - 1) << "the picture went on after the last burst";
    // Keyframe requests came, never closer than 0.25 s (their wall-clock stamps).
    auto requests = toHost->stamps(K::keyFrameRequest);
    ASSERT_GT(requests.size(), requestsBefore);
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i] - requests[i - 1], 0.249) << i;
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(UDPEndToEnd, ReorderingAndDuplicatesInsideAFrameAreRepaired) {
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    relay->setScript({.seed = 5, .duplicateEvery = 7, .holdEvery = 4});
    play(60);
    const auto counts = relay->counts();
    EXPECT_GT(counts.reordered, 50u);
    EXPECT_GT(counts.duplicated, 30u);
    EXPECT_EQ(viewer->udpReassembly.lost, 0);
    EXPECT_EQ(frames.size(), host->udpSequence);
    EXPECT_GE(host->udpSequence, 50u);
    expectWholeFramesInOrder();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// Garbage at the host's UDP port, from strangers and from the adopted flow's
// own address (records that look like DTLS and plain noise): the session goes
// on whole, and the next session in the same process is whole too.
TEST_F(UDPEndToEnd, AGarbageFloodLeavesNothingBehind) {
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    play(10);
    std::uint64_t state = 88172;
    auto nextRandom = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    ProbeSocket stranger;
    std::uint8_t junk[1500];
    for (int i = 0; i < 4000; ++i) {
        const std::size_t size = 1 + nextRandom() % sizeof junk;
        for (std::size_t k = 0; k < size; ++k) junk[k] = std::uint8_t(nextRandom());
        // Every other datagram starts like a DTLS 1.2 record of a random content type.
        if (i % 2 == 0 && size > 13) junk[0] = std::uint8_t(20 + nextRandom() % 4), junk[1] = 0xfe, junk[2] = 0xfd;
        relay->sendToServer(junk, size);
        stranger.sendTo(offers[0].port, Bytes(junk, junk + size));
        if (i % 200 == 0) loop().runUntil([] { return false; }, seconds(0.005));
    }
    const auto before = frames.size();
    play(30);
    EXPECT_EQ(frames.size() - before, 30u) << "every frame after the flood arrived";
    expectWholeFramesInOrder();
    EXPECT_TRUE(failures.empty()) << failures.front();

    // The next session, from scratch, in the same process.
    host->close();
    viewer->close();
    host->rtc->drainQueue();
    viewer->rtc->drainQueue();
    loop().drain();
    frames.clear();
    offers.clear();
    hostReady = viewerReady = 0;
    nextFrame = 0;
    toViewer = std::make_shared<LinkedChannel>();
    toHost = std::make_shared<LinkedChannel>();
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    play(30);
    EXPECT_EQ(frames.size(), host->udpSequence) << "every frame sent arrived";
    EXPECT_GE(frames.size(), 15u) << "the host starts at a keyframe (every tenth frame here)";
    expectWholeFramesInOrder();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// Frames whose keyframes follow the viewer's requests, as an encoder's do,
// and with the sizes of a moving 720p screen: deltas of 13 pieces, keyframes
// of 63. Numbers of the keyframes sent are kept.
struct UDPLossEndToEnd : UDPEndToEnd {
    std::set<std::uint32_t> keys;
    static Bytes picture(std::uint32_t n, bool key) {
        Bytes b(key ? 60'000 : 12'000);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t((n * 29 + i * 5) & 0xFF);
        b[0] = std::uint8_t(n >> 24), b[1] = std::uint8_t(n >> 16), b[2] = std::uint8_t(n >> 8), b[3] = std::uint8_t(n);
        return b;
    }
    void sendAnswering(std::uint32_t n) {
        ZorvikStreamStream::EncodedFrame f;
        f.keyframe = n == 0 || host->needsKeyframe;
        if (f.keyframe) keys.insert(n), f.parameters = sets();
        f.bytes = picture(n, f.keyframe);
        f.width = 1280;
        f.height = 720;
        f.deliveredAt = Platform::uptimeSeconds();
        host->sendEncodedFrame(std::move(f), host->generation, [] {});
    }
    // `count` frames at 30 a second, each only after the one before it left:
    // on a loaded machine the test slows down instead of piling frames up.
    void playAnswering(int count) {
        for (int i = 0; i < count; ++i) {
            sendAnswering(nextFrame++);
            loop().runUntil([] { return false; }, seconds(1.0 / 30));
            wait([&] { return host->udpBatches.empty(); }, 2);
        }
        loop().runUntil([] { return false; }, seconds(0.2));
    }
    // Delivered frame numbers, each checked whole.
    std::vector<std::uint32_t> delivered() {
        std::vector<std::uint32_t> out;
        for (auto& f : frames) {
            const auto n = numberOf(f.bytes);
            EXPECT_EQ(f.bytes, picture(n, keys.count(n) > 0)) << "frame " << n << " unaltered";
            out.push_back(n);
        }
        return out;
    }
};

// At 5 % random loss the viewer's first feedback makes the host send each
// datagram twice, and from then on nearly every frame arrives; a frame that
// is still lost is replaced by a keyframe within a few frames.
TEST_F(UDPLossEndToEnd, FiveInAHundredLostAtRandomAndThePictureGoesOn) {
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    playAnswering(15);
    ASSERT_GE(frames.size(), 10u);
    relay->setScript({.seed = 11, .lossPercent = 5});
    const std::uint32_t lossFrom = nextFrame;
    playAnswering(60); // the feedback's first second and the repair it brings
    const std::uint32_t measuredFrom = nextFrame;
    playAnswering(150);
    const auto counts = relay->counts();
    EXPECT_GT(counts.dropped, 100u);
    EXPECT_TRUE(host->udpRepeating(Platform::uptimeSeconds()));
    auto numbers = delivered();
    std::size_t shown = 0;
    std::uint32_t longestHole = 0, previous = measuredFrom - 1;
    for (auto n : numbers) {
        if (n < lossFrom) continue;
        if (n >= measuredFrom) {
            ++shown;
            longestHole = std::max(longestHole, n - previous - 1);
        }
        previous = n;
    }
    longestHole = std::max(longestHole, nextFrame - 1 - previous);
    // 95 % of the frames, and no hole of more than six frames (200 ms at 30 a second).
    EXPECT_GE(shown * 100, std::size_t(nextFrame - measuredFrom) * 95) << shown << " of " << nextFrame - measuredFrom;
    EXPECT_LE(longestHole, 6u);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// A second without any datagram: the first frame through after it tells the
// viewer what was lost, it asks at once, and the keyframe comes next.
TEST_F(UDPLossEndToEnd, AfterACutThePictureIsBackWithinAFewFrames) {
    connect();
    ASSERT_TRUE(wait([&] { return hostReady == 1 && viewerReady == 1; }));
    playAnswering(30);
    const auto before = frames.size();
    ASSERT_GE(before, 25u);
    relay->setScript({.seed = 12, .cut = true});
    playAnswering(30);
    EXPECT_EQ(frames.size(), before) << "nothing passed the cut";
    relay->setScript({.seed = 13});
    const std::uint32_t cutEnded = nextFrame;
    playAnswering(30);
    auto numbers = delivered();
    auto first = std::find_if(numbers.begin(), numbers.end(), [&](std::uint32_t n) { return n >= cutEnded; });
    ASSERT_NE(first, numbers.end()) << "the picture came back";
    EXPECT_TRUE(keys.count(*first)) << "at a keyframe";
    // Nine frames are 300 ms at 30 a second.
    EXPECT_LE(*first - cutEnded, 9u);
    EXPECT_EQ(numbers.back(), nextFrame - 1);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

} // namespace
} // namespace Kaldrevian
