/*
 * Feeds hand-made samples to the degradation level and checks the counters, the level and the
 * delivered ceiling after them. The helpers build a backlog sample from defaults, so a case names
 * just the fields it varies, and time is passed in as plain seconds, so nothing waits. The state
 * is public, which lets a test start at a chosen level or change time. On a fresh object changedAt
 * is minus infinity, so the first change depends on sample counts alone, while later ones also
 * need time since the last change. The backlog and loss paths share the level, the bad and healthy
 * counts, the ceiling and both times.
 */
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <vector>

using namespace Kaldrevian;
using Q = ZorvikStreamAdaptiveQuality;

namespace {

// Arguments for one backlog sample. The default byteAge of 0.3 s leaves an age of 0.05 s, under
// the 0.2 s target, so an unchanged sample is not bad despite its 100,000 bytes.
struct Backlog {
    std::int64_t bytes = 100'000;
    bool feedback = true;
    bool progressing = true;
    std::optional<double> delivered;
    std::optional<MacVideoQueueTuning> tuning;
    double byteAge = 0.3;
    double roundTrip = 0;
    double frameAge = 0;
};

// A connection time of -100 puts samples at positive times well past the 4 s warm-up, so only
// cases about the warm-up pass their own. The last arguments are all plain doubles, so a swapped
// pair would still compile.
bool backlog(Q& q, double now, const Backlog& b, double connectedAt = -100) {
    return q.updateForBacklog(b.bytes, b.feedback, b.progressing, b.delivered, b.tuning, now, connectedAt, b.byteAge,
                              b.roundTrip, b.frameAge);
}

// Default tuning, round trip 0: the age is the oldest byte's age less 0.25 s.
Backlog bad() { return Backlog{.byteAge = 0.5}; }                       // age 0.25, over 0.2
// 1.0 - 0.25 gives an age of 0.75 s, past the 0.65 s of "old", and 300,000 bytes are over the
// 262,144 of "huge". Without a late frame the severe count needs both.
Backlog severe() { return Backlog{.bytes = 300'000, .byteAge = 1.0}; }  // huge and old
// Progressing stays true, which matters: an empty backlog that makes no progress is not counted as
// healthy.
Backlog healthy() { return Backlog{.bytes = 0, .byteAge = 0}; }

TEST(ZorvikStreamAdaptiveQuality, SampleSpacingAndWarmUp) {
    Q q;
    // sampledAt starts at minus infinity, so the first sample meets the spacing at whatever time
    // it comes.
    EXPECT_FALSE(backlog(q, 10, bad()));
    EXPECT_EQ(q.sampledAt, 10);
    EXPECT_EQ(q.bad, 1);
    // An ignored sample must leave sampledAt alone. If it moved the time, a caller sampling every
    // 0.5 s would never get a second sample counted.
    EXPECT_FALSE(backlog(q, 10.5, bad()));
    EXPECT_EQ(q.sampledAt, 10) << "a sample 0.5 s later is ignored entirely";
    EXPECT_EQ(q.bad, 1);
    // The spacing runs from the accepted sample at 10, giving 0.9 s; from the ignored one at 10.5
    // it would be 0.4 s and this sample would be dropped too.
    EXPECT_FALSE(backlog(q, 10.9, bad()));
    EXPECT_EQ(q.bad, 2) << "0.9 s is enough";

    // The first 4 s of a connection and samples without feedback only move sampledAt.
    Q w;
    // 13.9 - 10 is 3.9 s of connection, still inside the warm-up.
    EXPECT_FALSE(backlog(w, 13.9, bad(), 10));
    EXPECT_EQ(w.sampledAt, 13.9);
    EXPECT_EQ(w.bad, 0);
    auto silent = bad();
    silent.feedback = false;
    EXPECT_FALSE(backlog(w, 20, silent, 10));
    EXPECT_EQ(w.sampledAt, 20);
    EXPECT_EQ(w.bad, 0);
    // One second after the silent sample and 11 s into the connection, this one counts. A result
    // of 1 shows that neither earlier sample left a trace in the count.
    EXPECT_FALSE(backlog(w, 21, bad(), 10));
    EXPECT_EQ(w.bad, 1);

    // The loss path keeps the same spacing and warm-up, and ignores empty reports.
    Q l;
    // With nothing received or lost there is no share to judge. sampledAt stays untouched, so the
    // next report, also at time 10, can still be taken.
    EXPECT_FALSE(l.updateForLoss(0, 0, std::nullopt, 10, -100));
    EXPECT_EQ(l.sampledAt, -std::numeric_limits<double>::infinity());
    // Connected for only 3 s: the 10 % loss is not counted, but the report does use up the sample
    // time.
    EXPECT_FALSE(l.updateForLoss(90, 10, std::nullopt, 10, 7));
    EXPECT_EQ(l.sampledAt, 10);
    EXPECT_EQ(l.bad, 0);
    // Past the warm-up now, yet only 0.5 s after the last report, so the spacing alone rejects it.
    EXPECT_FALSE(l.updateForLoss(90, 10, std::nullopt, 10.5, -100));
    EXPECT_EQ(l.sampledAt, 10);
}

// Each row gives one sample to a fresh object, so the counts show how that sample alone was
// judged. Rows sit on both sides of the limits: 65,536 and 65,537 bytes for big, 262,144 and
// 262,145 for huge, frame ages of 1.0 and 1.1 s for the second way to severe.
TEST(ZorvikStreamAdaptiveQuality, BacklogClassification) {
    // A severe sample counts as bad as well, so no row expects severe without bad. A frame older
    // than 0.5 s lifts the size condition: 1,000 bytes at an age of 0.25 s are bad with a frame
    // age of 0.6 s and uncounted with 0.5 s.
    struct Row {
        const char* what;
        Backlog sample;
        std::int64_t bad, severe, healthy;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A backlog that is neither over the target nor old cannot be old: the
    // largest valid target (0.5 s) is below the 0.65 s of "old", so the two
    // "severe only" branches need an age the tuning rules never allow.
    const std::vector<Row> rows{
        {"no backlog, progressing and fresh: healthy", {.bytes = 0, .byteAge = 0.3}, 0, 0, 1},
        {"no backlog but not progressing", {.bytes = 0, .progressing = false, .byteAge = 0}, 0, 0, 0},
        {"small, not late: not bad even when old", {.bytes = 65'536, .byteAge = 2.0}, 0, 0, 0},
        {"big, over the target", {.bytes = 65'537, .byteAge = 0.5}, 1, 0, 0},
        {"big at the target is not over", {.bytes = 100'000, .byteAge = 0.45}, 0, 0, 0},
        {"big, over and old but not huge", {.bytes = 262'144, .byteAge = 1.0}, 1, 0, 0},
        {"huge, over and old: severe", {.bytes = 262'145, .byteAge = 1.0}, 1, 1, 0},
        {"huge, over, not old", {.bytes = 300'000, .byteAge = 0.8}, 1, 0, 0},
        {"round trip is taken off the age", {.bytes = 100'000, .byteAge = 0.5, .roundTrip = 0.05}, 0, 0, 0},
        {"round trip 0.05, oldest byte 0.6 s", {.bytes = 100'000, .byteAge = 0.6, .roundTrip = 0.05}, 1, 0, 0},
        {"late frame, small, over", {.bytes = 1000, .byteAge = 0.5, .frameAge = 0.6}, 1, 0, 0},
        {"late frame, small, over, frame above 1 s and old", {.bytes = 1000, .byteAge = 1.0, .frameAge = 1.1}, 1, 1, 0},
        {"late frame, small, old but frame at 1 s", {.bytes = 1000, .byteAge = 1.0, .frameAge = 1.0}, 1, 0, 0},
        {"late frame, small, not over", {.bytes = 1000, .byteAge = 0.3, .frameAge = 0.6}, 0, 0, 1},
        {"late frame, big, not over", {.bytes = 100'000, .byteAge = 0.3, .frameAge = 0.6}, 0, 0, 1},
        {"late frame, big, over, not huge", {.bytes = 100'000, .byteAge = 0.5, .frameAge = 0.6}, 1, 0, 0},
        {"late frame, big, over, not huge, old", {.bytes = 100'000, .byteAge = 1.0, .frameAge = 0.6}, 1, 0, 0},
        {"late frame, big, over, not huge, old, frame above 1 s", {.bytes = 100'000, .byteAge = 1.0, .frameAge = 1.1}, 1, 1, 0},
        {"late frame, huge, over, not old", {.bytes = 300'000, .byteAge = 0.5, .frameAge = 0.6}, 1, 0, 0},
        {"late frame, huge, over, old", {.bytes = 300'000, .byteAge = 1.0, .frameAge = 0.6}, 1, 1, 0},
        {"a frame at 0.5 s is not late", {.bytes = 1000, .byteAge = 0.5, .frameAge = 0.5}, 0, 0, 0},
        {"an unknown frame age is not late", {.bytes = 1000, .byteAge = 0.5, .frameAge = inf}, 0, 0, 0},
        {"not healthy at an age of 0.15 s", {.bytes = 0, .byteAge = 0.4}, 0, 0, 0},
    };
    // The result is not checked because one sample cannot change the level here: a rise takes
    // three by default, and level 0 cannot fall. The counts are therefore never reset before they
    // are compared.
    for (const auto& r : rows) {
        Q q;
        backlog(q, 10, r.sample);
        EXPECT_EQ(q.bad, r.bad) << r.what;
        EXPECT_EQ(q.severe, r.severe) << r.what;
        EXPECT_EQ(q.healthy, r.healthy) << r.what;
    }
}

// Takes one object from level 0 to 3. A rise needs three bad samples and enough time since the
// last change: 3 s is too soon, 4 s is enough.
TEST(ZorvikStreamAdaptiveQuality, RisingWithTheDeliveredCeiling) {
    Q q;
    auto b = bad();
    b.delivered = 12'000'000;
    EXPECT_FALSE(backlog(q, 5, b));
    EXPECT_FALSE(backlog(q, 6, b));
    EXPECT_TRUE(backlog(q, 7, b));
    EXPECT_EQ(q.level, 1);
    EXPECT_EQ(q.deliveredCeiling, 12'000'000);
    EXPECT_EQ(q.changedAt, 7);
    // The count restarts with the rise, so the next step needs new evidence.
    EXPECT_EQ(q.bad, 0);
    // The fraction tells truncation from rounding, which would give 9,000,001.
    b.delivered = 9'000'000.7;
    for (double t : {8, 9, 10}) EXPECT_FALSE(backlog(q, t, b)) << t;
    EXPECT_EQ(q.bad, 3) << "only 3 s since the change";
    // The count was already 3 at time 10 and is kept during the wait, so the first sample 4 s
    // after the change raises the level at once.
    EXPECT_TRUE(backlog(q, 11, b));
    EXPECT_EQ(q.level, 2);
    EXPECT_EQ(q.deliveredCeiling, 9'000'000) << "the smaller, truncated";
    // Higher than the ceiling already held, so the rise at 17 must not lift it.
    b.delivered = 20'000'000;
    for (double t : {15, 16, 17}) backlog(q, t, b);
    EXPECT_EQ(q.level, 3);
    EXPECT_EQ(q.deliveredCeiling, 9'000'000) << "kept as the minimum over the rises";
    // Bad samples alone go no further than 3.
    for (double t = 18; t < 40; t += 1) backlog(q, t, b);
    EXPECT_EQ(q.level, 3);

    // The ceiling tops out at 30,000,000 and the smallest rate kept is 500,000. A lower, absent or
    // infinite rate sets no ceiling, but the level still rises.
    struct Row {
        std::optional<double> delivered;
        std::optional<std::int64_t> ceiling;
    };
    for (const auto& r : std::vector<Row>{{40'000'000, 30'000'000},
                                          {500'000, 500'000},
                                          {499'999, std::nullopt},
                                          {std::nullopt, std::nullopt},
                                          {std::numeric_limits<double>::infinity(), std::nullopt}}) {
        Q fresh;
        auto s = bad();
        s.delivered = r.delivered;
        for (double t : {5, 6, 7}) backlog(fresh, t, s);
        EXPECT_EQ(fresh.level, 1);
        EXPECT_EQ(fresh.deliveredCeiling, r.ceiling) << r.delivered.value_or(-1);
    }
}

// Past level 3 a rise takes eight severe samples in a row and 8 s since the last change.
TEST(ZorvikStreamAdaptiveQuality, SevereRunsAboveLevelThree) {
    Q q;
    q.level = 3;
    q.changedAt = 0;
    for (int t = 1; t <= 7; ++t) EXPECT_FALSE(backlog(q, t, severe())) << t;
    EXPECT_TRUE(backlog(q, 8, severe())) << "eight severe samples and 8 s";
    EXPECT_EQ(q.level, 4);
    EXPECT_FALSE(q.deliveredCeiling) << "no ceiling above level 3";

    // A single non-severe sample restarts the count.
    for (int t = 9; t <= 12; ++t) backlog(q, t, severe());
    // Bad but not severe, with an age of 0.25 s. Samples 14 to 20 are then only seven in a row, so
    // the count and not the time holds the level back: the last change was at 8.
    backlog(q, 13, bad());
    EXPECT_EQ(q.severe, 0);
    for (int t = 14; t <= 20; ++t) EXPECT_FALSE(backlog(q, t, severe())) << t;
    EXPECT_TRUE(backlog(q, 21, severe()));
    EXPECT_EQ(q.level, 5);
    // Level 5 is the top, so further severe samples report no change.
    for (int t = 22; t <= 40; ++t) EXPECT_FALSE(backlog(q, t, severe()));
    EXPECT_EQ(q.level, 5);

    // Eight severe samples within 8 s of the change are not enough.
    Q early;
    early.level = 3;
    // The eighth sample comes 7.5 s after the change and must wait. The run is kept, so the one at
    // 9, 8.5 s after it, is enough.
    early.changedAt = 0.5;
    for (int t = 1; t <= 8; ++t) EXPECT_FALSE(backlog(early, t, severe())) << t;
    EXPECT_TRUE(backlog(early, 9, severe()));
}

// Two healthy samples and 2 s since the last change lower the level. The backlog path goes from 4
// or 5 straight to 3, and below that one level at a time.
TEST(ZorvikStreamAdaptiveQuality, SteppingDown) {
    struct Row {
        std::int64_t from, to;
    };
    for (const auto& r : std::vector<Row>{{5, 3}, {4, 3}, {3, 2}, {1, 0}}) {
        Q q;
        q.level = r.from;
        q.changedAt = 0;
        // Set beforehand so the check sees a ceiling being cleared, not one that was never there.
        q.deliveredCeiling = 5'000'000;
        EXPECT_FALSE(backlog(q, 1, healthy()));
        EXPECT_TRUE(backlog(q, 2, healthy())) << r.from;
        EXPECT_EQ(q.level, r.to);
        EXPECT_FALSE(q.deliveredCeiling);
        EXPECT_EQ(q.healthy, 0);
    }
    Q q;
    q.level = 2;
    // The second healthy sample is 1.5 s after the change, the third 2.5 s.
    q.changedAt = 0.5;
    backlog(q, 1, healthy());
    EXPECT_FALSE(backlog(q, 2, healthy())) << "less than 2 s since the change";
    EXPECT_TRUE(backlog(q, 3, healthy()));
    // Level 0 is the floor: healthy samples there must not report a change.
    Q zero;
    for (double t : {1, 2, 3, 4}) EXPECT_FALSE(backlog(zero, t, healthy()));
    EXPECT_EQ(zero.level, 0);
}

TEST(ZorvikStreamAdaptiveQuality, QueueTuning) {
    using T = Q::Tuning;
    auto tuning = [](std::int64_t age, std::int64_t samples, std::int64_t recovery) {
        MacVideoQueueTuning t;
        t.congestionAgeMs = age;
        t.congestionSamples = samples;
        t.recoverySamples = recovery;
        return t;
    };
    // The parentheses around the braced value keep the preprocessor from splitting it into several
    // macro arguments at its commas.
    EXPECT_EQ(T::from(std::nullopt), (T{0.2, 3, 2}));
    EXPECT_EQ(T::from(tuning(0, 0, 0)), (T{0.2, 3, 2}));
    EXPECT_EQ(T::from(tuning(500, 0, 0)), (T{0.5, 3, 2}));
    EXPECT_EQ(T::from(tuning(300, 1, 5)), (T{0.3, 1, 5}));
    EXPECT_EQ(T::from(tuning(400, 0, 0)), (T{0.2, 3, 2})) << "400 ms is not an allowed value: all defaults";
    EXPECT_EQ(T::from(tuning(300, 6, 1)), (T{0.2, 3, 2})) << "an invalid field voids the tuning";

    // A 0.5 s target: an age of 0.45 s is not bad, with the default target it is.
    Q q;
    auto b = Backlog{.byteAge = 0.7};
    b.tuning = tuning(500, 0, 0);
    backlog(q, 10, b);
    EXPECT_EQ(q.bad, 0);
    // The tuning comes with each sample and is not stored, so leaving it out brings the default
    // target back at once.
    b.tuning.reset();
    backlog(q, 11, b);
    EXPECT_EQ(q.bad, 1);
    // One congestion sample steps up; one recovery sample steps down.
    Q fast;
    auto s = bad();
    s.tuning = tuning(0, 1, 1);
    EXPECT_TRUE(backlog(fast, 10, s));
    EXPECT_EQ(fast.level, 1);
    auto h = healthy();
    h.tuning = tuning(0, 1, 1);
    // Two seconds after the rise at 10, which meets the wait before a step down; the tuning has no
    // field for that wait.
    EXPECT_TRUE(backlog(fast, 12, h));
    EXPECT_EQ(fast.level, 0);
}

// The share is lost over received plus lost. For 98 and 2 that is exactly 2 %, which is not over
// the limit; dividing by received alone would give 2.04 % and count as bad.
TEST(ZorvikStreamAdaptiveQuality, LossReports) {
    struct Row {
        const char* what;
        std::int64_t received, lost;
        std::int64_t bad, healthy;
    };
    const std::vector<Row> rows{
        {"3 % is bad", 97, 3, 1, 0},
        {"exactly 2 % is neither and resets healthy", 98, 2, 0, 0},
        {"no loss is healthy", 50, 0, 0, 2},
        {"everything lost is bad", 0, 5, 1, 0},
    };
    for (const auto& r : rows) {
        Q q;
        q.bad = 0;
        // Starting at 1 makes both outcomes visible, a reset to 0 and an increase to 2. Reaching 2
        // changes nothing else, as the level is already 0.
        q.healthy = 1;
        q.severe = 4;
        EXPECT_FALSE(q.updateForLoss(r.received, r.lost, std::nullopt, 10, -100)) << r.what;
        EXPECT_EQ(q.bad, r.bad) << r.what;
        EXPECT_EQ(q.healthy, r.healthy) << r.what;
        EXPECT_EQ(q.severe, 4) << r.what;
    }

    // Three bad reports rise with the delivered ceiling; never above 3.
    Q q;
    for (double t : {5, 6}) EXPECT_FALSE(q.updateForLoss(90, 10, 6'000'000, t, -100));
    EXPECT_TRUE(q.updateForLoss(90, 10, 6'000'000, 7, -100));
    EXPECT_EQ(q.level, 1);
    EXPECT_EQ(q.deliveredCeiling, 6'000'000);
    // The lower rate replaces the ceiling at the next rise, and the remaining reports cannot push
    // the level past 3.
    for (double t = 8; t < 40; t += 1) q.updateForLoss(90, 10, 4'000'000, t, -100);
    EXPECT_EQ(q.level, 3);
    EXPECT_EQ(q.deliveredCeiling, 4'000'000);

    // From 5 the loss path steps down one level at a time.
    Q high;
    high.level = 5;
    high.changedAt = 0;
    high.deliveredCeiling = 1'000'000;
    high.severe = 3;
    EXPECT_FALSE(high.updateForLoss(100, 0, std::nullopt, 1, -100));
    // The backlog path would go from 5 to 3 here.
    EXPECT_TRUE(high.updateForLoss(100, 0, std::nullopt, 2, -100));
    EXPECT_EQ(high.level, 4);
    EXPECT_FALSE(high.deliveredCeiling);
    EXPECT_EQ(high.severe, 3) << "the loss path leaves the severe count alone";
    EXPECT_EQ(high.changedAt, 2);
}

} // namespace
