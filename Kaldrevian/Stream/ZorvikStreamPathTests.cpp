#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using ST = ZorvikStreamStutterTest;
using Failure = ZorvikStreamRTCTransport::Failure;
using Platform::seconds;

namespace {

struct StreamPath : StreamFixture {
    ZorvikStreamOffer dataChannelOffer(bool s2 = false) {
        ZorvikStreamOffer o;
        o.id = UUID::random();
        o.port = 1;
        o.serverFingerprint = pin();
        o.trackID = "screen-0";
        o.transport = ZorvikStreamTransport::webRTC;
        o.deliveryFeedback = true;
        o.directOnly = true;
        o.frameTimingVersion = 1;
        if (s2) o.s2DeadlineVersion = 1;
        return o;
    }
    // A ready viewer with S2 deadline video in force.
    std::shared_ptr<ZorvikStreamStream> s2Viewer(bool recovery = true) {
        auto s = make(false);
        s->s2DeadlineSupported = true;
        s->s2RecoverySupported = recovery;
        s->stutterTest = ST::s2;
        s->handleOffer(dataChannelOffer(true));
        s->ready = true;
        return s;
    }
    std::vector<std::uint8_t> feedbackKinds() const {
        std::vector<std::uint8_t> out;
        for (auto& f : feedback) out.push_back(f.packet[0]);
        return out;
    }
    static std::vector<Bytes> frame(std::uint64_t sequence, std::uint64_t& end, bool key) {
        auto sets = ZorvikStreamParameterSets::message(4, {Bytes{0x40, 1}, Bytes{0x42, 2}, Bytes{0x44, 3}});
        auto video = ZorvikStreamMessage::encode(1, double(sequence), key, Bytes(3000, std::uint8_t(sequence)));
        auto payload = *ZorvikStreamUDPFraming::videoPayload(sets, video);
        end += payload.size();
        return *ZorvikStreamS2Video::fragment(payload, sequence, end, key, 0.25);
    }
};

struct ConnectionDouble : ZorvikStreamDirectConnection {
    void send(std::shared_ptr<const Bytes>, std::function<void(std::optional<ZorvikStreamWriteError>)>) override {}
    void clearStateHandler() override {}
    void cancel() override {}
};

const std::string iceText = "직접 연결 시간 초과 · ICE/STUN 직접 경로가 연결되지 않았어요. NAT 또는 방화벽이 차단할 수 있어요. "
                            "중계나 다른 영상 모드로 전환하지 않습니다.";

} // namespace

TEST_F(StreamPath, ViewerBecomesReadyWhenItsChannelOpensAndSaysSoOnce) {
    auto s = make(false);
    s->acceptOffer(dataChannelOffer());
    loop().drain();
    ASSERT_TRUE(s->offer);
    EXPECT_FALSE(s->ready);
    s->rtc->attach(channel);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    EXPECT_TRUE(s->rtcReady);
    EXPECT_TRUE(s->ready);
    EXPECT_EQ(s->route, "WebRTC 데이터 채널 · 경로 확인 중");
    auto sent = carried();
    EXPECT_EQ(sent[0].size(), 14u);
    EXPECT_EQ(ZorvikStreamMessage::parse(sent[0])->kind, 248);
    EXPECT_EQ(ZorvikStreamMessage::parse(sent[0])->timestamp, Platform::wallSecondsSince1970());
    s->checkDataChannelPath();
    s->rtc->drainQueue();
    loop().drain();
    EXPECT_EQ(channel->count(), 1u) << "exactly one path message";
    EXPECT_EQ(events, std::vector<std::string>{"ready"});
}

TEST_F(StreamPath, WithS2TheViewerWaitsForBothChannels) {
    auto s = make(false);
    s->s2DeadlineSupported = true;
    s->stutterTest = ST::s2;
    s->handleOffer(dataChannelOffer(true));
    s->rtc->attach(channel);
    ASSERT_TRUE(loop().runUntil([&] { return s->rtcReady; }, seconds(5)));
    EXPECT_FALSE(s->ready);
    s->s2VideoReady = true;
    s->checkDataChannelPath();
    EXPECT_TRUE(s->ready);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    EXPECT_EQ(ZorvikStreamMessage::parse(carried()[0])->kind, 248) << "not diverted";
}

TEST_F(StreamPath, HostWaitsForThePathMessage) {
    auto s = make(true);
    s->rtc->attach(channel);
    s->startOnQueue(settings());
    ASSERT_TRUE(loop().runUntil([&] { return s->rtcReady; }, seconds(5)));
    s->checkDataChannelPath();
    EXPECT_EQ(s->route, "WebRTC 데이터 채널 · 경로 확인 중");
    EXPECT_FALSE(s->ready);
    s->appendReceived(ZorvikStreamMessage::encode(248, 1, false, {}), s->generation);
    EXPECT_TRUE(s->ready);
    loop().drain();
    EXPECT_EQ(events, std::vector<std::string>{"ready"});
    s->rtc->drainQueue();
    EXPECT_EQ(channel->count(), 0u) << "the host sends no path message";
}

TEST_F(StreamPath, UDPModeNeedsTheAdoptedFlowAndSendsNoPathMessage) {
    auto s = make(false);
    s->reset();
    s->mode = ZorvikStreamTransport::udp;
    s->offer = dataChannelOffer();
    s->rtcReady = true;
    s->checkDataChannelPath();
    EXPECT_FALSE(s->ready);
    s->connection = std::make_shared<ConnectionDouble>();
    s->checkDataChannelPath();
    EXPECT_TRUE(s->ready);
    loop().drain();
    EXPECT_EQ(events, (std::vector<std::string>{"route:local", "ready"}));
    EXPECT_EQ(channel->count(), 0u);
}

TEST_F(StreamPath, ReliableChannelFailures) {
    using L = std::optional<PeerTransportLoss>;
    struct Case {
        Failure cause;
        L loss;
    };
    for (auto c : {Case{Failure::queueLimit, std::nullopt}, Case{Failure::channelClosed, PeerTransportLoss::streamChannel},
                   Case{Failure::sendRejected, PeerTransportLoss::streamChannel}, Case{Failure::localClose, std::nullopt}}) {
        SCOPED_TRACE(ZorvikStreamRTCTransport::rawValue(c.cause));
        failures.clear();
        transportFailures.clear();
        Platform::LogCapture log;
        auto s = make(true);
        s->startOnQueue(settings());
        s->rtcReady = true;
        s->markReady();
        s->dataChannelEnded(c.cause);
        loop().drain();
        EXPECT_FALSE(s->rtcReady);
        EXPECT_TRUE(log.contains(std::string("zorvikStream_rtc_end host=1 cause=") + std::string(ZorvikStreamRTCTransport::rawValue(c.cause))));
        const std::string text = "화면 제어 연결이 종료됐어요.";
        if (c.loss) EXPECT_EQ(transportFailures, (std::vector<std::pair<std::string, PeerTransportLoss>>{{text, *c.loss}}));
        else EXPECT_EQ(failures, std::vector<std::string>{text});
    }
    failures.clear();
    transportFailures.clear();
    auto notReady = make(true);
    notReady->startOnQueue(settings());
    notReady->rtcReady = true;
    notReady->dataChannelEnded(Failure::channelClosed);
    auto tcp = make(true);
    tcp->ready = true;
    tcp->rtcReady = true;
    tcp->dataChannelEnded(Failure::channelClosed);
    loop().drain();
    EXPECT_FALSE(notReady->rtcReady);
    EXPECT_FALSE(tcp->rtcReady);
    EXPECT_TRUE(tcp->ready);
    EXPECT_TRUE(failures.empty() && transportFailures.empty()) << "left to the connect time-out";
}

TEST_F(StreamPath, S2ChannelFailures) {
    auto s = s2Viewer();
    s->s2VideoReady = true;
    s->s2ChannelFailed(ZorvikStreamS2RTC::Failure::invalidProfile);
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{"일반 모드 영상 연결이 종료됐어요."});
    auto closed = s2Viewer();
    closed->s2ChannelFailed(ZorvikStreamS2RTC::Failure::channelClosed);
    loop().drain();
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::videoChannel);
    failures.clear();
    transportFailures.clear();
    auto switched = s2Viewer();
    switched->s2ReliableRecovery = true;
    switched->s2VideoReady = true;
    switched->s2ChannelFailed(ZorvikStreamS2RTC::Failure::channelClosed);
    loop().drain();
    EXPECT_FALSE(switched->s2VideoReady);
    EXPECT_TRUE(switched->ready);
    EXPECT_TRUE(failures.empty() && transportFailures.empty());
}

TEST_F(StreamPath, LostS2FrameAsksForOneKeyframeAndDropsDeltas) {
    auto s = s2Viewer();
    int frames = 0;
    s->onVideo = [&](const ZorvikStreamVideoFrame&, const std::string&) { ++frames; };
    std::uint64_t end = 0;
    for (auto& p : frame(1, end, true)) s->receiveS2Packet(p, s->offer->id);
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(s->parameters);
    frame(2, end, false); // lost on the way
    clock->advance(seconds(0.11));
    for (std::uint64_t sequence = 3; sequence <= 5; ++sequence) {
        for (auto& p : frame(sequence, end, false)) s->receiveS2Packet(p, s->offer->id);
        clock->advance(seconds(0.1));
    }
    loop().drain();
    EXPECT_EQ(frames, 1) << "deltas after a loss are dropped";
    EXPECT_EQ(feedbackKinds(), std::vector<std::uint8_t>{249}) << "one keyframe request within 0.5 s";
    EXPECT_TRUE(s->s2ReceiverNeedsKey);
    for (auto& p : frame(6, end, true)) s->receiveS2Packet(p, s->offer->id);
    EXPECT_EQ(frames, 2);
    EXPECT_FALSE(s->s2ReceiverNeedsKey);
    EXPECT_EQ(s->s2Retired, end);
    s->receiveS2Packet(frame(7, end, true)[0], UUID::random());
    EXPECT_EQ(s->s2Reassembly.frames.size(), 0u) << "another offer's packet is ignored";
}

TEST_F(StreamPath, RecoveryRequestsAtMostEveryTwoSeconds) {
    auto s = s2Viewer();
    s->requestRecovery();
    loop().drain();
    clock->advance(seconds(1));
    s->requestRecovery();
    loop().drain();
    EXPECT_EQ(feedbackKinds(), std::vector<std::uint8_t>{242});
    EXPECT_EQ(feedback[0].packet, ZorvikStreamMessage::encode(242, Platform::wallSecondsSince1970() - 1, false, Bytes{1}));
    clock->advance(seconds(1));
    s->requestRecovery();
    loop().drain();
    EXPECT_EQ(feedbackKinds(), (std::vector<std::uint8_t>{242, 242}));
    // Without recovery support the viewer asks for a keyframe instead.
    feedback.clear();
    auto plain = s2Viewer(false);
    plain->requestRecovery();
    loop().drain();
    EXPECT_EQ(feedbackKinds(), std::vector<std::uint8_t>{249});
}

TEST_F(StreamPath, SwitchToReliableRecovery) {
    Platform::LogCapture log;
    auto host = make(true);
    host->rtc->attach(channel);
    host->s2DeadlineSupported = true;
    host->s2RecoverySupported = true;
    host->startOnQueue(settings(8'000'000, ST::s2));
    host->markReady();
    host->videoBacklog.append(100, true, 1);
    host->delivery.recordSent(100, 1);
    host->needsKeyframe = host->firstKeyframe = host->keyframeWanted = false;
    host->s2.target = 6'000'000;
    auto target = host->s2.target;
    auto ceiling = host->s2.ceiling;
    host->appendReceived(ZorvikStreamMessage::encode(242, 1, false, Bytes{1}), host->generation);
    EXPECT_TRUE(host->s2ReliableRecovery);
    EXPECT_FALSE(host->s2DeadlineActive());
    EXPECT_TRUE(host->videoBacklog.entries.empty());
    EXPECT_EQ(host->delivery.sent, 0u);
    EXPECT_TRUE(host->needsKeyframe && host->firstKeyframe && host->keyframeWanted);
    EXPECT_EQ(host->s2.target, target);
    EXPECT_EQ(host->s2.ceiling, ceiling);
    EXPECT_EQ(host->s2.reason, "새 경로 수신 확인 중");
    EXPECT_EQ(host->s2.changed, Platform::uptimeSeconds());
    EXPECT_TRUE(log.contains("s2_recovery transport=reliable host=1"));
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    auto answer = carried()[0];
    EXPECT_EQ(ZorvikStreamMessage::parse(ByteView(answer).first(14))->kind, 243) << "on the reliable channel";
    EXPECT_EQ(Bytes(answer.begin() + 14, answer.end()), Bytes{1});
    // After the switch a 246 is taken again and a second request changes nothing.
    host->delivery.recordSent(100, 1);
    Bytes position(8, 0);
    position[7] = 50;
    host->appendReceived(ZorvikStreamMessage::encode(246, 1, false, position), host->generation);
    EXPECT_EQ(host->delivery.acknowledged, 50u);
    host->appendReceived(ZorvikStreamMessage::encode(244, 1, false, Bytes(16, 0)), host->generation);
    loop().drain();
    EXPECT_TRUE(failures.empty()) << "a 244 after the switch is ignored";

    auto viewer = s2Viewer();
    viewer->appendReceived(ZorvikStreamMessage::encode(243, 1, false, Bytes{1}), viewer->generation);
    EXPECT_TRUE(viewer->s2ReliableRecovery);
    EXPECT_FALSE(viewer->parameters);
    EXPECT_TRUE(log.contains("s2_recovery transport=reliable host=0"));
    std::uint64_t end = 0;
    for (auto& p : frame(1, end, true)) viewer->receiveS2Packet(p, viewer->offer->id);
    EXPECT_TRUE(viewer->s2Reassembly.frames.empty()) << "S2 output is no longer taken";
    EXPECT_EQ(viewer->receivedFrames, 0);
}

// --- The viewer's offer -------------------------------------------------------------------

TEST_F(StreamPath, RepeatedOfferMustMatch) {
    auto s = make(false);
    auto o = dataChannelOffer();
    s->handleOffer(o);
    auto run = s->generation;
    s->handleOffer(o);
    EXPECT_EQ(s->generation, run) << "a continuation";
    auto changed = o;
    changed.trackID = "screen-1";
    s->handleOffer(changed);
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{"화면 연결 정보가 일치하지 않아요."});
}

TEST_F(StreamPath, DeadlineVersionRule) {
    struct Case {
        std::optional<std::int64_t> version;
        bool supported;
        bool taken;
    };
    for (auto c : {Case{2, true, false}, Case{1, false, false}, Case{1, true, true}, Case{std::nullopt, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.version.value_or(0) << " " << c.supported);
        failures.clear();
        auto s = make(false);
        s->s2DeadlineSupported = c.supported;
        auto o = dataChannelOffer();
        o.s2DeadlineVersion = c.version;
        s->acceptOffer(o);
        loop().drain();
        if (c.taken) {
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(s->offer, o);
        } else {
            EXPECT_EQ(failures, std::vector<std::string>{"일반 모드 영상 방식이 호환되지 않아요. 앱을 업데이트해 주세요."});
        }
    }
}

TEST_F(StreamPath, OfferTimeouts) {
    auto webRTC = make(false);
    webRTC->acceptOffer(dataChannelOffer());
    loop().advance(seconds(149.9));
    EXPECT_TRUE(failures.empty());
    loop().advance(seconds(0.2));
    EXPECT_EQ(failures, std::vector<std::string>{iceText});

    failures.clear();
    auto tcp = make(false);
    ASSERT_TRUE(tcp->installClientIdentity(std::nullopt));
    ZorvikStreamOffer o = dataChannelOffer();
    o.transport = ZorvikStreamTransport::tcp;
    o.port = 4000;
    o.addresses = {"192.168.1.2"};
    o.natStatus = ZorvikStreamNATStatus::doubleNAT;
    tcp->acceptOffer(o);
    loop().advance(seconds(24.9));
    EXPECT_TRUE(failures.empty());
    loop().advance(seconds(0.2));
    EXPECT_EQ(failures, std::vector<std::string>{"직접 연결 시간 초과 · 공유기 위에 다른 NAT가 있어 직접 TCP 경로를 만들지 못했어요. "
                                                 "중계나 다른 영상 모드로 전환하지 않습니다."});

    failures.clear();
    auto noIdentity = make(false);
    noIdentity->acceptOffer(o);
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{"화면 연결 인증 정보를 준비하지 못했어요."});
}

TEST_F(StreamPath, NewOfferWhileReadyStartsANewRunQuietly) {
    auto s = make(false);
    s->rtc->attach(channel);
    s->acceptOffer(dataChannelOffer());
    ASSERT_TRUE(loop().runUntil([&] { return s->ready; }, seconds(5)));
    auto run = s->generation;
    auto next = dataChannelOffer();
    s->acceptOffer(next);
    loop().drain();
    EXPECT_NE(s->generation, run);
    EXPECT_EQ(s->offer->id, next.id);
    EXPECT_TRUE(s->ready) << "the open channel confirms the new path at once";
    EXPECT_TRUE(failures.empty() && transportFailures.empty());
    auto host = make(true);
    host->acceptOffer(next);
    loop().drain();
    EXPECT_FALSE(host->offer) << "a host takes no offer";
}
