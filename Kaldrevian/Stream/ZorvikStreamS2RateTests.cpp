// The host's S2 target-rate controller and admission gate at explicit times,
// and the data-channel route that resets it on a new path.
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include <cmath>

namespace Kaldrevian {
namespace {

using namespace StreamTests;
using Platform::seconds;

struct S2RateFixture : StreamFixture {
    std::shared_ptr<ZorvikStreamStream> h;
    void SetUp() override {
        StreamFixture::SetUp();
        h = readyHost(ZorvikStreamStutterTest::s2);
        h->s2.target = 10'000'000;
        h->s2.ceiling = 30'000'000;
        h->s2.changed = -ZorvikStreamStream::infinity;
        h->s2.sampled = -ZorvikStreamStream::infinity;
    }
    // One evaluation at x whatever the last one's time (float sums of 0.1 s steps fall short).
    void at(double x) {
        h->s2.sampled = -ZorvikStreamStream::infinity;
        h->updateS2Rate(x);
    }
    // The local backlog's oldest frame is `age` old at x (none for a negative age).
    void backlog(double x, double age) {
        h->videoBacklog = {};
        if (age >= 0) h->videoBacklog.append(1000, false, x - age);
    }
    // A path with round trip W, acknowledgements progressing and the delivered rate R at x.
    void healthy(double x, double W, std::optional<double> R) {
        h->s2Baseline = {};
        h->s2Baseline.record(true, W, x - 1);
        h->deliveryProgressAt = x - 0.01;
        h->deliveredRate.latest.reset();
        if (R) h->deliveredRate.latest = ZorvikStreamDeliveredRate::Measurement{*R, x};
    }
};

TEST_F(S2RateFixture, WithoutABaselineNothingGrowsAndReductionsAreSpaced) {
    double x = 100;
    backlog(x, -1);
    h->deliveredRate.latest = ZorvikStreamDeliveredRate::Measurement{20'000'000, x};
    at(x);
    EXPECT_TRUE(std::isinf(h->baselineRTT));
    EXPECT_EQ(h->s2.target, 10'000'000);
    EXPECT_EQ(h->s2.reason, "수신 확인 대기 · 증가 보류");
    EXPECT_EQ(h->s2.sampled, x);
    // Within 0.1 s nothing is evaluated.
    backlog(x + 0.05, 0.3);
    h->updateS2Rate(x + 0.05);
    EXPECT_FALSE(h->s2.pressureSince);
    // A backlog age above 0.16 s is pressure; 0.25 s of it reduces (no usable W: 0.8 s spacing only).
    x = 101;
    backlog(x, 0.17);
    at(x);
    EXPECT_EQ(h->s2.pressureSince, x);
    backlog(x + 0.2, 0.17);
    at(x + 0.2);
    EXPECT_EQ(h->s2.target, 10'000'000);
    backlog(x + 0.3, 0.17);
    at(x + 0.3);
    EXPECT_EQ(h->s2.target, 8'000'000) << "0.8 of the target; the delivered rate is not trusted without acknowledgements";
    EXPECT_EQ(h->s2.reason, "로컬 전송 대기 감속");
    EXPECT_DOUBLE_EQ(h->s2.changed, x + 0.3);
    EXPECT_TRUE(h->s2.reducedThisEpisode);
    EXPECT_FALSE(h->s2.pressureSince);
    // Without healthy acknowledgements the episode holds further reductions.
    for (double t = x + 0.4; t < x + 3; t += 0.1) {
        backlog(t, 0.17);
        at(t);
    }
    EXPECT_EQ(h->s2.target, 8'000'000);
    // With the episode over, the next one comes 0.8 s after the last change.
    h->s2.reducedThisEpisode = false;
    h->s2.changed = x + 3;
    h->s2.pressureSince = x + 2;
    backlog(x + 3.75, 0.17);
    at(x + 3.75);
    EXPECT_EQ(h->s2.target, 8'000'000);
    backlog(x + 3.8125, 0.17);
    at(x + 3.8125);
    EXPECT_EQ(h->s2.target, 6'400'000);
}

TEST_F(S2RateFixture, HealthyDeliveryGrowsAfterOneSecondAndOneAndAHalfSinceTheChange) {
    struct Case {
        double rate;
        std::int64_t ceiling;
        std::int64_t grown;
    } cases[] = {
        {9'000'000, 30'000'000, 11'200'000}, // step max(200,000, 12 % of the target)
        {9'000'000, 10'500'000, 10'500'000}, // capped by the ceiling
        {5'000'000, 30'000'000, 10'000'000}, // below 0.6 × target: no growth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        h->s2.target = 10'000'000;
        h->s2.ceiling = c.ceiling;
        h->s2.healthySince.reset();
        h->s2.sampled = -ZorvikStreamStream::infinity;
        const double start = Platform::uptimeSeconds() + 50;
        h->s2.changed = start - 0.5;
        for (int i = 0; i <= 10; ++i) {
            const double x = start + i / 10.0;
            healthy(x, 0.02, c.rate);
            backlog(x, 0.01);
            at(x);
            if (x < start + 0.95) {
                EXPECT_EQ(h->s2.target, 10'000'000) << x - start;
            }
        }
        EXPECT_NEAR(h->baselineRTT, 0.02, 1e-12);
        EXPECT_EQ(h->s2.target, c.grown);
        if (c.grown != 10'000'000) {
            EXPECT_EQ(h->s2.reason, "정상 전달 확인 후 증가");
            EXPECT_TRUE(h->s2.healthySince);
        } else {
            EXPECT_FALSE(h->s2.healthySince) << "cleared while the rate is low";
        }
    }
    // A small target still grows by 200,000.
    h->s2.target = 1'000'000;
    h->s2.ceiling = 30'000'000;
    h->s2.healthySince = 0;
    h->s2.changed = -ZorvikStreamStream::infinity;
    h->s2.sampled = -ZorvikStreamStream::infinity;
    const double x = Platform::uptimeSeconds() + 100;
    healthy(x, 0.02, 900'000);
    backlog(x, -1);
    at(x);
    EXPECT_EQ(h->s2.target, 1'200'000);
}

TEST_F(S2RateFixture, PressureWithHealthyAcknowledgementsReducesToTheDeliveredRate) {
    const double x = Platform::uptimeSeconds() + 100;
    h->delivery.sent = 100'000;
    h->delivery.acknowledged = 50'000;
    for (int i = 0; i <= 6; ++i) {
        const double t = x + i * 0.05;
        healthy(t, 0.02, 6'000'000);
        backlog(t, 0.3);
        at(t);
    }
    EXPECT_EQ(h->s2.target, 5'400'000) << "min(0.8 × 10,000,000, 0.9 × 6,000,000)";
    EXPECT_EQ(h->s2.reason, "전송 대기 감속");
    EXPECT_EQ(h->s2.lastReducedProgress, 50'000u);
    // The next reduction waits for the progress counter to move.
    double t = x + 0.3;
    for (; t < x + 2.5; t += 0.1) {
        healthy(t, 0.02, 6'000'000);
        backlog(t, 0.3);
        at(t);
    }
    EXPECT_EQ(h->s2.target, 5'400'000);
    h->delivery.acknowledged = 51'000;
    healthy(t, 0.02, 6'000'000);
    backlog(t, 0.3);
    at(t);
    EXPECT_EQ(h->s2.target, 4'320'000);

    // The floor: 3,500,000 gives 3,000,000.
    h->s2.target = 3'500'000;
    h->s2.reducedThisEpisode = false;
    h->s2.changed = -ZorvikStreamStream::infinity;
    h->s2.pressureSince = t;
    h->deliveredRate.latest.reset();
    backlog(t + 0.5, 0.3);
    at(t + 0.5);
    EXPECT_EQ(h->s2.target, 3'000'000);
}

TEST_F(S2RateFixture, AdmissionGateClosesOnAnOldBacklogAndReopensAfterHalfASecond) {
    // Times with exact binary fractions: the rules compare differences with >=.
    double x = 1000;
    h->s2Admission.resumeAt = x - 0.125;
    backlog(x, 0.8);
    h->updateS2Rate(x);
    EXPECT_FALSE(h->s2Admission.paused) << "0.15 s open between pauses";
    x = 1000.125;
    backlog(x, 0.8);
    h->updateS2Rate(x);
    EXPECT_TRUE(h->s2Admission.paused);
    EXPECT_TRUE(h->s2AdmissionPaused);
    EXPECT_EQ(h->s2Admission.pausedSince, x);
    backlog(x + 0.375, 0.8);
    h->updateS2Rate(x + 0.375);
    EXPECT_TRUE(h->s2Admission.paused);
    backlog(x + 0.5, 0.8);
    h->updateS2Rate(x + 0.5);
    EXPECT_FALSE(h->s2Admission.paused) << "at most 0.5 s paused";
    EXPECT_FALSE(h->s2AdmissionPaused);
    EXPECT_DOUBLE_EQ(h->s2Admission.resumeAt, x + 0.5);
    EXPECT_DOUBLE_EQ(h->s2Admission.maximumPause, 0.5);
    EXPECT_FALSE(h->s2Admission.pressureSince);

    // Pressure for 0.12 s closes it too; a drained backlog opens it.
    x = 1010;
    backlog(x, 0.26);
    h->updateS2Rate(x);
    EXPECT_FALSE(h->s2Admission.paused);
    backlog(x + 0.0625, 0.26);
    h->updateS2Rate(x + 0.0625);
    EXPECT_FALSE(h->s2Admission.paused);
    backlog(x + 0.125, 0.26);
    h->updateS2Rate(x + 0.125);
    EXPECT_TRUE(h->s2Admission.paused);
    backlog(x + 0.25, 0.05);
    h->updateS2Rate(x + 0.25);
    EXPECT_FALSE(h->s2Admission.paused) << "A below 0.09 with nothing outstanding";
}

TEST_F(S2RateFixture, AnUpdateOrPolicyChangeOutKeepsTheTargetButRunsTheGate) {
    for (bool policy : {true, false}) {
        SCOPED_TRACE(policy ? "policy change" : "live update");
        h->s2.target = 10'000'000;
        h->s2.pressureSince.reset();
        h->s2Admission = ZorvikStreamStream::initialAdmission();
        {
            std::lock_guard guard(h->lock);
            h->changingEncoderPolicy = policy;
        }
        h->s2Updating = !policy;
        const double x = Platform::uptimeSeconds() + 100 + (policy ? 0 : 50);
        for (double t = x; t <= x + 1.0; t += 0.1) {
            backlog(t, 0.8);
            h->updateS2Rate(t);
        }
        EXPECT_EQ(h->s2.target, 10'000'000);
        EXPECT_FALSE(h->s2.pressureSince) << "no evaluation";
        EXPECT_GT(h->s2Admission.maximumPause, 0) << "the gate ran";
    }
    std::lock_guard guard(h->lock);
    h->changingEncoderPolicy = false;
}

TEST_F(S2RateFixture, WithoutAPlanNothingHappens) {
    h->hostPlan.reset();
    backlog(200, 0.8);
    h->updateS2Rate(200);
    EXPECT_FALSE(h->s2Admission.paused);
    EXPECT_TRUE(std::isinf(h->s2.sampled));
}

// The apply step against a real software encoder running stutter test s2.
TEST_F(S2RateFixture, AFixedPlanAppliesItsBitrateAtMostEveryHalfSecond) {
    ZorvikStreamHEVCEncoder::Configuration config;
    config.width = 320;
    config.height = 180;
    config.fps = 30;
    config.bitrate = 8'000'000;
    config.software = true;
    config.stutterTest = ZorvikStreamStutterTest::s2;
    std::shared_ptr<ZorvikStreamHEVCEncoder> running;
    try {
        running = ZorvikStreamHEVCEncoder::create(config);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no software encoder: " << e.what();
    }
    {
        std::lock_guard guard(h->lock);
        h->encoder = running;
    }
    h->hostPlan->fixedVideo = true;
    h->hostPlan->bitrate = 6'000'000;
    double x = Platform::uptimeSeconds();
    backlog(x, 0.3); // pressure does not matter with a fixed plan
    h->updateS2Rate(x);
    EXPECT_TRUE(h->s2Updating);
    EXPECT_DOUBLE_EQ(h->s2LastAttempt, x);
    ASSERT_TRUE(loop().runUntil([&] { return !h->s2Updating; }, seconds(10)));
    EXPECT_EQ(h->s2LiveUpdates, 1);
    EXPECT_EQ(running->bitrate(), 6'000'000);
    EXPECT_EQ(h->s2.target, 10'000'000) << "the controller's own target is left alone";
    // A new fixed rate 0.25 s later waits for the half second.
    h->hostPlan->bitrate = 7'000'000;
    loop().advance(seconds(0.25));
    h->updateS2Rate(Platform::uptimeSeconds());
    EXPECT_FALSE(h->s2Updating);
    loop().advance(seconds(0.3));
    h->updateS2Rate(Platform::uptimeSeconds());
    EXPECT_TRUE(h->s2Updating);
    ASSERT_TRUE(loop().runUntil([&] { return !h->s2Updating; }, seconds(10)));
    EXPECT_EQ(running->bitrate(), 7'000'000);
    // The current rate needs no attempt.
    loop().advance(seconds(1));
    const double last = h->s2LastAttempt;
    h->updateS2Rate(Platform::uptimeSeconds());
    EXPECT_EQ(h->s2LastAttempt, last);
    {
        std::lock_guard guard(h->lock);
        h->encoder.reset();
    }
    running->invalidate();
}

TEST_F(S2RateFixture, ANewPathRestartsBaselineAdmissionAndEpisode) {
    h->s2Baseline.record(true, 0.03, Platform::uptimeSeconds());
    h->updateICERoute("호스트 · UDP", false, std::string("pair-1"), true, 12.5);
    EXPECT_EQ(h->route, "WebRTC 데이터 채널 · 호스트 · UDP");
    EXPECT_FALSE(h->remoteRoute);
    EXPECT_EQ(h->icePathIdentity, "pair-1");
    EXPECT_EQ(h->s2Baseline.path, "pair-1");
    EXPECT_TRUE(h->s2Baseline.samples.empty());
    EXPECT_EQ(h->s2.reason, "시작 전송량") << "the first path is only recorded";
    EXPECT_EQ(h->iceUDP, true);
    ASSERT_TRUE(h->iceRTT);
    EXPECT_DOUBLE_EQ(h->iceRTT->milliseconds, 12.5);

    // Round trips out of range or not numbers leave it.
    for (double bad : {30'001.0, std::nan(""), -1.0, ZorvikStreamStream::infinity}) {
        h->updateICERoute("호스트 · UDP", false, std::string("pair-1"), true, bad);
        EXPECT_DOUBLE_EQ(h->iceRTT->milliseconds, 12.5) << bad;
    }
    h->updateICERoute("호스트 · UDP", false, std::string("pair-1"), true, 30'000);
    EXPECT_DOUBLE_EQ(h->iceRTT->milliseconds, 30'000);

    // A second path: fresh baseline, gate and episode; target and ceiling kept.
    h->s2.target = 7'000'000;
    h->s2.ceiling = 9'000'000;
    h->s2.reducedThisEpisode = true;
    h->s2.lastReducedProgress = 5;
    h->s2.healthySince = 1;
    h->s2.pressureSince = 2;
    h->s2.sampled = 3;
    h->s2Admission.paused = true;
    h->s2Admission.maximumPause = 0.4;
    h->baselineRTT = 0.02;
    h->deliveredRate.latest = ZorvikStreamDeliveredRate::Measurement{1, 2};
    h->deliveryProgressAt = 4;
    h->timingPings = {1, 2};
    h->frameClock.anchor = 3;
    h->updateICERoute("릴레이 · TCP", true, std::string("pair-2"), std::nullopt, std::nullopt);
    EXPECT_EQ(h->route, "WebRTC 데이터 채널 · 릴레이 · TCP");
    EXPECT_TRUE(h->remoteRoute);
    EXPECT_FALSE(h->iceRTT);
    EXPECT_TRUE(h->timingPings.empty());
    EXPECT_EQ(h->frameClock, S1RemoteClock{});
    EXPECT_FALSE(h->iceUDP);
    EXPECT_EQ(h->s2.reason, "새 경로 수신 확인 중");
    EXPECT_EQ(h->s2.target, 7'000'000);
    EXPECT_EQ(h->s2.ceiling, 9'000'000);
    EXPECT_FALSE(h->s2.reducedThisEpisode);
    EXPECT_FALSE(h->s2.lastReducedProgress);
    EXPECT_FALSE(h->s2.healthySince);
    EXPECT_FALSE(h->s2.pressureSince);
    EXPECT_TRUE(std::isinf(h->s2.sampled) && h->s2.sampled < 0);
    EXPECT_DOUBLE_EQ(h->s2.changed, Platform::uptimeSeconds());
    EXPECT_EQ(h->s2Admission, ZorvikStreamStream::initialAdmission());
    EXPECT_TRUE(std::isinf(h->baselineRTT));
    EXPECT_FALSE(h->deliveredRate.latest);
    EXPECT_EQ(h->deliveryProgressAt, 0);
    EXPECT_EQ(h->s2Baseline.path, "pair-2");

    // Only in webRTC mode.
    h->mode = ZorvikStreamTransport::tcp;
    h->updateICERoute("x", false, std::string("pair-3"), true, 1);
    EXPECT_EQ(h->icePathIdentity, "pair-2");
}

// Without deadline video a new path leaves the S2 controller's episode as it was.
TEST_F(S2RateFixture, ANewPathKeepsTheEpisodeWithoutDeadlineVideo) {
    h->stutterTest = ZorvikStreamStutterTest::off;
    h->updateICERoute("호스트 · UDP", false, std::string("pair-1"), true, 12.5);
    h->s2.reducedThisEpisode = true;
    h->s2.reason = "전송 대기 감속";
    h->updateICERoute("릴레이 · TCP", true, std::string("pair-2"), true, 20);
    EXPECT_TRUE(h->s2.reducedThisEpisode);
    EXPECT_EQ(h->s2.reason, "전송 대기 감속");
    EXPECT_EQ(h->s2Baseline.path, "pair-2");
    EXPECT_TRUE(std::isinf(h->baselineRTT));
}

} // namespace
} // namespace Kaldrevian
