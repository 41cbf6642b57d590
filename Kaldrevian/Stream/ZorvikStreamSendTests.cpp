#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include <cstring>

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using ST = ZorvikStreamStutterTest;
using Failure = ZorvikStreamRTCTransport::Failure;
using Platform::seconds;

namespace {

struct StreamSend : StreamFixture {
    int finished = 0;
    int delivered = 0;
    std::function<void()> onFinished() {
        return [this] { ++finished; };
    }
    std::function<void()> onDelivered() {
        return [this] { ++delivered; };
    }
};

Bytes message(std::uint8_t kind, std::size_t payload = 4, double stamp = 123.0) {
    return ZorvikStreamMessage::encode(kind, stamp, false, Bytes(payload, 9));
}

double stampOf(const Bytes& m) { return ZorvikStreamMessage::parse(ByteView(m).first(14))->timestamp; }

} // namespace

TEST_F(StreamSend, NothingWhileNotReady) {
    auto s = make();
    s->rtc->attach(channel);
    s->startOnQueue(settings());
    s->sendMessage(message(250), false, false, onFinished(), onDelivered());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(s->inflight, 0);
    EXPECT_EQ(s->pendingBytes, 0);
    s->rtc->drainQueue();
    EXPECT_EQ(channel->count(), 0u);
}

TEST_F(StreamSend, SmallS2MessagesGoToTheControlChannel) {
    auto s = readyHost(ST::s2);
    for (std::uint8_t kind : {10, 11, 242, 244, 246, 247, 249}) {
        SCOPED_TRACE(int(kind));
        feedback.clear();
        finished = delivered = 0;
        auto m = message(kind, 4096 - 14);
        s->sendMessage(m, false, false, onFinished(), onDelivered());
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(delivered, 1);
        EXPECT_EQ(s->inflight, 0) << "nothing is counted";
        loop().drain();
        ASSERT_EQ(feedback.size(), 1u);
        EXPECT_EQ(feedback[0].offerID, s->offer->id);
        EXPECT_EQ(feedback[0].packet, m);
    }
    feedback.clear();
    std::vector<Bytes> sent;
    for (auto m : {message(250), message(248), message(10, 4096 - 13), message(1)}) {
        s->sendMessage(m, false, false, nullptr, nullptr);
        sent.push_back(m);
    }
    loop().drain();
    EXPECT_TRUE(feedback.empty());
    EXPECT_EQ(s->inflight, 4);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() >= 4; }, seconds(5)));
    EXPECT_EQ(carried(), sent);
}

TEST_F(StreamSend, NoDiversionOutsideTheS2TestOrWithoutAnOffer) {
    auto s = readyHost(ST::pacedBacklog);
    s->sendMessage(message(249), false, false, nullptr, nullptr);
    EXPECT_EQ(s->inflight, 1);
    auto s2 = readyHost(ST::s2);
    s2->offer.reset();
    s2->sendMessage(message(249), false, false, nullptr, nullptr);
    EXPECT_EQ(s2->inflight, 1);
    loop().drain();
    EXPECT_TRUE(feedback.empty());
}

TEST_F(StreamSend, VideoStampsRiseStrictly) {
    auto s = readyHost();
    double now = Platform::uptimeSeconds();
    s->sendMessage(message(1, 100), true, true, nullptr, nullptr);
    s->sendMessage(message(1, 100), true, false, nullptr, nullptr);
    s->sendMessage(message(0, 100), true, false, nullptr, nullptr);      // not kind 1
    s->sendMessage(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false, nullptr, nullptr); // under 14 bytes
    s->sendMessage(message(1, 100), false, false, nullptr, nullptr);     // not sent as video
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 5; }, seconds(5)));
    auto frames = carried();
    EXPECT_EQ(stampOf(frames[0]), now);
    EXPECT_EQ(stampOf(frames[1]), now + 0.000001);
    EXPECT_EQ(stampOf(frames[2]), 123.0);
    EXPECT_EQ(frames[3], (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stampOf(frames[4]), 123.0);
    clock->advance(seconds(1));
    s->sendMessage(message(1, 100), true, false, nullptr, nullptr);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 6; }, seconds(5)));
    EXPECT_EQ(stampOf(carried()[5]), now + 1) << "the uptime once it is ahead";
    s->reset();
    EXPECT_FALSE(s->lastFrameStamp.last()) << "zeroed by the reset";
}

TEST_F(StreamSend, UDPModeLeavesVideoUnstamped) {
    auto s = readyHost();
    s->mode = ZorvikStreamTransport::udp;
    s->sendMessage(message(1, 100), true, false, nullptr, nullptr);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    EXPECT_EQ(stampOf(carried()[0]), 123.0);
}

TEST_F(StreamSend, VideoIsBookedAndReleasedByItsCompletion) {
    auto s = readyHost();
    double now = Platform::uptimeSeconds();
    s->sendMessage(message(1, 986), true, true, onFinished(), onDelivered());
    EXPECT_EQ(s->inflight, 1);
    EXPECT_EQ(s->pendingBytes, 1000);
    ASSERT_EQ(s->videoBacklog.entries.size(), 1u);
    EXPECT_EQ(s->videoBacklog.entries[0].bytes, 1000);
    EXPECT_TRUE(s->videoBacklog.entries[0].keyframe);
    EXPECT_EQ(s->delivery.sent, 1000u);
    EXPECT_EQ(s->gameKeyframes, 1);
    EXPECT_EQ(s->maximumKeyframeBytes, 1000);
    EXPECT_EQ(s->maximumVideoFrames, 1);
    EXPECT_EQ(s->maximumVideoBytes, 1000);
    EXPECT_EQ(s->lastSentAt, now);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    ASSERT_TRUE(drainChannel([&] { return finished == 1; }));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(s->inflight, 0);
    EXPECT_EQ(s->pendingBytes, 0);
    EXPECT_TRUE(s->videoBacklog.entries.empty());
    EXPECT_EQ(s->delivery.sent, 1000u) << "the delivery window waits for the viewer";
}

TEST_F(StreamSend, CompletionOfAnOlderRunOnlyRunsFinished) {
    auto s = readyHost();
    s->sendMessage(message(1, 100), true, false, onFinished(), onDelivered());
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    s->reset();
    s->inflight = 2;
    s->pendingBytes = 7;
    ASSERT_TRUE(drainChannel([&] { return finished == 1; }));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(s->inflight, 2);
    EXPECT_EQ(s->pendingBytes, 7);
}

TEST_F(StreamSend, TCPModeWithoutAConnectionFailsAsynchronously) {
    auto s = make(true); // tcp is the mode a stream starts in
    s->markReady();
    loop().drain();
    Platform::LogCapture log;
    auto m = message(250, 20);
    s->sendMessage(m, false, false, onFinished(), onDelivered());
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(transportFailures.empty());
    EXPECT_EQ(s->inflight, 1);
    loop().drain();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(delivered, 0);
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].first, "화면 전송에 실패했어요. 다시 연결해 주세요.");
    EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::streamChannel);
    EXPECT_TRUE(log.contains("zorvikStream_write_failure host=1 cause=tcpWrite frame=0 bytes=34 pending=0"));
    EXPECT_TRUE(log.contains("zorvikStream_failure mode=tcp reason=화면 전송에 실패했어요. 다시 연결해 주세요."));
    EXPECT_FALSE(s->ready);
}

namespace {
// A direct connection that completes when the test says so.
struct ConnectionDouble : ZorvikStreamDirectConnection {
    std::vector<std::shared_ptr<const Bytes>> sent;
    std::vector<std::function<void(std::optional<ZorvikStreamWriteError>)>> completions;
    int cancelled = 0, cleared = 0;
    void send(std::shared_ptr<const Bytes> m, std::function<void(std::optional<ZorvikStreamWriteError>)> c) override {
        sent.push_back(std::move(m));
        completions.push_back(std::move(c));
    }
    void clearStateHandler() override { ++cleared; }
    void cancel() override { ++cancelled; }
};

// A TCP-mode stream (the mode a stream starts in) made ready on a connection it has adopted.
std::shared_ptr<ConnectionDouble> adoptedAndReady(ZorvikStreamStream& s) {
    auto connection = std::make_shared<ConnectionDouble>();
    s.connection = connection;
    s.connections.push_back(connection);
    s.markReady();
    return connection;
}
} // namespace

TEST_F(StreamSend, TCPModeSendsTheSharedMessageOnTheAdoptedConnection) {
    auto s = make(true);
    auto connection = adoptedAndReady(*s);
    s->sendMessage(message(1, 50), true, true, onFinished(), onDelivered());
    ASSERT_EQ(connection->sent.size(), 1u);
    EXPECT_EQ(connection->sent[0]->size(), 64u);
    EXPECT_EQ(stampOf(*connection->sent[0]), Platform::uptimeSeconds());
    connection->completions[0](std::nullopt);
    loop().drain();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(s->inflight, 0);
    s->sendMessage(message(1, 50), true, false, onFinished(), onDelivered());
    connection->completions[1](ZorvikStreamWriteError{"reset by peer"});
    loop().drain();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(delivered, 1);
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::streamChannel);
    EXPECT_EQ(connection->cancelled, 1) << "the failure's reset cancels it";
    EXPECT_EQ(connection->cleared, 1);
    EXPECT_FALSE(s->connection);
}

// A peer that is killed ends its TCP connection while a frame is still being written: the read's end and the
// write's error come in either order, and the connection's grace for a new one must hold in both.
TEST_F(StreamSend, AWriteFailingAfterTheConnectionWasLostLeavesTheEndToItsGrace) {
    auto s = make(true);
    auto connection = adoptedAndReady(*s);
    s->sendMessage(message(1, 50), true, true, onFinished(), onDelivered());
    ASSERT_EQ(connection->completions.size(), 1u);
    Platform::LogCapture log;
    s->connectionLost(s->generation);
    connection->completions[0](ZorvikStreamWriteError{"broken pipe"});
    loop().drain();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(s->inflight, 0);
    EXPECT_TRUE(log.contains("zorvikStream_write_failure host=1 cause=tcpWrite frame=1 bytes=64 pending=0"));
    EXPECT_TRUE(transportFailures.empty());
    EXPECT_TRUE(failures.empty());
    loop().advance(seconds(7.9));
    EXPECT_TRUE(transportFailures.empty());
    loop().advance(seconds(0.2));
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0].first, "화면 연결이 종료됐어요. 다시 연결해 주세요.");
    EXPECT_EQ(transportFailures[0].second, PeerTransportLoss::streamChannel);
}

TEST_F(StreamSend, WriteFailureCausesAndLosses) {
    using L = std::optional<PeerTransportLoss>;
    struct Case {
        ZorvikStreamStream::SendError error;
        ZorvikStreamTransport mode;
        const char* cause;
        L loss;
    };
    const L stream = PeerTransportLoss::streamChannel;
    const Case cases[] = {
        {Failure::channelNotOpen, ZorvikStreamTransport::webRTC, "channelNotOpen", stream},
        {Failure::channelClosed, ZorvikStreamTransport::webRTC, "channelClosed", stream},
        {Failure::oversizedMessage, ZorvikStreamTransport::webRTC, "oversizedMessage", std::nullopt},
        {Failure::queueLimit, ZorvikStreamTransport::webRTC, "queueLimit", std::nullopt},
        {Failure::sendRejected, ZorvikStreamTransport::webRTC, "sendRejected", stream},
        {Failure::localClose, ZorvikStreamTransport::webRTC, "localClose", std::nullopt},
        {TransportError::closed(), ZorvikStreamTransport::webRTC, "tcpWrite", std::nullopt},
        {ZorvikStreamWriteError{"x"}, ZorvikStreamTransport::tcp, "tcpWrite", stream},
        {ZorvikStreamWriteError{"x"}, ZorvikStreamTransport::udp, "tcpWrite", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cause << " " << ZorvikStreamStream::modeName(c.mode));
        failures.clear();
        transportFailures.clear();
        finished = 0;
        Platform::LogCapture log;
        auto s = make(true);
        s->mode = c.mode;
        s->ready = true; // a write in flight on a ready stream
        s->inflight = 1;
        s->pendingBytes = 30;
        auto m = std::make_shared<const Bytes>(Bytes(30, 1));
        s->finishSend(c.error, m, s->generation, std::nullopt, false, true, onFinished(), onDelivered());
        loop().drain();
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(log.contains(std::string("zorvikStream_write_failure host=1 cause=") + c.cause + " frame=1 bytes=30 pending=0"));
        const std::string text = "화면 전송에 실패했어요. 다시 연결해 주세요.";
        if (c.loss) {
            EXPECT_TRUE(failures.empty());
            ASSERT_EQ(transportFailures.size(), 1u);
            EXPECT_EQ(transportFailures[0], std::pair(text, *c.loss));
        } else {
            EXPECT_TRUE(transportFailures.empty());
            EXPECT_EQ(failures, std::vector<std::string>{text});
        }
    }
    EXPECT_EQ(delivered, 0);
}

TEST_F(StreamSend, RemovingTheLastKeyframeSetsTheBacklogFloor) {
    auto s = make(true);
    auto key = s->videoBacklog.append(5000, true, 1);
    s->videoBacklog.append(300, false, 2);
    auto delta = s->videoBacklog.append(200, false, 3);
    s->inflight = 3;
    auto m = std::make_shared<const Bytes>(Bytes(200, 1));
    s->finishSend(std::nullopt, m, s->generation, delta, false, true, nullptr, nullptr);
    EXPECT_EQ(s->backlogFloor, 0) << "not a keyframe";
    s->finishSend(std::nullopt, std::make_shared<const Bytes>(Bytes(5000, 1)), s->generation, key, true, true, nullptr, nullptr);
    EXPECT_EQ(s->backlogFloor, 300);
    EXPECT_EQ(s->videoBacklog.entries.size(), 1u);
}

TEST_F(StreamSend, S2FeedbackExpiresAfterHalfASecond) {
    auto s = make(true);
    S2Feedback f{UUID::random(), Bytes{249}};
    double now = Platform::uptimeSeconds();
    s->deliverS2Feedback(f, now - 0.5);
    loop().drain();
    EXPECT_TRUE(feedback.empty());
    s->reset(); // deliveries compare with the generation under the lock
    s->deliverS2Feedback(f, now - 0.49);
    loop().drain();
    ASSERT_EQ(feedback.size(), 1u);
    s->deliverS2Feedback(f, now);
    s->reset();
    loop().drain();
    EXPECT_EQ(feedback.size(), 1u) << "dropped after a reset";
}

TEST_F(StreamSend, StatusNoticeFollowsTheRun) {
    auto s = make(true);
    std::vector<std::string> statuses;
    s->onStatus = [&](const std::string& t) { statuses.push_back(t); };
    s->reset();
    s->deliverStatus("a");
    s->deliverStatus("b");
    s->reset();
    s->deliverStatus("c");
    loop().drain();
    EXPECT_EQ(statuses, std::vector<std::string>{"c"});
}

TEST_F(StreamSend, AlternateAcknowledgementCompletion) {
    auto s = readyHost();
    s->sendAlternateAcknowledgement(message(246));
    EXPECT_TRUE(s->alternateAckPending);
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    ASSERT_TRUE(drainChannel([&] { return !s->alternateAckPending; }));
    EXPECT_EQ(s->inflight, 0) << "not counted as a send";
    s->sendAlternateAcknowledgement(message(246));
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 2; }, seconds(5)));
    s->reset();
    s->alternateAckPending = true;
    channel->setBuffered(0);
    s->rtc->channelStateChanged();
    s->rtc->drainQueue();
    EXPECT_EQ(s->rtc->snapshot().completions, 0u);
    loop().drain();
    EXPECT_TRUE(s->alternateAckPending) << "an older run's completion leaves it";
}

// --- Cadence report --------------------------------------------------------------------

namespace {
struct StreamCadence : StreamFixture {
    std::vector<std::string> lines(const Platform::LogCapture& log) {
        std::vector<std::string> out;
        for (auto& r : log.records())
            if (r.category == "ZorvikStreamTransport") out.push_back(r.line);
        return out;
    }
    void fill(ZorvikStreamStream& s) {
        s.gameMode = true;
        {
            std::lock_guard guard(s.lock);
            s.captureCadence.record(100, true, 8.0, 0);
            s.captureCadence.record(100, false, 8.25, 0);
        }
        s.encodedCadence.record(100, true, 8.0, 0);
        s.encodedCadence.record(100, false, 8.125, 0);
        s.maximumEncodeMS = 4.5;
        s.maximumEncodeHandoffMS = 1.25;
        s.maximumEnqueueMS = 2;
        s.videoBacklog.append(700, true, 12);
        s.maximumVideoFrames = 3;
        s.maximumVideoBytes = 9000;
        s.maximumVideoAgeMS = 80;
        s.gameKeyframes = 2;
        s.maximumKeyframeBytes = 6000;
        s.gameDroppedFrames = 1;
        s.gameRecoveries = 1;
        s.backlogAgeRecoveries = 1;
        s.backlogByteRecoveries = 2;
        s.backlogFrameRecoveries = 3;
        s.viewerKeyframeRequests = 4;
        s.maximumRecoveryWaitMS = 33.5;
        s.appliedStutterTest = ZorvikStreamStutterTest::encoder;
    }
};
} // namespace

TEST_F(StreamCadence, HostReportEveryFiveSeconds) {
    auto s = make(true);
    s->lastGameReport = 10;
    fill(*s);
    {
        Platform::LogCapture log;
        EXPECT_NEAR(s->reportCadence(14.9), 4.9, 1e-9);
        EXPECT_TRUE(lines(log).empty());
    }
    Platform::LogCapture log;
    s->reportCadence(15);
    auto got = lines(log);
    ASSERT_EQ(got.size(), 4u) << "no s2 window outside the s2 test";
    EXPECT_EQ(got[0], "game_cadence host=1 game_mode=1 capture_count=2 capture_gap_ms=250 encoded_count=2 "
                      "encoded_gap_ms=125 encode_max_ms=4.5 encode_handoff_max_ms=1.25 rx_count=0 rx_gap_ms=0 "
                      "enqueue_max_ms=2 video_pending=1 video_bytes=700 video_age_ms=3000 video_peak_frames=3 "
                      "video_peak_bytes=9000 video_peak_age_ms=80 keyframes=2 keyframe_max_bytes=6000 dropped=1 recoveries=1");
    EXPECT_EQ(got[1], "stutter_window host=1 test=0 applied_test=2 remote=0 game_mode=1 backlog_age_recoveries=1 "
                      "backlog_byte_recoveries=2 backlog_frame_recoveries=3 viewer_keyframe_requests=4 recovery_wait_max_ms=33.5");
    EXPECT_EQ(got[2].rfind("stutter_intervals stage=capture summary=", 0), 0u) << got[2];
    EXPECT_EQ(got[3].rfind("stutter_intervals stage=encoded summary=", 0), 0u) << got[3];
    EXPECT_EQ(s->lastGameReport, 15);
    // The window starts again; the capture window keeps its last frame.
    EXPECT_EQ(s->maximumEncodeMS, 0);
    EXPECT_EQ(s->maximumEncodeHandoffMS, 0);
    EXPECT_EQ(s->maximumEnqueueMS, 0);
    EXPECT_EQ(s->maximumVideoFrames, 0);
    EXPECT_EQ(s->maximumVideoBytes, 0);
    EXPECT_EQ(s->maximumVideoAgeMS, 0);
    EXPECT_EQ(s->maximumKeyframeBytes, 0);
    EXPECT_EQ(s->gameKeyframes + s->gameDroppedFrames + s->gameRecoveries, 0);
    EXPECT_EQ(s->backlogAgeRecoveries + s->backlogByteRecoveries + s->backlogFrameRecoveries + s->viewerKeyframeRequests, 0);
    EXPECT_EQ(s->maximumRecoveryWaitMS, 0);
    EXPECT_EQ(s->encodedCadence.count, 0);
    EXPECT_EQ(s->encodedCadence.previous, 8.125);
    {
        std::lock_guard guard(s->lock);
        EXPECT_EQ(s->captureCadence.count, 0);
        EXPECT_EQ(s->captureCadence.maximumGapMS, 0);
        EXPECT_EQ(s->captureCadence.previous, 8.25);
    }
    EXPECT_EQ(s->videoBacklog.entries.size(), 1u) << "the backlog itself stays";
}

TEST_F(StreamCadence, S2HostAddsTheS2Window) {
    auto s = make(true);
    s->stutterTest = ZorvikStreamStutterTest::s2;
    s->lastGameReport = 0;
    s->s2AdmissionPaused = true;
    s->s2Admission.paused = true;
    s->s2Admission.pausedSince = 19.5;
    s->baselineRTT = 0.025;
    s->iceRTT = ZorvikStreamStream::TimedRTT{12, 15};
    s->rttMS = 30;
    s->delivery.recordSent(5000, 18);
    s->delivery.acknowledge(1000);
    s->deliveryProgressAt = 19;
    s->s2LocalExpired = 2;
    s->s2LiveUpdates = 3;
    s->s2UpdateFailures = 1;
    Platform::LogCapture log;
    s->reportCadence(20);
    auto got = lines(log);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], "s2_window fixed=0 deadline_video=0 admission_paused=1 pause_ms=500 encoder_target=0 baseline_rtt_ms=25 "
                      "ice_rtt_ms=12 control_rtt_ms=30 local_age_ms=0 delivery_bytes=4000 delivery_age_ms=2000 ack_age_ms=1000 "
                      "expired_frames=2 live_updates=3 update_failures=1");
    s->iceRTT = ZorvikStreamStream::TimedRTT{12, 18.9};
    s->rttMS.reset();
    s->deliveryProgressAt = 0;
    s->s2Admission.paused = false;
    Platform::LogCapture later;
    s->reportCadence(25);
    got = lines(later);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[2].find("pause_ms=0 "), std::string::npos) << got[2];
    EXPECT_NE(got[2].find("ice_rtt_ms=-1 control_rtt_ms=-1 "), std::string::npos) << "an ICE sample over 6 s old: " << got[2];
    EXPECT_NE(got[2].find("ack_age_ms=-1 "), std::string::npos) << got[2];
}

TEST_F(StreamCadence, ViewerWritesOnlyTheReceivedStage) {
    auto s = make(false);
    s->stutterTest = ZorvikStreamStutterTest::s2;
    s->lastGameReport = 0;
    Platform::LogCapture log;
    s->reportCadence(6);
    auto got = lines(log);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].rfind("game_cadence host=0 ", 0), 0u);
    EXPECT_EQ(got[1].rfind("stutter_window host=0 test=6 applied_test=-1 ", 0), 0u) << got[1];
    EXPECT_EQ(got[2].rfind("stutter_intervals stage=received summary=", 0), 0u) << got[2];
}
