/*
 * Checks the quality controllers with tables of hand-made samples: encoder sizes and rates, the
 * bit-rate ladder, the frame-rate cadence, tier moves and the capture-size record. Where a row has
 * steps, they go in order to one controller, so each expected state depends on the steps before
 * it, while a new row starts with a fresh object. A ceiling or source edge that differs from the
 * stored one resets state. Tests therefore let the controller adopt it first and only then write a
 * starting tier, level or limit by hand. Many values sit right at a threshold or just beside it.
 */
#include "Kaldrevian/Encoding/AdaptiveQuality.h"
#include "Kaldrevian/Protocol/StreamMetrics.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <vector>

using namespace Kaldrevian;
using Platform::ThermalState;

namespace {

// Fields not given here keep their defaults, which makes this the plain ceiling: not
// latency-first, not hand-set and not stream mode.
QualityDecision target(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    QualityDecision d;
    d.longEdge = longEdge;
    d.fps = fps;
    d.bitrate = bitrate;
    return d;
}

// Takes the decision by value, as the next two helpers do, so a shared base such as plain can be
// passed in and stays unchanged.
QualityDecision streamMode(QualityDecision d) {
    d.zorvikStreamMode = true;
    d.zorvikStreamTransport = ZorvikStreamTransport::tcp;
    return d;
}
// With experimental set, the queue bounds drop from 80 and 20 ms to 25 and 8 ms.
QualityDecision latencyFirst(QualityDecision d, bool experimental = false) {
    d.prioritizesLatency = true;
    d.experimentalLatency = experimental;
    return d;
}
QualityDecision userTuned(QualityDecision d) {
    d.userTuned = true;
    return d;
}

TEST(HostEncoderTarget, EncoderParameters) {
    struct Row {
        const char* what;
        QualityDecision decision;
        std::int64_t W, H;
        QualityDecision::EncoderParameters expected;
    };
    // In the plain rows a pixel budget can hold the rate down. 640 x 360 at 60 fps is 13,824,000
    // pixels a second, and 0.08 bit for each gives 1,105,920; 1280 x 720 at 30 fps is 27,648,000,
    // and 0.13 bit gives 3,594,240. The hand-set 1025 on a 1366 x 768 source scales the height to
    // about 576.3, and both sides end up even: 1024 x 576.
    const std::vector<Row> rows{
        {"5K scaled by 0.8, pixel budget above 15 Mbit/s", target(4096, 60, 30'000'000), 5120, 2880, {4096, 2304, 60, 15'000'000}},
        {"fps capped at 60, cap 9,953,280 above the wanted rate", target(4096, 120, 5'000'000), 1920, 1080, {1920, 1080, 60, 5'000'000}},
        {"pixel budget below the wanted rate", target(4096, 60, 5'000'000), 640, 360, {640, 360, 60, 1'105'920}},
        {"pixel budget at 0.13 above 6 Mbit/s", target(4096, 30, 8'000'000), 1280, 720, {1280, 720, 30, 3'594'240}},
        {"budget floor of 500 kbit/s", target(4096, 1, 5'000'000), 320, 240, {320, 240, 1, 500'000}},
        {"taller than 3200 scales by height", target(4096, 30, 1'000'000), 2000, 4000, {1600, 3200, 30, 1'000'000}},
        {"stream mode keeps the source, fps 120, rate 30 Mbit/s", streamMode(target(4096, 240, 60'000'000)), 3024, 1964, {3024, 1964, 120, 30'000'000}},
        {"stream mode raises the rate to 500 kbit/s", streamMode(target(4096, 60, 100'000)), 3024, 1964, {3024, 1964, 60, 500'000}},
        {"stream mode never scales a 5K source", streamMode(target(4096, 60, 20'000'000)), 5120, 2880, {5120, 2880, 60, 20'000'000}},
        {"latency-first: the wanted long edge wins", latencyFirst(target(4096, 60, 10'000'000)), 3840, 2160, {3840, 2160, 60, 10'000'000}},
        {"latency-first: 1920 halves 4K", latencyFirst(target(1920, 60, 10'000'000)), 3840, 2160, {1920, 1080, 60, 10'000'000}},
        {"latency-first: short edge held to 1080", latencyFirst(target(1, 60, 10'000'000)), 3840, 2160, {1920, 1080, 60, 10'000'000}},
        {"latency cap ignored when resolution is preserved",
         [] { auto d = latencyFirst(target(1920, 60, 10'000'000), true); d.preservesResolution = true; return d; }(), 3840, 2160,
         {3840, 2160, 60, 10'000'000}},
        {"user-tuned 1025 on 1366 x 768", userTuned(target(1025, 60, 10'000'000)), 1366, 768, {1024, 576, 60, 10'000'000}},
        {"user-tuned: fps 120 kept, no pixel budget", userTuned(target(4096, 200, 40'000'000)), 1280, 720, {1280, 720, 120, 30'000'000}},
        {"user-tuned: sides at least 2", userTuned(target(1, 60, 10'000'000)), 1920, 1080, {2, 2, 60, 10'000'000}},
        {"fps 0 becomes 1", target(4096, 0, 5'000'000), 1920, 1080, {1920, 1080, 1, 500'000}},
        {"negative fps becomes 1", userTuned(target(4096, -5, 5'000'000)), 1920, 1080, {1920, 1080, 1, 5'000'000}},
        {"odd sizes rounded down to even", target(4096, 60, 5'000'000), 1367, 769, {1366, 768, 60, 5'000'000}},
        {"a 1 x 1 source gives 2 x 2", target(4096, 60, 5'000'000), 1, 1, {2, 2, 60, 500'000}},
    };
    // The row's description is printed on a mismatch, as the numbers alone would not tell which
    // rule broke.
    for (const auto& r : rows)
        EXPECT_EQ(r.decision.encoderParameters(r.W, r.H), r.expected) << r.what;
}

TEST(HostEncoderTarget, LadderFromTheCeiling) {
    struct Row {
        QualityDecision ceiling;
        std::array<std::int64_t, 5> bitrates;
    };
    // In the second row 5 % of 3,000,000 is 150,000 and meets the floor of 250,000, while 15 % is
    // 450,000 and stands. In the third the ceiling lies below the floor and wins at every tier.
    const std::vector<Row> rows{
        {target(2560, 60, 10'000'000), {500'000, 1'500'000, 4'000'000, 6'500'000, 10'000'000}},
        {target(2560, 60, 3'000'000), {250'000, 450'000, 1'200'000, 1'950'000, 3'000'000}},
        {target(2560, 60, 200'000), {200'000, 200'000, 200'000, 200'000, 200'000}},
    };
    for (const auto& r : rows) {
        AdaptiveQuality q;
        q.ceiling = r.ceiling;
        const auto ladder = q.ladder();
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(ladder[i].bitrate, r.bitrates[i]) << r.ceiling.bitrate << " tier " << i;
            // The ceilings above ask for 2560, so this shows that the wish is replaced and not
            // copied.
            EXPECT_EQ(ladder[i].longEdge, 4096) << "a plain ceiling asks for the largest picture";
            EXPECT_EQ(ladder[i].fps, 60);
        }
    }
    // Latency-first and hand-set ceilings keep their long edge; the mode flags are dropped.
    AdaptiveQuality q;
    q.ceiling = latencyFirst(target(1920, 90, 10'000'000), true);
    // These fields get values other than their defaults, so that the checks below would notice one
    // that is copied into a tier.
    q.ceiling.gameMode = true;
    q.ceiling.fixedVideo = true;
    q.ceiling.chroma = VideoChroma::yuv444;
    q.ceiling.stutterTest = ZorvikStreamStutterTest::encoder;
    for (const auto& d : q.ladder()) {
        EXPECT_EQ(d.longEdge, 1920);
        EXPECT_TRUE(d.prioritizesLatency);
        EXPECT_TRUE(d.experimentalLatency);
        EXPECT_FALSE(d.gameMode);
        EXPECT_FALSE(d.fixedVideo);
        EXPECT_EQ(d.chroma, VideoChroma::yuv420);
        EXPECT_EQ(d.stutterTest, ZorvikStreamStutterTest::off);
        EXPECT_FALSE(d.zorvikStreamTransport);
    }
    // No latency priority here: being set by hand is enough on its own to keep 1280.
    q.ceiling = userTuned(target(1280, 30, 5'000'000));
    EXPECT_EQ(q.ladder()[0].longEdge, 1280);
    EXPECT_TRUE(q.ladder()[0].userTuned);
}

TEST(HostEncoderTarget, CaptureLongEdgeAndDecision) {
    struct Row {
        std::int64_t source, level, expected;
    };
    // 2560 x 0.85 is 2176. 1440 at level 1 is 1224 and is raised to 1280, and 2561 at level 1 is
    // 2176.85 and is cut to 2176. A source of 1000 lies under the floor of 1280, so it stays 1000
    // at each level.
    for (const auto& r : std::vector<Row>{{2560, 0, 2560}, {2560, 1, 2176}, {2560, 2, 1792}, {2560, 3, 1280},
                                          {1440, 3, 1280}, {1440, 1, 1280}, {2561, 1, 2176},
                                          {1000, 0, 1000}, {1000, 1, 1000}, {1000, 2, 1000}, {1000, 3, 1000}}) {
        LatencyCaptureResolution l;
        l.sourceLongEdge = r.source;
        l.level = r.level;
        EXPECT_EQ(l.captureLongEdge(), r.expected) << r.source << " level " << r.level;
    }

    // A stream-mode ceiling is returned as it is at every tier.
    AdaptiveQuality q;
    q.ceiling = streamMode(target(3024, 120, 30'000'000));
    q.ceiling.gameMode = true;
    // Heat would hold a plain ceiling to 30 fps; here it must have no effect.
    q.thermalLimited = true;
    for (std::int64_t tier = 0; tier <= 4; ++tier) {
        q.tier = tier;
        EXPECT_EQ(q.decision(), q.ceiling) << tier;
    }

    // Latency-first: the long edge follows the latency record, never above the ceiling's.
    q = AdaptiveQuality{};
    // 2000 lies between the sizes the record gives for a 2560 source: level 1 means 2176 and is
    // cut to 2000, level 3 means 1280 and passes.
    q.ceiling = latencyFirst(target(2000, 60, 10'000'000));
    q.tier = 2;
    q.latencyResolution.sourceLongEdge = 2560;
    q.latencyResolution.level = 1;
    EXPECT_EQ(q.decision().longEdge, 2000);
    // Tier 2 is 40 % of 10 Mbit/s, whatever the capture size is.
    EXPECT_EQ(q.decision().bitrate, 4'000'000);
    q.latencyResolution.level = 3;
    EXPECT_EQ(q.decision().longEdge, 1280);
    q.thermalLimited = true;
    EXPECT_EQ(q.decision().fps, 30);
    // Hand-set ceilings are neither lowered for latency nor for heat.
    q.ceiling.userTuned = true;
    EXPECT_EQ(q.decision().longEdge, 2000);
    EXPECT_EQ(q.decision().fps, 60);
}

// --- sample controllers ------------------------------------------------------

AdaptiveQualitySample lagging(double R, double S, std::optional<std::string> reason, std::optional<double> Q) {
    // Also builds samples that do not lag, whatever the name says: R is the capture rate, S the
    // sent rate and Q the queue time in ms.
    AdaptiveQualitySample s;
    s.captureFPS = R;
    s.fps = S;
    s.qualityLimitationReason = std::move(reason);
    s.sendQueueMS = Q;
    return s;
}
// Sends 30 of 60 captured frames, under the bound of 48, and names the cpu, so the empty queue
// does not matter.
const AdaptiveQualitySample overloaded = lagging(60, 30, "cpu", 0);
// 58 of 60 passes the recovery bound of 54, the queue is below 20 ms, and the reason is present
// but not cpu.
const AdaptiveQualitySample recovered = lagging(60, 58, "none", 5);
// The same rates without a reason are neither overloaded nor recovered, so this sample sets both
// counts to 0.
const AdaptiveQualitySample neutral = lagging(60, 58, std::nullopt, 5);

TEST(HostAdaptiveQuality, CadenceCeilingFollowsTheClampedFPS) {
    // After clamping, all three rates differ from the initial ceiling of 60, so each one is taken
    // as a new ceiling.
    for (auto [fps, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{{240, 120}, {10, 15}, {90, 90}}) {
        EncoderCadence c;
        c.overloaded = 2;
        // If the new ceiling kept this cooldown, the one sample below would leave 2 and not 0.
        c.cooldown = 3;
        c.observe(neutral, fps);
        EXPECT_EQ(c.ceiling, expected);
        EXPECT_EQ(c.limit, expected);
        EXPECT_EQ(c.cooldown, 0) << "a new ceiling clears the cooldown";
    }
}

TEST(HostAdaptiveQuality, CadenceSteps) {
    // The sample is fed the given number of times before limit and cooldown are compared; the
    // states within such a run are not checked.
    struct Step {
        AdaptiveQualitySample sample;
        int times;
        std::int64_t limit;
        std::int64_t cooldown;
    };
    struct Row {
        const char* what;
        std::int64_t ceiling;
        std::int64_t startLimit;
        std::vector<Step> steps;
    };
    auto over = [](int n, std::int64_t limit, std::int64_t cooldown) { return Step{overloaded, n, limit, cooldown}; };
    auto rec = [](int n, std::int64_t limit, std::int64_t cooldown) { return Step{recovered, n, limit, cooldown}; };
    // In the row with persisting overload the counts run on during the cooldown, so after its six
    // samples a single one brings 40, and later 30. The last ten samples use up the cooldown and
    // then change nothing. From 55 a step of 10 would reach 65 and is cut to 60; at the ceiling no
    // further step follows, so the cooldown runs out and stays 0.
    const std::vector<Row> rows{
        {"two overloaded samples change nothing", 60, 60, {over(2, 60, 0)}},
        {"three overloaded give 50 and six cool-down samples", 60, 60, {over(3, 50, 6), over(6, 50, 0)}},
        {"persisting overload: 40 then 30, never below", 60, 60,
         {over(3, 50, 6), over(6, 50, 0), over(1, 40, 6), over(6, 40, 0), over(1, 30, 6), over(10, 30, 0)}},
        {"35 steps down to 30", 35, 35, {over(3, 30, 6)}},
        {"six recovered samples at 30 give 40", 60, 30, {rec(5, 30, 0), rec(1, 40, 6)}},
        {"never above the ceiling", 60, 55, {rec(6, 60, 6), rec(12, 60, 0)}},
        {"a neutral sample restarts the count", 60, 60,
         {over(2, 60, 0), Step{neutral, 1, 60, 0}, over(2, 60, 0), over(1, 50, 6)}},
    };
    for (const auto& r : rows) {
        EncoderCadence c;
        // This sample makes the cadence adopt the row's ceiling, which also sets the limit. A
        // starting limit written before it would be lost in the row with a ceiling of 35.
        c.observe(neutral, r.ceiling);
        c.limit = r.startLimit;
        int n = 0;
        for (const auto& step : r.steps) {
            for (int i = 0; i < step.times; ++i) c.observe(step.sample, r.ceiling);
            EXPECT_EQ(c.limit, step.limit) << r.what << ", step " << n;
            EXPECT_EQ(c.cooldown, step.cooldown) << r.what << ", step " << n;
            ++n;
        }
    }
}

TEST(HostAdaptiveQuality, CadenceSampleClasses) {
    struct Row {
        const char* what;
        AdaptiveQualitySample sample;
        std::int64_t overloaded, recovered;
    };
    // Stands for a capture rate that cannot be used; the cadence has to take it as missing.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One sample meets a fresh cadence with a limit of 60, so a count is 1 or 0. Capture has to
    // reach 48, so 47 does not lag. With 60 captured, fewer than 48 sent lags and 54 or more can
    // recover; 50 lies between and is neither. At 40 captured the source is slow itself, so 10
    // sent frames are no sign of overload and do not hinder recovery.
    const std::vector<Row> rows{
        {"cpu with an empty queue is overloaded", lagging(60, 30, "cpu", 0), 1, 0},
        {"cpu without a queue value is overloaded", lagging(60, 30, "cpu", std::nullopt), 1, 0},
        {"no reason counts only above 80 ms", lagging(60, 30, std::nullopt, 80), 0, 0},
        {"no reason above 80 ms is overloaded", lagging(60, 30, std::nullopt, 81), 1, 0},
        {"bandwidth above 80 ms is overloaded", lagging(60, 30, "bandwidth", 90), 1, 0},
        {"capture below 0.8 x limit is not lagging", lagging(47, 20, "cpu", 0), 0, 0},
        {"sent at 0.8 x capture is not lagging", lagging(60, 48, "cpu", 90), 0, 0},
        {"an absent reason never recovers", lagging(60, 58, std::nullopt, 5), 0, 0},
        {"cpu never recovers", lagging(60, 58, "cpu", 5), 0, 0},
        {"a queue of 20 ms does not recover", lagging(60, 58, "none", 20), 0, 0},
        {"recovered with sent at 0.9 x capture", lagging(60, 54, "none", 19), 0, 1},
        {"not recovered between 0.8 and 0.9", lagging(60, 50, "none", 5), 0, 0},
        {"recovered with a capture rate below 0.8 x limit", lagging(40, 10, "other", 5), 0, 1},
        {"recovered without a capture rate", lagging(nan, 10, "none", 5), 0, 1},
        {"an invalid queue does not recover", lagging(60, 58, "none", -1), 0, 0},
    };
    for (const auto& r : rows) {
        EncoderCadence c;
        c.observe(r.sample, 60);
        EXPECT_EQ(c.overloaded, r.overloaded) << r.what;
        EXPECT_EQ(c.recovered, r.recovered) << r.what;
    }
}

// Source size and bit-rate estimate are left unset; tests that need them add them afterwards. A
// missing queue time or loss stays missing and does not become 0, which matters because a sample
// with neither queue time nor estimate is judged by its loss alone.
AdaptiveQualitySample sample(std::optional<double> Q, std::optional<std::string> reason = std::nullopt,
                             std::optional<double> loss = std::nullopt) {
    AdaptiveQualitySample s;
    s.sendQueueMS = Q;
    s.qualityLimitationReason = std::move(reason);
    s.lossPercent = loss;
    return s;
}

TEST(HostAdaptiveQuality, TierMoves) {
    struct Step {
        AdaptiveQualitySample sample;
        std::int64_t tier;
    };
    struct Row {
        const char* what;
        QualityDecision ceiling;
        std::int64_t startTier;
        std::vector<Step> steps;
    };
    const auto plain = target(4096, 60, 10'000'000);
    const auto latency = latencyFirst(target(2560, 60, 10'000'000));
    const auto experimental = latencyFirst(target(2560, 60, 10'000'000), true);
    // 4 % is above the 3 % that congests a plain ceiling, although the queue of 5 ms would count
    // as stable.
    const auto lossy = sample(5, "none", 4);
    const auto quiet = sample(5, "none", 0);
    // Plain and relaxed latency-first ceilings need two congested samples in a row to go down a
    // tier and three stable ones to reach 4. A sample in between clears both counts: after two
    // quiet samples, one with 1.5 % loss makes the next quiet one the first again. A loss of 50 %
    // does not lower a latency-first tier, but it does keep the sample from being stable.
    const std::vector<Row> rows{
        {"plain: two 4 % loss samples step down", plain, 2, {{lossy, 2}, {lossy, 1}}},
        {"plain: congested then neutral stays", plain, 2, {{lossy, 2}, {sample(50), 2}, {lossy, 2}}},
        {"plain: three quiet samples go straight to 4", plain, 0, {{quiet, 0}, {quiet, 0}, {quiet, 4}}},
        {"plain: 250 ms queue is congested", plain, 4, {{sample(250), 4}, {sample(250), 3}}},
        {"plain: 101 ms with bandwidth reason is congested", plain, 4, {{sample(101, "bandwidth"), 4}, {sample(101, "bandwidth"), 3}}},
        {"plain: 100 ms with bandwidth reason is not", plain, 4, {{sample(100, "bandwidth"), 4}, {sample(100, "bandwidth"), 4}}},
        {"plain: 1.5 % loss is neutral and resets", plain, 2,
         {{lossy, 2}, {sample(5, "none", 1.5), 2}, {lossy, 2}, {quiet, 2}, {quiet, 2}, {sample(5, "none", 1.5), 2}, {quiet, 2}}},
        {"plain: below 100 ms with reason none is stable", plain, 1, {{sample(99, "none"), 1}, {sample(99, "none"), 1}, {sample(99, "none"), 4}}},
        {"plain: below 100 ms without a reason is not", plain, 1, {{sample(50), 1}, {sample(50), 1}, {sample(50), 1}}},
        {"latency: 80 ms twice steps down", latency, 4, {{sample(80), 4}, {sample(80), 3}}},
        {"latency: 79 ms is not congested", latency, 4, {{sample(79), 4}, {sample(79), 4}}},
        {"latency: three below 20 ms jump to 4", latency, 1, {{sample(19), 1}, {sample(19), 1}, {sample(19), 4}}},
        {"latency: loss never congests it", latency, 4, {{sample(5, std::nullopt, 50), 4}, {sample(5, std::nullopt, 50), 4}}},
        {"experimental: one 30 ms sample steps down", experimental, 4, {{sample(30), 3}, {sample(25), 2}}},
        {"experimental: six below 8 ms raise one tier", experimental, 1,
         {{sample(7), 1}, {sample(7), 1}, {sample(7), 1}, {sample(7), 1}, {sample(7), 1}, {sample(7), 2}}},
        {"experimental: 8 ms is not stable", experimental, 1,
         {{sample(8), 1}, {sample(8), 1}, {sample(8), 1}, {sample(8), 1}, {sample(8), 1}, {sample(8), 1}}},
        {"experimental: never below 0", experimental, 0, {{sample(30), 0}}},
        // Neither a queue time nor an estimate (webrtcbin): clean loss is stable.
        {"plain: three samples under 1 % loss go to 4", plain, 1,
         {{sample(std::nullopt, std::nullopt, 0.99), 1}, {sample(std::nullopt, std::nullopt, 0), 1}, {sample(std::nullopt, std::nullopt, 0), 4}}},
        {"plain: without a loss value nothing is stable", plain, 1,
         {{sample(std::nullopt), 1}, {sample(std::nullopt), 1}, {sample(std::nullopt), 1}}},
        {"plain: 1 % loss is pressure, not stable", plain, 1,
         {{sample(std::nullopt, std::nullopt, 1), 1}, {sample(std::nullopt, std::nullopt, 1), 1}, {sample(std::nullopt, std::nullopt, 1), 1}}},
        {"plain: 4 % loss still steps down", plain, 4,
         {{sample(std::nullopt, std::nullopt, 4), 4}, {sample(std::nullopt, std::nullopt, 4), 3}}},
        {"plain: a queue time decides when there is one", plain, 1,
         {{sample(50, std::nullopt, 0), 1}, {sample(50, std::nullopt, 0), 1}, {sample(50, std::nullopt, 0), 1}}},
        {"latency: clean loss without a queue time goes to 4", latency, 2,
         {{sample(std::nullopt, std::nullopt, 0), 2}, {sample(std::nullopt, std::nullopt, 0), 2}, {sample(std::nullopt, std::nullopt, 0), 4}}},
    };
    for (const auto& r : rows) {
        AdaptiveQuality q;
        EncoderCadence c;
        // Adopts the ceiling first. Otherwise the first observe() would see a new ceiling and put
        // the tier back to 4, losing the start tier written next.
        q.effectiveDecision(r.ceiling, c);
        q.tier = r.startTier;
        int n = 0;
        for (const auto& step : r.steps) {
            // The returned decision is not used; the rows follow the tier alone.
            q.observe(step.sample, r.ceiling, c);
            EXPECT_EQ(q.tier, step.tier) << r.what << ", sample " << n++;
        }
    }
}

TEST(HostAdaptiveQuality, AvailableBandwidthAboveTheNextTierIsStable) {
    // Tier 1 of a 10 Mbit/s ceiling: the next tier asks for 4 Mbit/s, within the
    // 1920 x 1080 pixel budget, so 4.8 Mbit/s of estimate is not enough and 4.81 is.
    const auto ceiling = target(4096, 60, 10'000'000);
    for (auto [available, stable] : std::vector<std::pair<double, std::int64_t>>{{4'800'000, 0}, {4'810'000, 1}}) {
        AdaptiveQuality q;
        EncoderCadence c;
        q.effectiveDecision(ceiling, c);
        q.tier = 1;
        // Without a queue time, only the estimate can make this sample stable.
        auto s = sample(std::nullopt);
        s.availableBitrate = available;
        s.sourceWidth = 1920;
        s.sourceHeight = 1080;
        q.observe(s, ceiling, c);
        EXPECT_EQ(q.stable, stable) << available;
    }
    // Without a source size the ladder's own rate is the measure; on a small
    // source the pixel budget lowers it.
    AdaptiveQuality q;
    EncoderCadence c;
    q.effectiveDecision(ceiling, c);
    q.tier = 1;
    auto s = sample(std::nullopt);
    // Too little for the ladder's 4 Mbit/s, which asks for more than 4.8. For 640 x 360 the bound
    // is 1.2 x 1,105,920, or 1,327,104, so the same estimate passes there.
    s.availableBitrate = 2'000'000;
    s.lossPercent = 0;
    q.observe(s, ceiling, c);
    EXPECT_EQ(q.stable, 0) << "an estimate that is there decides, not the clean loss";
    s.sourceWidth = 640;
    s.sourceHeight = 360;
    q.observe(s, ceiling, c);
    EXPECT_EQ(q.stable, 1) << "640 x 360 at 60 fps allows 1,105,920 bit/s";
}

TEST(HostAdaptiveQuality, ThermalStateAndCeilingChanges) {
    const auto plain = target(4096, 60, 10'000'000);
    struct Row {
        QualityDecision ceiling;
        ThermalState thermal;
        std::int64_t fps;
    };
    // Heat counts from serious upward, and fair leaves the 60 fps alone. The sample is otherwise
    // quiet, so neither a tier move nor a cadence step disturbs the frame rate.
    for (const auto& r : std::vector<Row>{{plain, ThermalState::serious, 30},
                                          {plain, ThermalState::critical, 30},
                                          {plain, ThermalState::fair, 60},
                                          {userTuned(plain), ThermalState::serious, 60},
                                          {streamMode(plain), ThermalState::critical, 60}}) {
        AdaptiveQuality q;
        EncoderCadence c;
        auto s = sample(5, "none");
        s.thermal = r.thermal;
        const auto d = q.observe(s, r.ceiling, c);
        EXPECT_EQ(d.fps, r.fps) << Platform::thermalStateName(r.thermal);
    }

    // A new ceiling resets tier and latency record, keeps the thermal flag and the cadence.
    AdaptiveQuality q;
    EncoderCadence c;
    auto hot = sample(5, "none");
    hot.thermal = ThermalState::serious;
    q.observe(hot, plain, c);
    // The tier, count, level and limit written here differ from what a reset would give, so the
    // checks below can tell a kept value from a cleared one.
    q.tier = 1;
    q.stable = 2;
    q.latencyResolution.level = 2;
    c.limit = 40;
    auto other = plain;
    // One changed field is enough to make it a new ceiling.
    other.bitrate = 8'000'000;
    const auto d = q.effectiveDecision(other, c);
    EXPECT_EQ(q.ceiling, other);
    EXPECT_EQ(q.tier, 4);
    EXPECT_EQ(q.stable, 0);
    EXPECT_EQ(q.latencyResolution, LatencyCaptureResolution{});
    EXPECT_TRUE(q.thermalLimited);
    // The kept heat flag gives 30. The cadence limit of 40 belongs to 60 fps and is not applied to
    // 30; had the flag been lost, 40 would come out here.
    EXPECT_EQ(d.fps, 30);
    EXPECT_EQ(c.limit, 40);
}

TEST(HostAdaptiveQuality, EffectiveDecisionTakesTheCadenceLimit) {
    const auto plain = target(4096, 60, 10'000'000);
    AdaptiveQuality q;
    EncoderCadence c;
    for (int i = 0; i < 3; ++i) q.observe(overloaded, plain, c);
    // The limit stays at 50 through all the calls below: effectiveDecision() reads the cadence but
    // does not change it, and only the stored ceiling is swapped each time.
    EXPECT_EQ(c.limit, 50);
    EXPECT_EQ(q.effectiveDecision(plain, c).fps, 50);
    // The stream-mode and hand-set ceilings keep their frame rate.
    EXPECT_EQ(q.effectiveDecision(userTuned(plain), c).fps, 60);
    EXPECT_EQ(q.effectiveDecision(streamMode(plain), c), streamMode(plain));
    // A cadence ceiling that is not the decision's frame rate is not applied.
    auto faster = target(4096, 90, 10'000'000);
    // No sample has been observed at 90 fps, so the cadence ceiling is still 60.
    EXPECT_EQ(q.effectiveDecision(faster, c).fps, 90);
}

TEST(HostAdaptiveQuality, LatencyRecord) {
    // The last four numbers are the record expected after the sample, in the order of its fields
    // that follow the source edge.
    struct Step {
        std::int64_t edge;
        double delay;
        bool reset, mayLower;
        std::int64_t level, delayed, drained, settling;
    };
    struct Row {
        const char* what;
        bool strict;
        std::int64_t startLevel;
        std::vector<Step> steps;
    };
    // Infinity is above any high bound, so it would count as a delay if finite values were not
    // checked first.
    const double inf = std::numeric_limits<double>::infinity();
    // Strict mode needs two samples of 25 ms or more, relaxed mode three of 80 ms or more. After a
    // step, settling runs 3, 2, 1, 0, so the fourth sample is the first to count again. The 1920
    // sample arrives at settling 3 and counts all the same, because a new edge drops the wait. A
    // delay of 20 ms is not below the relaxed low bound and clears both counts. At level 3 and
    // level 0 the counters go on past the point where a step would come.
    const std::vector<Row> rows{
        {"strict: 30, 30 ms raise a level; three samples ignored", true, 0,
         {{2560, 30, false, true, 0, 1, 0, 0}, {2560, 30, false, true, 1, 0, 0, 3},
          {2560, 30, false, true, 1, 0, 0, 2}, {2560, 30, false, true, 1, 0, 0, 1}, {2560, 30, false, true, 1, 0, 0, 0},
          {2560, 30, false, true, 1, 1, 0, 0}}},
        {"a new source edge resets at once", true, 0,
         {{2560, 30, false, true, 0, 1, 0, 0}, {2560, 30, false, true, 1, 0, 0, 3}, {1920, 30, false, true, 0, 1, 0, 0}}},
        {"relaxed: three samples of 80 ms", false, 0,
         {{2560, 80, false, true, 0, 1, 0, 0}, {2560, 80, false, true, 0, 2, 0, 0}, {2560, 80, false, true, 1, 0, 0, 3}}},
        {"never above level 3", true, 3, {{2560, 30, false, true, 3, 1, 0, 0}, {2560, 30, false, true, 3, 2, 0, 0}}},
        {"six low samples lower a level", false, 2,
         {{2560, 5, false, true, 2, 0, 1, 0}, {2560, 5, false, true, 2, 0, 2, 0}, {2560, 5, false, true, 2, 0, 3, 0},
          {2560, 5, false, true, 2, 0, 4, 0}, {2560, 5, false, true, 2, 0, 5, 0}, {2560, 5, false, true, 1, 0, 0, 3}}},
        {"lowering not allowed resets drained", false, 2,
         {{2560, 5, false, true, 2, 0, 1, 0}, {2560, 5, false, true, 2, 0, 2, 0}, {2560, 5, false, false, 2, 0, 0, 0}}},
        {"a middle delay resets both", false, 1,
         {{2560, 80, false, true, 1, 1, 0, 0}, {2560, 20, false, true, 1, 0, 0, 0}}},
        {"reset and unusable delays clear the counters", false, 1,
         {{2560, 80, false, true, 1, 1, 0, 0}, {2560, 80, true, true, 1, 0, 0, 0}, {2560, 5, false, true, 1, 0, 1, 0},
          {2560, inf, false, true, 1, 0, 0, 0}, {2560, 80, false, true, 1, 1, 0, 0}, {2560, -1, false, true, 1, 0, 0, 0}}},
        {"level 0 is not lowered", false, 0,
         {{2560, 5, false, true, 0, 0, 1, 0}, {2560, 5, false, true, 0, 0, 2, 0}, {2560, 5, false, true, 0, 0, 3, 0},
          {2560, 5, false, true, 0, 0, 4, 0}, {2560, 5, false, true, 0, 0, 5, 0}, {2560, 5, false, true, 0, 0, 6, 0}}},
    };
    for (const auto& r : rows) {
        LatencyCaptureResolution l;
        // Each row begins with this edge; with another one the first sample would start a new
        // record and drop the start level.
        l.sourceLongEdge = 2560;
        l.level = r.startLevel;
        int n = 0;
        for (const auto& s : r.steps) {
            l.observeDelay(s.edge, s.delay, s.reset, s.mayLower, r.strict);
            // Compares the whole record, so a change in a counter the row is not about fails as
            // well.
            EXPECT_EQ(l, (LatencyCaptureResolution{s.edge, s.level, s.delayed, s.drained, s.settling})) << r.what << ", sample " << n++;
        }
    }
}

TEST(HostAdaptiveQuality, LatencyRecordThroughSamples) {
    // 2 % loss between low-delay samples forbids lowering and resets drained.
    const auto ceiling = latencyFirst(target(4096, 60, 10'000'000));
    AdaptiveQuality q;
    EncoderCadence c;
    auto s = sample(5, "none", 0);
    // This size fits under the ceiling of 4096, so the encoder's long edge is 2560 and matches the
    // record written below.
    s.sourceWidth = 2560;
    s.sourceHeight = 1440;
    q.effectiveDecision(ceiling, c);
    // Has to follow effectiveDecision(), which replaces the record when it takes the new ceiling.
    q.latencyResolution = {2560, 1, 0, 0, 0};
    // One short of the six low samples that lower the level.
    for (int i = 0; i < 5; ++i) q.observe(s, ceiling, c);
    EXPECT_EQ(q.latencyResolution.drained, 5);
    auto lossy = s;
    lossy.lossPercent = 2;
    q.observe(lossy, ceiling, c);
    EXPECT_EQ(q.latencyResolution.drained, 0);
    // The count begins at 0 again, so all six are needed to go from level 1 to 0.
    for (int i = 0; i < 6; ++i) q.observe(s, ceiling, c);
    EXPECT_EQ(q.latencyResolution.level, 0);
    // The source edge is the encoder's long edge for the source, else the ceiling's.
    s.sourceWidth = 1280;
    s.sourceHeight = 720;
    // The level change just now left the record settling, yet the new edge of 1280 is taken at
    // once.
    q.observe(s, ceiling, c);
    EXPECT_EQ(q.latencyResolution.sourceLongEdge, 1280);
    // One side of 0 makes the whole size unknown, although the height is still 720.
    s.sourceWidth = 0;
    q.observe(s, ceiling, c);
    EXPECT_EQ(q.latencyResolution.sourceLongEdge, 4096);
    // An invalid queue resets the count.
    auto delayed = sample(100, "none", 0);
    // Carries no source size, so its edge is again the ceiling's 4096, and 100 ms is above the
    // relaxed bound of 80.
    q.observe(delayed, ceiling, c);
    EXPECT_EQ(q.latencyResolution.delayed, 1);
    // The edge is the same as before, so the missing queue time is what clears the count.
    q.observe(sample(std::nullopt), ceiling, c);
    EXPECT_EQ(q.latencyResolution.delayed, 0);
}

TEST(HostAdaptiveQuality, SampleFromMetrics) {
    StreamMetrics m;
    // The numbers differ from field to field, so that two values swapped in from() would show.
    m.captureFPS = 59;
    m.fps = 58;
    m.sendQueueMS = 3;
    m.qualityLimitationReason = "none";
    m.lossPercent = 0.5;
    m.availableBitrate = 9e6;
    // Heat and source size are passed in beside the metrics, which do not supply them to the
    // sample.
    const auto s = AdaptiveQualitySample::from(m, ThermalState::serious, 1920, 1080);
    EXPECT_EQ(s.captureFPS, 59);
    EXPECT_EQ(s.fps, 58);
    EXPECT_EQ(s.sendQueueMS, 3);
    EXPECT_EQ(s.qualityLimitationReason, "none");
    EXPECT_EQ(s.lossPercent, 0.5);
    EXPECT_EQ(s.availableBitrate, 9e6);
    EXPECT_EQ(s.thermal, ThermalState::serious);
    EXPECT_EQ(s.sourceWidth, 1920);
}

} // namespace
