/*
 * Checks the candidate lists, the probe rotation, the validity limits and the vote with small
 * hand-computed cases. The helpers fill in the values a case does not care about, so that a row
 * can differ in the one it names. No clock is involved: times are passed in as numbers, and state
 * such as cursor or lastChange is set or read directly. Calls on one object build on each other,
 * so their order and capture times matter.
 */
#include "Kaldrevian/Encoding/ZorvikStreamVisualSearch.h"
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace Kaldrevian;
using Edges = std::vector<std::int64_t>;

namespace {

// The fixed generation makes two calls with equal arguments compare equal; a random one would make
// each context a new measurement series.
ZorvikStreamVisualContext context(std::int64_t w, std::int64_t h, std::int64_t edge, std::int64_t maximum = 4096) {
    ZorvikStreamVisualContext c;
    c.generation = Platform::UUID(std::array<std::uint8_t, 16>{1, 2, 3});
    c.width = w;
    c.height = h;
    c.edge = edge;
    c.maximum = maximum;
    c.fps = 60;
    c.bitrate = 8'000'000;
    return c;
}

TEST(ZorvikStreamVisualContext, CandidatesAndNeighbours) {
    struct Row {
        ZorvikStreamVisualContext context;
        Edges candidates, neighbours;
    };
    // The 1000 x 800 row has no candidates, since its maximum lies under 1280, yet the current
    // edge is still returned. With a maximum of 3000, 3200 drops out and min(5120, 3000) adds 3000
    // itself. The 1200 x 1920 row takes its source size from the height.
    const std::vector<Row> rows{
        {context(1920, 1080, 1920), {1280, 1920}, {1920, 1280}},
        {context(3024, 1964, 3024), {1280, 1920, 2560, 3024, 3200}, {3024, 2560, 3200}},
        {context(1000, 800, 1000, 1000), {}, {1000}},
        {context(3200, 2000, 1920), {1280, 1920, 2560, 3200}, {1920, 1280, 2560}},
        {context(3200, 2000, 1280), {1280, 1920, 2560, 3200}, {1280, 1920}},
        {context(5120, 2880, 2560), {1280, 1920, 2560, 3200, 4096}, {2560, 1920, 3200}},
        {context(5120, 2880, 2560, 3000), {1280, 1920, 2560, 3000}, {2560, 1920, 3000}},
        {context(1200, 1920, 1920), {1280, 1920}, {1920, 1280}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.context.candidateEdges(), r.candidates) << r.context.width << " " << r.context.edge;
        EXPECT_EQ(r.context.neighbourEdges(), r.neighbours) << r.context.width << " " << r.context.edge;
    }
}

TEST(ZorvikStreamVisualSearch, ProbeEdgesRotate) {
    ZorvikStreamVisualSearch s;
    const auto c = context(3200, 2000, 1920);
    struct Row {
        std::int64_t cursor;
        Edges edges;
    };
    // Above 1920 the rotation holds 2560 and 3200, so cursor 2 wraps to 2560; 1280 is the nearest
    // below and is probed every time.
    for (const auto& r : std::vector<Row>{{0, {1920, 1280, 2560}}, {1, {1920, 1280, 3200}}, {2, {1920, 1280, 2560}}}) {
        // This call stores the context first; otherwise the next one would reset the cursor just
        // set.
        s.probeEdges(c);
        s.cursor = r.cursor;
        EXPECT_EQ(s.probeEdges(c), r.edges) << r.cursor;
    }
    // The rotation runs above the edge first, then below it past the nearest.
    ZorvikStreamVisualSearch top;
    const auto atTop = context(3200, 2000, 3200);
    Edges seen;
    for (int i = 0; i < 3; ++i) {
        top.probeEdges(atTop);
        top.cursor = i;
        seen.push_back(top.probeEdges(atTop).back());
    }
    EXPECT_EQ(top.probeEdges(atTop).size(), 3u);
    EXPECT_EQ(seen, (Edges{1280, 1920, 1280})) << "below 3200: 2560 is the nearest, 1280 and 1920 rotate";

    ZorvikStreamVisualSearch low;
    EXPECT_EQ(low.probeEdges(context(3200, 2000, 1280)), (Edges{1280, 1920}));
    ZorvikStreamVisualSearch only;
    // A 1280 source offers nothing else: the rotation is empty and the modulo by its size is
    // skipped.
    EXPECT_EQ(only.probeEdges(context(1280, 720, 1280)), (Edges{1280}));

    // Another context starts over.
    s.cursor = 5;
    s.observations = 1;
    s.lastCapture = 9;
    auto other = c;
    other.bitrate = 6'000'000;
    s.probeEdges(other);
    EXPECT_EQ(s.context, other);
    EXPECT_EQ(s.cursor, 0);
    EXPECT_EQ(s.observations, 0);
    EXPECT_EQ(s.lastCapture, -std::numeric_limits<double>::infinity());
}

TEST(ZorvikStreamVisualSearch, RecordAndAdvance) {
    const auto c = context(3200, 2000, 1920);
    ZorvikStreamVisualSearch s;
    ZorvikStreamVisualObservation o{c, 10, 11, {}};
    s.record(o, c);
    EXPECT_EQ(s.observations, 0) << "nothing before the first probe";
    s.probeEdges(c);
    s.record(o, c);
    EXPECT_EQ(s.observations, 1);
    s.record(o, c);
    EXPECT_EQ(s.observations, 1) << "the same capture counts once";
    o.captured = 12;
    s.record(o, c);
    EXPECT_EQ(s.cursor, 1);
    EXPECT_EQ(s.observations, 0);
    EXPECT_EQ(s.lastCapture, 12);
    // The finished pair left lastCapture at 12, so 11 is still too old although the count began
    // again.
    o.captured = 11;
    s.record(o, c);
    EXPECT_EQ(s.observations, 0) << "an older capture is not counted";
    auto other = c;
    other.edge = 2560;
    o.captured = 20;
    s.record(o, other);
    EXPECT_EQ(s.observations, 0) << "another context is not counted";
    s.advance(other);
    EXPECT_EQ(s.cursor, 1);
    // Capture 20 counts now, as its refusal under the other context left lastCapture at 12.
    s.record(o, c);
    EXPECT_EQ(s.observations, 1);
    // advance moves on after one observation instead of two and drops the capture limit, so an
    // older capture could count again.
    s.advance(c);
    EXPECT_EQ(s.cursor, 2);
    EXPECT_EQ(s.observations, 0);
    EXPECT_EQ(s.lastCapture, -std::numeric_limits<double>::infinity());
}

TEST(ZorvikStreamVisualCandidate, Validity) {
    const auto c = context(1920, 1080, 1920);
    const ZorvikStreamVisualCandidate good{1280, 1000, 0.01, 0.02, 100, 100};
    EXPECT_TRUE(good.isValid(c));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* what;
        ZorvikStreamVisualCandidate candidate;
        bool valid;
    };
    // A 1920 source has only the candidates 1280 and 1920, which rules out 2560. The limits 1 and
    // 4 are inclusive. Times of zero are valid here, though decide does not let such a candidate
    // compete.
    const std::vector<Row> rows{
        {"not a candidate edge", {2560, 1000, 0.01, 0.02, 100, 100}, false},
        {"no bytes", {1280, 0, 0.01, 0.02, 100, 100}, false},
        {"mse above 1", {1280, 1000, 1.01, 0.02, 100, 100}, false},
        {"mse of 1", {1280, 1000, 1, 0.02, 100, 100}, true},
        {"negative mse", {1280, 1000, -0.01, 0.02, 100, 100}, false},
        {"edge mse of 4", {1280, 1000, 0.01, 4, 100, 100}, true},
        {"edge mse above 4", {1280, 1000, 0.01, 4.01, 100, 100}, false},
        {"NaN mse", {1280, 1000, nan, 0.02, 100, 100}, false},
        {"zero times", {1280, 1000, 0.01, 0.02, 0, 0}, true},
        {"negative encode time", {1280, 1000, 0.01, 0.02, -1, 100}, false},
        {"infinite decode time", {1280, 1000, 0.01, 0.02, 100, inf}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.candidate.isValid(c), r.valid) << r.what;
}

// A candidate whose score (mse + edgeMSE / 4) is the given value.
ZorvikStreamVisualCandidate scored(std::int64_t edge, double score, std::int64_t bytes = 10'000) {
    // With an edgeMSE of 0 the score equals mse. The default 10,000 bytes and the 1000 µs fit the
    // budget and the time limit at 60 fps and 8,000,000 bit/s.
    return {edge, bytes, score, 0, 1000, 1000};
}

ZorvikStreamVisualObservation observation(const ZorvikStreamVisualContext& c, double captured,
                                          std::vector<ZorvikStreamVisualCandidate> candidates) {
    return {c, captured, captured + 0.5, std::move(candidates)};
}

TEST(ZorvikStreamVisualDecision, CompetitionRules) {
    // 8,000,000 bit/s at 60 fps: a budget of 16,666 bytes a frame; the
    // current edge needs 0.0100, a challenger less than 0.97 of it.
    const auto c = context(3200, 2000, 1920);
    struct Row {
        const char* what;
        ZorvikStreamVisualCandidate challenger;
        std::int64_t winner;
    };
    // The edge error rows give 0.0090 + 0.0040 / 4 = 0.0100, which is too high, and 0.0090 +
    // 0.0020 / 4 = 0.0095, which is under 0.0097. The time limit is 900,000 / 60 = 15,000 µs and
    // strict, so 14,999 passes and 15,000 does not.
    const std::vector<Row> rows{
        {"within the budget and better", scored(2560, 0.0096, 16'666), 2560},
        {"one byte over the budget", scored(2560, 0.0096, 16'667), 1920},
        {"0.0097 does not beat 0.0100", scored(2560, 0.0097), 1920},
        {"a quarter of the edge error counts", {2560, 10'000, 0.0090, 0.0040, 1000, 1000}, 1920},
        {"edge error within the margin", {2560, 10'000, 0.0090, 0.0020, 1000, 1000}, 2560},
        {"no encode time", {2560, 10'000, 0.0050, 0, 0, 1000}, 1920},
        {"no decode time", {2560, 10'000, 0.0050, 0, 1000, 0}, 1920},
        {"encode at 90 % of a frame interval", {2560, 10'000, 0.0050, 0, 15'000, 1000}, 1920},
        {"decode just within 90 % of a frame interval", {2560, 10'000, 0.0050, 0, 1000, 14'999}, 2560},
    };
    for (const auto& r : rows) {
        ZorvikStreamVisualDecision d;
        EXPECT_FALSE(d.decide(observation(c, 10, {scored(1920, 0.0100), r.challenger}), c, 11)) << r.what;
        EXPECT_EQ(d.votes, 1) << r.what;
        EXPECT_EQ(d.winner, r.winner) << r.what;
    }
    // The lowest of the competing candidates wins, in any order.
    ZorvikStreamVisualDecision d;
    // 1280 also gets below 0.0097, so this shows that the lowest score is taken, not the first
    // that competes.
    d.decide(observation(c, 10, {scored(1280, 0.0080), scored(1920, 0.0100), scored(2560, 0.0060)}), c, 11);
    EXPECT_EQ(d.winner, 2560);
}

TEST(ZorvikStreamVisualDecision, Preconditions) {
    const auto c = context(3200, 2000, 1920);
    const std::vector<ZorvikStreamVisualCandidate> pair{scored(1920, 0.0100), scored(2560, 0.0050)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* what;
        ZorvikStreamVisualObservation o;
        ZorvikStreamVisualContext x;
        double now;
    };
    // Changes a copy of c. The rows pass the same change to the observation and to x, or the
    // context comparison would refuse them before the check they name.
    auto withContext = [&](auto change) { auto x = c; change(x); return x; };
    auto other = withContext([](auto& x) { x.generation = Platform::UUID::random(); });
    // With pair, 2560 would win a vote if the named condition did not stop it. A bitrate of 400
    // gives 400 / 8 / 60 = 0 bytes a frame. The four edges are all candidates, so their count
    // alone is refused.
    const std::vector<Row> rows{
        {"another generation", observation(other, 10, pair), c, 11},
        {"now not finite", observation(c, 10, pair), c, nan},
        {"captured not finite", {c, nan, 10.5, pair}, c, 11},
        {"completed after now", {c, 10, 11.5, pair}, c, 11},
        {"completed before captured", {c, 10, 9.5, pair}, c, 11},
        {"older than 6 s", observation(c, 10, pair), c, 16.01},
        {"one candidate", observation(c, 10, {scored(1920, 0.01)}), c, 11},
        {"four candidates", observation(c, 10, {scored(1280, 0.02), scored(1920, 0.01), scored(2560, 0.005), scored(3200, 0.004)}), c, 11},
        {"fps below 15", observation(withContext([](auto& x) { x.fps = 14; }), 10, pair), withContext([](auto& x) { x.fps = 14; }), 11},
        {"fps above 120", observation(withContext([](auto& x) { x.fps = 121; }), 10, pair), withContext([](auto& x) { x.fps = 121; }), 11},
        {"maximum above 4096", observation(withContext([](auto& x) { x.maximum = 5000; }), 10, pair), withContext([](auto& x) { x.maximum = 5000; }), 11},
        {"maximum below the edge", observation(withContext([](auto& x) { x.maximum = 1800; }), 10, pair), withContext([](auto& x) { x.maximum = 1800; }), 11},
        {"no budget", observation(withContext([](auto& x) { x.bitrate = 400; }), 10, pair), withContext([](auto& x) { x.bitrate = 400; }), 11},
        {"repeated edges", observation(c, 10, {scored(1920, 0.01), scored(1920, 0.005)}), c, 11},
        {"an invalid candidate", observation(c, 10, {scored(1920, 0.01), scored(2000, 0.005)}), c, 11},
        {"no current edge", observation(c, 10, {scored(1280, 0.01), scored(2560, 0.005)}), c, 11},
    };
    for (const auto& r : rows) {
        ZorvikStreamVisualDecision d;
        EXPECT_FALSE(d.decide(r.o, r.x, r.now)) << r.what;
        // A first vote returns nothing either, so the result alone proves little; votes of 0 and
        // an empty context show that the observation was refused before any state changed.
        EXPECT_EQ(d.votes, 0) << r.what;
        EXPECT_FALSE(d.context) << r.what;
    }
    ZorvikStreamVisualDecision d;
    d.decide(observation(c, 10, pair), c, 16);
    EXPECT_EQ(d.votes, 1) << "exactly 6 s old is accepted";
}

TEST(ZorvikStreamVisualDecision, TheVote) {
    const auto c = context(3200, 2000, 1920);
    const std::vector<ZorvikStreamVisualCandidate> better{scored(1920, 0.0100), scored(2560, 0.0050)};
    ZorvikStreamVisualDecision d;
    EXPECT_FALSE(d.decide(observation(c, 10, better), c, 11)) << "the first observation starts the vote";
    EXPECT_EQ(d.votes, 1);
    // The captures are 5 s apart and lastChange starts at minus infinity, so no wait applies to
    // the first change.
    EXPECT_EQ(d.decide(observation(c, 15, better), c, 16), 2560) << "the second agreeing one within 6 s";
    EXPECT_EQ(d.lastChange, 16);
    EXPECT_EQ(d.votes, 2);
    EXPECT_FALSE(d.decide(observation(c, 16, better), c, 17)) << "1 s after the last change";
    EXPECT_EQ(d.votes, 2);
    // 21 - 16 is exactly 5, which is enough. The context still names 1920 as its edge, so 2560 is
    // returned again.
    EXPECT_EQ(d.decide(observation(c, 20, better), c, 21), 2560) << "5 s after it";
    EXPECT_FALSE(d.decide(observation(c, 20, better), c, 21.5)) << "the same capture again";

    // Too far apart: a new vote.
    ZorvikStreamVisualDecision apart;
    apart.decide(observation(c, 10, better), c, 11);
    EXPECT_FALSE(apart.decide(observation(c, 16.5, better), c, 17));
    EXPECT_EQ(apart.votes, 1);
    // Changes at least 5 s apart also for the first change.
    ZorvikStreamVisualDecision recent;
    recent.lastChange = 9;
    recent.decide(observation(c, 10, better), c, 11);
    // Two votes are in, but 13 - 9 is only 4 s; the next call passes at 14 - 9 = 5.
    EXPECT_FALSE(recent.decide(observation(c, 12, better), c, 13));
    EXPECT_EQ(recent.decide(observation(c, 13, better), c, 14), 2560);

    // A new context restarts at one vote.
    ZorvikStreamVisualDecision moved;
    moved.decide(observation(c, 10, better), c, 11);
    auto next = c;
    next.bitrate = 9'000'000;
    // Winner and capture gap would continue the vote, so the changed bitrate alone restarts it.
    EXPECT_FALSE(moved.decide(observation(next, 12, better), next, 13));
    EXPECT_EQ(moved.votes, 1);
    EXPECT_EQ(moved.context, next);
    // A different winner restarts too.
    EXPECT_FALSE(moved.decide(observation(next, 13, {scored(1920, 0.0100), scored(1280, 0.0050)}), next, 14));
    EXPECT_EQ(moved.winner, 1280);
    EXPECT_EQ(moved.votes, 1);

    // When nothing beats the current edge the vote is for it, and it is never returned.
    ZorvikStreamVisualDecision same;
    const std::vector<ZorvikStreamVisualCandidate> worse{scored(1920, 0.0100), scored(2560, 0.0200)};
    // Fifteen observations 2 s apart keep agreeing on 1920, while the count stops at 2.
    for (double t = 10; t < 40; t += 2) EXPECT_FALSE(same.decide(observation(c, t, worse), c, t + 1)) << t;
    EXPECT_EQ(same.winner, 1920);
    EXPECT_EQ(same.votes, 2);
}

} // namespace
