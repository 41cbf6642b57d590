#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "testing/ThreadNice.h"
#include <future>

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using ST = ZorvikStreamStutterTest;
using Platform::seconds;

namespace {

struct StreamLifecycle : StreamFixture {};

ControlMessage input(InputKind kind) {
    InputEvent e;
    e.sessionID = UUID::random();
    e.epoch = UUID::random();
    e.sequence = 1;
    e.kind = kind;
    e.createdAtMS = 1;
    return ControlMessage{ControlMessage::Input{e}};
}

std::int64_t framedSize(const ControlMessage& m) { return std::int64_t(m.encode().size() + ZorvikStreamMessage::headerSize); }

void setInputBytes(ZorvikStreamStream& s, std::int64_t bytes) {
    std::lock_guard guard(s.lock);
    s.inputBytes = bytes;
}
std::int64_t inputBytes(ZorvikStreamStream& s) {
    std::lock_guard guard(s.lock);
    return s.inputBytes;
}

} // namespace

TEST(PeerTransportLoss, RawValues) {
    EXPECT_EQ(causeWord(PeerTransportLoss::controlChannel), "control_channel_closed");
    EXPECT_EQ(causeWord(PeerTransportLoss::streamChannel), "stream_channel_closed");
    EXPECT_EQ(causeWord(PeerTransportLoss::videoChannel), "video_channel_closed");
    EXPECT_EQ(causeWord(PeerTransportLoss::peerFailed), "peer_failed");
    EXPECT_EQ(causeWord(PeerTransportLoss::peerClosed), "peer_closed");
    EXPECT_EQ(causeWord(PeerTransportLoss::recoveryTimeout), "recovery_timeout");
}

TEST_F(StreamLifecycle, CreationGivesTheInitialState) {
    auto s = make(true);
    EXPECT_TRUE(s->host);
    EXPECT_NE(s->generation, s->inputGeneration) << "until the first reset";
    EXPECT_EQ(s->mode, ZorvikStreamTransport::tcp);
    EXPECT_EQ(s->route, "연결 중");
    EXPECT_EQ(s->configurationReport, "HEVC 설정 확인 중");
    EXPECT_EQ(s->s2.target, 10'000'000);
    EXPECT_EQ(s->s2.ceiling, 30'000'000);
    EXPECT_EQ(s->s2.reason, "시작 전송량");
    EXPECT_EQ(s->s2Admission.resumeAt, -ZorvikStreamStream::infinity);
    EXPECT_EQ(s->udpTokens, 4000.0);
    EXPECT_EQ(s->udpReassembly.next, 1);
    EXPECT_EQ(s->s2Reassembly.next, 1u);
    EXPECT_EQ(s->recheckInterval, 30.0);
    EXPECT_EQ(s->enginePixelRate, 400'000'000.0);
    EXPECT_EQ(s->baselineRTT, ZorvikStreamStream::infinity);
    EXPECT_EQ(s->lastAlternateAck, -ZorvikStreamStream::infinity);
    EXPECT_TRUE(s->needsKeyframe && s->firstKeyframe && s->udpNeedsKeyframe && s->s2ReceiverNeedsKey);
    EXPECT_TRUE(s->referenceScaler) << "the default scaler over libyuv";
    EXPECT_FALSE(s->ready || s->stopped || s->inputReady);
    EXPECT_FALSE(make(false)->host);
}

TEST_F(StreamLifecycle, OfferDeliveredAfterAResetIsDropped) {
    auto s = make();
    s->startOnQueue(settings());
    s->reset();
    loop().drain();
    EXPECT_TRUE(offers.empty());
}

TEST_F(StreamLifecycle, FailureFollowedByANewStartIsNotReported) {
    auto s = make();
    s->startOnQueue(settings());
    s->fail("gone", std::nullopt);
    s->startOnQueue(settings());
    loop().drain();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(transportFailures.empty());
    EXPECT_EQ(offers.size(), 1u) << "only the second run's offer";
    EXPECT_EQ(offers[0].id, s->offer->id);
}

TEST_F(StreamLifecycle, FailureReachesExactlyOneCallback) {
    auto s = make();
    Platform::LogCapture log;
    s->startOnQueue(settings());
    s->fail("화면 제어 연결이 종료됐어요.", PeerTransportLoss::streamChannel);
    loop().drain();
    EXPECT_TRUE(failures.empty());
    ASSERT_EQ(transportFailures.size(), 1u);
    EXPECT_EQ(transportFailures[0], std::pair(std::string("화면 제어 연결이 종료됐어요."), PeerTransportLoss::streamChannel));
    EXPECT_TRUE(log.contains("zorvikStream_failure mode=webRTC reason=화면 제어 연결이 종료됐어요."));
    EXPECT_FALSE(s->hostPlan);

    transportFailures.clear();
    s->onTransportFailure = nullptr;
    s->fail("lost", PeerTransportLoss::streamChannel);
    loop().drain();
    EXPECT_EQ(failures, std::vector<std::string>{"lost"}) << "a loss without onTransportFailure reaches onFailure";
}

TEST_F(StreamLifecycle, ClientIdentityOnlyOnTheViewer) {
    auto host = make(true);
    EXPECT_FALSE(host->installClientIdentity(std::nullopt));
    EXPECT_FALSE(host->installClientIdentity(ZorvikStreamTLSIdentity::generate()));
    {
        std::lock_guard guard(host->lock);
        EXPECT_FALSE(host->identity);
    }
    auto viewer = make(false);
    ASSERT_TRUE(viewer->installClientIdentity(std::nullopt));
    Bytes first;
    {
        std::lock_guard guard(viewer->lock);
        ASSERT_TRUE(viewer->identity);
        first = viewer->identity->fingerprint;
        EXPECT_EQ(first.size(), 32u);
    }
    auto given = ZorvikStreamTLSIdentity::generate();
    ASSERT_TRUE(viewer->installClientIdentity(given));
    {
        std::lock_guard guard(viewer->lock);
        EXPECT_EQ(viewer->identity->fingerprint, given->fingerprint);
    }
    viewer->close();
    loop().drain();
    std::lock_guard guard(viewer->lock);
    EXPECT_FALSE(viewer->identity);
    EXPECT_TRUE(viewer->stopped);
}

// The stream's own queue is user-interactive (nice -10) where the process may raise a thread.
TEST(StreamQueue, RunsAtUserInteractivePriority) {
    const bool allowed = Testing::processMayRaiseThreads();
    const int base = Testing::niceOfThisThread();
    auto s = ZorvikStreamStream::create(true);
    auto niceOnQueue = std::make_shared<std::promise<int>>(); // outlives a late job
    s->queue->async([niceOnQueue] { niceOnQueue->set_value(Testing::niceOfThisThread()); });
    auto future = niceOnQueue->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int nice = future.get();
    if (!allowed) {
        EXPECT_EQ(nice, base) << "refused: the queue keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(nice, std::min(base, -10));
}

TEST_F(StreamLifecycle, SettersRunOnTheQueue) {
    auto host = make(true);
    auto viewer = make(false);
    for (auto& s : {host, viewer}) {
        s->setS2Test(true);
        s->setGameMode(true);
        s->setS2DeadlineSupported(true);
        s->setS2RecoverySupported(true);
        s->setViewerBackgroundUntil(12.5);
    }
    EXPECT_FALSE(viewer->gameMode) << "not before the queue ran";
    loop().drain();
    EXPECT_EQ(host->stutterTest, ST::off) << "a host takes its test from the plan";
    EXPECT_EQ(viewer->stutterTest, ST::s2);
    for (auto& s : {host, viewer}) {
        EXPECT_TRUE(s->gameMode && s->s2DeadlineSupported && s->s2RecoverySupported);
        EXPECT_EQ(s->viewerBackgroundUntil, 12.5);
    }
    viewer->setS2Test(false);
    loop().drain();
    EXPECT_EQ(viewer->stutterTest, ST::off);
}

TEST_F(StreamLifecycle, S2DeadlineNeedsEveryCondition) {
    auto s = make(false);
    auto active = [&] {
        s->s2ReliableRecovery = false;
        s->s2DeadlineSupported = true;
        ZorvikStreamOffer o;
        o.s2DeadlineVersion = 1;
        s->offer = o;
        s->stutterTest = ST::s2;
        s->mode = ZorvikStreamTransport::webRTC;
    };
    active();
    EXPECT_TRUE(s->s2DeadlineActive());
    std::vector<std::pair<const char*, std::function<void()>>> breaks{
        {"reliable recovery", [&] { s->s2ReliableRecovery = true; }},
        {"unsupported", [&] { s->s2DeadlineSupported = false; }},
        {"no offer", [&] { s->offer.reset(); }},
        {"no version", [&] { s->offer->s2DeadlineVersion.reset(); }},
        {"version 2", [&] { s->offer->s2DeadlineVersion = 2; }},
        {"other test", [&] { s->stutterTest = ST::pacedBacklog; }},
        {"udp", [&] { s->mode = ZorvikStreamTransport::udp; }},
    };
    for (auto& [name, change] : breaks) {
        active();
        change();
        EXPECT_FALSE(s->s2DeadlineActive()) << name;
    }
}

TEST_F(StreamLifecycle, StopVideoResetsWithoutCallbacks) {
    auto s = readyHost();
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
    }
    auto run = s->generation;
    s->stopVideo();
    {
        std::lock_guard guard(s->lock);
        EXPECT_FALSE(s->inputReady);
        EXPECT_FALSE(s->captureAllowed);
    }
    loop().drain();
    EXPECT_NE(s->generation, run);
    EXPECT_FALSE(s->ready);
    EXPECT_FALSE(s->hostPlan);
    EXPECT_FALSE(s->stopped);
    EXPECT_TRUE(failures.empty() && transportFailures.empty());
    s->start(settings());
    loop().drain();
    EXPECT_TRUE(s->hostPlan) << "a stopped video starts again";
}

TEST_F(StreamLifecycle, DestroyedStreamIgnoresQueuedWork) {
    auto s = make();
    s->start(settings());
    s->requestKeyframe();
    std::weak_ptr<ZorvikStreamStream> weak = s;
    s.reset();
    TearDown();
    // Work on the stream's worker threads locks its weak reference for a
    // moment, so the last reference may go a little after the loop drains.
    EXPECT_TRUE(loop().runUntil([&] { return weak.expired(); }, Platform::seconds(10)));
    loop().drain();
    EXPECT_TRUE(offers.empty());
}

// --- Control messages over the stream -----------------------------------------------

TEST_F(StreamLifecycle, ControlSendsNeedAReadyStream) {
    auto s = make();
    s->startOnQueue(settings());
    EXPECT_FALSE(s->sendControl(input(InputKind::keyDown)));
    s->markReady();
    EXPECT_TRUE(s->sendControl(input(InputKind::keyDown)));
}

TEST_F(StreamLifecycle, ControlBudgetsByKind) {
    auto s = readyHost();
    struct Case {
        InputKind kind;
        std::int64_t budget;
    };
    for (auto c : {Case{InputKind::mouseMove, 2048}, Case{InputKind::gamepad, 4096}, Case{InputKind::keyDown, 65536}}) {
        auto m = input(c.kind);
        auto size = framedSize(m);
        setInputBytes(*s, c.budget - size + 1);
        EXPECT_FALSE(s->sendControl(m)) << int(c.kind);
        setInputBytes(*s, c.budget - size);
        EXPECT_TRUE(s->sendControl(m)) << int(c.kind);
        EXPECT_EQ(inputBytes(*s), c.budget);
    }
    // With 2,000 bytes in flight a pointer move is refused and a key of the same size goes.
    auto move = input(InputKind::mouseMove);
    auto key = input(InputKind::keyDown);
    std::get<ControlMessage::Input>(key.value)._0.sequence = 100; // "keyDown" is two letters shorter
    ASSERT_EQ(framedSize(move), framedSize(key));
    setInputBytes(*s, 2000);
    EXPECT_FALSE(s->sendControl(move));
    EXPECT_TRUE(s->sendControl(key));
    ControlMessage other{ControlMessage::RetryCapture{UUID::random()}};
    setInputBytes(*s, 65536 - framedSize(other));
    EXPECT_TRUE(s->sendControl(other)) << "every other message has 65,536 bytes";
}

TEST_F(StreamLifecycle, ControlJSONLimit) {
    auto s = readyHost();
    auto clipboard = [](std::size_t jsonSize) {
        ControlMessage m{ControlMessage::ClipboardText{UUID::random(), ""}};
        auto base = m.encode().size();
        std::get<ControlMessage::ClipboardText>(m.value)._1 = std::string(jsonSize - base, 'a');
        return m;
    };
    auto fits = clipboard(32768);
    auto over = clipboard(32769);
    ASSERT_EQ(fits.encode().size(), 32768u);
    ASSERT_EQ(over.encode().size(), 32769u);
    EXPECT_FALSE(s->sendControl(over));
    EXPECT_EQ(inputBytes(*s), 0);
    EXPECT_TRUE(s->sendControl(fits));
    EXPECT_EQ(inputBytes(*s), 32768 + 14);
}

TEST_F(StreamLifecycle, ControlMessageIsFramedOnTheChannelAndReleasesItsBudget) {
    auto s = readyHost();
    auto m = input(InputKind::keyDown);
    double before = Platform::wallSecondsSince1970();
    ASSERT_TRUE(s->sendControl(m));
    auto size = framedSize(m);
    EXPECT_EQ(inputBytes(*s), size);
    loop().drain();
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    auto frames = carried();
    auto header = ZorvikStreamMessage::parse(ByteView(frames[0]).first(14));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kind, 250);
    EXPECT_FALSE(header->keyframe);
    EXPECT_EQ(header->timestamp, before) << "wall-clock seconds since 1970";
    EXPECT_EQ(Bytes(frames[0].begin() + 14, frames[0].end()), m.encode());
    EXPECT_EQ(channel->messages()[0].size(), std::size_t(size) + 36);
    EXPECT_TRUE(drainChannel([&] { return inputBytes(*s) == 0; })) << "the completion gives the budget back";
    EXPECT_EQ(s->inflight, 0);
    EXPECT_EQ(s->pendingBytes, 0);
}

TEST_F(StreamLifecycle, ControlCompletionOfAnOlderRunChangesNothing) {
    auto s = readyHost();
    ASSERT_TRUE(s->sendControl(input(InputKind::keyDown)));
    loop().drain();
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    s->reset();
    EXPECT_EQ(inputBytes(*s), 0);
    setInputBytes(*s, 500);
    s->inflight = 3;
    // The old send completes now.
    channel->setBuffered(0);
    s->rtc->channelStateChanged();
    s->rtc->drainQueue();
    EXPECT_EQ(s->rtc->snapshot().completions, 0u) << "the old send has completed";
    loop().drain();
    EXPECT_EQ(inputBytes(*s), 500);
    EXPECT_EQ(s->inflight, 3);
}

TEST_F(StreamLifecycle, ControlQueuedBeforeAResetIsDropped) {
    auto s = readyHost();
    ASSERT_TRUE(s->sendControl(input(InputKind::keyDown)));
    s->reset();
    s->markReady();
    loop().drain();
    s->rtc->drainQueue();
    EXPECT_EQ(channel->count(), 0u);
    EXPECT_EQ(s->inflight, 0);
}

TEST_F(StreamLifecycle, KeyframeRequestOnlyWhenReady) {
    auto s = make();
    s->startOnQueue(settings());
    s->rtc->attach(channel);
    s->requestKeyframe();
    loop().drain();
    s->rtc->drainQueue();
    EXPECT_EQ(channel->count(), 0u);
    s->markReady();
    s->requestKeyframe();
    loop().drain();
    ASSERT_TRUE(loop().runUntil([&] { return channel->count() == 1; }, seconds(5)));
    auto frames = carried();
    EXPECT_EQ(frames[0].size(), 14u);
    auto header = ZorvikStreamMessage::parse(frames[0]);
    EXPECT_EQ(header->kind, 249);
    EXPECT_EQ(header->length, 0u);
    EXPECT_EQ(header->timestamp, Platform::wallSecondsSince1970());
}

// --- Reset ----------------------------------------------------------------------------

namespace {

using Stream = ZorvikStreamStream;
const UUID fixedID = UUID::random();
struct FieldCheck {
    const char* name;
    std::function<void(Stream&)> dirty;
    std::function<bool(const Stream&, const Stream&)> same;
};

template <class T> bool eq(const T& a, const T& b) { return a == b; }
bool sameCadence(const ZorvikStreamCadenceWindow& a, const ZorvikStreamCadenceWindow& b) {
    return a.previous == b.previous && a.count == b.count && a.maximumGapMS == b.maximumGapMS && a.events == b.events &&
           a.omittedEvents == b.omittedEvents && a.buckets == b.buckets;
}

#define FIELD(f, value) FieldCheck{#f, [](Stream& s) { s.f = value; }, [](const Stream& a, const Stream& b) { return eq(a.f, b.f); }}
#define CHECK(f, dirtyBody, sameBody) FieldCheck{#f, [](Stream & s) dirtyBody, [](const Stream& a, const Stream& b) sameBody}

// Every field the reset table names: set to something else, then back to a new stream's value.
std::vector<FieldCheck> resetFields() {
    return {
        CHECK(advancedQueue, { s.advancedQueue.chunkBytes = 4096; s.advancedQueue.frameLimit = 3; },
              { return a.advancedQueue.encode() == b.advancedQueue.encode(); }),
        CHECK(s2, { s.s2.configure(20'000'000, false); s.s2.target = 5; s.s2.reason = "x"; s.s2.healthySince = 1; }, { return a.s2 == b.s2; }),
        FIELD(s2Updating, true), FIELD(s2AdmissionPaused, true), FIELD(s2UpdateFailures, 3), FIELD(s2LiveUpdates, 4),
        FIELD(s2RetryAfter, 5.0), FIELD(s2LastAttempt, 6.0),
        CHECK(s2Admission, { s.s2Admission.paused = true; s.s2Admission.pausedSince = 2; s.s2Admission.resumeAt = 3; s.s2Admission.maximumPause = 1; },
              { return a.s2Admission == b.s2Admission; }),
        CHECK(s2Baseline, { s.s2Baseline.record(true, 0.02, 1); s.s2Baseline.path = "p"; s.s2Baseline.reference = 0.01; },
              { return a.s2Baseline == b.s2Baseline; }),
        FIELD(icePathIdentity, std::optional<std::string>("pair")), FIELD(iceRTT, std::optional<Stream::TimedRTT>(Stream::TimedRTT{12, 3})),
        FIELD(iceUDP, std::optional<bool>(true)),
        CHECK(s2Reassembly, { s.s2Reassembly.next = 9; s.s2Reassembly.retired = 2; s.s2Reassembly.lost = 3; s.s2Reassembly.recovered = 4; },
              { return a.s2Reassembly.next == b.s2Reassembly.next && a.s2Reassembly.retired == b.s2Reassembly.retired &&
                       a.s2Reassembly.lost == b.s2Reassembly.lost && a.s2Reassembly.recovered == b.s2Reassembly.recovered &&
                       a.s2Reassembly.frames.size() == b.s2Reassembly.frames.size(); }),
        FIELD(s2Sequence, 5u), FIELD(s2Retired, 6u), FIELD(s2Received, 7u), FIELD(s2RemoteReceived, 8u), FIELD(s2ReceiverNeedsKey, false),
        FIELD(s2LocalExpired, 9), FIELD(s2LastKeyRequest, 10.0), FIELD(s2ReliableRecovery, true), FIELD(lastVideoReceivedAt, 11.0),
        FIELD(s2RecoveryRequestedAt, 12.0), FIELD(s2LostAtLastVideo, 13),
        CHECK(s1Metrics, { s.s1Metrics["a"] = 1; }, { return a.s1Metrics == b.s1Metrics; }),
        FIELD(s1MetricsAt, 14.0), FIELD(s1RecoveryCount, 15),
        FIELD(advancedVideoOperation, std::optional<UUID>(UUID::random())),
        FIELD(ready, true),
        FIELD(udpSequence, 16u),
        CHECK(udpReassembly, { s.udpReassembly.next = 3; s.udpReassembly.lost = 2; s.udpReassembly.needsResync = true; s.udpReassembly.storage = 9; },
              { return a.udpReassembly.next == b.udpReassembly.next && a.udpReassembly.lost == b.udpReassembly.lost &&
                       a.udpReassembly.recovered == b.udpReassembly.recovered &&
                       a.udpReassembly.needsResync == b.udpReassembly.needsResync &&
                       a.udpReassembly.storage == b.udpReassembly.storage && a.udpReassembly.frames.size() == b.udpReassembly.frames.size(); }),
        FIELD(udpNeedsKeyframe, false), FIELD(udpLastRequest, 17.0),
        CHECK(udpBatches, { s.udpBatches.push_back({{Bytes{1}}, 0, nullptr}); }, { return a.udpBatches.size() == b.udpBatches.size(); }),
        FIELD(udpWriting, true), FIELD(udpReceivedAt, 18.0), FIELD(udpTokens, 5.0), FIELD(udpTokenAt, 19.0), FIELD(udpHeartbeatAt, 20.0),
        FIELD(udpFeedbackAt, 21.0), FIELD(udpFeedbackFrames, 22), FIELD(udpFeedbackVideoBytes, 23),
        FIELD(udpDeliveredRate, std::optional<Stream::DeliveredRate>(Stream::DeliveredRate{1, 2})), FIELD(udpFeedbackLost, 24),
        FIELD(udpFeedbackRecovered, 25),
        CHECK(attemptedCandidates, { s.attemptedCandidates.insert({"1.2.3.4", 4000, ZorvikStreamTCPCandidate::Kind::publicAddress}); },
              { return a.attemptedCandidates == b.attemptedCandidates; }),
        CHECK(redialledCandidates, { s.redialledCandidates.insert({"1.2.3.4", 4000, ZorvikStreamTCPCandidate::Kind::publicAddress}); },
              { return a.redialledCandidates == b.redialledCandidates; }),
        CHECK(handshakenConnections, { s.handshakenConnections.insert(reinterpret_cast<const ZorvikStreamDirectConnection*>(&fixedID)); },
              { return a.handshakenConnections.size() == b.handshakenConnections.size(); }),
        CHECK(offer, { s.offer = ZorvikStreamOffer{}; }, { return a.offer == b.offer; }),
        CHECK(receiveBuffer, { s.receiveBuffer.append(Bytes(5, 1), 1); },
              { return a.receiveBuffer.buffered() == b.receiveBuffer.buffered() &&
                       a.receiveBuffer.ledger().bytes == b.receiveBuffer.ledger().bytes &&
                       a.receiveBuffer.ledger().spans == b.receiveBuffer.ledger().spans; }),
        CHECK(frameClock, { s.frameClock.lower = 1; s.frameClock.anchor = 2; }, { return a.frameClock == b.frameClock; }),
        CHECK(timingPings, { s.timingPings.push_back(1); }, { return a.timingPings == b.timingPings; }),
        CHECK(lastFrameStamp, { s.lastFrameStamp.next(5); }, { return a.lastFrameStamp.last() == b.lastFrameStamp.last(); }),
        FIELD(parameters, std::optional<ZorvikStreamParameterSets>(ZorvikStreamParameterSets{})),
        FIELD(lastParameters, std::optional<ZorvikStreamParameterSets>(ZorvikStreamParameterSets{})),
        FIELD(needsKeyframe, false), FIELD(firstKeyframe, false), FIELD(keyframeWanted, true),
        FIELD(appliedStutterTest, std::optional<ZorvikStreamStutterTest>(ZorvikStreamStutterTest::s2)),
        FIELD(recoveryBegan, std::optional<double>(3)), FIELD(lastRecoveryTrace, 26.0), FIELD(backlogAgeRecoveries, 27),
        FIELD(backlogByteRecoveries, 28), FIELD(backlogFrameRecoveries, 29), FIELD(viewerKeyframeRequests, 30),
        FIELD(maximumRecoveryWaitMS, 31.0),
        FIELD(inflight, 32), FIELD(pendingBytes, 33),
        CHECK(videoBacklog, { s.videoBacklog.append(100, true, 1); },
              { return a.videoBacklog.entries == b.videoBacklog.entries && a.videoBacklog.nextID == b.videoBacklog.nextID &&
                       a.videoBacklog.bytes == b.videoBacklog.bytes && a.videoBacklog.keyframeBytes == b.videoBacklog.keyframeBytes; }),
        FIELD(backlogFloor, 34),
        CHECK(encodedCadence, { s.encodedCadence.record(10, true, 1, 0); s.encodedCadence.record(10, true, 2, 0); },
              { return sameCadence(a.encodedCadence, b.encodedCadence); }),
        CHECK(receivedCadence, { s.receivedCadence.record(10, true, 1, 0); s.receivedCadence.record(10, true, 2, 0); },
              { return sameCadence(a.receivedCadence, b.receivedCadence); }),
        FIELD(gameDroppedFrames, 35), FIELD(gameRecoveries, 36), FIELD(gameKeyframes, 37), FIELD(maximumVideoFrames, 38),
        FIELD(maximumVideoBytes, 39), FIELD(maximumVideoAgeMS, 40.0), FIELD(maximumKeyframeBytes, 41), FIELD(maximumEncodeMS, 42.0),
        FIELD(maximumEncodeHandoffMS, 43.0), FIELD(maximumEnqueueMS, 44.0), FIELD(lastKeyframeRequest, 45.0),
        FIELD(receivedControls, 46),
        CHECK(controlQueue, { s.controlQueue.push_back({ControlMessage{ControlMessage::RetryCapture{UUID::random()}}, true}); },
              { return a.controlQueue.size() == b.controlQueue.size(); }),
        FIELD(drainingControls, true), FIELD(readPending, true), FIELD(readEnded, true), FIELD(loggedControlBackpressure, true),
        FIELD(receivedFrames, 47), FIELD(receivedBytes, 48),
        FIELD(healthRTTReportedAt, 49.0), FIELD(rttMS, std::optional<double>(50)), FIELD(receiveToEnqueueMS, std::optional<double>(51)),
        FIELD(lastReport, 52.0), FIELD(lastPing, 53.0), FIELD(receivedVideoBytes, 54), FIELD(lastAcknowledgedVideoBytes, 55),
        FIELD(lastDeliveryReport, 56.0), FIELD(alternateAckPending, true), FIELD(lastAlternateAck, 57.0),
        CHECK(delivery, { s.delivery.recordSent(100, 1); s.delivery.acknowledge(50); },
              { return a.delivery.sent == b.delivery.sent && a.delivery.acknowledged == b.delivery.acknowledged &&
                       a.delivery.entries == b.delivery.entries; }),
        CHECK(deliveredRate, { s.deliveredRate.baseline.emplace(); s.deliveredRate.baseline->bytes = 1; s.deliveredRate.latest.emplace(); s.deliveredRate.latest->bps = 3; },
              { return a.deliveredRate.baseline == b.deliveredRate.baseline && a.deliveredRate.latest == b.deliveredRate.latest; }),
        FIELD(deliveryFeedback, true), FIELD(deliveryProgressAt, 58.0), FIELD(baselineRTT, 0.02),
        CHECK(adaptiveQuality, { s.adaptiveQuality.level = 3; s.adaptiveQuality.bad = 1; s.adaptiveQuality.sampledAt = 2; s.adaptiveQuality.deliveredCeiling = 9; },
              { return a.adaptiveQuality.level == b.adaptiveQuality.level && a.adaptiveQuality.bad == b.adaptiveQuality.bad &&
                       a.adaptiveQuality.severe == b.adaptiveQuality.severe && a.adaptiveQuality.healthy == b.adaptiveQuality.healthy &&
                       a.adaptiveQuality.sampledAt == b.adaptiveQuality.sampledAt && a.adaptiveQuality.changedAt == b.adaptiveQuality.changedAt &&
                       a.adaptiveQuality.deliveredCeiling == b.adaptiveQuality.deliveredCeiling; }),
        CHECK(reconstructionProbe, { s.reconstructionProbe->setContext(ZorvikStreamVisualContext{}); },
              { return a.reconstructionProbe->context() == b.reconstructionProbe->context(); }),
        FIELD(visualContext, std::optional<ZorvikStreamVisualContext>(ZorvikStreamVisualContext{})),
        CHECK(visualDecision, { s.visualDecision.winner = 1; s.visualDecision.votes = 2; s.visualDecision.lastChange = 3; },
              { return a.visualDecision.context == b.visualDecision.context && a.visualDecision.winner == b.visualDecision.winner &&
                       a.visualDecision.votes == b.visualDecision.votes && a.visualDecision.lastCapture == b.visualDecision.lastCapture &&
                       a.visualDecision.lastChange == b.visualDecision.lastChange; }),
        FIELD(visualEdge, 59), FIELD(visualFeedbackAt, 60.0), FIELD(visualEncodeAt, 61.0),
        FIELD(inputReady, true), FIELD(inputBytes, 62), FIELD(preparingEncoder, true),
        CHECK(captureCadence, { s.captureCadence.record(10, true, 1, 0); s.captureCadence.record(10, true, 2, 0); },
              { return sameCadence(a.captureCadence, b.captureCadence); }),
        FIELD(changingEncoderPolicy, true),
    };
}

// Fields the reset leaves alone: set before the reset, still set after it.
std::vector<FieldCheck> keptFields() {
    return {
        CHECK(hostPlan, { s.hostPlan.emplace(); s.hostPlan->track = "t"; s.hostPlan->clientPin = Bytes(32, 1); }, { return a.hostPlan == b.hostPlan; }),
        FIELD(mode, ZorvikStreamTransport::udp), FIELD(gameMode, true), FIELD(stutterTest, ZorvikStreamStutterTest::s2),
        FIELD(remoteRoute, true), FIELD(route, std::string("원격")), FIELD(rtcReady, true), FIELD(s2VideoReady, true),
        FIELD(s2DeadlineSupported, true), FIELD(reportedFixedRequest, std::optional<UUID>(fixedID)),
        FIELD(captureAllowed, true), FIELD(stopped, true), FIELD(software, true), FIELD(captureChroma, VideoChroma::yuv444),
        FIELD(chromaFallback, true), FIELD(hardwareWidth, 1920), FIELD(hardwareHeight, 1080), FIELD(softwareRestarts, 2),
        FIELD(encodeMS, std::optional<double>(3)), FIELD(initialProbeComplete, true), FIELD(probing, true),
        FIELD(initialSoftwareFallback, true), FIELD(connectedAt, 63.0), FIELD(lastSentAt, 64.0),
        FIELD(viewerBackgroundUntil, std::optional<double>(65)), FIELD(s2RecoverySupported, true),
        FIELD(renewedStalledVideo, true), FIELD(configurationReport, std::string("x")),
    };
}

#undef FIELD
#undef CHECK

} // namespace

TEST_F(StreamLifecycle, ResetRestoresTheTableAndKeepsTheRest) {
    auto fresh = make();
    auto s = make();
    auto reset = resetFields();
    auto kept = keptFields();
    for (auto* list : {&reset, &kept})
        for (auto& f : *list) {
            f.dirty(*s);
            EXPECT_FALSE(f.same(*s, *fresh)) << f.name << " was not changed by the test";
        }
    auto dirty = make();
    for (auto& f : kept) f.dirty(*dirty);
    auto oldGeneration = s->generation;
    auto oldPolicy = s->encoderPolicyRevision;
    auto oldReference = s->referenceRevision;
    auto revision = s->encoderPreparation().revision();
    s->watchdog = s->queue->every(1, 1, [] {});
    auto timers = loop().pendingTimerCount();

    s->reset();

    for (auto& f : reset) EXPECT_TRUE(f.same(*s, *fresh)) << f.name << " not reset";
    for (auto& f : kept) EXPECT_TRUE(f.same(*s, *dirty)) << f.name << " not kept";
    EXPECT_NE(s->generation, oldGeneration);
    EXPECT_EQ(s->inputGeneration, s->generation);
    EXPECT_NE(s->encoderPolicyRevision, oldPolicy);
    EXPECT_NE(s->referenceRevision, oldReference);
    EXPECT_EQ(s->encoderPreparation().revision(), revision + 1);
    EXPECT_FALSE(s->watchdog);
    EXPECT_EQ(loop().pendingTimerCount(), timers - 1);
    EXPECT_EQ(s->lastGameReport, Platform::uptimeSeconds());
}
