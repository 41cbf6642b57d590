/*
 * Drives the stream's tick, trace and report functions by hand on a test clock. The fixture builds
 * a ready host or viewer on a channel double, and a test then sets the engine's fields to just
 * before or exactly at a limit, ticks and looks at what was sent, logged or reported. Messages are
 * picked out by their first byte, the kind, and their payload starts after a 14-byte header.
 * Callbacks and sends finish on the main loop or the transport's queue, so tests drain those
 * before they check.
 */
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Log.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using Platform::seconds;
using ST = ZorvikStreamStutterTest;

namespace {

struct StreamTick : StreamFixture {
    Platform::LogCapture logs;
    std::vector<std::string> statuses;

    // Makes a new channel for each host, so what an earlier engine sent in the same test isn't
    // counted again. Capture is allowed here because the tick otherwise skips keep-alives and
    // quality control.
    std::shared_ptr<ZorvikStreamStream> host(ST test = ST::off) {
        channel = std::make_shared<::Testing::StreamChannelDouble>();
        auto s = readyHost(test);
        EXPECT_TRUE(settle(*s));
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
        return s;
    }
    // Ready without a host on the other side: the offer is filled in by hand, and the transport
    // begins with the offer's id before markReady. deliveryFeedback must be true or the tick sends
    // no acknowledgements.
    std::shared_ptr<ZorvikStreamStream> viewer(bool frameTiming = true, ST test = ST::off) {
        channel = std::make_shared<::Testing::StreamChannelDouble>();
        auto s = make(false);
        // Comes before the fields are set, so they are written into the fresh run that markReady
        // then starts.
        s->reset();
        ZorvikStreamOffer o;
        o.id = UUID::random();
        o.port = 1;
        o.serverFingerprint = pin();
        o.trackID = "screen-0";
        o.transport = ZorvikStreamTransport::webRTC;
        o.deliveryFeedback = true;
        if (frameTiming) o.frameTimingVersion = 1;
        s->offer = o;
        s->mode = ZorvikStreamTransport::webRTC;
        s->stutterTest = test;
        s->onStatus = [this](const std::string& t) { statuses.push_back(t); };
        s->rtc->attach(channel);
        s->rtc->begin(o.id);
        s->markReady();
        return s;
    }
    // What went out on the channel, by kind, after the transport pumped.
    std::vector<Bytes> sentOfKind(std::uint8_t kind) {
        // The condition is never true, so the loop runs for the full 30 ms.
        loop().runUntil([] { return false; }, Platform::milliseconds(30));
        // On a loaded machine 30 ms may pass before the transport's queue ran
        // what the tick handed it: wait for that work itself.
        for (int round = 0; round < 2; ++round) {
            // Twice, because work on a transport queue can post to the main loop and the other way
            // round.
            loop().drain();
            for (auto& m : made) m->rtc->drainQueue();
        }
        std::vector<Bytes> out;
        for (auto& m : carried())
            if (m[0] == kind) out.push_back(m);
        return out;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto& line : logs.lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // The test clock moves only when a test advances it, which is why times can be compared with
    // exact equality.
    static double now() { return Platform::uptimeSeconds(); }
};

} // namespace

TEST_F(StreamTick, KeepAliveAfter30msOfSilenceNeverInTheS2Test) {
    for (auto test : {ST::off, ST::s2}) {
        SCOPED_TRACE(int(test));
        auto s = host(test);
        // Neither a ping nor a report is due, so the keep-alive is what the tick has left to send.
        s->lastPing = now();
        s->lastReport = now();
        s->lastSentAt = now() - 0.029;
        s->tick(s->generation);
        EXPECT_TRUE(sentOfKind(13).empty());
        s->lastSentAt = now() - 0.03;
        s->tick(s->generation);
        EXPECT_EQ(sentOfKind(13).size(), test == ST::s2 ? 0u : 1u);
        if (test == ST::off) {
            EXPECT_EQ(s->lastSentAt, now());
        }
    }
}

TEST_F(StreamTick, KeyframeRequestInterval) {
    struct Row {
        const char* name;
        bool remote;
        double rtt;
        double interval;
    };
    // One row for each way to the interval: an RTT that runs into the 2 s ceiling, the default
    // without an RTT, RTT plus 0.25 s, and a local route, where the RTT plays no part.
    for (auto r : {Row{"external, RTT 1.9 s", true, 1.9, 2.0}, Row{"external, no RTT yet", true, ZorvikStreamStream::infinity, 2.0},
                   Row{"external, RTT 0.1 s", true, 0.1, 0.35}, Row{"local, RTT 1.9 s", false, 1.9, 0.25}}) {
        SCOPED_TRACE(r.name);
        auto s = host();
        s->remoteRoute = r.remote;
        s->baselineRTT = r.rtt;
        s->keyframeWanted = true;
        // One millisecond short of the interval.
        s->lastKeyframeRequest = now() - r.interval + 0.001;
        s->tick(s->generation);
        EXPECT_TRUE(s->keyframeWanted) << "not yet";
        s->lastKeyframeRequest = now() - r.interval;
        // The interval has now passed, so the waiting frame is the one thing that holds the
        // request back.
        s->videoBacklog.append(100, false, now());
        s->tick(s->generation);
        EXPECT_TRUE(s->keyframeWanted) << "not while frames wait in the backlog";
        // Time has not moved since the last tick, so emptying the backlog alone releases the
        // request.
        s->videoBacklog = {};
        s->tick(s->generation);
        EXPECT_FALSE(s->keyframeWanted);
        EXPECT_EQ(s->lastKeyframeRequest, now());
    }
}

// A request the encoder never answers (no keyframe came back) leaves the host
// dropping every delta: it is asked again at the same interval.
TEST_F(StreamTick, UnansweredKeyframeRequestIsAskedAgain) {
    auto s = host();
    s->remoteRoute = false;
    s->needsKeyframe = true;
    s->keyframeWanted = false; // asked once already
    s->lastKeyframeRequest = now() - 0.25 + 0.001;
    s->tick(s->generation);
    // A request would have set this to now(); untouched, it still lies 0.249 s back.
    EXPECT_LT(s->lastKeyframeRequest, now() - 0.2) << "not before the interval";
    s->lastKeyframeRequest = now() - 0.25;
    // keyframeWanted is already false here, so needsKeyframe alone has to bring the request about.
    s->tick(s->generation);
    EXPECT_EQ(s->lastKeyframeRequest, now());
    EXPECT_FALSE(s->keyframeWanted);
    s->needsKeyframe = false; // the keyframe went out
    s->lastKeyframeRequest = now() - 10;
    s->tick(s->generation);
    EXPECT_LT(s->lastKeyframeRequest, now() - 9) << "nothing asked once a keyframe was sent";
}

TEST_F(StreamTick, StallLimits) {
    struct Row {
        bool remote;
        double age, connected;
        bool fails;
    };
    // Both times must be past the limit. Locally a frame 4.5 s old fails at 8.1 s of connection
    // but not at 7.9 s. On an external route, age 15.1 s with 14.9 s connected passes, as does age
    // 14.9 s with 20 s connected.
    for (auto r : {Row{false, 4.5, 7.9, false}, Row{false, 4.5, 8.1, true}, Row{true, 14.9, 20, false}, Row{true, 15.1, 14.9, false},
                   Row{true, 15.1, 15.1, true}}) {
        SCOPED_TRACE(testing::Message() << (r.remote ? "external" : "local") << " age " << r.age << " connected " << r.connected);
        failures.clear();
        auto s = host();
        clock->advance(seconds(30));
        s->remoteRoute = r.remote;
        s->connectedAt = now() - r.connected;
        s->videoBacklog.append(1000, false, now() - r.age);
        s->tick(s->generation);
        // The failure is reported through the main loop, so it has to run before the list is
        // compared.
        loop().drain();
        EXPECT_EQ(failures, r.fails ? std::vector<std::string>{"영상 수신이 멈췄어요."} : std::vector<std::string>{});
        s->reset(); // its timer stops with this row
    }
}

TEST_F(StreamTick, ViewerAcknowledgements) {
    auto s = viewer();
    // A last ping in the future makes the time since it negative, so none comes due during the
    // test.
    s->lastPing = now() + 100; // no pings in the way
    s->tick(s->generation);
    EXPECT_TRUE(sentOfKind(246).empty()) << "no new video bytes";
    s->receivedVideoBytes = 5000;
    s->tick(s->generation);
    auto acks = sentOfKind(246);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(ZorvikStreamPayload::parseByteAcknowledgement(ByteView(acks[0]).subspan(14)), 5000u);
    s->receivedVideoBytes = 6000;
    // 0.24 s after the first acknowledgement the new bytes must still wait; the 0.01 s below
    // brings it to exactly 0.25 s.
    clock->advance(seconds(0.24));
    s->tick(s->generation);
    EXPECT_EQ(sentOfKind(246).size(), 1u) << "at most one per 0.25 s";
    clock->advance(seconds(0.01));
    s->tick(s->generation);
    EXPECT_EQ(sentOfKind(246).size(), 2u);

    // The s2 test (without deadline video): every 0.1 s whatever arrived.
    auto t = viewer(true, ST::s2);
    t->lastPing = now() + 100;
    // Ticks at 0, 0.1 and 0.2 s give three acknowledgements although receivedVideoBytes stays 0.
    for (int i = 0; i < 3; ++i) {
        t->tick(t->generation);
        clock->advance(seconds(0.1));
    }
    loop().drain();
    EXPECT_EQ(feedback.size(), 3u) << "in the s2 test the acknowledgements travel as S2 feedback";
}

TEST_F(StreamTick, ViewerPings) {
    auto plain = viewer(false);
    plain->tick(plain->generation);
    auto pings = sentOfKind(10);
    ASSERT_EQ(pings.size(), 1u);
    // 14 bytes is the header alone.
    EXPECT_EQ(pings[0].size(), 14u) << "empty without frame timing";
    EXPECT_TRUE(plain->timingPings.empty());

    auto s = viewer(true);
    // The first lies outside the 2 s window and is dropped; the second stays and the new ping
    // joins it.
    s->timingPings = {now() - 2.5, now() - 1.0};
    s->tick(s->generation);
    pings = sentOfKind(10);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(Bytes(pings[0].begin() + 14, pings[0].end()), (Bytes{'S', '1', 'C', '1'}));
    EXPECT_EQ(ZorvikStreamMessage::parse(ByteView(pings[0]).first(14))->timestamp, now());
    EXPECT_EQ(s->timingPings, (std::vector<double>{now() - 1.0, now()})) << "older than 2 s dropped";
    // Twelve more pings after the first make 13 sent. Nine of them would fit the 2 s window, so a
    // size of 8 shows the cap at work.
    for (int i = 0; i < 12; ++i) {
        clock->advance(seconds(0.25));
        s->tick(s->generation);
    }
    EXPECT_EQ(s->timingPings.size(), 8u);
    EXPECT_EQ(s->timingPings.back(), now());
    EXPECT_EQ(sentOfKind(10).size(), 13u) << "one ping every 0.25 s";
}

TEST_F(StreamTick, S2OfferRenewal) {
    // Puts the delivery and the connection exactly at the 8 s limit. With no progress recorded,
    // the connection time is what counts.
    auto conditions = [](ZorvikStreamStream& s) {
        s.delivery.recordSent(1000, now() - 8);
        s.connectedAt = now() - 8;
        s.deliveryProgressAt = 0;
    };
    struct Row {
        const char* name;
        std::function<void(ZorvikStreamStream&)> change;
        bool renews;
    };
    // Each row after the first spoils a single condition, so a renewal there points to the check
    // that was missed.
    for (const auto& r : std::vector<Row>{
             {"all conditions", nullptr, true},
             {"viewer in the background", [](ZorvikStreamStream& s) { s.viewerBackgroundUntil = now() + 1; }, false},
             {"unacknowledged for 7.9 s", [](ZorvikStreamStream& s) { s.delivery = {}, s.delivery.recordSent(1000, now() - 7.9); }, false},
             {"progress 7.9 s ago", [](ZorvikStreamStream& s) { s.deliveryProgressAt = now() - 7.9; }, false},
             {"already renewed for this plan", [](ZorvikStreamStream& s) { s.renewedStalledVideo = true; }, false},
         }) {
        SCOPED_TRACE(r.name);
        auto s = host(ST::s2);
        offers.clear();
        clock->advance(seconds(20));
        conditions(*s);
        if (r.change) r.change(*s);
        // A value set only here, so finding it after the renewal shows that the tuning was carried
        // over the reset.
        s->advancedQueue.frameLimit = 6;
        // Taken before the tick: a renewal resets the stream, which shows as a changed generation.
        const auto run = s->generation;
        s->tick(run);
        loop().drain();
        EXPECT_EQ(s->generation != run, r.renews);
        EXPECT_EQ(offers.size(), r.renews ? 1u : 0u);
        if (!r.renews) {
            s->reset();
            continue;
        }
        EXPECT_TRUE(s->renewedStalledVideo);
        EXPECT_EQ(s->advancedQueue.frameLimit, 6) << "the tuning survives the renewal";
        EXPECT_EQ(count("s2_recovery reason=stalled_delivery renew_video_offer=true"), 1u);
        // Ready again on the new offer, the same conditions renew nothing more.
        s->markReady();
        loop().drain();
        // Time and delivery again meet the limits, so only renewedStalledVideo can hold back a
        // second offer.
        conditions(*s);
        offers.clear();
        s->tick(s->generation);
        loop().drain();
        EXPECT_TRUE(offers.empty());
        s->reset();
    }
}

TEST_F(StreamTick, RecoveryTracesAreRateLimited) {
    auto s = host();
    s->traceStutterRecovery("age", now(), 0);
    // The function goes by the time it is given, so the clock need not be advanced.
    s->traceStutterRecovery("age", now() + 0.1, 0);
    EXPECT_EQ(count("stutter_recovery reason=age test=0 remote=0 frames=0 bytes=0 age_ms=0 wait_ms=0"), 1u);
    // Measured from the first trace. Had the skipped call at 0.1 s moved the limit, only 0.15 s
    // would have passed and this one would be dropped too.
    s->traceStutterRecovery("resume", now() + 0.25, 12);
    EXPECT_EQ(count("stutter_recovery reason=resume"), 1u);
}

TEST_F(StreamTick, ViewerStatusLine) {
    auto s = viewer();
    s->route = "WebRTC 데이터 채널 · 로컬";
    s->configurationReport = "1920×1080 · HEVC";
    clock->advance(seconds(10));
    // The later of the two times counts: 1.5 s since the last report, not 5 s since connecting. 45
    // / 1.5 is 30 fps, and 3,000,000 × 8 / 1.5 is 16.0 Mbps.
    s->connectedAt = now() - 5;
    s->lastReport = now() - 1.5;
    s->receivedFrames = 45;
    s->receivedBytes = 3'000'000;
    s->report(now());
    loop().drain();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], "WebRTC 데이터 채널 · 로컬 · 1920×1080 · HEVC · 수신 30 fps · 16.0 Mbps · RTT 측정 중 · 수신→표시 큐 —");
    EXPECT_EQ(s->receivedFrames, 0);
    EXPECT_EQ(s->receivedBytes, 0);

    // The first line after ready divides by at least 1 s.
    s->connectedAt = now() - 0.03;
    s->lastReport = 0;
    s->receivedFrames = 10;
    s->receivedBytes = 1'000'000;
    s->rttMS = 12.34;
    s->receiveToEnqueueMS = 1.5;
    s->report(now());
    loop().drain();
    EXPECT_EQ(statuses[1], "WebRTC 데이터 채널 · 로컬 · 1920×1080 · HEVC · 수신 10 fps · 8.0 Mbps · RTT 12.3 ms · 수신→표시 큐 1.50 ms");

    // The s2 test: ICE RTT older than 6 s is not measured.
    s->stutterTest = ST::s2;
    s->iceRTT = ZorvikStreamStream::TimedRTT{20, now() - 7};
    s->lastReport = now() - 1;
    s->report(now());
    loop().drain();
    EXPECT_NE(statuses[2].find(" · S2 호환 전송 · ICE 왕복 미측정 · 제어 왕복 12.3 ms · 수신→표시 큐"), std::string::npos) << statuses[2];
}

TEST_F(StreamTick, HostReport) {
    // Sends a report and parses the newest one on the channel, since earlier reports of the same
    // host are still in the list.
    auto report = [&](ZorvikStreamStream& s) {
        s.report(now());
        auto sent = sentOfKind(247);
        EXPECT_FALSE(sent.empty());
        return Platform::Json::parse(Bytes(sent.back().begin() + 14, sent.back().end()));
    };
    auto s = host();
    s->encoderDescription = "1920×1080 · 인코더 목표 60 fps · 목표 비트레이트 8 Mbps · 소프트웨어 HEVC 4:2:0";
    s->s1RecoveryCount = 3;
    auto json = report(*s);
    EXPECT_EQ(json.find("configuration")->asString(), s->encoderDescription);
    EXPECT_FALSE(json.find("stutterTest")) << "no applied test";
    EXPECT_FALSE(json.find("shortBacklogTestActive"));
    EXPECT_EQ(json.find("automaticTargetBPS")->asInt64(), 8'000'000);
    EXPECT_EQ(json.find("pipeline")->find("호스트 복구 횟수")->asDouble(), 3.0);
    EXPECT_EQ(json.find("pipeline")->find("전송 대기")->asDouble(), 0.0);
    // Reported once as 3, then counted from zero for the next report.
    EXPECT_EQ(s->s1RecoveryCount, 0);

    struct Row {
        bool remote, game;
        bool active;
    };
    // The short backlog test is active only on a local route outside game mode, so each of the
    // other rows turns on one thing that rules it out.
    for (auto r : {Row{false, false, true}, Row{true, false, false}, Row{false, true, false}}) {
        s->appliedStutterTest = ST::pacedBacklog;
        s->remoteRoute = r.remote;
        s->gameMode = r.game;
        json = report(*s);
        EXPECT_EQ(json.find("stutterTest")->asInt64(), 5);
        EXPECT_EQ(json.find("shortBacklogTestActive")->asBool(), r.active);
    }
    s->hostPlan->fixedVideo = true;
    json = report(*s);
    EXPECT_FALSE(json.find("automaticTargetBPS")) << "a fixed plan has no automatic target";

    // What the viewer makes of the host's report is its configuration text.
    s->hostPlan->fixedVideo = false;
    s->appliedStutterTest.reset();
    // 4.25 lies exactly between two tenths and rounds to the even one, so the text below says 4.2.
    s->encodeMS = 4.25;
    s->report(now());
    // Copied out before viewer() replaces the fixture's channel, from which sentOfKind reads.
    auto message = sentOfKind(247).back();
    auto v = viewer();
    v->appendReceived(message, v->generation);
    loop().drain();
    EXPECT_EQ(v->configurationReport, s->encoderDescription + " · 인코딩 4.2 ms · 영상 전달량 미측정 · 자동 목표 8.0 Mbps");
}

TEST_F(StreamTick, GameModeReportsEveryFiveSeconds) {
    auto s = host();
    s->gameMode = true;
    // Outside game mode 4.9 s would be long past the one-second interval, so silence here shows
    // that the longer one applies.
    s->lastReport = now() - 4.9;
    s->lastPing = now();
    s->tick(s->generation);
    EXPECT_TRUE(sentOfKind(247).empty());
    s->lastReport = now() - 5;
    s->tick(s->generation);
    EXPECT_EQ(sentOfKind(247).size(), 1u);
}
