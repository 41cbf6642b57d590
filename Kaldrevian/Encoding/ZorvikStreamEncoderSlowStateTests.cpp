/*
 * Feeds the slow-session state with made-up captures and returns and checks when it asks for a
 * replacement, how it judges one and what it reports. The helpers build steady motion and a run of
 * returns around a chosen moment; judging() goes on from there to a state whose replacement has
 * just taken over. Time passes only through the numbers handed in.
 */
#include "Kaldrevian/Encoding/ZorvikStreamEncoderSlowState.h"
#include <gtest/gtest.h>
#include <vector>

using namespace Kaldrevian;
using State = ZorvikStreamEncoderSlowState;
using VerdictKind = State::Verdict::Kind;

namespace {

// Captures at a steady rate in [from, to).
void motion(State& s, double from, double to, double rate = 60) {
    // Each time is computed from its index, so rounding errors do not add up over the run.
    for (int k = 0;; ++k) {
        const double t = from + k / rate;
        if (t >= to) break;
        s.recordCapture(t);
    }
}

// Returns before `at` in its last 2 s, then the one at `at`; the verdict of the last.
std::optional<State::Verdict> returns(State& s, double at, const std::vector<double>& earlier, double last) {
    // The earlier returns start 1.5 s before the deciding one, 0.1 s apart, so they all lie in its
    // 2 s window; none of them may decide by itself.
    for (std::size_t i = 0; i < earlier.size(); ++i)
        EXPECT_FALSE(s.recordReturn(1000, earlier[i], at - 1.5 + double(i) * 0.1)) << i;
    return s.recordReturn(1000, last, at);
}

// Captures at 60/s as time goes on: the next ones up to `until`, none from `stop` on.
struct Motion {
    // Two seconds before the swap at 20 s, so the second before each judged picture is already
    // full of captures.
    double next = 18;
    double stop = 1e9;
    void feed(State& s, double until) {
        // next is kept between calls, so feeding in small steps gives the same captures as one
        // long call.
        for (; next <= until && next < stop; next += 1.0 / 60) s.recordCapture(next);
    }
};

std::vector<double> repeat(double v, int n) { return std::vector<double>(std::size_t(n), v); }
std::vector<double> join(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ZorvikStreamEncoderSlowState, MedianOfDoubles) {
    EXPECT_EQ(medianOfDoubles({3, 1, 2}), 2);
    // An even count takes the mean of 2 and 3.
    EXPECT_EQ(medianOfDoubles({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(medianOfDoubles({7}), 7);
}

TEST(ZorvikStreamEncoderSlowState, WhenAnAttemptStarts) {
    struct Row {
        const char* what;
        double fast;                 // an early return that sets the fastest
        std::vector<double> earlier; // 11 returns in the last 2 s
        double last;
        bool attempt;
    };
    // The limits come from 1.5 times the fastest, but at least 25 ms. In the third row six values
    // of 22 and six of 30 average to 26 ms, which passes; in the second the middle pair is 20 and
    // 24, so 22 ms fails. The last row has 8 + 1 returns, one short of ten.
    const std::vector<Row> rows{
        {"never fast: fastest 30 ms", 0.030, repeat(0.040, 11), 0.040, false},
        {"fastest 10 ms, median 22 ms", 0.010, join(repeat(0.020, 6), repeat(0.024, 5)), 0.030, false},
        {"fastest 10 ms, median 26 ms", 0.010, join(repeat(0.022, 6), repeat(0.030, 5)), 0.030, true},
        {"this return below 25 ms", 0.010, repeat(0.040, 11), 0.024, false},
        {"fastest 20 ms needs 30 ms", 0.020, repeat(0.029, 11), 0.029, false},
        {"fastest 20 ms, median 31 ms", 0.020, repeat(0.031, 11), 0.031, true},
        {"fewer than 10 returns", 0.010, repeat(0.040, 8), 0.040, false},
    };
    for (const auto& r : rows) {
        State s(0);
        // At 5 s this return has left the window by 12 s, but the fastest value it set remains.
        EXPECT_FALSE(s.recordReturn(1000, r.fast, 5));
        // The end lies just past 12 so that the capture at 12 s itself is included.
        motion(s, 10, 12.001);
        auto v = returns(s, 12, r.earlier, r.last);
        EXPECT_EQ(v.has_value(), r.attempt) << r.what;
        EXPECT_EQ(s.isMaking(), r.attempt) << r.what;
        if (v) {
            EXPECT_EQ(v->kind, VerdictKind::attempt);
            EXPECT_EQ(v->slow.turnaround, medianOfDoubles(join(r.earlier, {r.last})));
            // The capture at 10 s is pruned, as it is exactly 2 s old, which leaves 120, and half
            // of that is 60.
            EXPECT_EQ(v->slow.inputFPS, 60) << "120 captures in the last 2 s";
            EXPECT_EQ(v->slow.outputFPS, 6) << "12 returns in the last 2 s";
        }
    }
}

TEST(ZorvikStreamEncoderSlowState, CapturesInBothSeconds) {
    struct Row {
        int lastSecond, secondBefore;
        bool attempt;
    };
    // Each second is tested on both sides of the bar: 44 captures are too few, 45 are enough.
    for (const auto& r : std::vector<Row>{{44, 60, false}, {45, 60, true}, {60, 44, false}, {60, 45, true}}) {
        State s(0);
        s.recordReturn(1000, 0.010, 5);
        // Spreads the captures over (10, 11] and the next line over (11, 12], matching the
        // half-open seconds that are counted, so no capture falls into both.
        for (int j = 1; j <= r.secondBefore; ++j) s.recordCapture(10 + double(j) / r.secondBefore);
        for (int j = 1; j <= r.lastSecond; ++j) s.recordCapture(11 + double(j) / r.lastSecond);
        // Nine earlier returns and the last make ten, the smallest number that can decide.
        EXPECT_EQ(returns(s, 12, repeat(0.030, 9), 0.030).has_value(), r.attempt) << r.lastSecond << " " << r.secondBefore;
    }
}

TEST(ZorvikStreamEncoderSlowState, TimingOfAttempts) {
    // Within 2 s of the watching period's start, and within 10 s of an attempt.
    State early(10.5);
    early.recordReturn(1000, 0.010, 5);
    motion(early, 10, 12.001);
    // Watching began at 10.5 s, so at 12 s the required 2 s have not passed, though motion and
    // turnarounds would do.
    EXPECT_FALSE(returns(early, 12, repeat(0.030, 9), 0.030)) << "1.5 s of watching";

    State s(0);
    s.recordReturn(1000, 0.010, 5);
    motion(s, 10, 12.001);
    ASSERT_TRUE(returns(s, 12, repeat(0.030, 9), 0.030));
    // The wait of 10 s runs from the drop at 12.5 s and not from the verdict at 12 s.
    s.dropAttempt(12.5);
    EXPECT_FALSE(s.isMaking());
    EXPECT_EQ(s.lastAttempt, 12.5);
    motion(s, 12.001, 22.6);
    EXPECT_FALSE(returns(s, 22.4, repeat(0.030, 9), 0.030)) << "9.9 s after the dropped attempt";
    EXPECT_TRUE(returns(s, 22.5, repeat(0.030, 9), 0.030)) << "10 s after it";

    // After a swap: fastest starts over, and 10 s must pass.
    s.swapIn(23);
    EXPECT_TRUE(s.isJudging());
    EXPECT_EQ(s.lastAttempt, 23);
    EXPECT_EQ(s.fastest, std::numeric_limits<double>::infinity());
    // The swap leaves the time of the last output alone; it becomes the start of the gap to the
    // new session's first.
    EXPECT_EQ(s.lastReturnAt, 22.5);
    // A swap outside "making" changes nothing.
    State watching(0);
    watching.swapIn(5);
    EXPECT_FALSE(watching.isJudging());
    EXPECT_EQ(watching.lastAttempt, -std::numeric_limits<double>::infinity());
}

// A state judging a replacement swapped in at 20 s, the old median 40 ms.
State judging(double lastOldReturn = 19.95) {
    State s(0);
    s.recordReturn(1000, 0.010, 5);
    motion(s, 10, 12.001);
    // Twelve returns of 40 ms against a fastest of 10 ms start the attempt, which swapIn needs: it
    // acts only while one is being made.
    EXPECT_TRUE(returns(s, 12, repeat(0.040, 11), 0.040));
    // Still making, so this return brings no verdict and only moves the last output time, from
    // which the gap is measured.
    s.recordReturn(1000, 0.040, lastOldReturn);
    s.swapIn(20);
    return s;
}

TEST(ZorvikStreamEncoderSlowState, Judging) {
    struct Row {
        const char* what;
        double turnaround;
        int samples;     // returns after the first, 0.02 s apart from 20.1 s
        double motionTo; // captures at 60/s from 18 s until then
        int decidedAt;   // sample number that decides (1-based), 0: none
        std::optional<double> median;
        bool gaveUp;
    };
    // The old median is 40 ms, so the bar is 32 ms: 33 and 35 ms give up, 31 and 31.9 ms do not.
    // In the last row only three samples count, fewer than the five a median needs, so the verdict
    // has none.
    const std::vector<Row> rows{
        {"30 samples decide at once", 0.031, 30, 30, 30, 0.031, false},
        {"29 samples wait", 0.031, 29, 30, 0, std::nullopt, false},
        {"35 ms is no faster", 0.035, 30, 30, 30, 0.035, true},
        {"33 ms is no faster", 0.033, 30, 30, 30, 0.033, true},
        {"31.9 ms is faster", 0.0319, 30, 30, 30, 0.0319, false},
        {"motion stops after 3 samples", 0.031, 10, 20.16, 4, std::nullopt, false},
    };
    for (const auto& r : rows) {
        State s = judging();
        Motion m{18, r.motionTo};
        m.feed(s, 20.05);
        // The 50 ms of this output would spoil the median, and the rows expect it to be left out.
        EXPECT_FALSE(s.recordReturn(1'234'567, 0.050, 20.05)) << "the first output is noted";
        int decided = 0;
        std::optional<State::Verdict> verdict;
        for (int i = 1; i <= r.samples; ++i) {
            // Once motion has stopped, the next output comes long after.
            const double at = r.motionTo < 21 && i == 4 ? 21.5 : 20.1 + (i - 1) * 0.02;
            m.feed(s, at);
            if (auto v = s.recordReturn(2000, r.turnaround, at)) {
                decided = i;
                verdict = v;
                break;
            }
        }
        EXPECT_EQ(decided, r.decidedAt) << r.what;
        if (!verdict) continue;
        EXPECT_EQ(verdict->kind, VerdictKind::judged) << r.what;
        EXPECT_EQ(verdict->newMedian.has_value(), r.median.has_value()) << r.what;
        if (r.median) {
            EXPECT_DOUBLE_EQ(*verdict->newMedian, *r.median) << r.what;
        }
        EXPECT_EQ(s.gaveUp, r.gaveUp) << r.what;
        EXPECT_EQ(verdict->firstBytes, 1'234'567) << r.what;
        // From the old session's last output at 19.95 s to the new one's first at 20.05 s.
        EXPECT_NEAR(verdict->gap, 0.1, 1e-9) << r.what;
        EXPECT_EQ(verdict->slow.turnaround, 0.040) << r.what;
        EXPECT_FALSE(s.isJudging()) << r.what;
    }

    // With motion going on and few samples, the decision comes 2 s after the swap.
    State s = judging();
    Motion m;
    m.feed(s, 20.05);
    s.recordReturn(1000, 0.050, 20.05);
    // Samples a quarter of a second apart stay far below 30, so only the time since the swap can
    // bring the decision.
    for (double at = 20.2; at < 21.95; at += 0.25) {
        m.feed(s, at);
        EXPECT_FALSE(s.recordReturn(1000, 0.030, at)) << at;
    }
    m.feed(s, 22.0);
    auto v = s.recordReturn(1000, 0.030, 22.0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->newMedian, 0.030);
    // The judgement starts a new watching period, whose first 2 s cannot bring an attempt.
    EXPECT_EQ(s.watchingSince, 22.0);
    EXPECT_FALSE(s.gaveUp);
}

TEST(ZorvikStreamEncoderSlowState, JudgementTexts) {
    State::Verdict v;
    v.kind = VerdictKind::judged;
    // Both rates end in .5 and round up in the text, to 60 and 30.
    v.slow = {0.040, 59.5, 29.5};
    v.firstBytes = 1'234'567;
    v.gap = 0.051;
    const std::string head =
        "Encoder (hardware HEVC 1920×1080): frames took 40 ms each (30 fps out of 60 captured)";
    v.newMedian = 0.031;
    EXPECT_EQ(State::judgementText(v, "hardware HEVC 1920×1080"),
              head + "; a new session takes 31 ms (a 1.2 MB keyframe, 51 ms between frames).");
    // 35 ms is above 80% of 40 ms, which switches the text to the "no faster" form.
    v.newMedian = 0.035;
    EXPECT_EQ(State::judgementText(v, "hardware HEVC 1920×1080"),
              head + "; a new session takes 35 ms, no faster, so this stream keeps it and gets no other (a 1.2 MB "
                     "keyframe, 51 ms between frames).");
    v.newMedian.reset();
    EXPECT_EQ(State::judgementText(v, "hardware HEVC 1920×1080"),
              head + "; a new session took over (a 1.2 MB keyframe, 51 ms between frames), and the picture went still "
                     "before it could be timed.");
    struct Row {
        std::int64_t bytes;
        std::string size;
    };
    // The unit is chosen from the unrounded byte count, so 999,500 still reads as 1000 kB and
    // megabytes start at 1,000,000.
    for (const auto& r : std::vector<Row>{{999'499, "a 999 kB keyframe"}, {999'500, "a 1000 kB keyframe"},
                                          {1'000'000, "a 1.0 MB keyframe"}, {400, "a 0 kB keyframe"}}) {
        v.firstBytes = r.bytes;
        EXPECT_NE(State::judgementText(v, "x").find(r.size), std::string::npos) << r.bytes;
    }
    EXPECT_EQ(State::millisecondsText(0.0125), "13 ms") << "halves away from zero";
    EXPECT_EQ(State::millisecondsText(0.0124), "12 ms");
}

} // namespace
