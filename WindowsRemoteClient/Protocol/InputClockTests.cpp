#include "WindowsRemoteClient/Protocol/ControlChannel.h"
#include "WindowsRemoteClient/Protocol/InputClock.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "testing/FakeWindowsControlChannel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace WindowsRemoteClient;

namespace {

const UUID kClockSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
constexpr double kWall = 1'800'000'000'000.0;

WindowsInputClock bound() {
    WindowsInputClock c;
    c.bind(kClockSession, Fixture::kEpoch, 0);
    return c;
}

// The PC's answer to a probe: received at hostMS, sent `processing` ms later.
WindowsInputClockSample answer(const WindowsInputClockProbe& p, double hostMS, double processing = 0) {
    return {p.sessionID, p.epoch, p.requestID, std::int64_t(hostMS), std::int64_t(hostMS + processing), std::nullopt, std::nullopt};
}

} // namespace

TEST(WindowsInputClock, ProbeSpacing) {
    auto c = bound();
    EXPECT_FALSE(c.nextProbe);
    EXPECT_EQ(c.burstRemaining, 3);
    std::vector<double> probed;
    for (double t : {0.0, 0.25, 0.5, 1.0, 5.49, 5.5}) {
        auto p = c.makeProbe(t, kWall + t * 1000);
        if (!p) continue;
        probed.push_back(t);
        EXPECT_TRUE(c.receive(answer(*p, kWall + t * 1000 + 5), t + 0.01));
    }
    EXPECT_EQ(probed, (std::vector<double>{0, 0.25, 0.5, 5.5}));
    // An unbound clock makes none; neither does a non-finite time.
    WindowsInputClock unbound;
    EXPECT_FALSE(unbound.makeProbe(0, kWall));
    auto fresh = bound();
    EXPECT_FALSE(fresh.makeProbe(NAN, kWall));
    EXPECT_FALSE(fresh.makeProbe(0, INFINITY));
}

TEST(WindowsInputClock, OutstandingProbes) {
    auto c = bound();
    auto first = c.makeProbe(0, kWall);
    ASSERT_TRUE(first);
    EXPECT_FALSE(c.makeProbe(0.5, kWall + 500)) << "a probe younger than 1 s is outstanding";
    auto second = c.makeProbe(1.0, kWall + 1000);
    ASSERT_TRUE(second);
    EXPECT_NE(second->requestID, first->requestID);
    EXPECT_FALSE(c.receive(answer(*first, kWall + 10), 1.05)) << "the late sample of the replaced probe";
    EXPECT_TRUE(c.pending);
    // Another request id leaves the probe outstanding and the anchor alone.
    auto other = answer(*second, kWall + 1010);
    other.requestID = Fixture::kOtherEpoch;
    EXPECT_FALSE(c.receive(other, 1.06));
    EXPECT_TRUE(c.pending);
    EXPECT_FALSE(c.anchor);
    EXPECT_TRUE(c.receive(answer(*second, kWall + 1010), 1.07));
    EXPECT_FALSE(c.pending);
    // A refused send is forgotten and retried at the next step.
    auto third = c.makeProbe(6, kWall + 6000);
    ASSERT_TRUE(third);
    c.forgetProbe(*third);
    EXPECT_FALSE(c.pending);
    EXPECT_TRUE(c.makeProbe(6, kWall + 6000));
}

TEST(WindowsInputClock, SamplesThatFormNoAnchor) {
    struct Row {
        const char* name;
        double replyAfter; // seconds
        double hostReceived, hostSent;
    };
    const std::vector<Row> rows = {
        {"a reply after 1.2 s", 1.2, kWall, kWall},
        {"sent before received", 0.04, kWall + 10, kWall + 5},
        {"received at 0", 0.04, 0, 0},
        {"processing longer than the round trip", 0.04, kWall, kWall + 42},
        {"a clock a day and 1 ms ahead", 0.04, kWall + 86'400'001, kWall + 86'400'001},
        {"a clock a day and 1 ms behind", 0.04, kWall - 86'400'001, kWall - 86'400'001},
    };
    for (const auto& row : rows) {
        auto c = bound();
        auto p = c.makeProbe(0, kWall);
        ASSERT_TRUE(p);
        WindowsInputClockSample s{p->sessionID, p->epoch, p->requestID, std::int64_t(row.hostReceived), std::int64_t(row.hostSent)};
        EXPECT_FALSE(c.receive(s, row.replyAfter)) << row.name;
        EXPECT_FALSE(c.pending) << row.name << ": the probe is answered all the same";
        EXPECT_FALSE(c.anchor) << row.name;
        EXPECT_FALSE(c.hostMilliseconds(row.replyAfter)) << row.name;
    }
    // A day exactly still forms one; hostile stamps do not overflow.
    auto c = bound();
    auto p = c.makeProbe(0, kWall);
    EXPECT_TRUE(c.receive(answer(*p, kWall + 86'400'000), 0.04));
    auto d = bound();
    auto q = d.makeProbe(0, kWall);
    EXPECT_FALSE(d.receive({q->sessionID, q->epoch, q->requestID, INT64_MIN + 1, INT64_MAX}, 0.04));
}

TEST(WindowsInputClock, EstimatesAndConfidence) {
    struct Row {
        double roundTripMS, processingMS;
        double rtt, estimateOverSent;
        bool confident;
    };
    for (const Row& row : std::vector<Row>{{40, 4, 36, 18, true}, {400, 0, 400, 100, false}, {300, 100, 200, 100, true},
                                           {301, 100, 201, 100, false}}) {
        auto c = bound();
        // Probed at 0 so the round trip is exact in binary.
        auto p = c.makeProbe(0, kWall);
        ASSERT_TRUE(p);
        const double now = row.roundTripMS / 1000;
        ASSERT_TRUE(c.receive(answer(*p, kWall + 1000, row.processingMS), now));
        EXPECT_NEAR(c.anchor->rttMS, row.rtt, 1e-6);
        EXPECT_NEAR(c.anchor->hostMS, kWall + 1000 + row.processingMS + row.estimateOverSent, 1e-3);
        EXPECT_EQ(c.confidentHostMilliseconds(now).has_value(), row.confident) << row.roundTripMS;
        EXPECT_EQ(c.hostMilliseconds(now), std::int64_t(c.anchor->hostMS));
    }
}

TEST(WindowsInputClock, ConfirmOrReplaceAndReadingLifetime) {
    for (double age : {3.0, 6.0}) {
        auto c = bound();
        auto p = c.makeProbe(0, kWall);
        ASSERT_TRUE(c.receive(answer(*p, kWall, 0), 0.010)); // rtt 10
        const auto first = *c.anchor;
        c.nextProbe.reset();
        auto q = c.makeProbe(0.010 + age - 0.030, kWall);
        ASSERT_TRUE(q);
        // rtt 30, estimate on the anchor's projection.
        const double projected = first.hostMS + (age - 0.030) * 1000;
        ASSERT_TRUE(c.receive(answer(*q, projected - 15, 0), 0.010 + age));
        if (age < 5) EXPECT_EQ(c.anchor->received, first.received) << "a slower sample confirms a recent anchor";
        else EXPECT_NEAR(c.anchor->rttMS, 30, 1e-6) << "an anchor 5 s old is replaced";
    }
    auto c = bound();
    auto p = c.makeProbe(0, kWall);
    ASSERT_TRUE(c.receive(answer(*p, kWall), 0.01));
    const double at = c.anchor->received;
    EXPECT_TRUE(c.hostMilliseconds(at + 15));
    EXPECT_FALSE(c.hostMilliseconds(at + 15.001));
    EXPECT_FALSE(c.hostMilliseconds(at - 0.001));
    EXPECT_EQ(*c.hostMilliseconds(at + 2), std::int64_t(c.anchor->hostMS + 2000));
}

TEST(WindowsInputClock, MonotonicStampsUpdateTheVideoClockFirst) {
    auto c = bound();
    auto p = c.makeProbe(100, kWall);
    auto s = answer(*p, kWall + 86'400'001); // no anchor from the wall stamps
    s.hostReceivedMonotonicUS = 500'000'000;
    s.hostSentMonotonicUS = 500'001'000;
    EXPECT_FALSE(c.receive(s, 100.02));
    ASSERT_TRUE(c.videoClock.lower && c.videoClock.upper);
    EXPECT_NEAR(*c.videoClock.lower, 500.001 - 100.02 - 0.001, 1e-9);
    EXPECT_NEAR(*c.videoClock.upper, 500 - 100 + 0.001, 1e-9);
    for (auto change : std::vector<std::function<void(WindowsInputClockSample&)>>{
             [](auto& x) { x.hostSentMonotonicUS.reset(); },
             [](auto& x) { x.hostReceivedMonotonicUS = 0; },
             [](auto& x) { x.hostSentMonotonicUS = *x.hostReceivedMonotonicUS - 1; }}) {
        auto d = bound();
        auto q = d.makeProbe(100, kWall);
        auto t = answer(*q, kWall + 5);
        t.hostReceivedMonotonicUS = 500'000'000;
        t.hostSentMonotonicUS = 500'001'000;
        change(t);
        EXPECT_TRUE(d.receive(t, 100.02));
        EXPECT_EQ(d.videoClock, Kaldrevian::S1RemoteClock{});
    }
}

TEST(WindowsInputClock, ANewEpochResets) {
    auto c = bound();
    auto p = c.makeProbe(10, kWall);
    ASSERT_TRUE(c.receive(answer(*p, kWall), 10.01));
    ASSERT_TRUE(c.anchor);
    // A new epoch resets the clock and probes at once.
    c.bind(kClockSession, Fixture::kOtherEpoch, 40);
    EXPECT_FALSE(c.anchor);
    EXPECT_EQ(c.burstRemaining, 3);
    EXPECT_TRUE(c.makeProbe(40, kWall));
    // The same pair again changes nothing.
    c.bind(kClockSession, Fixture::kOtherEpoch, 45);
    EXPECT_TRUE(c.pending);
}

TEST(WindowsInputClock, ProbeAndSampleSteps) {
    Testing::FakeWindowsControlChannel channel;
    auto ready = Fixture::ready();
    ready.windowsInputClockVersion = 1;
    ready.windowsFrameTimingVersion = 1;
    std::optional<Kaldrevian::S1RemoteClock> frameClock;
    WindowsInputClock::Context ctx;
    ctx.ready = &ready;
    ctx.sessionID = kClockSession;
    ctx.channel = &channel;
    ctx.frameClockSink = [&](const Kaldrevian::S1RemoteClock& k) { frameClock = k; };
    ctx.uptime = 50;
    ctx.wallMS = kWall;
    WindowsInputClock c;
    channel.open = false;
    auto f = c.probeStep(ctx);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->inputClockAvailable);
    EXPECT_TRUE(channel.sent.empty());
    channel.open = true;
    channel.buffered["control-reliable"] = 65'536; // refused: forgotten, retried next step
    c.probeStep(ctx);
    EXPECT_FALSE(c.pending);
    channel.buffered.clear();
    c.probeStep(ctx);
    ASSERT_EQ(channel.sent.size(), 1u);
    const auto& probe = channel.sent[0].second.as<ControlMessage::ClockProbe>()->_0;
    EXPECT_EQ(channel.sent[0].first, "control-reliable");
    EXPECT_EQ(channel.sentBytes["control-reliable"][0],
              R"({"inputClockProbe":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestID":")" +
                  probe.requestID.uuidString() + R"("}}})");
    auto s = answer(probe, kWall + 3);
    s.hostReceivedMonotonicUS = 9'000'000, s.hostSentMonotonicUS = 9'000'500;
    ctx.uptime = 50.02;
    ctx.background = true;
    EXPECT_FALSE(c.sampleStep(ctx, s)) << "ignored in the background";
    ctx.background = false;
    auto wrong = s;
    wrong.epoch = Fixture::kOtherEpoch;
    EXPECT_FALSE(c.sampleStep(ctx, wrong));
    ctx.mediaTime = 50.02 + 7; // a media clock 7 s ahead of uptime
    auto g = c.sampleStep(ctx, s);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->inputClockAvailable);
    EXPECT_TRUE(g->gamepadClockAvailable);
    ASSERT_TRUE(frameClock);
    EXPECT_EQ(*frameClock, c.videoClock.shifted(7));
    // Without version 1 nothing happens.
    ready.windowsInputClockVersion.reset();
    EXPECT_FALSE(c.probeStep(ctx));
}

TEST(WindowsInputClock, RecordsCoding) {
    const std::string sample = R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","hostReceivedMS":5,"hostSentMS":6})";
    auto s = WindowsInputClockSample::decode(sample);
    EXPECT_FALSE(s.hostReceivedMonotonicUS);
    EXPECT_EQ(encodeText(s), sample);
    EXPECT_THROW(WindowsInputClockSample::decode(sample.substr(0, sample.size() - 1) + R"(,"hostSentMonotonicUS":1.5})"), DecodingError);
    EXPECT_THROW(WindowsInputClockSample::decode(R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6"})"), DecodingError);
}
