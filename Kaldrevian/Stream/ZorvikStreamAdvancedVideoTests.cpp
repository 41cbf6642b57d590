/*
 * Sends advanced-video requests to a ready host stream and checks what comes back: a status, the
 * queue tuning in force, the speed values and the diagnostics. A request passes through
 * applyAdvancedVideo, is either answered on the spot or handed to the encoder, and its answer
 * lands in a list that the tests read by position. The encoder works on a session double, so its
 * speed property can be set and read without real compression hardware. Tests also write stream
 * fields directly to set up a starting state. The last test uses no fixture and checks the frame
 * time floor under a virtual clock.
 */
#include "Kaldrevian/Encoding/tests/FakeCompressionSession.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Task.h"
#include "ZorvikHEVCQuality/ZorvikHEVCQuality.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using Platform::seconds;
namespace PK = Platform::Video::PropertyKey;

namespace {

// A host stream whose encoder runs on a session double with a modifiable speed property.
struct AdvancedVideo : StreamFixture {
    // Built anew for each test, so a speed value left by one test cannot reach the next.
    std::shared_ptr<Kaldrevian::Testing::FakeCompressionSession> session = [] {
        auto s = std::make_shared<Kaldrevian::Testing::FakeCompressionSession>();
        s->supported = std::map<std::string, Platform::Video::SupportedProperty>{
            {std::string(PK::prioritizeEncodingSpeedOverQuality), {true, std::nullopt}}};
        return s;
    }();
    std::optional<Kaldrevian::Testing::ScopedSessionFactory> factory;
    std::shared_ptr<ZorvikStreamStream> s;
    std::shared_ptr<ZorvikStreamHEVCEncoder> encoder;
    // Answers in order of arrival, not of request: a refused second request can sit ahead of the
    // first one's reply.
    std::vector<MacAdvancedVideoResult> answers;

    void SetUp() override {
        StreamFixture::SetUp();
        // The session factory must be in place before the encoder is created below, so that the
        // encoder gets the double.
        factory.emplace(session);
        s = readyHost();
        ASSERT_TRUE(settle(*s));
        ZorvikStreamHEVCEncoder::Configuration c;
        c.width = 128;
        c.height = 72;
        c.software = true;
        encoder = ZorvikStreamHEVCEncoder::create(c);
        // Set after the encoder exists, so a request that asks for nothing has a known value to
        // report: prioritizeSpeed reads false.
        session->properties[std::string(PK::prioritizeEncodingSpeedOverQuality)] = Platform::Video::PropertyValue(false);
        std::lock_guard guard(s->lock);
        s->encoder = encoder;
    }
    void TearDown() override {
        // The order matters: the encoder is stopped and both references to it dropped while the
        // factory still stands, and the factory goes last.
        if (encoder) encoder->invalidate();
        encoder.reset();
        s.reset();
        StreamFixture::TearDown();
        factory.reset();
    }
    void request(std::optional<bool> speed, std::optional<MacVideoQueueTuning> tuning = std::nullopt, bool clear = false) {
        // The callback holds the fixture by plain pointer, so an answer must arrive before the
        // fixture is destroyed.
        s->applyAdvancedVideo(speed, tuning, clear, [this](MacAdvancedVideoResult r) { answers.push_back(std::move(r)); });
    }
    // The encoder answers on its own queue; the reply comes back through the stream queue.
    const MacAdvancedVideoResult& answered(std::size_t n = 1) {
        // n counts answers since the list was last cleared. The returned reference points into the
        // vector, so a later answer or a clear can invalidate it; read it before the next request.
        EXPECT_TRUE(loop().runUntil([&] { return answers.size() >= n; }, seconds(10)));
        s->rtc->drainQueue();
        // The condition never holds, so the loop keeps turning for the 20 ms and work queued
        // behind the answer gets to run.
        loop().runUntil([&] { return false; }, Platform::milliseconds(20));
        return answers.at(n - 1);
    }
    static MacVideoQueueTuning tuning(std::int64_t frameLimit = 0, std::int64_t chunkBytes = 0, std::int64_t congestionAgeMs = 0) {
        MacVideoQueueTuning t;
        t.frameLimit = frameLimit;
        t.chunkBytes = chunkBytes;
        t.congestionAgeMs = congestionAgeMs;
        return t;
    }
};

// These requests contradict themselves or carry a refused value, and the answer comes inside the
// call, which is why the test never runs the loop.
TEST_F(AdvancedVideo, RequestsRefusedBeforeTheEncoder) {
    struct Case {
        const char* name;
        std::optional<bool> speed;
        std::optional<MacVideoQueueTuning> tuning;
        bool clear;
    };
    const Case cases[] = {
        {"speed with a tuning", true, tuning(), false},
        {"clear without a speed value", std::nullopt, std::nullopt, true},
        {"clear with a tuning", true, tuning(), true},
        {"frame limit 5", std::nullopt, tuning(5), false},
        {"chunk of 1500 bytes", std::nullopt, tuning(0, 1500), false},
    };
    // A tuning unlike both the default and the requested ones, so the answer can be seen to repeat
    // the stored value and not the request.
    s->advancedQueue = tuning(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        request(c.speed, c.tuning, c.clear);
        ASSERT_EQ(answers.size(), 1u) << "answered at once";
        EXPECT_EQ(answers[0].status, "rejected");
        EXPECT_EQ(answers[0].queueTuning, tuning(4)) << "with the tuning in force";
        EXPECT_FALSE(answers[0].prioritizeSpeed);
        EXPECT_FALSE(answers[0].diagnostics);
    }
    // A refusal must leave no operation marked as running, or later requests would be turned away
    // as well.
    EXPECT_FALSE(s->advancedVideoOperation);
}

TEST_F(AdvancedVideo, OneOperationAtATime) {
    request(std::nullopt);
    request(std::nullopt);
    // One answer after two requests: the second was refused at once while the first is still with
    // the encoder. That refusal takes position 0, so the first request's reply is the second
    // entry.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, "rejected");
    EXPECT_EQ(answers[0].queueTuning, MacVideoQueueTuning{});
    // The first completes normally: nothing asked, the values in force.
    const auto& first = answered(2);
    EXPECT_EQ(first.status, "current");
    EXPECT_EQ(first.prioritizeSpeed, false);
    EXPECT_EQ(first.speedModifiable, true);
    EXPECT_EQ(first.queueTuning, MacVideoQueueTuning{});
    ASSERT_TRUE(first.diagnostics);
    EXPECT_EQ(first.diagnostics->supportsOverrideRestore, true);
    EXPECT_FALSE(s->advancedVideoOperation);
}

// Sets a speed override and then clears it, checking both the stream's stored value and the
// encoder's diagnostics.
TEST_F(AdvancedVideo, SpeedOverride) {
    request(true);
    const auto& applied = answered();
    EXPECT_EQ(applied.status, "applied");
    EXPECT_EQ(applied.prioritizeSpeed, true);
    EXPECT_EQ(s->advancedSpeed, true);
    ASSERT_TRUE(applied.diagnostics);
    EXPECT_EQ(applied.diagnostics->speedOverride, true);
    // Cleared: applied, and no override kept.
    {
        // Takes over whichever encoder the stream holds now, so that TearDown invalidates that
        // one.
        std::lock_guard guard(s->lock);
        encoder = s->encoder; // the applied speed may have replaced nothing but the session
    }
    // A clear still has to carry a speed value; the same call without one is rejected. Afterwards
    // the stored override is empty, which differs from an override of false.
    request(false, std::nullopt, true);
    const auto& cleared = answered(2);
    EXPECT_EQ(cleared.status, "applied");
    EXPECT_FALSE(s->advancedSpeed);
    ASSERT_TRUE(cleared.diagnostics);
    EXPECT_FALSE(cleared.diagnostics->speedOverride);
}

TEST_F(AdvancedVideo, TuningsAndTheAdaptiveCounters) {
    auto counters = [&](std::int64_t n) {
        s->adaptiveQuality.bad = n;
        s->adaptiveQuality.severe = n;
        s->adaptiveQuality.healthy = n;
    };
    // Nonzero starting values make a reset visible. The first request repeats the tuning in force,
    // the second changes the congestion age from 0 to 100.
    counters(2);
    request(std::nullopt, tuning());
    EXPECT_EQ(answered().status, "applied");
    EXPECT_EQ(answers[0].queueTuning, tuning());
    EXPECT_EQ(s->adaptiveQuality.bad, 2) << "an equal tuning leaves the counters";
    EXPECT_EQ(s->adaptiveQuality.severe, 2);

    request(std::nullopt, tuning(0, 0, 100));
    EXPECT_EQ(answered(2).status, "applied");
    EXPECT_EQ(s->advancedQueue, tuning(0, 0, 100));
    EXPECT_EQ(s->adaptiveQuality.bad, 0) << "a changed congestion age zeroes them";
    EXPECT_EQ(s->adaptiveQuality.severe, 0);
    EXPECT_EQ(s->adaptiveQuality.healthy, 0);
}

TEST_F(AdvancedVideo, ChunkSizeChanges) {
    // Over tcp and udp a new chunk size cannot be applied.
    for (auto mode : {ZorvikStreamTransport::tcp, ZorvikStreamTransport::udp}) {
        // Without this, answered() would return the previous pass's reply at once.
        answers.clear();
        s->mode = mode;
        request(std::nullopt, tuning(0, 4096));
        EXPECT_EQ(answered().status, "unavailable");
        EXPECT_EQ(answers[0].queueTuning, MacVideoQueueTuning{});
    }
    // Over the data channel a change to 0 asks the transport for 16348 bytes.
    s->mode = ZorvikStreamTransport::webRTC;
    ASSERT_TRUE(s->offer);
    // Puts transport and stream in the same state, 4096 bytes on both sides, and drains the queue
    // so the snapshot shows it before the change is requested.
    s->rtc->setPayloadSize(4096, s->offer->id, nullptr);
    s->advancedQueue = tuning(0, 4096);
    s->rtc->drainQueue();
    ASSERT_EQ(s->rtc->snapshot().payloadBytes, 4096);
    answers.clear();
    request(std::nullopt, tuning(0, 0));
    EXPECT_EQ(answered().status, "applied");
    // The stored tuning stays 0 while the transport gets a real size: 0 stands for the default,
    // not for empty chunks.
    EXPECT_EQ(s->rtc->snapshot().payloadBytes, 16348);
    EXPECT_EQ(s->advancedQueue, tuning());
}

TEST_F(AdvancedVideo, AResetWhileAwayAnswersUnavailable) {
    request(std::nullopt);
    // The reset comes while the request is out. The caller still gets its answer, but with no
    // values, since the state they described is gone.
    s->reset();
    const auto& r = answered();
    EXPECT_EQ(r.status, "unavailable");
    EXPECT_FALSE(r.queueTuning);
    EXPECT_FALSE(r.prioritizeSpeed);
    EXPECT_FALSE(r.diagnostics);
}

TEST_F(AdvancedVideo, WithoutAnEncoderOrBeforeReady) {
    {
        std::lock_guard guard(s->lock);
        // Drops just the stream's reference; the fixture keeps its own for TearDown.
        s->encoder.reset();
    }
    request(std::nullopt);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, "unavailable");
    // A ready host without an encoder still reports its tuning, while the viewer below, never made
    // ready, reports none.
    EXPECT_EQ(answers[0].queueTuning, MacVideoQueueTuning{});
    auto viewer = make(false);
    viewer->applyAdvancedVideo(std::nullopt, std::nullopt, false, [&](MacAdvancedVideoResult r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, "unavailable");
    EXPECT_FALSE(answers[1].queueTuning);
}

TEST_F(AdvancedVideo, DeliveryLimit) {
    struct Case {
        ZorvikStreamTransport mode;
        std::int64_t frameLimit;
        ZorvikStreamStutterTest test;
        std::int64_t limit;
    };
    // An explicit limit wins over the S2 default: over webRTC 4 gives 4, and 0 with the S2 test
    // gives 8. Over udp and tcp the result is 0, even with a limit of 4 set.
    const Case cases[] = {
        {ZorvikStreamTransport::udp, 4, ZorvikStreamStutterTest::off, 0},
        {ZorvikStreamTransport::udp, 0, ZorvikStreamStutterTest::s2, 0},
        {ZorvikStreamTransport::webRTC, 4, ZorvikStreamStutterTest::s2, 4},
        {ZorvikStreamTransport::webRTC, 0, ZorvikStreamStutterTest::s2, 8},
        {ZorvikStreamTransport::tcp, 0, ZorvikStreamStutterTest::off, 0},
    };
    for (const auto& c : cases) {
        s->mode = c.mode;
        s->advancedQueue = tuning(c.frameLimit);
        s->hostPlan->stutterTest = c.test;
        EXPECT_EQ(s->deliveryLimit(), c.limit) << int(c.mode) << " " << c.frameLimit;
    }
}

TEST(ZorvikStreamFrameFloor, UptimeBeforeAFrameAndALaterStampAfter) {
    // With virtual time the uptime stands still between reading now and asking for the floor, so
    // the two can be compared for exact equality.
    Platform::ScopedVirtualClock clock;
    loop().discardAll();
    ZorvikStreamStream::Services services;
    services.makeQueue = [] { return ZorvikStreamQueue::mainRunLoop(); };
    services.hardwareTests = noHardware();
    auto s = ZorvikStreamStream::create(true, services);
    loop().advance(seconds(5));
    const double now = Platform::uptimeSeconds();
    EXPECT_EQ(Platform::runBlocking(s->frameFloor()), now);
    // A frame stamped ahead of the uptime: its stamp.
    const double stamp = s->lastFrameStamp.next(now + 2);
    // The floor is the later of the two: the stamp lies about two seconds ahead of the uptime, so
    // it wins.
    EXPECT_EQ(Platform::runBlocking(s->frameFloor()), stamp);
    // The probe holds its own image object, the quality library's measurement
    // object and no context; none changes nothing.
    EXPECT_TRUE(s->reconstructionProbe->copier());
    EXPECT_NE(s->reconstructionProbe->copier(), s->referenceScaler);
    ASSERT_TRUE(s->reconstructionProbe->native());
    EXPECT_EQ(s->reconstructionProbe->native()->generationToken(), 1u) << "nothing measured or cancelled";
    // The context is already empty, so setContext returns early and changes nothing.
    s->reconstructionProbe->setContext(std::nullopt);
    EXPECT_FALSE(s->reconstructionProbe->context());
    s->close();
    // Each reading leaves the stream's weak references as they were: its
    // transports, let go on the main actor after it, still reach it safely
    // (an unbalanced one shows under AddressSanitizer as a use after free).
    std::weak_ptr<ZorvikStreamStream> weak = s;
    // Drops the test's own reference; the drain then runs the releases still queued on the loop,
    // after which nothing may keep the stream alive.
    s.reset();
    loop().drain();
    EXPECT_TRUE(weak.expired());
    loop().discardAll();
}

} // namespace
