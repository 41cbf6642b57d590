// The paced display's queue, decoder and picture buffer, and the stream
// display's paced mode and decoder recovery: libx265 frames decoded by the
// real decoder session on the shared decode queue; the display link virtual,
// time virtual where the rules count seconds.
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <cmath>
#include <future>
#include "testing/QueueGate.h"
#include "testing/ThreadNice.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using namespace std::chrono_literals;
using Paced = ZorvikStreamPacedDisplay;

// The surface argument is ignored, which is why make() can pass nullptr. The rate is captured by
// value, because the maker outlives this call and runs later, inside the display's construction.
Paced::LinkMaker virtualLinks(double hz = 60) {
    return [hz](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
        return Platform::UI::DisplayLink::makeVirtual(hz, std::move(h));
    };
}
// A link that never ticks: nothing is presented, so the buffer stays as the decoder leaves it.
Paced::LinkMaker silentLinks() {
    // The link is real but already invalidated. Returning null instead would fail the display, as
    // the frame-rate test shows, and no sample would be decoded.
    return [](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
        auto link = Platform::UI::DisplayLink::makeVirtual(60, std::move(h));
        link->invalidate();
        return link;
    };
}

// Holds the shared decode queue until released, so that queued samples stay queued.
class QueueGate : public ::Testing::QueueGate {
public:
    // The tests declare the gate after the display and before their last lock guard. Locals are
    // destroyed in reverse order, so the lock is free before the gate goes, and the gate goes
    // before the test's reference to the display.
    QueueGate() : ::Testing::QueueGate(Paced::decodeQueue(), 20s) {}
};

class PacedDisplayTest : public ::testing::Test {
protected:
    // This stays the first member: members are built in order, so the virtual clock is in place
    // before anything else here or in a derived fixture, and it is the last to be removed.
    Platform::ScopedVirtualClock clock;
    // Each entry holds the message and the decoderFailure flag, in the order reported.
    std::vector<std::pair<std::string, bool>> failures;
    int keyframes = 0;
    std::vector<ZorvikStreamVideoFrame> stream = StreamTesting::encodeFrames(320, 180, 4);
    HEVCFormat format;

    void SetUp() override {
        // The size is asserted first because the next line indexes stream[0], the frame whose
        // parameter sets describe the whole stream.
        ASSERT_EQ(stream.size(), 4u);
        format = makeHEVCFormatDescription(4, stream[0].parameters->sets);
        ASSERT_TRUE(format);
        clock->advance(100s);
    }
    void TearDown() override {
        // The callbacks given out by make() capture this fixture, while the main loop is shared by
        // the process. Pending tasks get 50 ms to run and the rest are discarded, so that none
        // reaches a destroyed fixture in a later test.
        Platform::MainActor::loop().runUntil([] { return false; }, 50ms);
        Platform::MainActor::loop().discardAll();
    }
    std::shared_ptr<Paced> make(int fps, Paced::LinkMaker links = virtualLinks()) {
        // The output accepts whatever it is handed and the ready hook returns true, so the owner's
        // side does not refuse a picture in these tests.
        return Paced::make(nullptr, fps, [](SampleRef, const UUID&) { return true; }, [] { return true; },
                           [this] { ++keyframes; },
                           [this](const std::string& m, bool decoder) { failures.push_back({m, decoder}); }, links);
    }
    // The format is passed separately from the frame, so a test can send the same bytes under
    // another description.
    SampleRef sample(const ZorvikStreamVideoFrame& f, const HEVCFormat& fmt) { return makeImmediateSampleBuffer(f.bytes, fmt); }
    // The predicate never holds, so the loop runs for the full 100 ms. That makes it usable for
    // proving that no callback came as well as for waiting for one.
    void drain() { Platform::MainActor::loop().runUntil([] { return false; }, 100ms); }
    // Waits (real time) until the decode queue has run everything before now.
    static void flushQueue() { Paced::decodeQueue().sync([] {}); }
};

TEST_F(PacedDisplayTest, TheFrameRateIsClampedAndWithoutALinkTheDisplayFails) {
    struct Case {
        int fps, clamped;
    } cases[] = {{10, 15}, {15, 15}, {60, 60}, {120, 120}, {240, 120}};
    // The limits are 15 and 120 and both are themselves allowed. The clamped rate must reach the
    // picture buffer, the presentation window and the link alike: a request for 10 fps gives a
    // period of 1/15 s, not 1/10 s.
    for (auto c : cases) {
        auto d = make(c.fps);
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->pictures.fps, c.clamped) << c.fps;
        EXPECT_DOUBLE_EQ(d->presentationWindow.period, 1.0 / c.clamped);
        EXPECT_TRUE(d->link && d->link->valid());
        EXPECT_DOUBLE_EQ(d->link->preferredFrameRate(), c.clamped);
        EXPECT_FALSE(d->closed);
    }
    // No surface at all (a viewer without a window) paces on a timer; a link
    // that cannot be made fails the display.
    auto headless = make(60, Paced::surfaceLinks());
    drain();
    EXPECT_TRUE(failures.empty());
    {
        std::lock_guard guard(headless->lock);
        EXPECT_TRUE(headless->link && headless->link->valid());
        EXPECT_FALSE(headless->closed);
    }
    // The maker yields a null link. The failure is reported through the main loop, hence the drain
    // before the check, and its flag is false because no decoder was involved.
    auto d = make(60, [](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler) {
        return std::shared_ptr<Platform::UI::DisplayLink>();
    });
    drain();
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, bool>>{{"화면 주사율 연결을 준비하지 못했어요.", false}}));
    std::lock_guard guard(d->lock);
    EXPECT_TRUE(d->closed);
}

TEST_F(PacedDisplayTest, AKeyframeStartsDecodingAndPicturesReachTheBufferInOrder) {
    auto d = make(60);
    // There is room for all four pictures. A smaller limit would leave fewer of them in the buffer
    // to compare.
    d->setMaximumPictures(4);
    Platform::LogCapture logs;
    d->enqueue(sample(stream[1], format), format, false, std::nullopt, nullptr);
    drain();
    EXPECT_EQ(keyframes, 0) << "a first non-keyframe is dropped without a request";
    {
        // The block releases the lock before the next call into the display. It is a plain
        // std::mutex, which a thread must not lock twice.
        std::lock_guard guard(d->lock);
        EXPECT_TRUE(d->compressed.empty());
        EXPECT_TRUE(d->awaitingKeyframe);
    }
    for (int i = 0; i < 4; ++i) d->enqueue(sample(stream[i], format), format, i == 0, std::nullopt, nullptr);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] {
        std::lock_guard guard(d->lock);
        // The counter changes with work done on the decode queue, so it is read under the lock.
        // The 20 s is only an upper bound; the loop returns once the fourth picture is counted.
        return d->decoded == 4;
    }, 20s));
    std::lock_guard guard(d->lock);
    ASSERT_EQ(d->pictures.pictures.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Serials start at 1 for the first admitted sample, so the non-keyframe dropped earlier
        // used none. Pictures 1 to 4 in sequence show that decoding kept the order of arrival.
        EXPECT_EQ(d->pictures.pictures[i].picture.serial, std::optional<std::uint64_t>(i + 1));
        EXPECT_EQ(d->pictures.pictures[i].picture.image->width(), 320);
    }
    EXPECT_TRUE(logs.contains("stutter_pacing decoder_created actual_hardware=false hardware_query_status=0"));
    EXPECT_TRUE(failures.empty());
}

TEST_F(PacedDisplayTest, ANewFormatDropsEverythingAndOnlyAKeyframeIsAdmitted) {
    auto d = make(60);
    // With the decode queue blocked, the samples stay in the compressed queue and its size can be
    // checked without racing the decode loop.
    QueueGate gate;
    d->enqueue(sample(stream[0], format), format, true, std::nullopt, nullptr);
    d->enqueue(sample(stream[1], format), format, false, std::nullopt, nullptr);
    UUID before;
    {
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->compressed.size(), 2u);
        before = d->generation;
    }
    // A copy is changed, because the two queued samples still refer to the first format. Only the
    // description differs; the encoded bytes sent with it are the same.
    auto other = std::make_shared<Platform::Video::FormatDescription>(*format);
    other->width = 640;
    d->enqueue(sample(stream[1], other), other, false, std::nullopt, nullptr);
    {
        // The non-keyframe in the new format empties the queue, starts a new generation and is
        // itself dropped. The byte count must return to zero with the queue, and the flush is not
        // counted as an overflow.
        std::lock_guard guard(d->lock);
        EXPECT_TRUE(d->compressed.empty());
        EXPECT_EQ(d->compressedBytes, 0);
        EXPECT_NE(d->generation, before);
        EXPECT_TRUE(d->awaitingKeyframe);
        EXPECT_EQ(d->overflows, 0);
    }
    d->enqueue(sample(stream[0], other), other, true, std::nullopt, nullptr);
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->compressed.size(), 1u);
}

TEST_F(PacedDisplayTest, OverflowsFlushAndKeepOnlyAKeyframe) {
    auto d = make(60);
    QueueGate gate;
    auto fill = [&] {
        // One keyframe and seven others make eight, the most the queue holds, so the next sample
        // of either kind overflows it.
        d->enqueue(sample(stream[0], format), format, true, std::nullopt, nullptr);
        for (int i = 0; i < 7; ++i) d->enqueue(sample(stream[1], format), format, false, std::nullopt, nullptr);
        std::lock_guard guard(d->lock);
        ASSERT_EQ(d->compressed.size(), 8u);
    };
    struct Case {
        const char* name;
        bool keyframe;
        std::size_t queuedAfter;
        // The overflow discards all eight in both cases. A keyframe can start decoding afresh, so
        // it is kept alone and nothing is requested. A non-keyframe has lost its references, so it
        // goes too and one keyframe is requested.
        int keyframeRequests;
    } cases[] = {{"a keyframe ninth", true, 1, 0}, {"a non-key ninth", false, 0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        keyframes = 0;
        fill();
        std::int64_t overflows;
        {
            std::lock_guard guard(d->lock);
            // The counter runs on across the cases, so each one is compared with its own starting
            // value.
            overflows = d->overflows;
        }
        d->enqueue(sample(c.keyframe ? stream[0] : stream[2], format), format, c.keyframe, std::nullopt, nullptr);
        drain();
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->overflows, overflows + 1);
        EXPECT_EQ(d->compressed.size(), c.queuedAfter);
        EXPECT_EQ(keyframes, c.keyframeRequests);
        // The byte total is cleared together with the queue, since the display keeps them in step.
        // A leftover total would count towards the byte limit in the next round.
        d->compressed.clear(), d->compressedBytes = 0;
    }
    // One sample over 32 MiB: flushed, dropped and a keyframe asked for.
    keyframes = 0;
    d->enqueue(sample(stream[0], format), format, true, std::nullopt, nullptr);
    // This is 32 × 1048576 + 1 bytes, one more than the limit.
    Platform::Bytes huge(33554433, 0);
    huge[3] = 1;
    d->enqueue(makeImmediateSampleBuffer(huge, format), format, true, std::nullopt, nullptr);
    drain();
    std::lock_guard guard(d->lock);
    EXPECT_TRUE(d->compressed.empty());
    // Unlike the ninth keyframe above, this one is too large even for an empty queue. Being a
    // keyframe does not save it, and another must be requested.
    EXPECT_EQ(keyframes, 1);
    // Two overflows come from the cases above and one from the oversized sample.
    EXPECT_EQ(d->overflows, 3);
}

TEST_F(PacedDisplayTest, OnlyAPlausibleReceiveTimeIsKept) {
    auto d = make(60);
    QueueGate gate;
    const double now = Paced::mediaTime();
    struct Case {
        // An age of 10 s is believed, while 61 s, a time in the future, NaN and infinity are not.
        // A refused time only leaves the field empty; the sample itself is still queued.
        std::optional<double> given;
        bool kept;
    } cases[] = {{now - 10, true}, {now - 61, false}, {now + 1, false}, {std::nan(""), false},
                 {std::numeric_limits<double>::infinity(), false}, {std::nullopt, false}};
    bool first = true;
    for (auto c : cases) {
        // Only the first sample needs to be a keyframe. The six together stay below the limit of
        // eight, so no overflow disturbs the check of the newest entry.
        d->enqueue(sample(stream[first ? 0 : 1], format), format, first, c.given, nullptr);
        first = false;
        std::lock_guard guard(d->lock);
        ASSERT_FALSE(d->compressed.empty());
        EXPECT_EQ(d->compressed.back().receivedAt.has_value(), c.kept) << (c.given ? *c.given - now : -1);
    }
}

// The process's decode queue is user-interactive (nice -10) where the process may raise a thread.
TEST(PacedDisplayDecodeQueue, RunsAtUserInteractivePriority) {
    const bool allowed = ::Testing::processMayRaiseThreads();
    const int base = ::Testing::niceOfThisThread();
    // The value lies outside the range of nice levels, so it would show if the block had not run.
    int nice = 1000;
    ZorvikStreamPacedDisplay::decodeQueue().sync([&] { nice = ::Testing::niceOfThisThread(); });
    if (!allowed) {
        EXPECT_EQ(nice, base) << "refused: the queue keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    // A lower number is a higher priority. If the test's own thread is already at -15, the queue
    // is expected at -15 rather than -10.
    EXPECT_EQ(nice, std::min(base, -10));
}

TEST(PacedDisplayHold, TheOldestSampleWaitsOnlyForAFullBufferAndAShortBacklog) {
    // 60 fps: min(3 periods, 50 ms) = 50 ms.
    struct Case {
        const char* name;
        double age;
        std::int64_t limit;
        std::size_t buffered;
        bool reserved;
        std::size_t queued;
        std::int64_t bytes;
        bool holds;
    } cases[] = {
        {"full buffer, young sample", 0.010, 2, 2, false, 1, 1000, true},
        {"not full", 0.010, 2, 1, false, 1, 1000, false},
        {"one buffered and one reserved", 0.010, 2, 1, true, 1, 1000, true},
        {"limit 1, empty, reserved", 0.010, 1, 0, true, 1, 1000, false},
        {"backlog of 5", 0.010, 2, 2, false, 5, 1000, true},
        {"backlog of 6", 0.010, 2, 2, false, 6, 1000, false},
        {"24 MiB queued", 0.010, 2, 2, false, 1, 25165824, false},
        {"just under 24 MiB", 0.010, 2, 2, false, 1, 25165823, true},
        {"held 50 ms already", 0.050, 2, 2, false, 1, 1000, false},
        {"from the future", -0.010, 2, 2, false, 1, 1000, false},
    };
    // The age is turned into an admission time before now = 100: an age of 0.010 gives 99.99, and
    // -0.010 gives 100.01, which is in the future and must not cause a wait.
    for (auto c : cases)
        EXPECT_EQ(Paced::holds(100, 100 - c.age, 60, c.limit, c.buffered, c.reserved, c.queued, c.bytes), c.holds) << c.name;
    // 15 fps: three periods are 200 ms, so 50 ms still bounds the wait.
    EXPECT_FALSE(Paced::holds(100, 99.95, 15, 2, 2, false, 1, 10));
    EXPECT_TRUE(Paced::holds(100, 99.96, 15, 2, 2, false, 1, 10));
    // A time that is not a number must lead to decoding, not to a wait whose end could never be
    // computed.
    EXPECT_FALSE(Paced::holds(std::nan(""), 99.99, 60, 2, 2, false, 1, 10));
}

TEST_F(PacedDisplayTest, AHeldSampleIsDecodedByItsWake) {
    auto d = make(60, silentLinks());
    // With one slot and a link that never ticks, the first picture fills the buffer for good. Only
    // the wake can then release the second sample.
    d->setMaximumPictures(1);
    d->enqueue(sample(stream[0], format), format, true, std::nullopt, nullptr);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] {
        std::lock_guard guard(d->lock);
        return d->decoded == 1;
    }, 20s));
    // The buffer is full: the next sample waits for its wake 50 ms after its admission.
    d->enqueue(sample(stream[1], format), format, false, std::nullopt, nullptr);
    // The decode loop must have looked at the sample before the checks; otherwise a queued sample
    // would prove nothing about being held.
    flushQueue();
    {
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->compressed.size(), 1u);
        EXPECT_TRUE(d->decodeWake);
    }
    Platform::MainActor::loop().advance(49ms);
    flushQueue();
    {
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->compressed.size(), 1u);
    }
    // The total is now 51 ms, past the 50 ms limit, so the wake lets the sample through although
    // the buffer is still full. The new picture takes the old one's place: one remains, with
    // serial 2.
    Platform::MainActor::loop().advance(2ms);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] {
        std::lock_guard guard(d->lock);
        return d->decoded == 2;
    }, 20s));
    std::lock_guard guard(d->lock);
    ASSERT_EQ(d->pictures.pictures.size(), 1u);
    EXPECT_EQ(d->pictures.pictures[0].picture.serial, std::optional<std::uint64_t>(2));
}

TEST_F(PacedDisplayTest, ADecodeErrorFailsOnceAndNothingFollowsClose) {
    auto d = make(60);
    Platform::LogCapture logs;
    // A copy is cut to half its bytes, so the decoder meets an incomplete frame while the
    // fixture's stream stays intact.
    auto broken = stream[0];
    broken.bytes.resize(broken.bytes.size() / 2);
    d->enqueue(sample(broken, format), format, true, std::nullopt, nullptr);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !failures.empty(); }, 20s));
    // The first failure has closed the display, so this sample is ignored and the second failure
    // below is not reported.
    d->enqueue(sample(stream[0], format), format, true, std::nullopt, nullptr);
    d->fail("again", true);
    drain();
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, bool>>{{"영상 디코딩에 실패했어요. 다시 연결해 주세요.", true}}));
    EXPECT_TRUE(logs.contains("stutter_pacing decoder_error=-"));
    {
        std::lock_guard guard(d->lock);
        EXPECT_TRUE(d->closed);
        EXPECT_TRUE(d->compressed.empty());
        EXPECT_FALSE(d->link->valid());
    }
    auto closedOne = make(60);
    // After a plain close, a late failure must stay silent too, so the count remains at the one
    // from the first display.
    closedOne->close();
    closedOne->fail("after close", false);
    drain();
    EXPECT_EQ(failures.size(), 1u);
}

// ---- the stream display in paced mode ----

class PacedStreamDisplayTest : public PacedDisplayTest {
protected:
    std::shared_ptr<ZorvikStreamDisplay> display = ZorvikStreamDisplay::make();
    std::vector<std::string> decoderFailures, plainFailures;
    std::vector<std::pair<int, int>> frames;
    int requests = 0;

    void SetUp() override {
        PacedDisplayTest::SetUp();
        // This and the hooks are set before startPacing, which builds the paced display with this
        // maker.
        display->makeLink = virtualLinks();
        display->onDecoderFailure = [this](const std::string& m) { decoderFailures.push_back(m); };
        display->onFailure = [this](const std::string& m) { plainFailures.push_back(m); };
        display->onNeedsKeyframe = [this] { ++requests; };
        display->onFrame = [this](const std::string&, int w, int h) { frames.push_back({w, h}); };
        // startPacing is called with the stream display's lock held, and the track is set under
        // the same lock.
        std::lock_guard guard(display->lock);
        display->track = "own-1";
        display->startPacing(nullptr, 60, "own-1");
    }
    void TearDown() override {
        // This drops the fixture's reference to the display; it is not the display's own reset().
        // It comes before the base class runs and empties the main loop, because the hooks capture
        // this fixture.
        display.reset();
        PacedDisplayTest::TearDown();
    }
    std::shared_ptr<Paced> pacer() {
        std::lock_guard guard(display->lock);
        // The returned copy keeps a paced display alive for inspection after the stream display
        // has closed or replaced it.
        return display->pacer;
    }
    // A decoder failure as the paced display reports it, and the session's recovery.
    bool failAndRecover() {
        pacer()->fail("영상 디코딩에 실패했어요. 다시 연결해 주세요.", true);
        // The failure must reach the stream display through the main loop first, since recovery is
        // refused while the paced display has not failed.
        drain();
        return display->recoverDecoder("own-1", nullptr, 60);
    }
};

TEST_F(PacedStreamDisplayTest, FramesGoToThePacedDisplayWhichFailsThroughTheDecoderPath) {
    auto p = pacer();
    ASSERT_TRUE(p);
    {
        std::lock_guard guard(p->lock);
        EXPECT_EQ(p->pictures.maximumPictures, 2);
    }
    display->enqueue(stream[0], "own-1");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] {
        std::lock_guard guard(p->lock);
        return p->decoded == 1;
    }, 20s));
    EXPECT_EQ(display->layer->decodedCount(), 0u) << "the paced display decodes, not the layer";
    // The output closure shows the picture through the layer and announces it.
    SampleRef shown;
    {
        std::lock_guard guard(p->lock);
        auto s = std::make_shared<ImmediateSample>();
        s->picture = p->pictures.pictures.front().picture.image;
        shown = s;
    }
    UUID gen;
    {
        std::lock_guard guard(p->lock);
        // The generation is copied and the lock released before the output closure is called. The
        // closure compares it with the current one, so a picture from an earlier generation is
        // refused.
        gen = p->generation;
    }
    EXPECT_FALSE(p->output(shown, UUID::random())) << "another generation";
    EXPECT_TRUE(p->output(shown, gen));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !frames.empty(); }, 10s));
    EXPECT_EQ(frames[0], (std::pair<int, int>{320, 180}));
    EXPECT_TRUE(p->ready());
    // A failure with the decoder flag goes to the decoder path, others to the plain one.
    p->fail("영상 디코딩에 실패했어요. 다시 연결해 주세요.", true);
    drain();
    EXPECT_EQ(decoderFailures, (std::vector<std::string>{"영상 디코딩에 실패했어요. 다시 연결해 주세요."}));
    EXPECT_TRUE(plainFailures.empty());
}

TEST_F(PacedStreamDisplayTest, TwoRecoveriesInThirtySecondsAndTheFourSecondCheck) {
    EXPECT_FALSE(display->recoverDecoder("own-1", nullptr, 60)) << "the paced display has not failed";
    EXPECT_TRUE(failAndRecover());
    EXPECT_EQ(decoderFailures.size(), 1u);
    // The restarted decoder has no reference pictures, so the recovery asks for a keyframe.
    EXPECT_EQ(requests, 1);
    // The restart shows a picture within 4 s: announced again and not failed.
    auto p = pacer();
    auto s = std::make_shared<ImmediateSample>();
    s->picture = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::bgra, 320, 180);
    UUID gen;
    {
        std::lock_guard guard(p->lock);
        gen = p->generation;
    }
    {
        std::lock_guard guard(display->lock);
        // The size is preset to that of the coming picture, so the announcement below cannot be
        // due to a change of size.
        display->width = 320, display->height = 180;
    }
    EXPECT_TRUE(p->output(s, gen));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return frames.size() == 1; }, 10s));
    // Counting from the first recovery at 0 s, this passes its check at 4 s. The second recovery
    // then happens at 5 s, and its check falls due at 9 s.
    Platform::MainActor::loop().advance(5s);
    drain();
    EXPECT_EQ(decoderFailures.size(), 1u);

    // The second restart shows nothing: failed 4 s later with the decoder text.
    EXPECT_TRUE(failAndRecover());
    EXPECT_EQ(decoderFailures.size(), 2u);
    Platform::MainActor::loop().advance(3900ms);
    drain();
    EXPECT_EQ(decoderFailures.size(), 2u);
    // The clock goes from 8.9 s to 9.1 s, across the second check.
    Platform::MainActor::loop().advance(200ms);
    drain();
    ASSERT_EQ(decoderFailures.size(), 3u);
    EXPECT_EQ(decoderFailures.back(), "영상 디코딩에 실패했어요. 다시 연결해 주세요.");
    // The third within 30 s of the first is refused; 30 s after the first it is allowed again.
    EXPECT_FALSE(display->recoverDecoder("own-1", nullptr, 60));
    // At 30.1 s the first recovery has left the 30 s window and only the one at 5 s still counts,
    // so one more is allowed.
    Platform::MainActor::loop().advance(21s);
    EXPECT_TRUE(display->recoverDecoder("own-1", nullptr, 60));
}

TEST_F(PacedStreamDisplayTest, ANewerRestartReplacesTheAwaitedOne) {
    EXPECT_TRUE(failAndRecover());
    UUID first;
    {
        std::lock_guard guard(display->lock);
        // The identity is present because the recovery has just set it. It names the restart whose
        // picture is awaited, and a check acts only if it still matches.
        first = *display->awaitingRecoveryPicture;
    }
    Platform::MainActor::loop().advance(2s);
    EXPECT_TRUE(failAndRecover());
    // Both simulated failures are already recorded, so later counts are compared with this one.
    const auto failed = decoderFailures.size();
    UUID second;
    {
        std::lock_guard guard(display->lock);
        second = *display->awaitingRecoveryPicture;
    }
    EXPECT_NE(first, second);
    // The older check (due now) finds another identity and does nothing.
    Platform::MainActor::loop().advance(2100ms);
    drain();
    EXPECT_EQ(decoderFailures.size(), failed);
    // The newer one fails the newer paced display.
    Platform::MainActor::loop().advance(2s);
    drain();
    EXPECT_EQ(decoderFailures.size(), failed + 1);
}

TEST_F(PacedStreamDisplayTest, AResetClosesThePacedDisplayWithoutACallback) {
    auto p = pacer();
    display->reset();
    // Any callback wrongly queued by the reset gets its chance to run before the lists are
    // checked.
    drain();
    std::lock_guard guard(p->lock);
    EXPECT_TRUE(p->closed);
    EXPECT_FALSE(p->link->valid());
    EXPECT_TRUE(decoderFailures.empty());
    EXPECT_TRUE(plainFailures.empty());
}

} // namespace
} // namespace Kaldrevian
