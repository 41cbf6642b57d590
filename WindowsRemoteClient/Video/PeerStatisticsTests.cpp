// The Windows peer's statistics: synthetic reports for the rules, and one
// real webrtcbin report for what the stack gives.
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/WindowsPCPeer.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Platform::seconds;
using Platform::WebRTC::StatisticsEntry;
using Platform::WebRTC::StatisticsReport;
using Platform::WebRTC::StatisticsValue;

namespace {

StatisticsEntry entry(std::string id, std::string type, std::map<std::string, StatisticsValue> values) {
    StatisticsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    return e;
}

// A report whose selected pair joins candidates of the given types (none: no candidateType).
StatisticsReport pathReport(std::optional<std::string> local, std::optional<std::string> remote, double requests = 10,
                            double responses = 10) {
    StatisticsReport r;
    r.timestampUS = 1'000'000;
    // The ids form a chain: the transport names pair P, and P names candidates L and R. Changing
    // one id alone breaks the path lookup.
    r.entries.push_back(entry("T", "transport", {{"selectedCandidatePairId", std::string("P")}, {"dtlsState", std::string("connected")}}));
    r.entries.push_back(entry("P", "candidate-pair",
                              {{"localCandidateId", std::string("L")}, {"remoteCandidateId", std::string("R")}, {"state", std::string("succeeded")},
                               {"requestsSent", requests}, {"responsesReceived", responses}, {"totalRoundTripTime", 0.5},
                               {"currentRoundTripTime", 0.012}}));
    std::map<std::string, StatisticsValue> l{{"protocol", std::string("udp")}}, rm{{"protocol", std::string("udp")}};
    // A type that is not given leaves the key out altogether, which is how a report looks before
    // the path is known.
    if (local) l["candidateType"] = *local;
    if (remote) rm["candidateType"] = *remote;
    r.entries.push_back(entry("L", "local-candidate", l));
    r.entries.push_back(entry("R", "remote-candidate", rm));
    return r;
}

StatisticsEntry video(std::string id, std::map<std::string, StatisticsValue> values) {
    // emplace keeps a "kind" the caller already supplied and adds "video" only when there is none.
    values.emplace("kind", std::string("video"));
    return entry(std::move(id), "inbound-rtp", std::move(values));
}

// Feeds reports straight into a peer that has no remote side, and collects what it delivers. Each
// test gets a new peer, so counters and baselines start afresh.
struct WindowsPeerStatistics : ::testing::Test {
    std::shared_ptr<NativePeer> peer;
    std::vector<Kaldrevian::StreamMetrics> metrics;
    std::vector<std::string> failures;
    void SetUp() override {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        peer = NativePeer::make({}, false);
        peer->onMetrics = [this](const Kaldrevian::StreamMetrics& m) { metrics.push_back(m); };
        peer->onFailure = [this](const std::string& t) { failures.push_back(t); };
    }
    // Closes the peer, then drains the loop while the vectors its callbacks write to still exist.
    void TearDown() override {
        peer->close();
        loop().drain();
    }
    // Passes the peer's current evidence revision, so the report counts as belonging to the
    // present negotiation.
    void apply(const StatisticsReport& r) { peer->applyStatistics(r, peer->counters().evidenceRevision, Platform::uptimeSeconds()); }
};

} // namespace

TEST_F(WindowsPeerStatistics, ARelayedSelectedPairClosesThePeerAndDeliversNothing) {
    // One relayed end is enough: the local candidate is a plain host, and the peer still refuses
    // the path.
    apply(pathReport("host", "relay"));
    EXPECT_TRUE(metrics.empty());
    EXPECT_EQ(failures, std::vector<std::string>{"지원하지 않는 연결 경로입니다."});
    EXPECT_TRUE(peer->isClosed());
}

TEST_F(WindowsPeerStatistics, TheSelectedPath) {
    // Without candidate types: still negotiating, but the pair's round trip is read.
    apply(pathReport(std::nullopt, std::nullopt));
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].connectionType, "Negotiating");
    EXPECT_EQ(metrics[0].connectionHealth.path, "P");
    ASSERT_TRUE(metrics[0].rttMS);
    // The report gives 0.012 s for the current round trip, which is 12 ms.
    EXPECT_DOUBLE_EQ(*metrics[0].rttMS, 12);
    EXPECT_EQ(peer->selectedPath(), "Unknown");
    EXPECT_FALSE(metrics[0].captureFPS) << "empty in the first record";
    EXPECT_EQ(metrics[0].staleCaptureDrops, 0);
    EXPECT_FALSE(metrics[0].connectionHealth.unansweredChecks) << "not fed before a connection";

    // A server-reflexive remote candidate still counts as direct, because the traffic does not
    // pass through a relay.
    apply(pathReport("host", "srflx"));
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[1].connectionType, "Direct");
    EXPECT_EQ(peer->selectedPath(), "Direct");
    EXPECT_EQ(metrics[1].captureFPS, 0) << "0 from the second record";
    EXPECT_TRUE(failures.empty());
    // The evidence is of the current negotiation and fresh.
    ASSERT_TRUE(peer->iceEvidence());
    EXPECT_EQ(peer->iceEvidence()->revision, 0);
    EXPECT_EQ(peer->directPathStatisticsText().find("직접 경로 통계"), std::string::npos) << "the summary replaces the no-sample line";
}

TEST_F(WindowsPeerStatistics, ThePCsVideoStatistic) {
    // Two inbound video statistics, none naming the PC's track: nothing is read.
    auto r = pathReport("host", "host");
    // With two candidates for the picture, the peer must not guess. The frame rate stays empty and
    // the resolution shows a dash.
    r.entries.push_back(video("V1", {{"framesPerSecond", 30.0}}));
    r.entries.push_back(video("V2", {{"framesPerSecond", 60.0}}));
    apply(r);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_FALSE(metrics[0].fps);
    EXPECT_EQ(metrics[0].resolution, "—");

    // One, whatever its track: read, with the codec it names.
    auto one = [](double ts, double bytes, std::optional<double> received, std::optional<double> lost) {
        auto r = pathReport("host", "host");
        // The first argument is in seconds and the report in microseconds, so calls with 10 and 11
        // lie exactly 1 s apart.
        r.timestampUS = ts * 1'000'000;
        std::map<std::string, StatisticsValue> v{{"framesPerSecond", 30.0}, {"frameWidth", 1280.0}, {"frameHeight", 720.0},
                                                 {"bytesReceived", bytes}, {"codecId", std::string("C")}};
        // A missing counter and a counter of zero are different cases, so the key is added only
        // when a value is given.
        if (received) v["packetsReceived"] = *received;
        if (lost) v["packetsLost"] = *lost;
        r.entries.push_back(video("V", v));
        r.entries.push_back(entry("C", "codec", {{"mimeType", std::string("video/H264")}, {"sdpFmtpLine", std::string("profile-level-id=42e01f")}}));
        return r;
    };
    // Clears the earlier record so that indexes 0 to 3 match the four calls below.
    metrics.clear();
    apply(one(10, 1'000'000, 95.0, 5.0));
    apply(one(11, 2'000'000, 10.0, std::nullopt));
    apply(one(12, 500'000, std::nullopt, std::nullopt)); // a counter reset
    apply(one(13, 1'500'000, 0.0, -1.0));
    ASSERT_EQ(metrics.size(), 4u);
    EXPECT_EQ(metrics[0].resolution, "1280×720");
    EXPECT_EQ(metrics[0].fps, 30);
    EXPECT_EQ(metrics[0].codec, "video/H264");
    EXPECT_EQ(metrics[0].codecParameters, "profile-level-id=42e01f");
    EXPECT_FALSE(metrics[0].mbps) << "no earlier report";
    // 5 lost out of 95 + 5 expected packets is 5 percent.
    EXPECT_EQ(metrics[0].lossPercent, 5);
    ASSERT_TRUE(metrics[1].mbps);
    // From 1,000,000 to 2,000,000 bytes in 1 s is 1,000,000 * 8 bits, or 8 Mbit/s.
    EXPECT_DOUBLE_EQ(*metrics[1].mbps, 8);
    EXPECT_EQ(metrics[1].lossPercent, 0) << "no loss count, packets received";
    // The byte count fell from 2,000,000 to 500,000, so no rate can be formed. The lower value
    // still becomes the next baseline.
    EXPECT_FALSE(metrics[2].mbps) << "a counter reset";
    EXPECT_FALSE(metrics[2].lossPercent) << "both missing";
    ASSERT_TRUE(metrics[3].mbps) << "rebased on the reset value";
    // 1,500,000 - 500,000 = 1,000,000 bytes in 1 s, again 8 Mbit/s.
    EXPECT_DOUBLE_EQ(*metrics[3].mbps, 8);
    // 0 received and -1 lost leave no positive total to divide by, so no percentage is given.
    EXPECT_FALSE(metrics[3].lossPercent);
}

TEST_F(WindowsPeerStatistics, AReportAfterCloseOrOfAnOlderRevisionChangesNothing) {
    // A revision that differs from the peer's own leaves the ICE evidence unset, yet the metrics
    // are still delivered, hence the count of 1.
    peer->applyStatistics(pathReport("host", "host"), peer->counters().evidenceRevision + 1, Platform::uptimeSeconds());
    EXPECT_FALSE(peer->iceEvidence()) << "an older negotiation's report leaves the evidence";
    ASSERT_EQ(metrics.size(), 1u);
    peer->close();
    apply(pathReport("host", "host"));
    EXPECT_EQ(metrics.size(), 1u);
}

// The real stack: a connected peer reports a direct path once a second and logs "ice_probe".
TEST(WindowsPeerStatisticsLive, AConnectedPeerReportsADirectPath) {
    NativePeer::setLocalAddresses({"127.0.0.1"});
    Platform::LogCapture log;
    auto peer = NativePeer::make({}, false);
    auto pc = Testing::WindowsPCPeer::make();
    std::vector<Kaldrevian::StreamMetrics> metrics;
    peer->onMetrics = [&](const Kaldrevian::StreamMetrics& m) { metrics.push_back(m); };
    // Weak references keep the two peers' callbacks from owning each other. A strong pair would
    // form a cycle that never frees either.
    std::weak_ptr<NativePeer> weakPeer = peer;
    std::weak_ptr<Testing::WindowsPCPeer> weakPC = pc;
    peer->onSignal = [weakPC](const std::string& k, const Bytes& b) {
        // Posting delivers each signal in a later turn of the loop, not inside the sender's
        // callback. A peer that has gone by then is skipped.
        Platform::MainActor::post([weakPC, k, b] {
            if (auto p = weakPC.lock()) p->receiveSignal(k, b);
        });
    };
    pc->onSignal = [weakPeer](const std::string& k, const Bytes& b) {
        Platform::MainActor::post([weakPeer, k, b] {
            if (auto p = weakPeer.lock()) p->handleSignal(k, b);
        });
    };
    // Added before start, so the track already exists when negotiation begins.
    auto sender = pc->connection().addVideoTrack("pc-screen", {"desktop"});
    ASSERT_TRUE(sender);
    pc->start(Testing::WindowsPCPeer::channelsFor("standard"));
    std::vector<std::uint8_t> pixels(320 * 240 * 4, 0x80);
    int n = 0;
    auto push = [&] {
        // Every byte changes with each frame, wrapping from 255 to 0, so the encoder does not see
        // a still picture.
        for (auto& p : pixels) p = std::uint8_t(p + 1);
        Platform::WebRTC::VideoFrameView v;
        v.data = pixels.data();
        v.width = 320;
        v.height = 240;
        v.stride = 320 * 4;
        // Timestamps advance 33 ms per frame to match the timer: the third frame has n = 2 and
        // 66,000,000 ns.
        v.timestampNS = std::int64_t(n++) * 33'000'000;
        sender->pushFrame(v);
    };
    auto pusher = Platform::MainActor::every(Platform::milliseconds(33), push);
    ASSERT_TRUE(loop().runUntil([&] {
        return !metrics.empty() && metrics.back().connectionType == "Direct" && metrics.back().resolution == "320×240";
    }, seconds(30)));
    // The timer's callback refers to locals of this test, so it is stopped as soon as the wait has
    // succeeded.
    pusher.cancel();
    EXPECT_FALSE(metrics.back().connectionHealth.path.empty());
    EXPECT_EQ(peer->selectedPath(), "Direct");
    ASSERT_TRUE(peer->counters().metricsTrackID);
    EXPECT_NE(peer->connectionDiagnostics().find("\n제어 채널 열림 / 선택 경로 Direct\n"), std::string::npos) << peer->connectionDiagnostics();
    int probes = 0;
    for (const auto& r : log.records()) probes += r.event == "ice_probe";
    EXPECT_GE(probes, 1);
    // Metrics come about once a second, so they serve as the clock: 12 records allow 1 + 12 / 5 =
    // 3 probes.
    EXPECT_LE(probes, 1 + int(metrics.size()) / 5) << "at most once per 5 s";
    peer->close();
    pc->close();
    loop().drain();
}
