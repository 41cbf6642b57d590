#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Json.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using ST = ZorvikStreamStutterTest;
using Platform::seconds;

namespace {

struct StreamStart : StreamFixture {};

const std::string iceText = "직접 연결 시간 초과 · ICE/STUN 직접 경로가 연결되지 않았어요. NAT 또는 방화벽이 차단할 수 있어요. "
                            "중계나 다른 영상 모드로 전환하지 않습니다.";

} // namespace

TEST_F(StreamStart, RefusedPlansResetTheStreamAndLeaveItIdle) {
    struct Case {
        const char* name;
        bool enabled;
        std::optional<Bytes> pin;
    };
    for (auto c : {Case{"disabled", false, pin()}, Case{"pin of 31 bytes", true, pin(31)}, Case{"pin of 33 bytes", true, pin(33)},
                   Case{"no pin", true, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        offers.clear();
        auto s = make();
        s->startOnQueue(settings());
        loop().drain();
        ASSERT_EQ(offers.size(), 1u);
        auto running = s->generation;
        auto next = settings();
        next.enabled = c.enabled;
        next.clientPin = c.pin;
        s->startOnQueue(next);
        loop().drain();
        EXPECT_NE(s->generation, running) << "the stream was reset";
        EXPECT_FALSE(s->hostPlan);
        EXPECT_FALSE(s->offer);
        EXPECT_EQ(offers.size(), 1u) << "no offer for a refused plan";
        EXPECT_TRUE(failures.empty());
    }
}

TEST_F(StreamStart, IdenticalSettingsChangeNothing) {
    auto s = make();
    s->startOnQueue(settings());
    auto run = s->generation;
    auto id = s->offer->id;
    s->startOnQueue(settings());
    loop().drain();
    EXPECT_EQ(s->generation, run);
    EXPECT_EQ(s->offer->id, id);
    EXPECT_EQ(offers.size(), 1u);
}

TEST_F(StreamStart, S2BitrateChangesApplyInPlace) {
    auto s = make();
    s->startOnQueue(settings(8'000'000, ST::s2));
    auto id = s->offer->id;
    auto run = s->generation;
    EXPECT_EQ(s->s2.target, 8'000'000);
    EXPECT_EQ(s->s2.ceiling, 8'000'000);
    s->startOnQueue(settings(20'000'000, ST::s2));
    EXPECT_EQ(s->offer->id, id);
    EXPECT_EQ(s->generation, run);
    EXPECT_EQ(s->s2.ceiling, 20'000'000);
    EXPECT_EQ(s->s2.target, 8'000'000) << "target unchanged";
    EXPECT_EQ(s->hostPlan->bitrate, 20'000'000);
    s->startOnQueue(settings(2'000'000, ST::s2));
    EXPECT_EQ(s->offer->id, id);
    EXPECT_EQ(s->s2.ceiling, 3'000'000);
    EXPECT_EQ(s->s2.target, 3'000'000);
    loop().drain();
    EXPECT_EQ(offers.size(), 1u);
}

TEST_F(StreamStart, SwitchingToOrFromS2RestartsOnlyWhenDeadlineVideoIsSupported) {
    struct Case {
        bool supported;
        ST from, to;
        bool restart;
    };
    for (auto c : {Case{true, ST::off, ST::s2, true}, Case{true, ST::s2, ST::off, true}, Case{false, ST::off, ST::s2, false},
                   Case{false, ST::s2, ST::off, false}, Case{true, ST::off, ST::transport, false}}) {
        SCOPED_TRACE(testing::Message() << "supported " << c.supported << " from " << int(c.from) << " to " << int(c.to));
        auto s = make();
        s->s2DeadlineSupported = c.supported;
        s->startOnQueue(settings(8'000'000, c.from));
        auto id = s->offer->id;
        s->startOnQueue(settings(8'000'000, c.to));
        EXPECT_EQ(s->offer->id != id, c.restart);
        EXPECT_EQ(s->stutterTest, c.to);
    }
}

TEST_F(StreamStart, InPlaceUpdateFromAnotherTestStartsTheS2ControllerAfresh) {
    auto s = make();
    s->startOnQueue(settings(20'000'000, ST::off));
    s->s2.target = 4'000'000;
    s->startOnQueue(settings(25'000'000, ST::s2));
    EXPECT_EQ(s->s2.target, 10'000'000);
    EXPECT_EQ(s->s2.ceiling, 25'000'000);
    EXPECT_EQ(s->s2.reason, "시작 전송량");
}

TEST_F(StreamStart, DataChannelOfferCarriesThePlan) {
    for (bool supported : {false, true}) {
        SCOPED_TRACE(supported);
        offers.clear();
        auto s = make();
        s->s2DeadlineSupported = supported;
        s->startOnQueue(settings());
        loop().drain();
        ASSERT_EQ(offers.size(), 1u);
        auto json = Platform::Json::parse(offers[0].encode());
        std::vector<std::string> keys;
        for (auto& [key, value] : json.asObject()) keys.push_back(key);
        std::vector<std::string> expected{"id", "addresses", "port", "serverFingerprint", "trackID", "transport",
                                          "deliveryFeedback", "directOnly", "frameTimingVersion"};
        if (supported) expected.push_back("s2DeadlineVersion");
        EXPECT_EQ(keys, expected) << "absent optionals are omitted";
        EXPECT_EQ(json.find("id")->asString(), offers[0].id.uuidString());
        EXPECT_TRUE(json.find("addresses")->asArray().empty());
        EXPECT_EQ(json.find("port")->asInt64(), 1);
        EXPECT_EQ(json.find("serverFingerprint")->asString(), "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=");
        EXPECT_EQ(json.find("trackID")->asString(), "screen-0");
        EXPECT_EQ(json.find("transport")->asString(), "webRTC");
        EXPECT_TRUE(json.find("deliveryFeedback")->asBool());
        EXPECT_TRUE(json.find("directOnly")->asBool());
        EXPECT_EQ(json.find("frameTimingVersion")->asInt64(), 1);
        if (supported) {
            EXPECT_EQ(json.find("s2DeadlineVersion")->asInt64(), 1);
        }
        EXPECT_EQ(s->offer, offers[0]);
    }
}

TEST_F(StreamStart, TunedChunkSizeReachesTheTransport) {
    auto s = make();
    s->rtc->attach(channel);
    s->startOnQueue(settings());
    s->advancedQueue.chunkBytes = 4096;
    s->bindDataChannels(*s->hostPlan);
    EXPECT_EQ(s->rtc->snapshot().payloadBytes, 4096);
    s->advancedQueue.chunkBytes = 0;
    s->bindDataChannels(*s->hostPlan);
    EXPECT_EQ(s->rtc->snapshot().payloadBytes, 16348) << "a new binding starts from the default";
}

TEST_F(StreamStart, DirectPlansOpenTheirListener) {
    for (auto transport : {ZorvikStreamTransport::tcp, ZorvikStreamTransport::udp}) {
        failures.clear();
        offers.clear();
        auto s = make();
        s->startOnQueue(settings(8'000'000, ST::off, transport));
        ASSERT_TRUE(loop().runUntil([&] { return !offers.empty(); }, Platform::seconds(10)));
        EXPECT_TRUE(failures.empty());
        ASSERT_TRUE(s->hostPlan);
        EXPECT_EQ(offers[0].transport, transport);
        EXPECT_EQ(offers[0].port, s->listener->port());
        s->reset();
    }
}

TEST_F(StreamStart, ClosedStreamsRefuseToStart) {
    auto s = make();
    s->close();
    loop().drain();
    EXPECT_TRUE(s->stopped);
    s->start(settings());
    loop().drain();
    EXPECT_FALSE(s->hostPlan);
    EXPECT_TRUE(offers.empty());
    std::lock_guard guard(s->lock);
    EXPECT_FALSE(s->identity);
}

TEST_F(StreamStart, WebRTCHostTimesOutAfter150Seconds) {
    auto s = make();
    Platform::LogCapture log;
    s->startOnQueue(settings());
    loop().advance(seconds(149.9));
    EXPECT_TRUE(failures.empty());
    loop().advance(seconds(0.2));
    EXPECT_EQ(failures, std::vector<std::string>{iceText});
    EXPECT_TRUE(log.contains("zorvikStream_failure mode=webRTC reason=" + iceText));
    EXPECT_FALSE(s->hostPlan);
}

TEST_F(StreamStart, ReadyOrRestartedStreamsIgnoreAnOlderTimeout) {
    auto s = make();
    auto on = [](const char* track) {
        auto t = settings();
        t.track = track;
        return t;
    };
    s->startOnQueue(on("a"));
    s->markReady();
    loop().advance(seconds(151));
    EXPECT_TRUE(failures.empty()) << "ready in time";
    s->startOnQueue(on("b")); // another track: a full restart with a timeout of its own
    auto id = s->offer->id;
    loop().advance(seconds(100));
    s->startOnQueue(on("c"));
    EXPECT_NE(s->offer->id, id);
    loop().advance(seconds(100));
    EXPECT_TRUE(failures.empty()) << "the second run's timeout is stale";
    loop().advance(seconds(51));
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(StreamStart, DirectTimeoutTextsNameTheNATStatus) {
    using NS = ZorvikStreamNATStatus;
    struct Case {
        std::optional<NS> status;
        const char* text;
    };
    const Case cases[] = {
        {NS::pending, "공유기의 자동 TCP 매핑 응답이 없어요."},
        {NS::mapped, "공유기 TCP 매핑은 준비됐지만 상대 기기까지 연결되지 않았어요. 상위 NAT 또는 방화벽이 차단할 수 있어요."},
        {NS::unavailable, "공유기의 자동 TCP 매핑을 사용할 수 없어요."},
        {NS::doubleNAT, "공유기 위에 다른 NAT가 있어 직접 TCP 경로를 만들지 못했어요."},
        {NS::noPublicAddress, "외부에서 연결할 수 있는 공인 TCP 주소를 얻지 못했어요."},
        {std::nullopt, "공유기의 자동 TCP 매핑을 사용할 수 없어요."},
    };
    auto udp = [](std::string t) {
        for (auto at = t.find("TCP"); at != std::string::npos; at = t.find("TCP")) t.replace(at, 3, "UDP");
        return t;
    };
    for (auto mode : {ZorvikStreamTransport::tcp, ZorvikStreamTransport::udp}) {
        for (auto& c : cases) {
            for (bool withOffer : {true, false}) {
                if (!withOffer && c.status) continue;
                SCOPED_TRACE(testing::Message() << ZorvikStreamStream::modeName(mode) << " " << c.text << " offer " << withOffer);
                failures.clear();
                auto s = make();
                s->mode = mode;
                if (withOffer) {
                    ZorvikStreamOffer o;
                    o.natStatus = c.status;
                    s->offer = o;
                }
                auto run = s->generation;
                s->connectTimedOut(run);
                loop().drain();
                std::string detail = mode == ZorvikStreamTransport::udp ? udp(c.text) : c.text;
                EXPECT_EQ(failures, std::vector<std::string>{"직접 연결 시간 초과 · " + detail + " 중계나 다른 영상 모드로 전환하지 않습니다."});
            }
        }
    }
    EXPECT_EQ(udp("공유기 위에 다른 NAT가 있어 직접 TCP 경로를 만들지 못했어요."),
              "공유기 위에 다른 NAT가 있어 직접 UDP 경로를 만들지 못했어요.");
}

TEST_F(StreamStart, DirectTimeoutIsTwentyFiveSeconds) {
    auto s = make();
    s->mode = ZorvikStreamTransport::tcp;
    s->armConnectTimeout(s->generation);
    loop().advance(seconds(24.9));
    EXPECT_TRUE(failures.empty());
    loop().advance(seconds(0.2));
    ASSERT_EQ(failures.size(), 1u);
}

TEST_F(StreamStart, MarkReadyAnnouncesOnceAndStartsTheTick) {
    struct Case {
        ZorvikStreamTransport mode;
        bool remote;
        std::vector<std::string> events;
    };
    for (auto c : {Case{ZorvikStreamTransport::webRTC, true, {"ready"}}, Case{ZorvikStreamTransport::tcp, true, {"route:remote", "ready"}},
                   Case{ZorvikStreamTransport::udp, false, {"route:local", "ready"}}}) {
        SCOPED_TRACE(ZorvikStreamStream::modeName(c.mode));
        events.clear();
        Platform::LogCapture log;
        auto s = make();
        s->reset(); // a start always resets first
        s->mode = c.mode;
        s->remoteRoute = c.remote;
        auto timers = loop().pendingTimerCount();
        s->markReady();
        // No ping or report due: without a connection their sends would end the stream.
        s->lastPing = s->lastReport = Platform::uptimeSeconds() + 100;
        EXPECT_TRUE(s->ready);
        EXPECT_TRUE(s->watchdog);
        EXPECT_EQ(loop().pendingTimerCount(), timers + 1);
        {
            std::lock_guard guard(s->lock);
            EXPECT_TRUE(s->inputReady);
        }
        loop().advance(seconds(0.1));
        EXPECT_EQ(events, c.events);
        EXPECT_TRUE(log.contains(std::string("zorvikStream_ready host=1 mode=") + std::string(ZorvikStreamStream::modeName(c.mode)) +
                                 " route=연결 중"));
        EXPECT_EQ(loop().pendingTimerCount(), timers + 1) << "the tick repeats";
        s->reset();
        EXPECT_FALSE(s->watchdog);
        EXPECT_EQ(loop().pendingTimerCount(), timers);
    }
}

TEST_F(StreamStart, ReadyIsNotAnnouncedAfterAReset) {
    auto s = make();
    s->markReady();
    s->reset();
    loop().drain();
    EXPECT_TRUE(events.empty());
}
