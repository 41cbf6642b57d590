// The paced display's presentation on its display link, its statistics and
// its probes: libx265 frames decoded by the real decoder session on the
// shared decode queue; the display link virtual at 60 or 120 Hz in virtual
// time, or ticked by hand where a rule needs exact tick times.
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace std::chrono_literals;
using Paced = ZorvikStreamPacedDisplay;
using Platform::UI::DisplayLink;
// As a lease end it means a lease that does not run out; negated, it marks a time that has not
// been set yet.
constexpr double inf = std::numeric_limits<double>::infinity();

double secondsOf(Platform::Duration d) { return std::chrono::duration<double>(d).count(); }
// The cast cuts to whole ticks of Duration, and 1/60 s is not a whole number of them, so the tests
// compare times with a small tolerance.
Platform::Duration at(double s) { return std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(s)); }

// One entry for each hand-over the owner accepted; a refused picture leaves none.
struct Presented {
    double stamp;   // the sample's presentation time
    double handed;  // media time of the hand-over
    UUID generation;
};

// Runs the display in virtual time on the main actor's loop, with real decoding on the shared
// decode queue. A test decodes pictures, moves the clock or ticks by hand, and then compares what
// reached the owner with the ticks. The display's fields are read under its lock, since the decode
// and motion queues write them too.
class PacedPresentationTest : public ::testing::Test {
protected:
    // Declared first, so virtual time is in place before the other members are built and outlasts
    // them.
    Platform::ScopedVirtualClock clock;
    std::vector<ZorvikStreamVideoFrame> stream = StreamTesting::encodeFrames(320, 180, 12);
    HEVCFormat format;
    std::vector<Presented> presented;
    std::vector<DisplayLink::Tick> ticks;
    // Runs in the middle of the hand-over, while the display's lock is free. Returning false
    // refuses the picture.
    std::function<bool(SampleRef, const UUID&)> onOutput; // replaces the accepting owner
    bool layerReady = true;

    void SetUp() override {
        ASSERT_EQ(stream.size(), 12u);
        // The first frame carries the parameter sets; this one format then serves the whole
        // stream, so later frames cause no flush.
        format = makeHEVCFormatDescription(4, stream[0].parameters->sets);
        ASSERT_TRUE(format);
        clock->advance(100s);
    }
    // The loop is shared by the whole process. Posts that are still waiting run here or are
    // discarded, so none reaches the next test after this fixture is gone.
    void TearDown() override {
        Platform::MainActor::loop().runUntil([] { return false; }, 50ms);
        Platform::MainActor::loop().discardAll();
    }
    // A virtual link at hz whose ticks are recorded; manual: one that never ticks by itself.
    Paced::LinkMaker links(double hz, bool manual = false) {
        // The tick is stored before the display handles it, so ticks.back() is already the current
        // one when the owner receives a picture.
        return [this, hz, manual](const Platform::UI::VideoSurface*, DisplayLink::Handler h) {
            auto link = DisplayLink::makeVirtual(hz, [this, h](const DisplayLink::Tick& t) {
                ticks.push_back(t);
                h(t);
            });
            // The display still gets a link object, but an invalidated one, so only handleTick()
            // calls from the test move it on.
            if (manual) link->invalidate();
            return link;
        };
    }
    // There is no surface and failures are ignored. layerReady is read at each call, so a test can
    // block the layer at any moment.
    std::shared_ptr<Paced> make(int fps, Paced::LinkMaker l) {
        return Paced::make(
            nullptr, fps,
            [this](SampleRef s, const UUID& g) {
                if (onOutput && !onOutput(s, g)) return false;
                presented.push_back({secondsOf(*s->presentationTime), Paced::mediaTime(), g});
                return true;
            },
            [this] { return layerReady; }, [] {}, [](const std::string&, bool) {}, std::move(l));
    }
    // One access unit decoded (the decode queue run to its end) and the main actor's posts run.
    void decode(const std::shared_ptr<Paced>& d, std::size_t i) {
        d->enqueue(makeImmediateSampleBuffer(stream[i].bytes, format), format, stream[i].keyframe, std::nullopt, nullptr);
        // The empty job waits behind the decode, so sync() returns only when the picture has been
        // decoded. The drain then runs what the decode posted, which may be an early presentation.
        Paced::decodeQueue().sync([] {});
        drain();
    }
    // The condition never holds, so the loop runs for the full 5 ms.
    static void drain() { Platform::MainActor::loop().runUntil([] { return false; }, 5ms); }
    // Moving time through the loop is what fires the virtual link's ticks; those that fall within
    // s seconds have run on return.
    static void advance(double s) {
        Platform::MainActor::loop().advance(at(s));
        drain();
    }
    // A tick by hand: now and the refresh it announces.
    static void tick(const std::shared_ptr<Paced>& d, double ahead, double duration) {
        const double now = Paced::mediaTime();
        // The refresh lies ahead seconds from now and the tick's own timestamp one duration before
        // it. At 100 s with 0.016 for both, the tick carries 100 and 100.016.
        d->handleTick({at(now + ahead - duration), at(now + ahead)});
    }
    // Takes the lock itself, so it must not be called while a test holds the guard.
    static std::size_t buffered(const std::shared_ptr<Paced>& d) {
        std::lock_guard guard(d->lock);
        return d->pictures.pictures.size();
    }
};

TEST_F(PacedPresentationTest, At60HzAndFps60EachTickPresentsOnePictureForItsRefresh) {
    auto d = make(60, links(60));
    decode(d, 0);
    // Picture 0 is ready before the first tick. Each round then shows the previous picture and
    // decodes the next, and the advance after the loop shows picture 9: ten ticks for ten
    // pictures.
    for (std::size_t i = 1; i < 10; ++i) {
        advance(1.0 / 60);
        decode(d, i);
    }
    advance(1.0 / 60);
    ASSERT_EQ(ticks.size(), 10u);
    ASSERT_EQ(presented.size(), 10u);
    for (std::size_t k = 0; k < presented.size(); ++k) {
        EXPECT_NEAR(presented[k].stamp, secondsOf(ticks[k].targetTimestamp), 1e-6) << k;
        // The hand-over happens at the tick itself, one refresh before the stamp.
        EXPECT_NEAR(presented[k].handed, secondsOf(ticks[k].timestamp), 1e-6) << k;
    }
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->submitted, 10);
}

TEST_F(PacedPresentationTest, At120HzAndFps60EverySecondRefreshIsUsed) {
    auto d = make(60, links(120));
    decode(d, 0);
    std::size_t next = 1;
    for (int k = 0; k < 12; ++k) {
        const auto before = presented.size();
        advance(1.0 / 120);
        // Picture 0 goes out at k = 0. The tick at k = 1 comes 8.3 ms later, half the stream's
        // 16.7 ms period, so picture 1 waits for k = 2.
        if (k % 2 == 0) {
            ASSERT_EQ(presented.size(), before + 1) << k;
            EXPECT_NEAR(presented.back().stamp, secondsOf(ticks.back().targetTimestamp), 1e-6);
            decode(d, next++); // the next picture, ready before the refresh in between
        } else {
            EXPECT_EQ(presented.size(), before) << "the refresh in between is not due at the stream's cadence";
            EXPECT_EQ(buffered(d), 1u) << "the picture waits";
        }
    }
    for (std::size_t k = 1; k < presented.size(); ++k)
        EXPECT_NEAR(presented[k].stamp - presented[k - 1].stamp, 1.0 / 60, 1e-6);
}

TEST_F(PacedPresentationTest, APictureDecodedAfterATickGoesOutEarlyForThatRefresh) {
    auto d = make(60, links(60, true));
    decode(d, 0); // the stream's first picture (a new format clears the window)
    tick(d, 1.0 / 60, 1.0 / 60);
    ASSERT_EQ(presented.size(), 1u);
    advance(1.0 / 60);
    tick(d, 1.0 / 60, 1.0 / 60); // nothing to show
    // The refresh announced by the tick that found no picture. Picture 1 is decoded 2 ms later,
    // with about 14.7 ms left to reach it.
    const double refresh = Paced::mediaTime() + 1.0 / 60;
    advance(0.002);
    decode(d, 1);
    ASSERT_EQ(presented.size(), 2u) << "not held back for the next tick";
    EXPECT_NEAR(presented[1].stamp, refresh, 1e-8);
    EXPECT_NEAR(presented[1].handed, refresh - 1.0 / 60 + 0.002, 1e-8);
    // A picture decoded while the next refresh is already reserved waits for a tick.
    decode(d, 2);
    // Picture 1 already holds the reservation for this refresh, and one refresh takes one picture.
    EXPECT_EQ(presented.size(), 2u);
    EXPECT_EQ(buffered(d), 1u);
}

TEST_F(PacedPresentationTest, UnderrunsCountOnlyOnceTheReservedRefreshHasPassed) {
    auto d = make(60, links(60, true));
    auto underruns = [&] {
        std::lock_guard guard(d->lock);
        return d->underruns;
    };
    decode(d, 0);
    tick(d, 0.016, 0.016); // presents, reserving the refresh 16 ms ahead
    ASSERT_EQ(presented.size(), 1u);
    // The counts below are relative to this, so only the ticks after the first presentation
    // matter.
    const auto base = underruns();
    advance(0.005);
    tick(d, 0.016, 0.016); // the reservation is still 11 ms ahead: no underrun
    EXPECT_EQ(underruns(), base);
    // Now 17 ms after the presentation, 1 ms past the reserved refresh, with an empty buffer: the
    // first underrun.
    advance(0.012);
    tick(d, 0.016, 0.016);
    EXPECT_EQ(underruns(), base + 1);
    advance(0.016);
    tick(d, 0.016, 0.016);
    EXPECT_EQ(underruns(), base + 2);
    // A layer that is not ready counts a blocked tick and presents nothing.
    layerReady = false;
    // The layer is blocked before this decode on purpose. With a ready layer the picture would go
    // out early for the refresh the last tick announced, and the next tick would find nothing to
    // hold back.
    decode(d, 1);
    advance(0.016);
    tick(d, 0.016, 0.016);
    std::lock_guard guard(d->lock);
    // A blocked tick is counted in blockedTicks alone and leaves the picture in the buffer.
    EXPECT_EQ(d->underruns, base + 2);
    EXPECT_EQ(d->blockedTicks, 1);
    EXPECT_EQ(d->pictures.pictures.size(), 1u);
    EXPECT_EQ(presented.size(), 1u);
}

TEST_F(PacedPresentationTest, StalePicturesAreDroppedAndTheFirstFreshOneShown) {
    struct Case {
        int fps;
        std::vector<double> ages; // of the pictures when the tick comes, oldest first
        std::size_t stale;
    };
    // The ages enclose the limit: at 30 fps 0.099 s is still shown and 0.12 s is not, at 120 fps
    // 0.04 s is shown and 0.06 s is not. A lone picture goes out even at 0.5 s, since nothing
    // fresher could replace it.
    const Case cases[] = {{30, {0.12, 0.08, 0.01}, 1}, {30, {0.099, 0.01}, 0}, {120, {0.06, 0.04, 0.01}, 1},
                          {120, {0.12, 0.07, 0.01}, 2}, {120, {0.5}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fps " << c.fps << ", " << c.ages.size() << " pictures");
        presented.clear();
        auto d = make(c.fps, links(60, true));
        // Room for every picture of a case, so that age is the only reason for a drop.
        d->setMaximumPictures(4);
        d->lifecycle.leaseUntil = inf;
        const double start = Paced::mediaTime();
        for (std::size_t i = 0; i < c.ages.size(); ++i) {
            // Turns ages into decode times. For 0.12, 0.08 and 0.01 the pictures are decoded at 0,
            // 0.04 and 0.11 s after start, and the tick comes at 0.12 s.
            const double due = start + c.ages.front() - c.ages[i];
            if (due > Paced::mediaTime()) advance(due - Paced::mediaTime());
            decode(d, i);
        }
        advance(start + c.ages.front() - Paced::mediaTime());
        tick(d, 1.0 / 60, 1.0 / 60);
        ASSERT_EQ(presented.size(), 1u);
        std::lock_guard guard(d->lock);
        ASSERT_EQ(d->lifecycle.finished.size(), c.stale + 1);
        for (std::size_t i = 0; i < c.stale; ++i) EXPECT_EQ(d->lifecycle.finished[i].outcome, "stale");
        EXPECT_EQ(d->lifecycle.finished.back().outcome, "submit");
        // Without frame timing the id is "l" and the serial, counted from 1 for each display. One
        // stale picture makes the submitted one l2.
        EXPECT_EQ(d->lifecycle.finished.back().id, "l" + std::to_string(c.stale + 1));
        EXPECT_NEAR(*d->lifecycle.finished.back().scheduled, presented[0].stamp, 1e-12);
        // Only the picture handed over sets the maximum age: 80 ms in the first case, not the 120
        // ms of the dropped one.
        EXPECT_NEAR(d->maximumAgeMS, c.ages[c.stale] * 1000, 1e-6);
    }
}

TEST_F(PacedPresentationTest, AnImplausibleRefreshPresentsNothing) {
    struct Case {
        const char* what;
        double ahead, duration;
        bool shown;
    };
    // Each limit is approached from both sides: up to 0.1 s ahead, and a period between 1 and 100
    // ms. A refresh that is due right now is too late to reserve.
    const Case cases[] = {{"the refresh just under 0.1 s ahead", 0.0999, 0.0999, true},
                          {"more than 0.1 s ahead", 0.1005, 0.016, false},
                          {"a refresh just over 1 ms", 0.016, 0.0011, true},
                          {"under 1 ms", 0.016, 0.0009, false},
                          {"a refresh just under 100 ms", 0.016, 0.0999, true},
                          {"over 100 ms", 0.016, 0.1001, false},
                          {"the refresh now", 0, 0.016, false}};
    for (const auto& c : cases) {
        presented.clear();
        // A new display for each case, so no reservation carries over.
        auto d = make(60, links(60, true));
        decode(d, 0);
        tick(d, c.ahead, c.duration);
        EXPECT_EQ(presented.size(), c.shown ? 1u : 0u) << c.what;
        // Without a refresh present() returns before taking anything, so the picture is still
        // there.
        EXPECT_EQ(buffered(d), c.shown ? 0u : 1u) << c.what;
    }
}

TEST_F(PacedPresentationTest, AFlushDuringTheHandOverFinishesNothingButTheSubmissionCounts) {
    // Another picture size gives another format, and a change of format flushes the display.
    auto other = StreamTesting::encodeFrames(192, 108, 2);
    ASSERT_EQ(other.size(), 2u);
    auto otherFormat = makeHEVCFormatDescription(4, other[0].parameters->sets);
    auto d = make(60, links(60, true));
    d->lifecycle.leaseUntil = inf;
    d->probe.leaseUntil = inf;
    decode(d, 0);
    onOutput = [&](SampleRef, const UUID&) {
        // The receive path changes the format while the main thread hands the picture over.
        std::thread([&] {
            // enqueue() needs the display's lock and the main thread waits in join(), so this
            // would hang if the lock were held during the hand-over. The frame is passed as no
            // keyframe, and the empty pending list below shows that it opens no record.
            d->enqueue(makeImmediateSampleBuffer(other[1].bytes, otherFormat), otherFormat, false, std::nullopt, nullptr);
        }).join();
        return true;
    };
    tick(d, 1.0 / 60, 1.0 / 60);
    ASSERT_EQ(presented.size(), 1u);
    std::lock_guard guard(d->lock);
    // The owner accepted the picture, so it counts although its generation is gone.
    EXPECT_EQ(d->submitted, 1);
    EXPECT_TRUE(d->lifecycle.finished.empty());
    EXPECT_TRUE(d->lifecycle.pending.empty());
    EXPECT_TRUE(d->probe.values.empty());
    EXPECT_TRUE(d->probe.submissions.empty());
    EXPECT_NE(d->generation, presented[0].generation);
}

TEST_F(PacedPresentationTest, ARefusedPictureIsGoneAndFinishedAsRejected) {
    auto d = make(60, links(60, true));
    d->lifecycle.leaseUntil = inf;
    d->probe.leaseUntil = inf;
    decode(d, 0);
    onOutput = [](SampleRef, const UUID&) { return false; };
    tick(d, 1.0 / 60, 1.0 / 60);
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->submitted, 0);
    // A refused picture is not put back for another attempt.
    EXPECT_TRUE(d->pictures.pictures.empty());
    ASSERT_EQ(d->lifecycle.finished.size(), 1u);
    EXPECT_EQ(d->lifecycle.finished[0].outcome, "reject");
    ASSERT_EQ(d->probe.events.count("표시 제출 거절"), 1u);
    EXPECT_EQ(d->probe.events["표시 제출 거절"].size(), 1u);
    // Only an accepted picture sets the time from which the next submission interval is measured.
    EXPECT_FALSE(d->probe.lastSubmission);
}

// ---- statistics ----

std::vector<std::string> reportLines(const Platform::LogCapture& logs, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}
// The leading space keeps a key from matching the end of a longer one; the 2 skips that space and
// the equals sign. In "stutter_pacing decoded=2 submit_attempts=0" the space is at 14, so the
// value "2" starts at 14 + 7 + 2 = 23. For the last field the rest of the line is returned.
std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "<none>";
    const auto from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

TEST_F(PacedPresentationTest, TheReportComesAtTheFirstTickThenEveryFiveSeconds) {
    Platform::LogCapture logs;
    auto d = make(60, links(120));
    decode(d, 0);
    decode(d, 1);
    // Room for one picture drops picture 0 before the first tick, which gives the report its one
    // drop.
    d->setMaximumPictures(1); // the older picture goes
    advance(1.0 / 120);
    auto lines = reportLines(logs, "stutter_pacing decoded=");
    ASSERT_EQ(lines.size(), 1u);
    const std::string first = lines[0];
    EXPECT_EQ(field(first, "decoded"), "2");
    EXPECT_EQ(field(first, "decoded_drops_total"), "1");
    EXPECT_EQ(field(first, "submit_attempts"), "0") << "the report comes before the tick's presentation";
    // The point and six digits make seven characters.
    for (const char* key : {"queue_age_max_ms", "decode_max_ms", "tick_gap_max_ms", "target_hz"})
        EXPECT_EQ(field(first, key).size() - field(first, key).find('.'), 7u) << key << ": six decimals";
    // 1 / the link's period in whole nanoseconds.
    EXPECT_NEAR(std::stod(field(first, "target_hz")), 120, 1e-5);
    EXPECT_EQ(first.rfind("stutter_pacing decoded=2 submit_attempts=0 decoder_drops=0 decoded_drops_total=1 "
                          "empty_or_skipped_ticks=0 layer_blocked_ticks=0 compressed_overflows=0 queue_frames=1 ",
                          0),
              0u)
        << first;
    const auto intervals = reportLines(logs, "stutter_intervals ");
    ASSERT_EQ(intervals.size(), 2u);
    // Both pictures were decoded at the same virtual time, so there is a single gap of 0 ms, in
    // the shortest bucket.
    EXPECT_EQ(intervals[0].rfind("stutter_intervals stage=decoded bins20,25,34,50,over=1,0,0,0,0 omitted=0", 0), 0u)
        << intervals[0];
    // The first tick has no predecessor, hence no gap in any bucket.
    EXPECT_EQ(intervals[1], "stutter_intervals stage=display_tick bins20,25,34,50,over=0,0,0,0,0 omitted=0 "
                            "events_uptime/gap_ms/bytes/key/wire_stamp=");
    // Nothing more until 5 s after it.
    advance(4.99);
    EXPECT_EQ(reportLines(logs, "stutter_pacing decoded=").size(), 1u);
    // Together 5.01 s after the first report, so one of these ticks is the first to reach the
    // interval.
    advance(0.02);
    lines = reportLines(logs, "stutter_pacing decoded=");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[1], "decoded"), "0") << "the report zeroes the counters";
    EXPECT_EQ(field(lines[1], "submit_attempts"), "1");
    EXPECT_EQ(field(lines[1], "decoded_drops_total"), "1") << "but not the buffer's drops";
    // About 600 ticks fall into 5 s at 120 Hz and just one picture was left to show, so nearly all
    // of them find the buffer empty.
    EXPECT_GE(std::stoi(field(lines[1], "empty_or_skipped_ticks")), 590);
    EXPECT_NEAR(std::stod(field(lines[1], "tick_gap_max_ms")), 1000.0 / 120, 1e-3);
    // Every tick since the first report counted in the shortest bucket.
    const auto ticked = reportLines(logs, "stutter_intervals stage=display_tick ");
    ASSERT_EQ(ticked.size(), 2u);
    const auto bins = ticked[1].find("over=");
    ASSERT_NE(bins, std::string::npos);
    // The five characters of "over=" are skipped, and stoi() stops at the comma after the first
    // bucket.
    EXPECT_GE(std::stoi(ticked[1].substr(bins + 5)), 600) << ticked[1];
    EXPECT_NE(ticked[1].find(",0,0,0,0 omitted=0"), std::string::npos) << ticked[1];
    // A flush the other way round: the drops go, the counters stay.
    auto other = StreamTesting::encodeFrames(192, 108, 1);
    auto otherFormat = makeHEVCFormatDescription(4, other[0].parameters->sets);
    decode(d, 2);
    {
        std::lock_guard guard(d->lock);
        ASSERT_EQ(d->decoded, 1);
    }
    // The new format flushes the display. As no keyframe, the frame itself leaves the decoded
    // count at 1.
    d->enqueue(makeImmediateSampleBuffer(other[0].bytes, otherFormat), otherFormat, false, std::nullopt, nullptr);
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->decoded, 1);
    EXPECT_EQ(d->pictures.dropped, 0);
}

// No lease is opened here, which is the state of a display nobody measures.
TEST_F(PacedPresentationTest, InTheViewerNothingIsEverRecorded) {
    auto d = make(60, links(60));
    d->setMaximumPictures(1);
    for (std::size_t i = 0; i < 12; ++i) {
        decode(d, i);
        // Every third picture gets no tick of its own, so with room for one the next decode drops
        // it; drops must leave no record either.
        if (i % 3) advance(1.0 / 60);
    }
    advance(0.5);
    std::lock_guard guard(d->lock);
    // Proves that pictures were really shown, so the empty records below mean something.
    EXPECT_GT(d->submitted, 0);
    EXPECT_TRUE(d->probe.values.empty());
    EXPECT_TRUE(d->probe.events.empty());
    EXPECT_TRUE(d->probe.submissions.empty());
    EXPECT_FALSE(d->probe.lastGrid);
    EXPECT_FALSE(d->probe.trace);
    EXPECT_TRUE(d->lifecycle.pending.empty());
    EXPECT_TRUE(d->lifecycle.finished.empty());
    EXPECT_FALSE(d->motionInFlight);
    EXPECT_EQ(d->lastMotionRequest, -inf);
}

// ---- records with an open lease ----

TEST_F(PacedPresentationTest, AdmissionOpensLifecycleRecordsWithinTheirLimit) {
    auto d = make(60, links(60, true));
    d->lifecycle.leaseUntil = inf;
    {
        std::lock_guard guard(d->lock);
        // Fills the list with 64 open records. Their keys, 100 to 163, stay clear of the serials
        // 37 and 38 that the two pictures receive.
        for (std::uint64_t s = 100; s < 164; ++s) d->lifecycle.pending[s] = {};
        d->frameSerial = 36;
    }
    decode(d, 0);
    auto timing = std::make_shared<S1FrameTiming>(S1FrameTiming{0xBEEF01, 1, 2});
    const double received = Paced::mediaTime() - 0.5;
    d->enqueue(makeImmediateSampleBuffer(stream[1].bytes, format), format, false, received, timing);
    Paced::decodeQueue().sync([] {});
    std::lock_guard guard(d->lock);
    ASSERT_EQ(d->lifecycle.pending.size(), 2u) << "the 65th admission dropped the 64 open records";
    const auto& first = d->lifecycle.pending.at(37);
    EXPECT_EQ(first.id, "l37");
    // No arrival time was passed for this picture, so the field stays empty.
    EXPECT_FALSE(first.received);
    EXPECT_TRUE(first.began);
    EXPECT_TRUE(first.decoded);
    const auto& second = d->lifecycle.pending.at(38);
    // With frame timing the id is the timing's number in lower-case hexadecimal.
    EXPECT_EQ(second.id, "beef01");
    EXPECT_EQ(second.received, std::optional<double>(received));
    // Exact equality holds because virtual time has not moved since the frame was enqueued.
    EXPECT_EQ(second.complete, Paced::mediaTime());
    // Nothing has ticked, so the record is still open and has no outcome.
    EXPECT_EQ(second.outcome, "?");
}

TEST(S1FrameProbeRecords, ValuesAndEventsWithinTheLeaseAndTheirSecond) {
    // A new probe has no open lease and drops what it is given.
    S1FrameProbe closed;
    closed.recordValue("디코딩 구간 최대", 1, 0);
    closed.recordEvent("디코딩 FPS", 1, 0);
    EXPECT_TRUE(closed.values.empty());
    EXPECT_TRUE(closed.events.empty());

    struct ValueCase {
        double value, at;
        bool stored;
    };
    // Negative and non-finite values are refused. The lease ends at 10 inclusive: a value at 10 is
    // stored, one at 10.5 is not.
    const ValueCase values[] = {{-1, 5, false}, {inf, 5, false}, {std::nan(""), 5, false}, {3, 10.5, false},
                                {0, 5, true},   {2.5, 10, true}};
    for (const auto& c : values) {
        S1FrameProbe p;
        p.leaseUntil = 10;
        p.recordValue("v", c.value, c.at);
        EXPECT_EQ(p.values["v"].size(), c.stored ? 1u : 0u) << c.value << " at " << c.at;
    }
    struct EventCase {
        const char* name;
        std::int64_t count;
        bool stored;
    };
    // The count must be positive, and the name decides too: the third case is refused although its
    // count is 1.
    const EventCase events[] = {{"디코딩 FPS", 0, false}, {"디코딩 FPS", -2, false}, {"디코딩", 1, false},
                                {"첫 화면 대기 틱", 1, true}, {"표시 전 화면 교체", 3, true}};
    for (const auto& c : events) {
        S1FrameProbe p;
        p.leaseUntil = 10;
        p.recordEvent(c.name, c.count, 1);
        EXPECT_EQ(p.events.size(), c.stored ? 1u : 0u) << c.name << " " << c.count;
    }
    S1FrameProbe p;
    p.leaseUntil = inf;
    // The 241 samples span 0.24 s, so none leaves by age and only the limit of 240 removes value
    // 0.
    for (int i = 0; i < 241; ++i) p.recordValue("v", i, 1 + i * 0.001);
    ASSERT_EQ(p.values["v"].size(), 240u);
    EXPECT_EQ(p.values["v"].front().second, 1) << "the 241st within a second drops the oldest";
    p.recordEvent("디코딩 FPS", 1, 0.8);
    p.recordEvent("디코딩 FPS", 1, 2.0);
    ASSERT_EQ(p.events["디코딩 FPS"].size(), 1u) << "a sample 1.2 s older leaves";
    EXPECT_EQ(p.events["디코딩 FPS"][0].first, 2.0);
    // A reset keeps the lease.
    p.lastSubmission = 1;
    p.reset();
    EXPECT_TRUE(p.values.empty() && p.events.empty() && p.submissions.empty());
    EXPECT_TRUE(p.recoveryPending);
    EXPECT_EQ(p.leaseUntil, inf);
    EXPECT_EQ(p.lastImageAt, -inf);
    EXPECT_FALSE(p.lastSubmission);
}

// ---- probes ----

using Platform::Video::PixelBuffer;
using Platform::Video::PixelFormat;

std::shared_ptr<PixelBuffer> grey(PixelFormat f, int w, int h, std::uint8_t luma) {
    auto b = PixelBuffer::create(f, w, h);
    // A chroma of 128 is neutral, which makes the YUV picture grey.
    if (f == PixelFormat::bgra) b->fill({luma});
    else b->fill({luma, 128, 128});
    return b;
}
// Returns the latest value, or -1 when there is none, which the probe could not have stored
// itself. Asking for an unknown name creates an empty entry, so check values.empty() before
// calling this.
double recorded(S1FrameProbe& p, const std::string& name) {
    auto& v = p.values[name];
    return v.empty() ? -1 : v.back().second;
}

TEST(S1FrameProbeMotion, TheGridComparedWithTheLastOne) {
    S1FrameProbe p;
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 50), 1);
    EXPECT_FALSE(p.lastGrid) << "closed";
    p.leaseUntil = inf;
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 50), 1);
    ASSERT_TRUE(p.lastGrid);
    // 144 points, as in 16 by 9; the pictures 15 wide or 8 high further down are too small for it.
    EXPECT_EQ(p.lastGrid->size(), 144u);
    EXPECT_EQ(recorded(p, "화면 변화 픽셀 형식"), double(0x34323076)); // '420v'
    EXPECT_TRUE(p.values["화면 변화율"].empty()) << "the first grid has nothing to compare";
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 90), 1.2);
    EXPECT_EQ(p.lastImageAt, 1) << "within 0.25 s: nothing";
    // Compared with the 50 measured at 1 s, because the 90 in between was ignored; hence no
    // change.
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 50), 1.3);
    EXPECT_EQ(recorded(p, "화면 변화율"), 0);
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 60), 1.6);
    EXPECT_EQ(recorded(p, "화면 변화율"), 100) << "every point by 10";
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 69), 1.9);
    EXPECT_EQ(recorded(p, "화면 변화율"), 0) << "by 9";
    p.values.clear();
    p.measureMotion(*grey(PixelFormat::nv12, 64, 36, 200), 3.0);
    EXPECT_TRUE(p.values["화면 변화율"].empty()) << "a grid over 1 s old is replaced without a rate";
    EXPECT_EQ(p.lastImageAt, 3.0);
    // BGRA: luma from blue, green and red; one changed point in 144.
    auto a = grey(PixelFormat::bgra, 32, 18, 100), b = grey(PixelFormat::bgra, 32, 18, 100);
    // Row 1, pixel 1, byte 2 of its four. The change of 12 in luma is above the 10 that counts as
    // movement.
    b->plane(0)[std::size_t(1) * b->stride(0) + 4 * 1 + 2] = 140; // red of (1, 1): luma + 12
    p.measureMotion(*a, 4);
    p.measureMotion(*b, 4.3);
    // One point of 144 is about 0.69 percent.
    EXPECT_EQ(recorded(p, "화면 변화율"), 100.0 / 144);
    EXPECT_EQ(recorded(p, "화면 변화 픽셀 형식"), double(0x42475241)); // 'BGRA'

    struct Stage {
        PixelFormat format;
        int w, h;
        double stage;
    };
    // Stage 3 is a picture too small for the grid, stage 1 a format the probe cannot read
    // directly.
    const Stage stages[] = {{PixelFormat::bgra, 15, 100, 3}, {PixelFormat::nv12, 100, 8, 3}, {PixelFormat::i420, 64, 36, 1}};
    for (const auto& s : stages) {
        S1FrameProbe q;
        q.leaseUntil = inf;
        q.measureMotion(*grey(s.format, s.w, s.h, 50), 1);
        EXPECT_EQ(recorded(q, "화면 변화 측정 실패 단계"), s.stage) << s.w << "x" << s.h;
        EXPECT_FALSE(q.lastGrid);
    }
}

TEST_F(PacedPresentationTest, AnI420PictureIsSampledOnTheMotionQueue) {
    auto d = make(60, links(60, true));
    d->setMaximumPictures(4);
    d->probe.leaseUntil = inf;
    // The conversion runs on another queue, so the test polls the mark under the lock, for 10 s at
    // most.
    auto settled = [&] {
        return Platform::MainActor::loop().runUntil([&] {
            std::lock_guard guard(d->lock);
            return !d->motionInFlight;
        }, 10s);
    };
    const double first = Paced::mediaTime();
    decode(d, 0);
    ASSERT_TRUE(settled());
    {
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->lastMotionRequest, first);
        EXPECT_EQ(recorded(d->probe, "화면 변화 원본 픽셀 형식"), double(0x79343230)); // 'y420'
        // The grid is taken from the converted picture, so the measured format is BGRA while the
        // source's is recorded separately.
        EXPECT_EQ(recorded(d->probe, "화면 변화 픽셀 형식"), double(0x42475241));
        ASSERT_TRUE(d->probe.lastGrid);
    }
    // Within 0.25 s no second request.
    advance(0.1);
    decode(d, 1);
    {
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->lastMotionRequest, first);
    }
    // A failing conversion records stage 4 and its status.
    {
        std::lock_guard guard(d->lock);
        // The sampler returns no buffer, so there is nothing to measure and only the failure is
        // recorded.
        d->motionSampler = std::make_shared<S1MotionSampler>([](const PixelBuffer&) { return S1MotionSampler::Result{nullptr, -12}; });
    }
    // Now 0.3 s after the first request, past the 0.25 s limit.
    advance(0.2);
    decode(d, 2);
    ASSERT_TRUE(settled());
    std::lock_guard guard(d->lock);
    EXPECT_EQ(recorded(d->probe, "화면 변화 측정 실패 단계"), 4);
    EXPECT_EQ(recorded(d->probe, "화면 변화 변환 오류"), 12);
}

TEST_F(PacedPresentationTest, AMotionJobOfAClosedOrChangedDisplayOnlyClearsItsMark) {
    for (bool close : {true, false}) {
        auto d = make(60, links(60, true));
        d->probe.leaseUntil = inf;
        std::promise<void> release;
        // A shared future can be copied, which the sampler's stored function needs.
        auto released = release.get_future().share();
        d->motionSampler = std::make_shared<S1MotionSampler>([released](const PixelBuffer&) {
            // Holds the conversion open until the test has closed or changed the display, so the
            // result always comes too late.
            released.wait_for(10s);
            return S1MotionSampler::Result{grey(PixelFormat::bgra, 128, 72, 10), 0};
        });
        decode(d, 0);
        {
            std::lock_guard guard(d->lock);
            ASSERT_TRUE(d->motionInFlight);
        }
        if (close) {
            d->close();
        } else {
            auto other = StreamTesting::encodeFrames(192, 108, 1);
            auto otherFormat = makeHEVCFormatDescription(4, other[0].parameters->sets);
            d->enqueue(makeImmediateSampleBuffer(other[0].bytes, otherFormat), otherFormat, false, std::nullopt, nullptr);
        }
        release.set_value();
        // Waits for the sampling job before the lock is taken, because the job needs that lock to
        // finish.
        d->motionWorker->sync([] {});
        std::lock_guard guard(d->lock);
        // The mark is cleared even though the result was thrown away; a changed display could not
        // sample again otherwise.
        EXPECT_FALSE(d->motionInFlight) << close;
        EXPECT_TRUE(d->probe.values.empty()) << close;
        EXPECT_FALSE(d->probe.lastGrid) << close;
    }
}

TEST(S1MotionSampler, EachFormatIsReducedIntoOneReusedBuffer) {
    S1MotionSampler sampler;
    Platform::Video::PixelBufferRef first;
    for (auto f : {PixelFormat::i420, PixelFormat::i444, PixelFormat::nv12, PixelFormat::bgra}) {
        auto r = sampler.transfer(*grey(f, 640, 360, 180));
        ASSERT_TRUE(r.buffer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.buffer->format(), PixelFormat::bgra);
        EXPECT_EQ(r.buffer->width(), 128);
        EXPECT_EQ(r.buffer->height(), 72);
        if (!first) first = r.buffer;
        // The same buffer comes back each time, so a result is overwritten by the next transfer
        // and must be read before it.
        EXPECT_EQ(r.buffer, first) << "reused";
        // The middle of the 128 by 72 picture, four bytes to a pixel; px[1] is green. For the YUV
        // formats (180 - 16) * 255 / 219 gives 190.96.
        const std::uint8_t* px = r.buffer->plane(0) + 36 * r.buffer->stride(0) + 64 * 4;
        // Video-range luma 180 is about 191 in full range; BGRA keeps it.
        if (f == PixelFormat::bgra) EXPECT_EQ(px[1], 180);
        else EXPECT_NEAR(px[1], 191, 3);
    }
}

} // namespace
} // namespace Kaldrevian
