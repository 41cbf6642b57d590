/*
 * Tests how received messages change a stream, using real encoded messages and a clock that the
 * tests move by hand. The fixture builds a viewer or host, feeds bytes in and records the controls
 * and RTT reports that come back. Feeding acts at once, so stream fields can be checked straight
 * away, whereas owner callbacks need the loop to be drained first. The tests cover refusals,
 * timing, acknowledgements, reports, video, batching of controls and the limits of the receive
 * buffer.
 */
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Json.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using ST = ZorvikStreamStutterTest;
using Platform::seconds;

namespace {

// The callbacks set by wire write into these vectors through this, so streams must not call them
// after the fixture is gone.
struct StreamReceive : StreamFixture {
    std::vector<std::pair<ControlMessage, bool>> controls;
    std::vector<double> healthRTTs;

    // A viewer that took a data-channel offer.
    std::shared_ptr<ZorvikStreamStream> viewer(bool s2 = false) {
        // Sets the negotiated state by hand instead of going through a connection. The reset comes
        // first, and offer and mode are filled in afterwards.
        auto s = make(false);
        s->reset();
        ZorvikStreamOffer o;
        o.id = UUID::random();
        o.port = 1;
        o.serverFingerprint = pin();
        o.trackID = "screen-0";
        o.transport = ZorvikStreamTransport::webRTC;
        // Turns on the clock exchange: without version 1 a ping reply is not matched against
        // timingPings.
        o.frameTimingVersion = 1;
        // The offer version, the support flag and the chosen test are set together, so the s2
        // paths see one consistent state.
        if (s2) {
            o.s2DeadlineVersion = 1;
            s->s2DeadlineSupported = true;
            s->stutterTest = ST::s2;
        }
        s->offer = o;
        s->mode = ZorvikStreamTransport::webRTC;
        wire(*s);
        return s;
    }
    std::shared_ptr<ZorvikStreamStream> host(ST test = ST::off, bool s2Supported = false) {
        auto s = make(true);
        // Set before the start so that the stream starts with the support flag already in place.
        s->s2DeadlineSupported = s2Supported;
        s->startOnQueue(settings(8'000'000, test));
        wire(*s);
        return s;
    }
    void wire(ZorvikStreamStream& s) {
        // Keeps the pointer flag beside the message so that tests can check both.
        s.onControl = [this](const ControlMessage& m, bool pointer) { controls.emplace_back(m, pointer); };
        s.onHealthRTT = [this](double ms, double) { healthRTTs.push_back(ms); };
    }
    // Sends one complete message under the stream's present generation. The default stamp of 1.0
    // suits kinds whose timestamp does not matter to the test.
    static void feed(ZorvikStreamStream& s, std::uint8_t kind, Bytes payload = {}, double stamp = 1.0) {
        s.appendReceived(ZorvikStreamMessage::encode(kind, stamp, false, payload), s.generation);
    }
};

// Most significant byte first, matching the reader in the stream: 400 becomes six zero bytes, then
// 0x01 and 0x90.
Bytes be64(std::uint64_t a) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(a >> (56 - 8 * i));
    return out;
}
// Payload of kind 244: the first number is the retired position, the second the received one.
Bytes be64x2(std::uint64_t a, std::uint64_t b) {
    auto out = be64(a);
    auto second = be64(b);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Session and epoch are new on every call, so tests that check order compare the sequence number.
ControlMessage inputOf(InputKind kind, std::uint64_t sequence = 1) {
    InputEvent e;
    e.sessionID = UUID::random();
    e.epoch = UUID::random();
    e.sequence = sequence;
    e.kind = kind;
    e.createdAtMS = 1;
    return ControlMessage{ControlMessage::Input{e}};
}
Bytes report(const std::string& configuration, std::optional<std::int64_t> target = std::nullopt,
             std::map<std::string, double> pipeline = {}) {
    // Fields left unset stay absent from the report, which is how the tests reach the texts for
    // missing values.
    ZorvikStreamConfigurationReport r;
    r.configuration = configuration;
    r.automaticTargetBPS = target;
    if (!pipeline.empty()) r.pipeline = pipeline;
    return r.encode();
}

const std::string unsupported = "현재 연결에서 지원하지 않는 메시지예요.";

} // namespace

// Runs a table of messages that must either be ignored, leaving the run intact, or end the stream
// with one exact failure text.
TEST_F(StreamReceive, RefusalsAndIgnoredMessages) {
    struct Case {
        const char* name;
        // A function rather than a finished stream, so every case is built after the failure lists
        // have been cleared.
        std::function<std::shared_ptr<ZorvikStreamStream>()> make;
        std::function<void(ZorvikStreamStream&)> act;
        std::string failure; // empty: ignored
    };
    auto s2Host = [this] {
        auto s = host(ST::s2, true);
        // Adds recovery support, without which kind 242 is refused, as a later case shows.
        s->s2RecoverySupported = true;
        return s;
    };
    std::vector<Case> cases{
        {"video at the host", [&] { return host(); }, [](auto& s) { feed(s, 1, Bytes(10, 1)); }, unsupported},
        {"video before an offer", [&] { auto s = make(false); s->reset(); s->mode = ZorvikStreamTransport::webRTC; return s; },
         [](auto& s) { feed(s, 1, Bytes(10, 1)); }, ""},
        {"246 while S2 is in force", s2Host, [](auto& s) { feed(s, 246, be64(0)); }, unsupported},
        {"stale 246 after the switch", s2Host,
         [](auto& s) {
             // Position 10 lies behind 50. With reliable recovery on, kind 246 is allowed, and in
             // the s2 test an older position is taken as late and ignored.
             s.delivery.recordSent(100, 1);
             s.s2ReliableRecovery = true;
             s.delivery.acknowledge(50);
             feed(s, 246, be64(10));
         },
         ""},
        {"stale 246 in another mode", [&] { return host(); },
         [](auto& s) {
             // The same numbers outside the s2 test are a range failure, because there a position
             // may not go back.
             s.delivery.recordSent(100, 1);
             s.delivery.acknowledge(50);
             feed(s, 246, be64(10));
         },
         "영상 수신 확인 범위가 올바르지 않아요."},
        {"246 of 7 bytes", [&] { return host(); }, [](auto& s) { feed(s, 246, Bytes(7, 0)); }, "영상 수신 확인 형식이 올바르지 않아요."},
        {"244 of 15 bytes", s2Host, [](auto& s) { s.delivery.recordSent(100, 1); feed(s, 244, Bytes(15, 0)); }, ""},
        {"244 with B above A", s2Host, [](auto& s) { s.delivery.recordSent(100, 1); feed(s, 244, be64x2(10, 20)); }, ""},
        {"244 outside S2", [&] { return host(); }, [](auto& s) { feed(s, 244, be64x2(0, 0)); }, unsupported},
        {"242 without recovery support", [&] { return host(ST::s2, true); }, [](auto& s) { feed(s, 242, Bytes{1}); }, unsupported},
        {"242 with payload 0x02", s2Host, [](auto& s) { feed(s, 242, Bytes{2}); }, ""},
        {"245 of 257 bytes", [&] { auto s = host(); s->mode = ZorvikStreamTransport::udp; return s; },
         [](auto& s) { feed(s, 245, Bytes(257, ' ')); }, "UDP 영상 수신 통계 형식이 올바르지 않아요."},
        {"245 outside udp mode", [&] { return host(); }, [](auto& s) { feed(s, 245, bytesOf("{}")); }, unsupported},
        {"247 of 200 characters", [&] { return viewer(); }, [](auto& s) { feed(s, 247, report(std::string(200, 'x'))); }, ""},
        {"247 at the host", [&] { return host(); }, [](auto& s) { feed(s, 247, report("x")); }, unsupported},
        {"248 at a viewer", [&] { return viewer(); }, [](auto& s) { feed(s, 248); }, unsupported},
        {"249 at a viewer", [&] { return viewer(); }, [](auto& s) { feed(s, 249); }, unsupported},
        {"kind 12", [&] { return viewer(); }, [](auto& s) { feed(s, 12); }, unsupported},
        {"parameter sets that do not parse", [&] { return viewer(); }, [](auto& s) { feed(s, 0, Bytes{1}); },
         "수신한 영상 설정이 올바르지 않아요."},
        {"S2 feedback of 4,097 bytes", [&] { auto s = viewer(true); s->ready = true; return s; },
         [](auto& s) { s.receiveS2Feedback({s.offer->id, ZorvikStreamMessage::encode(11, 1, false, Bytes(4097 - 14, 0))}); }, ""},
        {"S2 feedback of kind 1", [&] { auto s = viewer(true); s->ready = true; return s; },
         [](auto& s) { s.receiveS2Feedback({s.offer->id, ZorvikStreamMessage::encode(1, 1, false, Bytes(4, 0))}); }, ""},
        {"S2 feedback with a wrong length", [&] { auto s = viewer(true); s->ready = true; return s; },
         [](auto& s) {
             // The header declares an empty payload but the packet is one byte longer, 15 instead
             // of 14, so the exact length check drops it.
             auto p = ZorvikStreamMessage::encode(249, 1, false, {});
             p.push_back(0);
             s.receiveS2Feedback({s.offer->id, p});
         },
         ""},
        {"data-channel bytes of another offer", [&] { return viewer(); },
         [](auto& s) { s.receiveDataChannelBytes(ZorvikStreamMessage::encode(12, 1, false, {}), UUID::random()); }, ""},
        {"control of 32,769 bytes", [&] { return viewer(); }, [](auto& s) { feed(s, 250, Bytes(32769, ' ')); },
         "원격 제어 메시지가 올바르지 않아요."},
        {"control that does not decode", [&] { return viewer(); }, [](auto& s) { feed(s, 250, bytesOf("{}")); },
         "원격 제어 메시지가 올바르지 않아요."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        transportFailures.clear();
        auto s = c.make();
        // Taken before the action: a reset would change the generation even if no failure text
        // appeared.
        auto run = s->generation;
        c.act(*s);
        // Lets posted work finish, so that a late failure cannot be missed or spill into the next
        // case.
        loop().drain();
        if (c.failure.empty()) {
            EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0]);
            EXPECT_EQ(s->generation, run);
        } else {
            // Comparing the whole list also proves that the failure was reported once.
            EXPECT_EQ(failures, std::vector<std::string>{c.failure});
        }
        EXPECT_TRUE(transportFailures.empty());
    }
}

// A reply sent as S2 feedback is measured like one from the byte stream, but only while the s2
// test is chosen.
TEST_F(StreamReceive, S2FeedbackCarriesSmallMessages) {
    auto s = viewer(true);
    s->ready = true;
    s->receiveS2Feedback({s->offer->id, ZorvikStreamMessage::encode(11, Platform::uptimeSeconds() - 0.02, false, {})});
    EXPECT_NEAR(*s->rttMS, 20, 1e-6);
    // Cleared so that the check below shows that the second packet had no effect, rather than
    // finding the first result.
    s->rttMS.reset();
    s->stutterTest = ST::off;
    s->receiveS2Feedback({s->offer->id, ZorvikStreamMessage::encode(11, Platform::uptimeSeconds() - 0.02, false, {})});
    EXPECT_FALSE(s->rttMS) << "only in the s2 test";
}

// The answer echoes the ping's timestamp. It carries clock readings when a host gets the payload
// S1C1, and is empty for a viewer or another payload.
TEST_F(StreamReceive, PingsAreAnswered) {
    struct Case {
        bool host;
        Bytes payload;
        bool clockReply;
    };
    for (auto c : {Case{true, bytesOf("S1C1"), true}, Case{false, bytesOf("S1C1"), false}, Case{true, bytesOf("S1C2"), false}}) {
        SCOPED_TRACE(testing::Message() << "host " << c.host << " payload " << std::string(c.payload.begin(), c.payload.end()));
        // A new channel per case, so that a count of one refers to this case's reply alone.
        auto fresh = std::make_shared<Testing::StreamChannelDouble>();
        channel = fresh;
        auto s = c.host ? readyHost() : viewer();
        // The viewer helper does not connect a channel, so attaching, beginning and marking ready
        // are done here.
        if (!c.host) {
            s->rtc->attach(channel);
            s->rtc->begin(s->offer->id);
            s->markReady();
        }
        feed(*s, 10, c.payload, 77.5);
        // The reply goes out through the loop, so the test waits for it instead of looking at
        // once.
        ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
        auto reply = carried()[0];
        auto header = ZorvikStreamMessage::parse(ByteView(reply).first(14));
        EXPECT_EQ(header->kind, 11);
        EXPECT_EQ(header->timestamp, 77.5);
        EXPECT_FALSE(header->keyframe);
        Bytes payload(reply.begin() + 14, reply.end());
        if (c.clockReply) {
            auto json = Platform::Json::parse(payload);
            std::vector<std::string> keys;
            for (auto& [k, v] : json.asObject()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"received", "sent"}));
            // Exact equality works because the test clock stands still between the ping and this
            // check.
            EXPECT_EQ(json.find("received")->asDouble(), Platform::uptimeSeconds());
        } else {
            EXPECT_TRUE(payload.empty());
        }
    }
}

TEST_F(StreamReceive, TimingRepliesMeasureTheRoundTrip) {
    auto s = viewer();
    double now = Platform::uptimeSeconds();
    // A reply to a ping 30 s old is not accepted as a measurement, so both values keep their
    // initial state.
    feed(*s, 11, {}, now - 30);
    EXPECT_FALSE(s->rttMS);
    EXPECT_EQ(s->baselineRTT, ZorvikStreamStream::infinity);
    feed(*s, 11, {}, now - 0.04);
    EXPECT_NEAR(*s->rttMS, 40, 1e-6);
    EXPECT_NEAR(s->baselineRTT, 0.04, 1e-9);
    clock->advance(seconds(0.5));
    // 60 ms is above the smallest so far, so the baseline stays at 40 ms.
    feed(*s, 11, {}, Platform::uptimeSeconds() - 0.06);
    EXPECT_NEAR(s->baselineRTT, 0.04, 1e-9) << "the smallest";
    loop().drain();
    EXPECT_EQ(healthRTTs.size(), 1u) << "at most one report each 0.9 s";
    // 0.5 s plus 0.41 s makes 0.91 s since the first report, just past the 0.9 s interval.
    clock->advance(seconds(0.41));
    feed(*s, 11, {}, Platform::uptimeSeconds() - 0.05);
    loop().drain();
    ASSERT_EQ(healthRTTs.size(), 2u);
    // The report carries the newest sample, 50 ms, and not the smallest.
    EXPECT_NEAR(healthRTTs[1], 50, 1e-6);
}

TEST_F(StreamReceive, ClockRepliesNarrowTheFrameClock) {
    auto s = viewer();
    double sent = Platform::uptimeSeconds();
    // Two pings are open and the reply matches the second, so the first must still be waiting
    // afterwards.
    s->timingPings = {sent - 1, sent};
    clock->advance(seconds(0.02));
    // The host times may be far from the viewer's own clock, since the exchange measures the
    // offset between the two. One reply is enough to set both bounds.
    feed(*s, 11, S1ClockReply{500.0, 500.001}.encode(), sent);
    EXPECT_EQ(s->timingPings, std::vector<double>{sent - 1});
    EXPECT_TRUE(s->frameClock.lower);
    EXPECT_TRUE(s->frameClock.upper);
}

TEST_F(StreamReceive, S2BaselineSamples) {
    auto s = host(ST::s2, true);
    double now = Platform::uptimeSeconds();
    // Nothing has been sent or queued, so the sample counts as healthy and is stored.
    feed(*s, 11, {}, now - 0.03);
    ASSERT_EQ(s->s2Baseline.samples.size(), 1u);
    EXPECT_NEAR(s->baselineRTT, 0.03, 1e-9);
    // An old frame waiting in the backlog makes the sample unhealthy: kept only below the smallest.
    auto id = s->videoBacklog.append(100, false, now - 0.07);
    // The frame is 70 ms old, which is exactly the limit. The unhealthy 50 ms sample is above the
    // stored 30 ms and is not kept.
    feed(*s, 11, {}, now - 0.05);
    EXPECT_EQ(s->s2Baseline.samples.size(), 1u);
    s->videoBacklog.remove(id);
    // With the backlog empty the same 50 ms is healthy and stored, but 30 ms remains the smallest.
    feed(*s, 11, {}, now - 0.05);
    EXPECT_EQ(s->s2Baseline.samples.size(), 2u);
    EXPECT_NEAR(s->baselineRTT, 0.03, 1e-9);
}

TEST_F(StreamReceive, AcknowledgementsMoveTheDeliveryWindow) {
    auto s = host();
    s->delivery.recordSent(1000, Platform::uptimeSeconds());
    // 400 of the 1,000 bytes sent are confirmed, which counts as progress and as feedback at the
    // current time.
    feed(*s, 246, be64(400));
    EXPECT_EQ(s->delivery.acknowledged, 400u);
    EXPECT_TRUE(s->deliveryFeedback);
    EXPECT_EQ(s->deliveryProgressAt, Platform::uptimeSeconds());
    EXPECT_EQ(s->visualFeedbackAt, Platform::uptimeSeconds());

    auto s2 = host(ST::s2, true);
    s2->delivery.recordSent(1000, 1);
    // Retired and received are tracked apart: the window moves to 600 while the remote position
    // becomes 500.
    feed(*s2, 244, be64x2(600, 500));
    EXPECT_EQ(s2->delivery.acknowledged, 600u);
    EXPECT_EQ(s2->s2RemoteReceived, 500u);
    EXPECT_TRUE(s2->deliveryFeedback);
    // 700 would be a valid retired position, but received falls from 500 to 400, so the whole
    // message is ignored.
    feed(*s2, 244, be64x2(700, 400));
    EXPECT_EQ(s2->delivery.acknowledged, 600u) << "received below the last";
    EXPECT_TRUE(failures.empty());
}

// Checks which values reach the metrics and how the status text changes as report fields appear,
// disappear or leave their range.
TEST_F(StreamReceive, ConfigurationReportTextAndMetrics) {
    auto s = viewer();
    s->rttMS = 12;
    // 199 characters are accepted, whereas the refusal table shows a report of 200 being ignored.
    // The target of 30,000,000 is the highest that is still shown.
    s->iceUDP = true;
    // 4 is kept, 60,001 and -1 fall outside 0 to 60,000, and the last key is not among the known
    // pipeline names.
    feed(*s, 247, report(std::string(199, 'x'), 30'000'000,
                         {{"인코딩", 4}, {"전송 대기", 60'001}, {"호스트 캡처 FPS", -1}, {"모르는 값", 3}}));
    {
        std::lock_guard guard(s->lock);
        EXPECT_EQ(s->s1Metrics, (std::map<std::string, double>{{"인코딩", 4}, {"영상 채널 왕복", 12}, {"ICE UDP 경로", 1}}));
        EXPECT_EQ(s->s1MetricsAt, Platform::uptimeSeconds());
    }
    EXPECT_EQ(s->configurationReport, std::string(199, 'x') + " · 인코딩 — · 영상 전달량 미측정 · 자동 목표 30.0 Mbps");

    ZorvikStreamConfigurationReport r;
    r.configuration = "HEVC";
    // 3.25 lies exactly between two tenths and is formatted to the even one, so the text shows
    // 3.2.
    r.encoderMS = 3.25;
    r.observedDeliveredBPS = 12'340'000;
    // One above the upper limit, so the text must not mention a target.
    r.automaticTargetBPS = 30'000'001;
    r.stutterTest = 5;
    // An explicit false adds the closing remark, though only for a mode that includes the
    // transport part.
    r.shortBacklogTestActive = false;
    feed(*s, 247, r.encode());
    EXPECT_EQ(s->appliedStutterTest, ST::pacedBacklog);
    EXPECT_EQ(s->configurationReport,
              "HEVC · 인코딩 3.2 ms · 확인된 영상 전달 12.3 Mbps · 화면 모드: 최고화질 모드 · 외부 경로: 전송 대기 비교 제외");
    // The report is reused, so the false flag from above is still in it; mode 4 nevertheless gets
    // no closing remark.
    r.stutterTest = 4;
    r.encoderMS.reset();
    r.observedDeliveredBPS.reset();
    feed(*s, 247, r.encode());
    EXPECT_EQ(s->configurationReport, "HEVC · 인코딩 — · 영상 전달량 미측정 · 테스트 2: 수신 화면 간격 맞춤 선택");
    // Outside 0 to 6, so the mode set by the previous report must be cleared, not kept.
    r.stutterTest = 9;
    feed(*s, 247, r.encode());
    EXPECT_FALSE(s->appliedStutterTest);
    EXPECT_EQ(s->configurationReport, "HEVC · 인코딩 — · 영상 전달량 미측정");
}

TEST_F(StreamReceive, VideoReachesOnVideoWithItsParameters) {
    auto s = viewer();
    std::vector<std::pair<ZorvikStreamVideoFrame, std::string>> frames;
    s->onVideo = [&](const ZorvikStreamVideoFrame& f, const std::string& track) { frames.emplace_back(f, track); };
    auto sets = ZorvikStreamParameterSets::message(4, {Bytes{0x40, 1, 2}, Bytes{0x42, 3}, Bytes{0x44, 5}});
    // Sent before the frame, because a frame carries the sets held when it arrives.
    s->appendReceived(sets, s->generation);
    auto video = ZorvikStreamMessage::encode(1, 42.5, true, Bytes(300, 7));
    s->appendReceived(video, s->generation);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, "screen-0");
    EXPECT_EQ(frames[0].first.bytes, Bytes(300, 7));
    EXPECT_TRUE(frames[0].first.keyframe);
    EXPECT_EQ(frames[0].first.hostFrameStamp, 42.5);
    ASSERT_TRUE(frames[0].first.parameters);
    EXPECT_EQ(frames[0].first.parameters->sets.size(), 3u);
    // The arrival time survives the cutter and reaches the frame; the clock has not moved, so it
    // equals the present.
    EXPECT_EQ(frames[0].first.localIngress, Platform::uptimeSeconds());
    EXPECT_EQ(s->receivedFrames, 1);
    EXPECT_EQ(s->receivedBytes, 300);
    // 300 bytes of payload plus the 14-byte header.
    EXPECT_EQ(s->receivedVideoBytes, 314);
    EXPECT_EQ(s->receivedCadence.count, 1);
    EXPECT_EQ(s->lastVideoReceivedAt, Platform::uptimeSeconds());
}

TEST_F(StreamReceive, PathReadyAndKeyframeRequestsAtTheHost) {
    auto s = host();
    Platform::LogCapture log;
    feed(*s, 248);
    EXPECT_TRUE(s->ready);
    EXPECT_TRUE(log.contains("zorvikStream_ready host=1 mode=webRTC"));
    // Cleared so that the next request opens a new recovery.
    s->needsKeyframe = false;
    s->remoteRoute = true;
    feed(*s, 249);
    EXPECT_EQ(s->viewerKeyframeRequests, 1);
    EXPECT_EQ(s->s1RecoveryCount, 1);
    EXPECT_EQ(s->gameRecoveries, 1);
    EXPECT_EQ(s->recoveryBegan, Platform::uptimeSeconds());
    EXPECT_TRUE(s->needsKeyframe && s->keyframeWanted);
    // needsKeyframe is still set, so this request raises the request count but not the recovery
    // counts.
    feed(*s, 249);
    EXPECT_EQ(s->viewerKeyframeRequests, 2);
    EXPECT_EQ(s->gameRecoveries, 1) << "a keyframe is already due";
}

TEST_F(StreamReceive, UDPFeedbackSetsTheDeliveredRate) {
    auto s = host();
    // Set after the start, because kind 245 is refused outside udp mode.
    s->mode = ZorvikStreamTransport::udp;
    ZorvikStreamUDPFeedback f;
    f.received = 100;
    f.lost = 0;
    // 1,250,000 bytes over 2 s are 5,000,000 bits per second.
    f.videoBytes = 1'250'000;
    f.sampleSeconds = 2;
    feed(*s, 245, f.encode());
    ASSERT_TRUE(s->udpDeliveredRate);
    EXPECT_EQ(s->udpDeliveredRate->bitsPerSecond, 5'000'000);
    // 62,499 bytes over the same 2 s are 249,996 bits per second. That is under the threshold, so
    // the earlier rate must vanish too.
    f.videoBytes = 62'499;
    feed(*s, 245, f.encode());
    EXPECT_FALSE(s->udpDeliveredRate) << "below 500 kbit/s";
    EXPECT_TRUE(failures.empty());
}

// --- Control hand-over -------------------------------------------------------------------

TEST_F(StreamReceive, ControlsReachTheOwnerInBatchesOfSixteen) {
    auto s = viewer();
    Bytes chunk;
    // Sequence numbers run from 1 to 17, so the check below can prove order across the batch
    // boundary.
    for (std::uint64_t i = 1; i <= 17; ++i) {
        auto m = ZorvikStreamMessage::encode(250, 1, false, inputOf(InputKind::keyDown, i).encode());
        chunk.insert(chunk.end(), m.begin(), m.end());
    }
    s->appendReceived(chunk, s->generation);
    // Controls being delivered still count: 16 posted and one queued make 17.
    EXPECT_EQ(s->receivedControls, 17);
    EXPECT_EQ(s->controlQueue.size(), 1u) << "16 are on their way";
    EXPECT_TRUE(s->drainingControls);
    // Finishing the first batch clears the flag and posts the second, which holds the one
    // remaining control.
    loop().drain();
    ASSERT_EQ(controls.size(), 17u);
    for (std::size_t i = 0; i < 17; ++i)
        EXPECT_EQ(controls[i].first.get<ControlMessage::Input>()->_0.sequence, i + 1);
    EXPECT_EQ(s->receivedControls, 0);
    EXPECT_FALSE(s->drainingControls);
}

// With 64 controls pending, cutting stops and bytes stay buffered; delivery then starts it again
// without losing a message.
TEST_F(StreamReceive, SixtyFourUndeliveredControlsPauseFraming) {
    auto s = viewer();
    Platform::LogCapture log;
    auto message = ZorvikStreamMessage::encode(250, 1, false, inputOf(InputKind::keyDown).encode());
    Bytes chunk;
    for (int i = 0; i < 65; ++i) chunk.insert(chunk.end(), message.begin(), message.end());
    s->appendReceived(chunk, s->generation);
    EXPECT_EQ(s->receivedControls, 64);
    EXPECT_EQ(s->receiveBuffer.buffered(), message.size()) << "the 65th waits in the buffer";
    EXPECT_TRUE(log.contains("zorvikStream_control_backpressure mode=webRTC pending=64"));
    // The first finished batch lowers the count from 64 to 48, which lets the 65th be cut from the
    // buffer.
    loop().drain();
    EXPECT_EQ(controls.size(), 65u);
    EXPECT_EQ(s->receiveBuffer.buffered(), 0u);
    // Reaches the limit a second time to show that the notice is not repeated.
    s->appendReceived(chunk, s->generation);
    loop().drain();
    EXPECT_EQ(controls.size(), 130u);
    int lines = 0;
    for (auto& l : log.lines()) lines += l.find("zorvikStream_control_backpressure") != std::string::npos;
    EXPECT_EQ(lines, 1) << "once per generation";
}

TEST_F(StreamReceive, ResetDropsABatchOnItsWay) {
    auto s = viewer();
    // The first control is posted at once as a batch of one, while the other two stay queued
    // behind it.
    for (int i = 0; i < 3; ++i) feed(*s, 250, inputOf(InputKind::keyDown).encode());
    s->reset();
    // A marker value: if the old batch still reported itself finished, it would drop to 4.
    s->receivedControls = 5;
    loop().drain();
    EXPECT_TRUE(controls.empty());
    EXPECT_EQ(s->receivedControls, 5);
}

// Mouse moves and host pointer messages carry the flag, a button press does not.
TEST_F(StreamReceive, PointerFlag) {
    auto s = viewer();
    feed(*s, 250, inputOf(InputKind::mouseMove).encode());
    feed(*s, 250, ControlMessage{ControlMessage::HostPointer{}}.encode());
    feed(*s, 250, inputOf(InputKind::mouseDown).encode());
    loop().drain();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_TRUE(controls[0].second);
    EXPECT_TRUE(controls[1].second);
    EXPECT_FALSE(controls[2].second);
}

// --- Receive buffer ------------------------------------------------------------------------

TEST_F(StreamReceive, BufferLimits) {
    const std::string backlog = "화면 수신 처리가 지연돼 연결을 종료했어요.";
    struct Case {
        bool host;
        std::size_t limit;
    };
    // The host's limit is 512 KiB. The viewer's is 33,554,432 bytes of video, a 14-byte header and
    // 65,536 bytes of a following read.
    for (auto c : {Case{true, 524'288}, Case{false, 33'619'982}}) {
        SCOPED_TRACE(c.limit);
        failures.clear();
        auto s = c.host ? host() : viewer();
        s->receivedControls = 64; // framing paused: everything stays buffered
        s->appendReceived(Bytes(c.limit, 0), s->generation);
        // Exactly at the limit is still accepted; the single byte added next is what ends the
        // stream.
        EXPECT_TRUE(failures.empty() && s->offer);
        s->appendReceived(Bytes(1, 0), s->generation);
        loop().drain();
        EXPECT_EQ(failures, std::vector<std::string>{backlog});
    }
}

TEST_F(StreamReceive, LargestVideoFollowedByTheNextReadFits) {
    auto s = viewer();
    int frames = 0;
    s->onVideo = [&](const ZorvikStreamVideoFrame&, const std::string&) { ++frames; };
    auto chunk = ZorvikStreamMessage::encode(1, 1, true, Bytes(33'554'432, 1));
    auto next = ZorvikStreamMessage::encode(1, 2, false, Bytes(70'000, 2));
    // Adds the first 65,536 bytes of a message that is 70,014 bytes long, so it cannot be
    // completed and must stay buffered.
    chunk.insert(chunk.end(), next.begin(), next.begin() + 65'536);
    ASSERT_EQ(chunk.size(), 33'619'982u);
    s->appendReceived(chunk, s->generation);
    loop().drain();
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(frames, 1);
    // The full frame has left the buffer and exactly the unfinished part remains.
    EXPECT_EQ(s->receiveBuffer.buffered(), 65'536u);
}

TEST_F(StreamReceive, HostPayloadCapAndRemainders) {
    auto s = host();
    auto m = ZorvikStreamMessage::encode(13, 1, false, {});
    auto next = ZorvikStreamMessage::encode(13, 2, false, Bytes(20, 0));
    Bytes chunk = m;
    // 13 bytes are one short of a header, so the cutter cannot know the length yet and has to
    // wait.
    chunk.insert(chunk.end(), next.begin(), next.begin() + 13);
    s->appendReceived(chunk, s->generation);
    EXPECT_EQ(s->receiveBuffer.buffered(), 13u) << "a 13-byte remainder waits";
    s->appendReceived(Bytes(next.begin() + 13, next.end()), s->generation);
    EXPECT_EQ(s->receiveBuffer.buffered(), 0u);
    EXPECT_TRUE(failures.empty());
    Bytes header = ZorvikStreamMessage::encode(250, 1, false, Bytes(32'769, ' '));
    // Only the 14 header bytes are sent: the host refuses the declared 32,769 bytes without
    // waiting for the payload.
    s->appendReceived(ByteView(header).first(14), s->generation);
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{"수신한 화면 데이터 형식이 올바르지 않아요."});
}

// In udp mode a frame on the byte stream is refused before handleMessage sees it, with a failure
// text of its own.
TEST_F(StreamReceive, UDPModeRefusesVideoOnTheByteStream) {
    auto s = viewer();
    s->mode = ZorvikStreamTransport::udp;
    feed(*s, 1, Bytes(10, 1));
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{"UDP 모드에서 다른 경로의 영상 데이터를 거부했어요."});
}

TEST_F(StreamReceive, AFailureInsideTheFramerEndsFraming) {
    auto s = viewer();
    Bytes chunk = ZorvikStreamMessage::encode(12, 1, false, {}); // unsupported: the run ends
    auto control = ZorvikStreamMessage::encode(250, 1, false, inputOf(InputKind::keyDown).encode());
    chunk.insert(chunk.end(), control.begin(), control.end());
    // Both messages arrive in one append, so the control is already buffered when the first one
    // ends the run.
    s->appendReceived(chunk, s->generation);
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{unsupported});
    EXPECT_TRUE(controls.empty());
    // The replacement was put off while the cutter was running and made right after it, so the
    // control was never cut.
    EXPECT_EQ(s->receiveBuffer.buffered(), 0u) << "the reset emptied the buffer";
    EXPECT_EQ(s->receivedControls, 0);
}
