// The direct UDP path's rules in virtual time, over flows the test drives:
// adoption by hello, the receive loop, keyframe gating and requests, the
// tick's heartbeat, feedback and silence check, and the host's batches and
// token-bucket pacing.
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include "Platform/Core/Json.h"

namespace Kaldrevian {
namespace {

using namespace StreamTests;
using Platform::seconds;
namespace F = ZorvikStreamUDPFraming;

constexpr std::string_view flowEndedText = "UDP 영상 연결이 종료됐어요. 다른 모드로 자동 전환하지 않습니다.";
constexpr std::string_view sendFailedText = "UDP 영상 전송에 실패했어요. 다른 모드로 자동 전환하지 않습니다.";
constexpr std::string_view silenceText = "UDP 영상 수신이 멈췄어요. NAT 또는 방화벽을 확인해 주세요. 다른 모드로 자동 전환하지 않습니다.";
constexpr std::string_view unframableText = "UDP 영상 프레임이 전송 가능한 범위를 초과했어요.";

// A datagram flow whose receives, sends and send results the test drives.
struct ScriptedFlow : ZorvikStreamDirectConnection {
    DatagramCompletion pending;
    int receives = 0;
    std::vector<Bytes> sent;
    std::vector<std::function<void(std::optional<ZorvikStreamWriteError>)>> held;
    bool holdSends = false;
    std::optional<ZorvikStreamWriteError> sendError;
    bool cancelled = false;
    bool stateCleared = false;
    std::optional<Endpoint> endpoint = Endpoint{"192.168.1.9", 40000};

    void send(std::shared_ptr<const Bytes> m, std::function<void(std::optional<ZorvikStreamWriteError>)> done) override {
        sent.push_back(*m);
        if (!done) return;
        if (holdSends) return held.push_back(std::move(done));
        done(sendError);
    }
    void clearStateHandler() override { stateCleared = true; }
    void cancel() override { cancelled = true; }
    std::optional<std::string> applicationProtocol() const override { return std::string("zorvik-sill/1"); }
    std::optional<Endpoint> remoteEndpoint() const override { return endpoint; }
    void receiveMessage(DatagramCompletion c) override {
        receives += 1;
        pending = std::move(c);
    }
    // Answers the outstanding receive; false when none is outstanding.
    bool deliver(std::optional<Bytes> datagram, std::optional<std::string> error = std::nullopt) {
        if (!pending) return false;
        auto c = std::move(pending);
        pending = nullptr;
        c(std::move(datagram), std::move(error));
        return true;
    }
    void releaseOne() {
        auto done = std::move(held.front());
        held.erase(held.begin());
        done(std::nullopt);
    }
    std::size_t videoSent() const {
        std::size_t n = 0;
        for (auto& d : sent) n += d.size() != F::helloSize;
        return n;
    }
};

ZorvikStreamParameterSets udpSets() { return {4, {Bytes{0x40, 0x01, 0x0c}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01, 0xc0}}}; }

ZorvikStreamStream::EncodedFrame frameOf(std::size_t size, bool keyframe, bool withSets = true, std::uint8_t fill = 0x11) {
    ZorvikStreamStream::EncodedFrame f;
    f.bytes = Bytes(size, fill);
    f.keyframe = keyframe;
    if (withSets && keyframe) f.parameters = udpSets();
    f.width = 320;
    f.height = 180;
    f.deliveredAt = Platform::uptimeSeconds();
    return f;
}

// The kind of each stream message the stream put on the data channel.
struct UDPFixture : StreamFixture {
    ZorvikStreamOffer offer = [] {
        ZorvikStreamOffer o;
        o.id = UUID::random();
        o.port = 40000;
        o.serverFingerprint = Bytes(32, 5);
        o.trackID = "screen-0";
        o.transport = ZorvikStreamTransport::udp;
        o.directOnly = true;
        return o;
    }();
    std::vector<std::pair<ZorvikStreamVideoFrame, std::string>> video;

    Bytes hello() const { return F::hello(offer.id); }

    // A stream in udp mode with its data channel ready and one flow being read.
    std::shared_ptr<ZorvikStreamStream> stream(bool host, const std::shared_ptr<ScriptedFlow>& flow) {
        auto s = make(host);
        s->rtc->attach(channel);
        s->rtc->begin(offer.id);
        s->mode = ZorvikStreamTransport::udp;
        s->offer = offer;
        s->rtcReady = true;
        s->onVideo = [this](const ZorvikStreamVideoFrame& f, const std::string& t) { video.emplace_back(f, t); };
        s->connections.push_back(flow);
        s->armUDPReceive(flow, s->generation);
        return s;
    }
    // Adopted and ready, the tick left to the test.
    std::shared_ptr<ZorvikStreamStream> adopted(bool host, const std::shared_ptr<ScriptedFlow>& flow) {
        auto s = stream(host, flow);
        EXPECT_TRUE(flow->deliver(hello()));
        EXPECT_TRUE(s->ready);
        if (s->watchdog) s->queue->cancel(*s->watchdog);
        s->watchdog.reset();
        loop().drain();
        s->rtc->drainQueue();
        flow->sent.clear();
        return s;
    }
    // Kinds of the stream messages on the channel, in order.
    std::vector<std::uint8_t> kinds() {
        std::vector<std::uint8_t> out;
        for (auto& m : carried()) out.push_back(m[0]);
        return out;
    }
    std::size_t countKind(std::uint8_t kind) {
        auto k = kinds();
        return std::size_t(std::count(k.begin(), k.end(), kind));
    }
    void settleChannel(const std::shared_ptr<ZorvikStreamStream>& s) {
        loop().drain();
        s->rtc->drainQueue();
        loop().drain();
    }
};

// ---------------------------------------------------------------------------
// Adoption and the receive loop

TEST_F(UDPFixture, HostAdoptsOnTheViewersHelloEchoesItAndDropsTheOtherFlows) {
    auto first = std::make_shared<ScriptedFlow>();
    auto second = std::make_shared<ScriptedFlow>();
    auto h = stream(true, first);
    h->connections.push_back(second);
    h->armUDPReceive(second, h->generation);
    loop().advance(seconds(5));
    ASSERT_TRUE(first->deliver(hello()));
    if (h->watchdog) h->queue->cancel(*h->watchdog); // no heartbeats of its own here
    EXPECT_EQ(h->connection, first);
    EXPECT_EQ(h->connections, (std::vector<std::shared_ptr<ZorvikStreamDirectConnection>>{first}));
    EXPECT_EQ(h->route, "UDP/DTLS · 직접 연결 · LAN");
    EXPECT_FALSE(h->remoteRoute);
    EXPECT_TRUE(second->cancelled);
    EXPECT_TRUE(second->stateCleared);
    EXPECT_FALSE(first->cancelled);
    EXPECT_TRUE(h->ready) << "the data channel was ready already";
    EXPECT_DOUBLE_EQ(h->udpReceivedAt, Platform::uptimeSeconds());
    EXPECT_EQ(first->sent, std::vector<Bytes>{hello()}) << "the host echoes";
    EXPECT_EQ(first->receives, 2) << "re-armed";

    // A hello from the dropped flow is ignored and that flow is read no more.
    ASSERT_TRUE(second->deliver(hello()));
    EXPECT_EQ(h->connection, first);
    EXPECT_EQ(second->receives, 1);
    EXPECT_TRUE(second->sent.empty());
    // A later heartbeat on the adopted flow refreshes the time and is echoed again.
    loop().advance(seconds(0.5));
    ASSERT_TRUE(first->deliver(hello()));
    EXPECT_DOUBLE_EQ(h->udpReceivedAt, Platform::uptimeSeconds());
    EXPECT_EQ(first->sent.size(), 2u);
    // Anything but a hello is nothing to the host.
    ASSERT_TRUE(first->deliver(Bytes(100, 1)));
    EXPECT_EQ(first->sent.size(), 2u);
    EXPECT_EQ(first->receives, 4);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(transportFailures.empty());
}

// A listener and a router mapping the test can watch.
struct WatchedListener : ZorvikStreamDirectListener {
    int stops = 0;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
    void stopAdmitting() override { ++stops; }
};
struct WatchedMapping : ZorvikStreamPortMapping {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
};

// At adoption the host's listener stops admitting (its socket carries the
// adopted flow, so it stays), and a local path lets the router mapping go;
// an external one keeps it.
TEST_F(UDPFixture, AdoptionClosesTheDoorAndReleasesALocalMapping) {
    for (bool external : {false, true}) {
        SCOPED_TRACE(external ? "external" : "local");
        auto flow = std::make_shared<ScriptedFlow>();
        if (external) flow->endpoint = ZorvikStreamDirectConnection::Endpoint{"93.184.216.34", 4000};
        auto h = stream(true, flow);
        auto door = std::make_shared<WatchedListener>();
        auto mapping = std::make_shared<WatchedMapping>();
        h->listener = door;
        h->natMapping = mapping;
        ASSERT_TRUE(flow->deliver(hello()));
        EXPECT_EQ(h->connection, flow);
        EXPECT_EQ(door->stops, 1);
        EXPECT_FALSE(door->cancelled);
        EXPECT_EQ(h->listener, door);
        EXPECT_EQ(mapping->cancelled, !external);
        EXPECT_EQ(h->natMapping == nullptr, !external);
        // Later heartbeats change nothing more.
        ASSERT_TRUE(flow->deliver(hello()));
        EXPECT_EQ(door->stops, 1);
        h->close();
    }
}

TEST_F(UDPFixture, RouteFollowsTheCandidateKindOrTheRemoteAddress) {
    struct Case {
        std::optional<ZorvikStreamTCPCandidate::Kind> candidate;
        std::string address;
        const char* route;
    } cases[] = {
        {ZorvikStreamTCPCandidate::Kind::natMapping, "127.0.0.1", "UDP/DTLS · 직접 연결 · 외부"},
        {ZorvikStreamTCPCandidate::Kind::local, "93.184.216.34", "UDP/DTLS · 직접 연결 · LAN"},
        {std::nullopt, "93.184.216.34", "UDP/DTLS · 직접 연결 · 외부"},
        {std::nullopt, "192.168.1.9", "UDP/DTLS · 직접 연결 · LAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + (" " + c.address));
        auto flow = std::make_shared<ScriptedFlow>();
        flow->endpoint = ZorvikStreamDirectConnection::Endpoint{c.address, 4000};
        auto v = make(false);
        v->rtc->attach(channel);
        v->mode = ZorvikStreamTransport::udp;
        v->offer = offer;
        v->connections.push_back(flow);
        if (c.candidate) v->connectionCandidates[flow.get()] = {c.address, 4000, *c.candidate};
        v->armUDPReceive(flow, v->generation);
        ASSERT_TRUE(flow->deliver(hello()));
        EXPECT_EQ(v->route, c.route);
        EXPECT_FALSE(v->ready) << "the data channel is not ready yet";
        EXPECT_TRUE(flow->sent.empty()) << "the viewer does not echo";
        v->close();
    }
}

TEST_F(UDPFixture, FlowErrorsAndEmptyCompletions) {
    // An error on a flow that is not adopted cancels that flow only.
    auto flow = std::make_shared<ScriptedFlow>();
    auto v = stream(false, flow);
    ASSERT_TRUE(flow->deliver(std::nullopt, "reset"));
    EXPECT_TRUE(flow->cancelled);
    EXPECT_EQ(flow->receives, 1);
    // An empty completion as well.
    auto other = std::make_shared<ScriptedFlow>();
    v->connections.push_back(other);
    v->armUDPReceive(other, v->generation);
    ASSERT_TRUE(other->deliver(std::nullopt));
    EXPECT_TRUE(other->cancelled);
    EXPECT_TRUE(transportFailures.empty());

    // An error on the adopted flow ends the stream.
    auto adoptedFlow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, adoptedFlow);
    ASSERT_TRUE(adoptedFlow->deliver(std::nullopt, "reset"));
    loop().drain();
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].first, flowEndedText);
    EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::videoChannel);

    // A completion for an older run ends that loop without re-arming.
    auto stale = std::make_shared<ScriptedFlow>();
    auto s = stream(true, stale);
    s->generation = UUID::random();
    ASSERT_TRUE(stale->deliver(hello()));
    EXPECT_FALSE(s->connection);
    EXPECT_EQ(stale->receives, 1);
}

// ---------------------------------------------------------------------------
// The viewer's frames

TEST_F(UDPFixture, ViewerGatesOnKeyframesAndAsksEveryQuarterSecond) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto v = adopted(false, flow);
    channel->sent.clear();
    // No video yet: the first tick asks at once, then every 0.25 s.
    v->tick(v->generation);
    settleChannel(v);
    EXPECT_EQ(countKind(ZorvikStreamKind::keyFrameRequest), 1u);
    for (int i = 0; i < 7; ++i) {
        loop().advance(seconds(0.03));
        v->tick(v->generation);
    }
    settleChannel(v);
    EXPECT_EQ(countKind(ZorvikStreamKind::keyFrameRequest), 1u) << "0.21 s later";
    loop().advance(seconds(0.04));
    v->tick(v->generation);
    settleChannel(v);
    EXPECT_EQ(countKind(ZorvikStreamKind::keyFrameRequest), 2u) << "0.25 s later";

    auto payloadOf = [&](bool keyframe, std::uint8_t fill) {
        auto message = ZorvikStreamMessage::encode(ZorvikStreamKind::video, 5, keyframe, Bytes(2000, fill));
        auto s = udpSets();
        return *F::videoPayload(ZorvikStreamParameterSets::message(s.nalUnitHeaderLength, s.sets), message);
    };
    // A delta while the keyframe is awaited is discarded; an unparsable payload too.
    v->handleUDPFrames({payloadOf(false, 1), Bytes(30, 9)});
    EXPECT_TRUE(video.empty());
    EXPECT_TRUE(v->udpNeedsKeyframe);
    // The keyframe and the delta after it go through and are counted.
    v->handleUDPFrames({payloadOf(true, 2), payloadOf(false, 3)});
    ASSERT_EQ(video.size(), 2u);
    EXPECT_TRUE(video[0].first.keyframe);
    EXPECT_EQ(video[0].first.bytes, Bytes(2000, 2));
    EXPECT_EQ(video[0].first.parameters, udpSets());
    EXPECT_EQ(video[0].second, "screen-0");
    EXPECT_EQ(video[1].first.bytes, Bytes(2000, 3));
    EXPECT_FALSE(video[1].first.localIngress);
    EXPECT_FALSE(v->udpNeedsKeyframe);
    EXPECT_EQ(v->parameters, udpSets());
    EXPECT_EQ(v->udpFeedbackFrames, 2);
    EXPECT_EQ(v->udpFeedbackVideoBytes, 4000);
    // No more requests once a keyframe arrived.
    const auto asked = countKind(ZorvikStreamKind::keyFrameRequest);
    loop().advance(seconds(1));
    v->tick(v->generation);
    settleChannel(v);
    EXPECT_EQ(countKind(ZorvikStreamKind::keyFrameRequest), asked);
    // A resynchronisation of the reassembly asks for a keyframe again.
    v->udpReassembly.needsResync = true;
    v->handleUDPFrames({payloadOf(false, 4)});
    EXPECT_EQ(video.size(), 2u);
    EXPECT_FALSE(v->udpReassembly.needsResync);
    settleChannel(v);
    EXPECT_EQ(countKind(ZorvikStreamKind::keyFrameRequest), asked + 1);
}

TEST_F(UDPFixture, VideoCountsOnlyOnTheAdoptedFlowWhileReady) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto v = stream(false, flow);
    v->rtcReady = false;
    ASSERT_TRUE(flow->deliver(hello()));
    ASSERT_FALSE(v->ready);
    auto message = ZorvikStreamMessage::encode(ZorvikStreamKind::video, 5, true, Bytes(100, 7));
    auto s = udpSets();
    auto payload = *F::videoPayload(ZorvikStreamParameterSets::message(s.nalUnitHeaderLength, s.sets), message);
    auto datagrams = *F::fragment(payload, 1);
    ASSERT_EQ(datagrams.size(), 2u) << "one piece and its parity";
    // Before ready: not taken.
    ASSERT_TRUE(flow->deliver(datagrams[0]));
    EXPECT_TRUE(v->udpReassembly.frames.empty());
    v->rtcReady = true;
    v->checkDataChannelPath();
    ASSERT_TRUE(v->ready);
    loop().advance(seconds(2));
    ASSERT_TRUE(flow->deliver(datagrams[1])); // the parity alone rebuilds the single piece
    EXPECT_DOUBLE_EQ(v->udpReceivedAt, Platform::uptimeSeconds());
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].first.bytes, Bytes(100, 7));
    EXPECT_EQ(v->udpReassembly.recovered, 1);
}

// ---------------------------------------------------------------------------
// The tick's steps

TEST_F(UDPFixture, HeartbeatEachSecondOnBothSides) {
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "viewer");
        auto flow = std::make_shared<ScriptedFlow>();
        auto s = adopted(host, flow);
        const double start = Platform::uptimeSeconds();
        s->udpHeartbeatAt = start;
        loop().advance(seconds(0.99));
        ASSERT_TRUE(s->tickUDP(Platform::uptimeSeconds()));
        EXPECT_TRUE(flow->sent.empty());
        loop().advance(seconds(0.01));
        ASSERT_TRUE(s->tickUDP(Platform::uptimeSeconds()));
        EXPECT_EQ(flow->sent, std::vector<Bytes>{hello()});
        EXPECT_DOUBLE_EQ(s->udpHeartbeatAt, start + 1);
        s->close();
    }
}

TEST_F(UDPFixture, FeedbackClampsAndItsSampleWindow) {
    struct Case {
        double interval;
        std::int64_t frames, bytes, lostSince, recoveredSince;
        std::int64_t received, lost, recovered;
        bool withSample;
    } cases[] = {
        {1.0, 30, 90'000, 2, 5, 30, 2, 5, true},
        {6.0, 30, 90'000, 0, 0, 30, 0, 0, false},           // beyond 5 s
        {5.0, 30, 90'000, 0, 0, 30, 0, 0, true},            // the window's edge
        {1.0, 600, 67'108'865, 700, 70'000, 512, 512, 65'536, false}, // clamps; too many bytes
        {1.0, 1, 67'108'864, -3, -1, 1, 0, 0, true},        // totals below the last feedback
    };
    loop().advance(seconds(10)); // a previous feedback time above 0
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        auto flow = std::make_shared<ScriptedFlow>();
        auto v = adopted(false, flow);
        v->udpNeedsKeyframe = false;
        channel->sent.clear();
        const double now = Platform::uptimeSeconds();
        v->udpFeedbackAt = now - c.interval;
        v->udpReceivedAt = now;
        v->udpFeedbackFrames = c.frames;
        v->udpFeedbackVideoBytes = c.bytes;
        v->udpFeedbackLost = 10;
        v->udpFeedbackRecovered = 10;
        v->udpReassembly.lost = 10 + c.lostSince;
        v->udpReassembly.recovered = 10 + c.recoveredSince;
        ASSERT_TRUE(v->tickUDP(now));
        settleChannel(v);
        auto messages = carried();
        ASSERT_EQ(messages.size(), 1u);
        auto header = ZorvikStreamMessage::parse(ByteView(messages[0]).first(ZorvikStreamMessage::headerSize));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, 245);
        EXPECT_FALSE(header->keyframe);
        EXPECT_NEAR(header->timestamp, Platform::wallSecondsSince1970(), 5);
        auto json = Platform::Json::parse(ByteView(messages[0]).subspan(ZorvikStreamMessage::headerSize));
        EXPECT_EQ(json.find("received")->asInt64(), c.received);
        EXPECT_EQ(json.find("lost")->asInt64(), c.lost);
        EXPECT_EQ(json.find("recovered")->asInt64(), c.recovered);
        EXPECT_EQ(json.find("videoBytes") != nullptr, c.withSample);
        EXPECT_EQ(json.find("sampleSeconds") != nullptr, c.withSample);
        if (c.withSample) {
            EXPECT_EQ(json.find("videoBytes")->asInt64(), c.bytes);
            EXPECT_DOUBLE_EQ(json.find("sampleSeconds")->asDouble(), c.interval);
        }
        EXPECT_EQ(v->udpFeedbackFrames, 0);
        EXPECT_EQ(v->udpFeedbackVideoBytes, 0);
        EXPECT_EQ(v->udpFeedbackLost, 10 + c.lostSince);
        EXPECT_EQ(v->udpFeedbackRecovered, 10 + c.recoveredSince);
        v->close();
    }
    // The first feedback has no previous time: no sample.
    auto flow = std::make_shared<ScriptedFlow>();
    auto v = adopted(false, flow);
    v->udpNeedsKeyframe = false;
    channel->sent.clear();
    v->udpFeedbackAt = 0;
    ASSERT_TRUE(v->tickUDP(Platform::uptimeSeconds()));
    settleChannel(v);
    auto messages = carried();
    ASSERT_EQ(messages.size(), 1u);
    auto json = Platform::Json::parse(ByteView(messages[0]).subspan(ZorvikStreamMessage::headerSize));
    EXPECT_FALSE(json.find("sampleSeconds"));
}

// A frame lost after a clean report is reported at once (the host answers it
// with copies); after a report that already told of losses, or within 0.2 s
// of the last report, the loss waits for the next second's report.
TEST_F(UDPFixture, TheFirstLostFrameAfterACleanReportIsReportedAtOnce) {
    struct Case {
        const char* name;
        bool clean;
        double sinceLast;
        bool early;
    } cases[] = {
        {"after a clean report", true, 0.3, true},
        {"after a report of losses", false, 0.3, false},
        {"0.19 s after a clean report", true, 0.19, false},
    };
    loop().advance(seconds(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<ScriptedFlow>();
        auto v = adopted(false, flow);
        v->udpNeedsKeyframe = false;
        const double now = Platform::uptimeSeconds();
        v->udpFeedbackAt = now - c.sinceLast;
        v->udpFeedbackClean = c.clean;
        v->udpLastRequest = now; // no keyframe request in the way
        channel->sent.clear();
        v->udpReassembly.lost = 1;
        v->handleUDPFrames({});
        settleChannel(v);
        auto messages = carried();
        ASSERT_EQ(messages.size(), c.early ? 1u : 0u);
        if (c.early) {
            EXPECT_EQ(messages[0][0], 245);
            auto json = Platform::Json::parse(ByteView(messages[0]).subspan(ZorvikStreamMessage::headerSize));
            EXPECT_EQ(json.find("lost")->asInt64(), 1);
            EXPECT_FALSE(v->udpFeedbackClean);
            EXPECT_DOUBLE_EQ(v->udpFeedbackAt, now);
        }
        v->close();
    }
}

TEST_F(UDPFixture, TwelveSecondsOfSilenceEndTheStream) {
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "viewer");
        transportFailures.clear();
        auto flow = std::make_shared<ScriptedFlow>();
        auto s = adopted(host, flow);
        const double heard = Platform::uptimeSeconds();
        s->udpReceivedAt = heard;
        s->connectedAt = heard - 1;
        s->udpNeedsKeyframe = false;
        EXPECT_TRUE(s->checkUDPSilence(heard + 11.9));
        EXPECT_TRUE(s->checkUDPSilence(heard + 12.0)) << "more than 12 s";
        EXPECT_FALSE(s->checkUDPSilence(heard + 12.01));
        loop().drain();
        ASSERT_EQ(transportFailures.size(), 1u);
        EXPECT_EQ(transportFailures[0].first, silenceText);
        EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::recoveryTimeout);
        s->close();
    }
    // The connection time counts when it is later than the last datagram.
    transportFailures.clear();
    auto flow = std::make_shared<ScriptedFlow>();
    auto s = adopted(true, flow);
    s->udpReceivedAt = 0;
    const double connected = s->connectedAt;
    EXPECT_TRUE(s->checkUDPSilence(connected + 11.9));
    EXPECT_FALSE(s->checkUDPSilence(connected + 12.01));
}

// The silence check comes after the tick's keep-alive and ping: a silent stream
// still sends its ping on the tick that ends it.
TEST_F(UDPFixture, TheSilenceCheckFollowsTheKeepAliveAndPing) {
    transportFailures.clear();
    auto flow = std::make_shared<ScriptedFlow>();
    auto s = adopted(true, flow);
    channel->sent.clear();
    const double now = Platform::uptimeSeconds();
    s->udpReceivedAt = now - 13;
    s->connectedAt = now - 14;
    s->udpHeartbeatAt = now;
    s->lastPing = now - 1;
    s->tick(s->generation);
    EXPECT_FALSE(s->ready);
    // The ping goes through the channel's send queue: let it through first.
    settleChannel(s);
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].first, silenceText);
    EXPECT_EQ(countKind(10), 1u) << "ping";
}

// ---------------------------------------------------------------------------
// The host's send path and pacing

struct PacerCase {
    std::optional<std::int64_t> plan;
    std::int64_t level;
    std::optional<std::int64_t> ceiling;
    double bytesPerSecond;
};

TEST_F(UDPFixture, PacerRateFollowsTheLadderWithItsClampsAndFloor) {
    const PacerCase cases[] = {
        {std::nullopt, 0, std::nullopt, 2'531'250},  // 15,000,000 × 1.35 / 8
        {10'000'000, 5, std::nullopt, 506'250},     // 1,333,333 raised to 3,000,000
        {std::nullopt, 1, std::nullopt, 2'025'000},  // 12,000,000
        {std::nullopt, 2, std::nullopt, 1'350'000},  // 8,000,000
        {std::nullopt, 3, std::nullopt, 675'000},    // 4,000,000
        {std::nullopt, 4, std::nullopt, 675'000},
        {std::nullopt, 5, std::nullopt, 506'250},    // 2,000,000 raised
        {40'000'000, 0, std::nullopt, 5'062'500},    // clamped to 30,000,000
        {30'000'000, 2, std::nullopt, 2'700'000},    // 16,000,000
        {std::nullopt, 0, 2'000'000, 506'250},       // the delivered ceiling, then the floor
        {std::nullopt, 0, 5'000'000, 843'750},
        {8'000'000, 0, 9'000'000, 1'350'000},        // a higher ceiling changes nothing
    };
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.plan.value_or(0) << " level " << c.level);
        if (c.plan) {
            ZorvikStreamStream::Plan plan;
            plan.bitrate = *c.plan;
            h->hostPlan = plan;
        } else {
            h->hostPlan.reset();
        }
        h->adaptiveQuality.level = c.level;
        h->adaptiveQuality.deliveredCeiling = c.ceiling;
        EXPECT_DOUBLE_EQ(h->udpTokenRate(), c.bytesPerSecond);
    }
}

// Feedback that reports a loss or a repair makes the host send each datagram
// twice, at twice the pacing rate, until 10 s pass without another such report.
TEST_F(UDPFixture, ReportedLossSendsEveryDatagramTwiceForTenSeconds) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    h->hostPlan.reset();
    h->needsKeyframe = false;
    h->lastParameters = udpSets();
    auto feedback = [&](std::int64_t lost, std::int64_t recovered) {
        ZorvikStreamUDPFeedback f;
        f.received = 30;
        f.lost = lost;
        f.recovered = recovered;
        h->appendReceived(ZorvikStreamMessage::encode(245, 1, false, f.encode()), h->generation);
    };
    // The frame with its parameter sets and header: three pieces and one parity.
    const std::size_t once = 4;
    auto sendOne = [&](std::uint8_t fill) {
        flow->sent.clear();
        h->sendUDPVideo(frameOf(2000, false), *ZorvikStreamMessage::video(Bytes(2000, fill), false));
        for (int i = 0; i < 100 && !h->udpBatches.empty(); ++i) loop().advance(seconds(0.01));
        std::vector<Bytes> video;
        for (auto& d : flow->sent)
            if (d.size() != F::helloSize) video.push_back(d);
        return video;
    };
    struct Step {
        std::int64_t lost, recovered;
        double after; // seconds since the report that turned it on
        bool twice;
    } steps[] = {
        {0, 0, 0, false},  // clean feedback
        {0, 3, 0, true},   // parity repaired pieces
        {0, 0, 9.5, true}, // clean reports do not end it
        {0, 0, 10.1, false},
        {2, 0, 0, true},   // whole frames lost
    };
    double onAt = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.lost << " lost, " << step.recovered << " repaired, " << step.after << " s");
        if (step.after > 0) loop().advance(seconds(onAt + step.after - Platform::uptimeSeconds()));
        feedback(step.lost, step.recovered);
        if (step.lost + step.recovered > 0) onAt = Platform::uptimeSeconds();
        EXPECT_DOUBLE_EQ(h->udpTokenRate(), 2'531'250.0 * (step.twice ? 2 : 1));
        auto video = sendOne(std::uint8_t(step.after * 10 + 1));
        ASSERT_EQ(video.size(), step.twice ? 2 * once : once);
        if (step.twice) {
            for (std::size_t i = 0; i < once; ++i) EXPECT_EQ(video[once + i], video[i]) << "the copies follow the frame";
        }
        // The viewer takes the frame once.
        ZorvikStreamUDPReassembly r;
        r.next = h->udpSequence;
        std::size_t frames = 0;
        for (auto& d : video) frames += r.insert(d, 0).size();
        EXPECT_EQ(frames, 1u);
        EXPECT_EQ(r.recovered, 0);
    }
    EXPECT_TRUE(failures.empty());
}

// A keyframe request drops the frames still waiting to leave, except the one
// leaving and any keyframe, and asks the encoder at once, not on the next tick.
TEST_F(UDPFixture, AKeyframeRequestDropsTheDeltasWaitingToLeave) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    flow->holdSends = true;
    h->needsKeyframe = false;
    h->lastParameters = udpSets();
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 1), false));
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 2), false));
    h->sendUDPVideo(frameOf(5000, true), *ZorvikStreamMessage::video(Bytes(5000, 3), true));
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 4), false));
    loop().drain();
    ASSERT_EQ(h->udpBatches.size(), 4u);
    const auto dropped = h->gameDroppedFrames;
    h->lastKeyframeRequest = Platform::uptimeSeconds() - 1;
    h->appendReceived(ZorvikStreamMessage::encode(249, 1, false, {}), h->generation);
    ASSERT_EQ(h->udpBatches.size(), 2u);
    EXPECT_FALSE(h->udpBatches[0].keyframe) << "the frame leaving stays whole";
    EXPECT_TRUE(h->udpBatches[1].keyframe);
    EXPECT_EQ(h->gameDroppedFrames, dropped + 2);
    EXPECT_TRUE(h->needsKeyframe);
    EXPECT_FALSE(h->keyframeWanted) << "asked at once";
    EXPECT_DOUBLE_EQ(h->lastKeyframeRequest, Platform::uptimeSeconds());
    // A second request within 0.25 s leaves the asking to the tick.
    h->appendReceived(ZorvikStreamMessage::encode(249, 1, false, {}), h->generation);
    EXPECT_TRUE(h->keyframeWanted);
    EXPECT_TRUE(failures.empty());
}

// A cut that swallowed the host's acknowledgements leaves the viewer's data
// channel waiting on SCTP's retransmission timer (2 s once doubled) with its
// keyframe requests behind it, while its UDP heartbeats still arrive.
TEST_F(UDPFixture, TheHostAsksForKeyframesWhileTheViewersChannelIsQuietAndItsHeartbeatsStillCome) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    h->needsKeyframe = false;
    h->lastKeyframeRequest = Platform::uptimeSeconds() - 10;
    const double never = h->lastKeyframeRequest;
    h->appendReceived(ZorvikStreamMessage::encode(10, 1, false, {}), h->generation); // a ping
    loop().drain();
    const double heard = Platform::uptimeSeconds();
    EXPECT_DOUBLE_EQ(h->udpViewerHeardAt, heard);
    struct Step {
        double at; // seconds after the viewer was last heard
        double heartbeatAge;
        bool asks;
    };
    const Step steps[] = {
        {0.39, 0, false}, // under 0.4 s: pings come every 0.25 s
        {0.41, 0, true},
        {0.60, 0, false}, // 0.25 s between two asks
        {0.67, 0, true},
        {1.20, 2.6, false}, // heartbeats 2.5 s old: the viewer is gone, not stuck
        {1.20, 2.4, true},
    };
    double asked = never;
    for (const auto& step : steps) {
        loop().advance(seconds(heard + step.at - Platform::uptimeSeconds()));
        const double now = Platform::uptimeSeconds();
        h->udpReceivedAt = now - step.heartbeatAge;
        ASSERT_TRUE(h->tickUDP(now));
        if (step.asks) asked = now;
        EXPECT_DOUBLE_EQ(h->lastKeyframeRequest, asked) << "at " << step.at << " s, heartbeat " << step.heartbeatAge << " s old";
    }
    // The viewer speaks again: no more asking in its place.
    h->appendReceived(ZorvikStreamMessage::encode(10, 1, false, {}), h->generation);
    loop().advance(seconds(0.35));
    h->udpReceivedAt = Platform::uptimeSeconds();
    ASSERT_TRUE(h->tickUDP(Platform::uptimeSeconds()));
    EXPECT_DOUBLE_EQ(h->lastKeyframeRequest, asked);
    EXPECT_FALSE(h->needsKeyframe) << "the deltas still go";
    EXPECT_TRUE(failures.empty());
}

TEST_F(UDPFixture, FirstDatagramLeavesAtOnceAndAShortBucketWaits) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    h->hostPlan.reset();
    h->needsKeyframe = false;
    // A full bucket and no earlier refill: the frame's first datagrams leave at once.
    h->sendUDPVideo(frameOf(3000, true), *ZorvikStreamMessage::video(Bytes(3000, 1), true));
    loop().drain();
    ASSERT_GE(flow->videoSent(), 1u);
    EXPECT_EQ(h->udpSequence, 1u);
    loop().advance(seconds(0.1));
    const auto whole = flow->videoSent();
    EXPECT_TRUE(h->udpBatches.empty());
    EXPECT_FALSE(h->udpWriting);

    // A full 984-byte datagram with 400 tokens waits 584 / rate.
    const double rate = 2'531'250;
    h->udpTokens = 400;
    h->udpTokenAt = Platform::uptimeSeconds();
    ZorvikStreamStream::UDPBatch batch;
    batch.packets = {Bytes(984, 3)};
    h->udpBatches.push_back(std::move(batch));
    h->pumpUDP();
    loop().drain();
    EXPECT_EQ(flow->videoSent(), whole);
    EXPECT_TRUE(h->udpWriting);
    loop().advance(seconds(584 / rate - 0.0001));
    EXPECT_EQ(flow->videoSent(), whole);
    loop().advance(seconds(0.0002));
    loop().drain();
    EXPECT_EQ(flow->videoSent(), whole + 1);
    EXPECT_TRUE(h->udpBatches.empty());
    EXPECT_NEAR(h->udpTokens, 0, 1);
}

// At most two frames wait behind the one being paced out: a frame that follows
// another before it has left is kept; a fourth one is dropped when what is
// queued would also keep it waiting more than 0.1 s.
TEST_F(UDPFixture, DatagramsLeaveOneAtATimeAndAFrameBeyondTwoWaitingIsDropped) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    flow->holdSends = true;
    h->needsKeyframe = false;
    // 506,250 bytes a second: the first frame's datagrams alone take about 0.14 s.
    ZorvikStreamStream::Plan plan;
    plan.bitrate = 10'000'000;
    h->hostPlan = plan;
    h->adaptiveQuality.level = 5;
    const auto dropped = h->gameDroppedFrames;
    h->sendUDPVideo(frameOf(60'000, true), *ZorvikStreamMessage::video(Bytes(60'000, 1), true));
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 2), false));
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 3), false));
    loop().drain();
    EXPECT_EQ(flow->sent.size(), 1u) << "strictly one datagram at a time";
    ASSERT_EQ(h->udpBatches.size(), 3u) << "the batch being sent does not count as waiting";
    EXPECT_EQ(h->gameDroppedFrames, dropped);
    EXPECT_FALSE(h->needsKeyframe);
    h->keyframeWanted = false;
    h->sendUDPVideo(frameOf(5000, true), *ZorvikStreamMessage::video(Bytes(5000, 4), true));
    EXPECT_EQ(h->udpBatches.size(), 3u) << "even a keyframe";
    EXPECT_EQ(h->gameDroppedFrames, dropped + 1);
    EXPECT_TRUE(h->needsKeyframe);
    EXPECT_TRUE(h->keyframeWanted);
    EXPECT_EQ(h->udpSequence, 3u);
    // While a keyframe is awaited a delta is dropped too (the queue has room by then).
    for (int i = 0; i < 400 && !h->udpBatches.empty(); ++i) {
        while (!flow->held.empty()) flow->releaseOne();
        loop().advance(seconds(0.005));
    }
    ASSERT_TRUE(h->udpBatches.empty());
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 5), false));
    EXPECT_EQ(h->udpSequence, 3u);
    EXPECT_EQ(h->gameDroppedFrames, dropped + 2);
    // The datagrams went out in order, each frame with the last parameter sets.
    ZorvikStreamUDPReassembly r;
    std::vector<Bytes> frames;
    for (auto& d : flow->sent)
        for (auto& p : r.insert(d, 0)) frames.push_back(p);
    ASSERT_EQ(frames.size(), 3u);
    const Bytes payloads[] = {Bytes(60'000, 1), Bytes(5000, 2), Bytes(5000, 3)};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto [parsedSets, message] = *ZorvikStreamVideoFrame::parse(frames[i]);
        EXPECT_EQ(message.payload, payloads[i]);
        EXPECT_EQ(parsedSets, udpSets()) << "each frame carries the last parameter sets";
    }
    EXPECT_EQ(r.lost, 0);
}

// Before the path can send, nothing is being sent: every batch waits. Beyond two
// waiting, a frame is kept while the queue would leave within 0.1 s and turned
// away behind a longer one.
TEST_F(UDPFixture, WhileNothingLeavesAFrameIsTurnedAwayOnlyBehindALongQueue) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    h->needsKeyframe = false;
    h->ready = false;
    h->hostPlan.reset(); // 2,531,250 bytes a second
    const auto dropped = h->gameDroppedFrames;
    h->sendUDPVideo(frameOf(5000, true), *ZorvikStreamMessage::video(Bytes(5000, 1), true));
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 2), false));
    loop().drain();
    EXPECT_TRUE(flow->sent.empty());
    ASSERT_EQ(h->udpBatches.size(), 2u);
    // Two waiting, about 12 kB: a few milliseconds' worth.
    h->sendUDPVideo(frameOf(5000, false), *ZorvikStreamMessage::video(Bytes(5000, 3), false));
    h->sendUDPVideo(frameOf(300'000, false), *ZorvikStreamMessage::video(Bytes(300'000, 4), false));
    ASSERT_EQ(h->udpBatches.size(), 4u);
    EXPECT_EQ(h->gameDroppedFrames, dropped);
    EXPECT_GT(h->udpQueuedSeconds(), 0.1);
    h->sendUDPVideo(frameOf(5000, true), *ZorvikStreamMessage::video(Bytes(5000, 5), true));
    EXPECT_EQ(h->udpBatches.size(), 4u);
    EXPECT_EQ(h->gameDroppedFrames, dropped + 1);
    EXPECT_TRUE(h->needsKeyframe);
}

// A 60 fps stream on a 10 Mbit/s plan (1,687,500 bytes a second paced), with
// nothing lost: a keyframe of 100 kB takes about four frame times to pace out.
// The encoder stand-in answers a wanted keyframe with the next frame, as the
// tick's re-request would.
struct SixtyCase {
    const char* name;
    std::size_t deltaBytes;
    bool dropsExpected;
};

TEST_F(UDPFixture, SixtyFramesASecondKeepTheirFramesBehindAKeyframeAndStillBoundTheWait) {
    const SixtyCase cases[] = {
        {"deltas of 12 kB, as the test desktop's", 12'000, false},
        {"deltas at the plan's average, 20.8 kB", 20'800, false},
        {"deltas of 40 kB, more than the pacer carries", 40'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<ScriptedFlow>();
        auto h = adopted(true, flow);
        ZorvikStreamStream::Plan plan;
        plan.bitrate = 10'000'000;
        h->hostPlan = plan;
        ASSERT_DOUBLE_EQ(h->udpTokenRate(), 1'687'500);
        const auto dropped = h->gameDroppedFrames;
        // When each kept frame came, and the longest any waited until all before it had left.
        std::vector<double> cameAt;
        std::size_t reached = 0;
        double longestWait = 0;
        const int frames = 180;
        for (int i = 0; i < frames; ++i) {
            // A keyframe at the start, after a second, and whenever one is wanted.
            const bool key = i == 0 || i == 60 || h->keyframeWanted;
            if (key) h->keyframeWanted = false;
            const std::size_t size = key ? 100'000 : c.deltaBytes;
            const auto before = h->udpSequence;
            h->sendUDPVideo(frameOf(size, key), *ZorvikStreamMessage::video(Bytes(size, std::uint8_t(i)), key));
            if (h->udpSequence != before) cameAt.push_back(Platform::uptimeSeconds());
            for (int step = 0; step < 16; ++step) {
                loop().advance(seconds(1.0 / 60 / 16));
                const std::size_t front = cameAt.size() - h->udpBatches.size();
                for (; reached < cameAt.size() && reached <= front; ++reached)
                    longestWait = std::max(longestWait, Platform::uptimeSeconds() - cameAt[reached]);
            }
        }
        const auto kept = h->udpSequence;
        if (c.dropsExpected) {
            EXPECT_GT(h->gameDroppedFrames, dropped);
            EXPECT_LT(kept, std::uint64_t(frames));
        } else {
            EXPECT_EQ(h->gameDroppedFrames, dropped);
            EXPECT_EQ(kept, std::uint64_t(frames));
        }
        // Beyond two waiting a frame is kept only while the queue leaves within 0.1 s; with fewer it may wait
        // behind the frame leaving and one more, at worst two 100 kB keyframes of about 72 ms each on the wire.
        EXPECT_LT(longestWait, 0.15);
        EXPECT_GT(longestWait, 0.03) << "frames did wait behind the keyframes";
    }
}

TEST_F(UDPFixture, SendErrorFailsTheStreamOnce) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    flow->sendError = ZorvikStreamWriteError{"datagram_send_failed"};
    h->needsKeyframe = false;
    h->sendUDPVideo(frameOf(5000, true), *ZorvikStreamMessage::video(Bytes(5000, 1), true));
    loop().drain();
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].first, sendFailedText);
    EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::videoChannel);
    EXPECT_EQ(flow->sent.size(), 1u) << "nothing more is sent";
    EXPECT_TRUE(h->udpBatches.empty());
}

// Two faults of the plain rules mended: a frame before any parameter sets is
// dropped for a keyframe instead of ending the stream, and udp video is
// stamped like the other paths.
TEST_F(UDPFixture, FramesWithoutParameterSetsWaitAndStampsIncrease) {
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    h->needsKeyframe = false;
    h->keyframeWanted = false;
    h->sendUDPVideo(frameOf(1000, true, false), *ZorvikStreamMessage::video(Bytes(1000, 1), true));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(transportFailures.empty());
    EXPECT_TRUE(h->needsKeyframe);
    EXPECT_TRUE(h->keyframeWanted);
    EXPECT_EQ(h->gameDroppedFrames, 1);
    EXPECT_EQ(h->udpSequence, 0u);
    EXPECT_TRUE(h->udpBatches.empty());

    // Two frames framed in one clock reading: 1 µs apart, both above the floor.
    const double now = Platform::uptimeSeconds();
    h->lastFrameStamp.next(now);
    h->sendUDPVideo(frameOf(1000, true), *ZorvikStreamMessage::video(Bytes(1000, 2), true));
    h->sendUDPVideo(frameOf(1000, false), *ZorvikStreamMessage::video(Bytes(1000, 3), false));
    loop().drain();
    ZorvikStreamUDPReassembly r;
    std::vector<double> stamps;
    for (auto& d : flow->sent)
        for (auto& p : r.insert(d, 0)) stamps.push_back(ZorvikStreamVideoFrame::parse(p)->second.timestamp);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_NEAR(stamps[0], now + 1e-6, 1e-9);
    EXPECT_NEAR(stamps[1], now + 2e-6, 1e-9);
    EXPECT_EQ(h->lastFrameStamp.last(), stamps[1]);
}

TEST_F(UDPFixture, SizeAndSequenceLimitsStillEndTheStream) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t sequence;
    } cases[] = {
        {"payload beyond 8 MiB", 8'388'608, 5},
        {"sequence exhausted", 1000, ~std::uint64_t{0} - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        auto flow = std::make_shared<ScriptedFlow>();
        auto h = adopted(true, flow);
        h->needsKeyframe = false;
        h->udpSequence = c.sequence;
        h->sendUDPVideo(frameOf(c.size, true), *ZorvikStreamMessage::video(Bytes(c.size, 1), true));
        loop().drain();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], unframableText);
        EXPECT_TRUE(flow->sent.empty());
        h->close();
    }
    // One below the limit still goes.
    auto flow = std::make_shared<ScriptedFlow>();
    auto h = adopted(true, flow);
    failures.clear();
    h->needsKeyframe = false;
    h->udpSequence = ~std::uint64_t{0} - 2;
    h->sendUDPVideo(frameOf(1000, true), *ZorvikStreamMessage::video(Bytes(1000, 1), true));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(h->udpSequence, ~std::uint64_t{0} - 1);
}

} // namespace
} // namespace Kaldrevian
