// The realtime decoder over the real decoder session on its own queue, and
// the feedback clock on virtual display links. Media time is virtual; the
// tests wait on the decode queue, never on sleeps.
#include "WindowsRemoteClient/Video/tests/DisplayTestFrames.h"
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <future>
#include "testing/QueueGate.h"
#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using namespace std::chrono_literals;
using Decoder = ZorvikStreamRealtimeDecoder;
using WindowsDisplayTesting::formatOf;
using WindowsDisplayTesting::frames;

// Holds the decode queue while in scope, so drains pile up behind it and a test can look at the
// queue before anything is taken from it.
class DrainGate : public ::Testing::QueueGate {
public:
    DrainGate() : ::Testing::QueueGate(Decoder::decodeQueue(), 30s) {}
};

// Gives each test a decoder whose callbacks write into the fixture. Pictures arrive on the decode
// queue and need the mutex; the two counters change only when the test runs the main loop itself,
// so they need none. A test therefore calls drained() before it looks at pictures, and then
// runMain() before it looks at the counters.
class WindowsRealtimeDecoderTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    int keyframes = 0, failures = 0;
    std::mutex outputs;
    std::vector<std::pair<Kaldrevian::SampleRef, UUID>> pictures;
    const std::vector<Kaldrevian::ZorvikStreamVideoFrame>& stream = frames(320, 180, 4);
    HEVCFormat format = formatOf(stream[0]);
    std::shared_ptr<Decoder> decoder = Decoder::make(
        [this](Kaldrevian::SampleRef s, const UUID& g) {
            std::lock_guard l(outputs);
            pictures.emplace_back(std::move(s), g);
        },
        [this] { ++keyframes; }, [this] { ++failures; });

    void SetUp() override { clock->advance(100s); }
    // The order matters: close schedules a last drain, and waiting for it ensures that no output
    // callback reaches the fixture once it is gone. Blocks still posted to the main loop are then
    // thrown away, so they can't run in the next test.
    void TearDown() override {
        decoder->close();
        drained();
        Platform::MainActor::loop().discardAll();
    }
    // The queue is serial, so an empty synchronous block returns only after all drains scheduled
    // before it have finished.
    static void drained() { Decoder::decodeQueue().sync([] {}); }
    static void runMain() { Platform::MainActor::loop().drain(); }
    // Offers a frame with the generation read just before, as the display does.
    void offer(const Kaldrevian::ZorvikStreamVideoFrame& f, std::optional<bool> key = std::nullopt) {
        auto g = decoder->currentGeneration();
        ASSERT_TRUE(g);
        decoder->enqueue(Kaldrevian::makeImmediateSampleBuffer(f.bytes, format), format, key.value_or(f.keyframe), *g);
    }
    // Half a keyframe that keeps its keyframe flag: it is admitted while the decoder waits and
    // gets a session, so the error comes from the decode itself.
    Kaldrevian::ZorvikStreamVideoFrame broken() const {
        auto b = stream[0];
        b.bytes.resize(b.bytes.size() / 2);
        return b;
    }
    std::size_t shown() {
        std::lock_guard l(outputs);
        return pictures.size();
    }
    std::size_t queued() {
        std::lock_guard l(decoder->lock);
        return decoder->queue.size();
    }
};

TEST_F(WindowsRealtimeDecoderTest, AFreshDecoderDropsNonKeyframesSilently) {
    Platform::LogCapture logs;
    EXPECT_TRUE(decoder->isAwaitingKeyframe());
    offer(stream[1]);
    drained();
    runMain();
    EXPECT_EQ(queued(), 0u);
    // The main loop has run, so this shows that no request was posted, not merely that one is
    // still pending.
    EXPECT_EQ(keyframes, 0);
    EXPECT_EQ(shown(), 0u);
    // The unit is turned away before a recovery is noted or a session made, so not even a log line
    // appears.
    EXPECT_TRUE(logs.records().empty());
    offer(stream[0]);
    EXPECT_FALSE(decoder->isAwaitingKeyframe());
    drained();
    ASSERT_EQ(shown(), 1u);
    // Held to the end of the test because the vector is shared with the output callback.
    std::lock_guard l(outputs);
    EXPECT_TRUE(pictures[0].first->displayImmediately);
    EXPECT_EQ(pictures[0].first->picture->width(), 320);
    EXPECT_TRUE(decoder->isCurrent(pictures[0].second));
}

TEST_F(WindowsRealtimeDecoderTest, AdmissionBeyondSixteenQueuedStartsOver) {
    // Both cases overflow the same full queue; only the kind of the last unit differs. The non-key
    // unit is lost with the rest and leads to one request, while the keyframe stays as the single
    // entry and needs none.
    struct Case {
        const char* name;
        bool keyframe;
        std::size_t queuedAfter;
        int requests;
        bool waiting;
    } cases[] = {{"a non-key unit", false, 0, 1, true}, {"a keyframe", true, 1, 0, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        keyframes = 0;
        decoder->restart();
        drained(); // the restart's drain, before the gate holds the next
        Platform::LogCapture logs;
        {
            DrainGate gate;
            offer(stream[0]);
            for (int i = 0; i < 15; ++i) offer(stream[1]);
            // One keyframe and 15 others: the last of them was offered with 15 queued, which is
            // still within the limit. The next offer finds 16.
            ASSERT_EQ(queued(), 16u);
            const UUID before = *decoder->currentGeneration();
            // The step also makes the oldest queued unit 2 s old, well past the 50 ms admission
            // age.
            clock->advance(2s); // the recovery log allows one line per second
            offer(c.keyframe ? stream[0] : stream[2]);
            EXPECT_EQ(queued(), c.queuedAfter);
            EXPECT_NE(*decoder->currentGeneration(), before);
            EXPECT_EQ(decoder->isAwaitingKeyframe(), c.waiting);
            {
                std::lock_guard l(decoder->lock);
                // The byte total must restart with the queue: zero, or just the new keyframe's
                // size.
                EXPECT_EQ(decoder->queuedBytes, c.keyframe ? std::int64_t(stream[0].bytes.size()) : 0);
            }
            // Works while the gate is still held, since the request is posted by enqueue itself
            // and not by a drain.
            runMain();
            EXPECT_EQ(keyframes, c.requests);
        }
        drained();
        runMain();
        // Checked again after the held drain has run, to show that it adds no second request.
        EXPECT_EQ(keyframes, c.requests) << "one request";
        // The line reports 16 queued because the recovery is noted before the queue is emptied.
        EXPECT_TRUE(logs.contains("decode_recovery reason=admission status=0 queued=16 queued_bytes=")) << c.name;
    }
}

TEST_F(WindowsRealtimeDecoderTest, BadSizesRecoverAndRecoveriesLogOncePerSecond) {
    Platform::LogCapture logs;
    auto lines = [&] {
        std::vector<std::string> got;
        for (auto& r : logs.records())
            if (r.category == "RealtimeDecode" && r.event == "decode_recovery") got.push_back(r.line);
        return got;
    };
    auto oversized = std::make_shared<Kaldrevian::ImmediateSample>();
    // One byte over the limit of 4194304.
    oversized->bytes.resize(4194305);
    oversized->format = format;
    // Offered as a keyframe to show that a bad size is refused whatever its kind. The second call
    // must read the generation again, because the first one replaced it.
    decoder->enqueue(oversized, format, true, *decoder->currentGeneration());
    decoder->enqueue(oversized, format, true, *decoder->currentGeneration());
    ASSERT_EQ(lines().size(), 1u) << "two recoveries in one second: one line";
    EXPECT_EQ(lines()[0], "decode_recovery reason=admission status=0 queued=0 queued_bytes=0 oldest_us=0 admission=1 "
                          "queue_age=0 output_age=0 vt_output=0");
    EXPECT_TRUE(decoder->isAwaitingKeyframe());
    // Exactly one second is enough for the next line to be logged.
    clock->advance(1s);
    // A unit whose queue wait passed 50 ms before its decode.
    drained(); // the recoveries' drain, before the gate holds the next
    {
        DrainGate gate;
        offer(stream[0]);
        // The unit was admitted at age 0 and is 60 ms old when the gate opens, past the 50 ms
        // queue limit.
        clock->advance(60ms);
    }
    drained();
    runMain();
    ASSERT_EQ(lines().size(), 2u);
    // Here admission=2 includes the recovery that had no line of its own. The queue shows 0
    // because the late unit was taken out before its age was checked.
    EXPECT_EQ(lines()[1], "decode_recovery reason=queue_age status=0 queued=0 queued_bytes=0 oldest_us=0 admission=2 "
                          "queue_age=1 output_age=0 vt_output=0");
    // The main loop runs only once in this test, so the first request was still pending through
    // all three recoveries. It is delivered because the last recovery left the decoder waiting
    // again.
    EXPECT_EQ(keyframes, 1) << "the requests coalesce: one was still wanted";
    EXPECT_EQ(shown(), 0u);
}

TEST_F(WindowsRealtimeDecoderTest, AGenerationReadBeforeARestartIsIgnored) {
    const UUID old = *decoder->currentGeneration();
    decoder->restart();
    // Even a valid keyframe is ignored when it carries the old generation, so the new one goes on
    // waiting.
    decoder->enqueue(Kaldrevian::makeImmediateSampleBuffer(stream[0].bytes, format), format, true, old);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(decoder->isAwaitingKeyframe());
    EXPECT_FALSE(decoder->isCurrent(old));
}

TEST_F(WindowsRealtimeDecoderTest, TheThirdDecodeErrorInARowFails) {
    Platform::LogCapture logs;
    // Each error starts a waiting generation, and the next broken unit gets in because it is
    // flagged as a keyframe.
    for (int i = 0; i < 2; ++i) {
        offer(broken());
        drained();
        runMain();
    }
    EXPECT_EQ(failures, 0);
    offer(stream[0]);
    drained();
    runMain();
    // The good picture sets the error count back to 0, so the next loop needs three more errors to
    // fail.
    EXPECT_EQ(shown(), 1u) << "two errors and then a picture: no failure";
    EXPECT_EQ(failures, 0);
    // The status of a decode error is passed through to the log, and it is negative here.
    EXPECT_TRUE(logs.contains("decode_recovery reason=vt_output status=-"));
    for (int i = 0; i < 3; ++i) {
        offer(broken());
        drained();
        runMain();
    }
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(decoder->currentGeneration()) << "closed for good";
    // Neither call may reopen the decoder or report the failure again.
    decoder->restart();
    decoder->close();
    runMain();
    EXPECT_EQ(failures, 1);
}

TEST_F(WindowsRealtimeDecoderTest, TheAverageDecodeTimeIsTakenOnce) {
    EXPECT_FALSE(decoder->averageDecodeMicroseconds()) << "before any decode";
    offer(stream[0]);
    offer(stream[1]);
    drained();
    ASSERT_EQ(shown(), 2u);
    // Virtual media time stands still during the decodes, so both times fall within the 2 s
    // window. The durations come from the steady clock and are real, so only the lower bound can
    // be tested.
    auto average = decoder->averageDecodeMicroseconds();
    ASSERT_TRUE(average);
    EXPECT_GE(*average, 1);
    EXPECT_FALSE(decoder->averageDecodeMicroseconds()) << "nothing new since";
    offer(stream[2]);
    drained();
    // 2.1 s is past the window, so the time of the third decode is discarded instead of returned.
    clock->advance(2100ms);
    EXPECT_FALSE(decoder->averageDecodeMicroseconds()) << "more than 2 s after the last decode";
    std::lock_guard l(decoder->lock);
    EXPECT_FALSE(decoder->measurements.generation) << "and emptied";
    EXPECT_EQ(decoder->measurements.count, 0);
}

TEST_F(WindowsRealtimeDecoderTest, MeasurementsRules) {
    ZorvikStreamRealtimeDecodeMeasurements m;
    const UUID a = UUID::random(), b = UUID::random();
    // The first two lie just outside the accepted range of 1 to 1,000,000 µs; the third names a
    // generation that isn't the current one.
    m.record(0, a, a, 10);
    m.record(1'000'001, a, a, 10);
    m.record(500, a, b, 10); // not the current generation
    EXPECT_EQ(m.count, 0);
    m.record(3, a, a, 10), m.record(4, a, a, 10.5);
    EXPECT_EQ(m.take(a, 11), std::optional<int>(3)) << "the integer quotient 7 / 2";
    m.record(1, a, a, 11), m.record(1, a, a, 11);
    // The last entry was at 11, so 14 is past 13: the two entries before are dropped and only this
    // one counts.
    m.record(0 + 1, a, a, 14); // more than 2 s after the last: the sum starts again
    EXPECT_EQ(m.count, 1);
    // One entry is already there, so the count reaches 10,000 and the last 11 calls change
    // nothing.
    for (int i = 0; i < 10'010; ++i) m.record(10, a, a, 14);
    EXPECT_EQ(m.count, 10'000) << "a full sum ignores more";
    EXPECT_FALSE(m.take(b, 14)) << "another generation empties";
    EXPECT_EQ(m.count, 0);
}

TEST_F(WindowsRealtimeDecoderTest, SuspendAndResumeWaitForAKeyframeAndANewSession) {
    Platform::LogCapture logs;
    offer(stream[0]);
    drained();
    decoder->setSuspended(true);
    EXPECT_FALSE(decoder->currentGeneration());
    EXPECT_FALSE(decoder->isAwaitingKeyframe());
    EXPECT_FALSE(decoder->averageDecodeMicroseconds());
    // The session belongs to the decode queue, so the test may look at it only after the drain
    // that releases it has finished.
    drained();
    {
        std::lock_guard l(decoder->lock);
        EXPECT_FALSE(decoder->running);
    }
    EXPECT_FALSE(decoder->decoder) << "the drain released the session";
    decoder->setSuspended(false);
    EXPECT_TRUE(decoder->isAwaitingKeyframe());
    // Resuming starts a waiting generation, so a non-key unit is dropped even though a picture was
    // shown before the pause.
    offer(stream[1]);
    EXPECT_EQ(queued(), 0u);
    offer(stream[0]);
    drained();
    EXPECT_EQ(shown(), 2u);
    int created = 0;
    for (auto& line : logs.lines()) created += line.rfind("decoder_created actual_hardware=", 0) == 0;
    // One session before the pause and one after it: a session isn't carried into another
    // generation.
    EXPECT_EQ(created, 2);
}

TEST_F(WindowsRealtimeDecoderTest, PicturesComeOutInOrderAtOnce) {
    const auto& big = frames(1280, 720, 120);
    const auto bigFormat = formatOf(big[0]);
    Platform::LogCapture logs;
    for (std::size_t i = 0; i < 30; ++i) {
        const double arrived = Decoder::mediaTime();
        auto g = decoder->currentGeneration();
        ASSERT_TRUE(g);
        decoder->enqueue(Kaldrevian::makeImmediateSampleBuffer(big[i].bytes, bigFormat), bigFormat, big[i].keyframe, *g);
        // Waiting after each unit keeps the queue from filling and makes every picture come out
        // before the next unit is offered.
        drained();
        EXPECT_LE(Decoder::mediaTime() - arrived, 0.1);
        // Advances media time by one frame at 60 fps, about 16.7 ms, so 30 units span half a
        // second.
        clock->advance(Platform::seconds(1.0 / 60));
    }
    ASSERT_EQ(shown(), 30u);
    std::lock_guard l(outputs);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(WindowsDisplayTesting::pictureNumber(*pictures[i].first->picture), std::optional<std::uint32_t>(i + 1));
    EXPECT_FALSE(logs.contains("decode_recovery"));
}

TEST(WindowsRealtimeFeedbackClock, PeriodsFromTicksOf4To100Ms) {
    Platform::ScopedVirtualClock clock;
    clock->advance(100s);
    auto links = [](double hz) {
        return [hz](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
            return Platform::UI::DisplayLink::makeVirtual(hz, std::move(h));
        };
    };
    struct Case {
        double hz;
        // The periods are rounded to whole microseconds: 1/60 s is 16667 and 1/120 s is 8333. At
        // 300 Hz a tick lasts 3.3 ms and at 5 Hz 200 ms, both outside 4 to 100 ms, so no period is
        // ever set.
        std::optional<int> period;
    } cases[] = {{60, 16667}, {120, 8333}, {300, std::nullopt}, {5, std::nullopt}};
    for (auto c : cases) {
        SCOPED_TRACE(c.hz);
        auto fb = ZorvikStreamRealtimeFeedbackClock::make(nullptr, 30, links(c.hz));
        EXPECT_DOUBLE_EQ(fb->preferredRate(), std::clamp(c.hz, 15.0, 120.0)) << "the screen's rate, clamped";
        EXPECT_FALSE(fb->period());
        // Long enough for a tick even at 5 Hz, so the missing period there comes from the range
        // check and not from a lack of ticks.
        Platform::MainActor::loop().advance(250ms);
        EXPECT_EQ(fb->period(), c.period);
    }
    // Without a screen rate the stream's fps, clamped.
    auto headless = ZorvikStreamRealtimeFeedbackClock::make(nullptr, 200, nullptr);
    EXPECT_DOUBLE_EQ(headless->preferredRate(), 120);
    // Fresh for 2 s.
    const auto now = Platform::Clock::current().uptime();
    // Without a link the tick is handed in directly: 10 ms between its timestamps gives 10000 µs.
    headless->handleTick({now, now + Platform::seconds(0.01)});
    EXPECT_EQ(headless->period(), std::optional<int>(10000));
    clock->advance(2100ms);
    EXPECT_FALSE(headless->period());
    Platform::MainActor::loop().discardAll();
}

TEST(WindowsRealtimeFeedbackClock, SuspendPausesAndDroppingTheClockStopsItsLink) {
    Platform::ScopedVirtualClock clock;
    clock->advance(100s);
    // A second reference to the link, so that its state can still be read after the clock has
    // gone.
    std::shared_ptr<Platform::UI::DisplayLink> link;
    auto fb = ZorvikStreamRealtimeFeedbackClock::make(
        nullptr, 60, [&](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
            link = Platform::UI::DisplayLink::makeVirtual(60, std::move(h));
            return link;
        });
    Platform::MainActor::loop().advance(100ms);
    EXPECT_TRUE(fb->period());
    fb->setSuspended(true);
    // Covers the case where the pause was posted to the main actor instead of applied at once.
    Platform::MainActor::loop().drain();
    EXPECT_FALSE(fb->period());
    EXPECT_TRUE(link->paused());
    Platform::MainActor::loop().advance(100ms);
    // A paused link brings no new period, and the one from before the pause was forgotten.
    EXPECT_FALSE(fb->period());
    fb->setSuspended(false);
    Platform::MainActor::loop().advance(100ms);
    EXPECT_TRUE(fb->period());
    std::weak_ptr<ZorvikStreamRealtimeFeedbackClock> weak = fb;
    // Drops the last strong reference. The destructor closes the clock, which invalidates the link
    // though the test still holds it.
    fb.reset();
    EXPECT_FALSE(weak.lock()) << "the link holds the clock weakly";
    Platform::MainActor::loop().drain();
    EXPECT_FALSE(link->valid());
    Platform::MainActor::loop().discardAll();
}

} // namespace
} // namespace WindowsRemoteClient
