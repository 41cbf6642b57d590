#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Encoding/AdaptiveQuality.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Platform/Core/Clock.h"
#include "testing/SyntheticDesktop.h"
#include "testing/UDPRelay.h"
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

// Host and viewer whose ICE agents reach each other only through a UDP relay
// on loopback: each side's candidate is rewritten to the relay's port on its
// way, so every datagram of the session crosses the relay.
struct RelayedPair : ::testing::Test {
    Testing::UDPRelay relay;
    std::shared_ptr<NativePeer> host, viewer;
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, PeerTransportLoss>> losses;
    std::vector<NativePeer::State> viewerStates;
    std::mutex lock;
    // A picture's age is counted in the feed's own pictures: how many newer
    // ones the host had been given when it was shown (30 stand for a second
    // of the feed). A loaded machine slows the feed and the session alike,
    // so the count says what a wall-clock age cannot: whether stale pictures
    // are shown. Latency in time is the benchmark's.
    std::atomic<std::uint32_t> lastSubmitted{0};
    std::vector<std::uint32_t> ages, shown; // per decoded picture: its age, its number
    std::atomic<bool> stop{false};
    std::thread feeder;

    void SetUp() override {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        SessionPeerConfiguration h, v;
        h.host = true;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        auto id = UUID::random();
        host->bindSession(id);
        viewer->bindSession(id);
        link(host, viewer, true);
        link(viewer, host, false);
        viewer->onConnection = [this](NativePeer::State s) { viewerStates.push_back(s); };
        viewer->onVideoTrack = [this](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
            t->setFrameHandler([this](const Platform::WebRTC::VideoFrameView& f) {
                auto n = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
                if (!n) return;
                auto latest = lastSubmitted.load();
                std::lock_guard l(lock);
                ages.push_back(latest > *n ? latest - *n : 0);
                shown.push_back(*n);
            });
        };
    }
    void TearDown() override {
        stop = true;
        if (feeder.joinable()) feeder.join();
        for (auto& p : {host, viewer})
            if (p) p->close();
        loop().drain();
    }
    // "candidate:1 1 UDP 2015363327 127.0.0.1 40123 typ host" with the port swapped.
    std::string throughRelay(const std::string& line, bool fromHost) {
        std::istringstream in(line);
        std::vector<std::string> t;
        for (std::string w; in >> w;) t.push_back(w);
        if (t.size() < 8) return line;
        auto real = std::uint16_t(std::stoi(t[5]));
        if (fromHost) {
            relay.setTargets(real, std::nullopt);
            t[5] = std::to_string(relay.portForB());
        } else {
            relay.setTargets(std::nullopt, real);
            t[5] = std::to_string(relay.portForA());
        }
        std::string out;
        for (auto& w : t) out += (out.empty() ? "" : " ") + w;
        return out;
    }
    void link(std::shared_ptr<NativePeer> from, std::shared_ptr<NativePeer> to, bool fromHost) {
        std::weak_ptr<NativePeer> weak = to;
        from->onSignal = [this, weak, fromHost](const std::string& kind, const Bytes& payload) {
            Bytes sent = payload;
            if (kind == "ice") {
                auto ice = ICEPayload::decode(payload);
                ice.sdp = throughRelay(ice.sdp, fromHost);
                sent = ice.encode();
            }
            Platform::MainActor::post([weak, kind, sent] {
                if (auto p = weak.lock()) p->handleSignal(kind, sent);
            });
        };
        std::string who = fromHost ? "host: " : "viewer: ";
        from->onFailure = [this, who](const std::string& text) { failures.push_back(who + text); };
        from->onTransportFailure = [this](const std::string& text, PeerTransportLoss loss) { losses.emplace_back(text, loss); };
    }
    void feed(int width = 640, int height = 360) {
        std::weak_ptr<NativePeer> weak = host;
        feeder = std::thread([this, weak, width, height] {
            Testing::SyntheticDesktop desktop(width, height);
            // Paced by its own progress: after a stall it never bursts to catch up.
            for (std::uint32_t n = 1; n < 3000 && !stop; ++n) {
                desktop.render(n);
                NativePeer::HostFrameSample s{std::make_shared<std::vector<std::uint8_t>>(desktop.pixels()), desktop.width(),
                                              desktop.height(), desktop.stride(), Platform::uptimeSeconds(), true};
                lastSubmitted = n;
                if (auto p = weak.lock()) p->submitHostFrame(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    std::size_t decoded() {
        std::lock_guard l(lock);
        return ages.size();
    }
};

// The viewer's counter of its received video stream, from its last report.
double videoCounter(const NativePeer& viewer, const std::string& key) {
    for (const auto& e : viewer.lastStatisticsReport().entries)
        if (e.type == "inbound-rtp" && e.text("kind") == std::string("video")) return e.number(key).value_or(0);
    return 0;
}

TEST_F(RelayedPair, TwoPercentLossIsRepairedAndNoPictureIsOlderThanASecond) {
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
    EXPECT_GT(relay.forwarded(), 0u) << "the session runs through the relay";
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return decoded() >= 10; }, seconds(15)));
    auto takeAges = [&] {
        std::lock_guard l(lock);
        auto out = ages;
        ages.clear();
        return out;
    };
    auto takeShown = [&] {
        std::lock_guard l(lock);
        auto out = shown;
        shown.clear();
        return out;
    };
    // The longest run of the feed's pictures with none of them shown.
    auto longestGap = [](const std::vector<std::uint32_t>& numbers) {
        std::uint32_t gap = 0;
        for (std::size_t i = 1; i < numbers.size(); ++i) gap = std::max(gap, numbers[i] > numbers[i - 1] ? numbers[i] - numbers[i - 1] : 0);
        return gap;
    };
    takeAges();
    takeShown();
    relay.setDropRatio(0.02);
    loop().runUntil([] { return false; }, seconds(8));
    auto seen = takeAges();
    auto numbers = takeShown();
    const auto fedAtEnd = lastSubmitted.load();
    EXPECT_GT(relay.dropped(), 5u);
    // Dropping pictures the encoder could not keep up with is by design, and
    // how long a repair takes is the machine's; a viewer whose picture is no
    // longer current at the end of the lossy stretch has stopped decoding.
    ASSERT_GE(numbers.size(), 10u) << "the viewer keeps decoding";
    // A picture lost for good stalls the viewer until its key frame; how
    // long that round trip takes is the machine's, so the check is that a
    // picture at least as new as the feed's at the end is shown at all.
    EXPECT_TRUE(loop().runUntil([&] {
        std::lock_guard l(lock);
        return !shown.empty() && shown.back() >= fedAtEnd;
    }, seconds(10))) << "still decoding after the lossy stretch; longest gap " << longestGap(numbers);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_LT(seen.empty() ? 99u : *std::max_element(seen.begin(), seen.end()), 30u) << "no picture older than a second of the feed";
    EXPECT_GT(videoCounter(*viewer, "nackCount"), 0) << "lost packets were asked for again";

    // A gap longer than any retransmission can fill: the viewer asks for a
    // key frame and the picture comes back from it.
    double requests = videoCounter(*viewer, "pliCount") + videoCounter(*viewer, "firCount");
    relay.setCut(true);
    loop().runUntil([] { return false; }, Platform::milliseconds(400));
    relay.setCut(false);
    takeAges();
    ASSERT_TRUE(loop().runUntil([&] { return videoCounter(*viewer, "pliCount") + videoCounter(*viewer, "firCount") > requests; },
                                seconds(20)))
        << "a key frame was asked for after the cut";
    // Pictures again, waited for by progress: 10 s without a new one fails,
    // and so does a minute in all (a loaded sanitizer build decodes slowly).
    bool again = false;
    for (std::size_t window = 0, before = 0; window < 6 && !again; ++window) {
        again = loop().runUntil([&] { return decoded() >= 30; }, seconds(10));
        if (!again && decoded() == before) break;
        before = decoded();
    }
    ASSERT_TRUE(again) << "pictures again after the cut: " << decoded() << " of 30";
    seen = takeAges();
    EXPECT_LT(*std::max_element(seen.begin(), seen.end()), 30u) << "no picture older than a second of the feed";
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(RelayedPair, APathCutForThreeSecondsCarriesPicturesAgainWhenItReturns) {
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return decoded() >= 10; }, seconds(15)));
    // A short cut: the path comes back and pictures flow again.
    relay.setCut(true);
    loop().runUntil([] { return false; }, seconds(3));
    auto before = decoded();
    relay.setCut(false);
    EXPECT_TRUE(loop().runUntil([&] { return decoded() >= before + 30; }, seconds(8))) << "pictures again after the path returned";
    EXPECT_TRUE(host->isControlReady());
    EXPECT_TRUE(losses.empty());
}

TEST_F(RelayedPair, APathCutForGoodEndsTheSessionWithTheRecoveryText) {
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return decoded() >= 10; }, seconds(15)));
    relay.setCut(true);
    // The agents notice the silence, recovery waits its 8 s, and then the
    // session is over: reported once, as a recovery that ran out, never as a
    // restart.
    ASSERT_TRUE(loop().runUntil([&] { return losses.size() >= 2; }, seconds(60))) << "the session never ended on both sides";
    EXPECT_EQ(losses.size(), 2u) << "once a side";
    for (const auto& [text, loss] : losses) {
        EXPECT_EQ(loss, PeerTransportLoss::recoveryTimeout);
        EXPECT_EQ(text.rfind("화면 연결 복구 시간 초과 · ", 0), 0u) << text;
    }
    EXPECT_FALSE(host->hasRecoveryTimer());
    EXPECT_FALSE(viewer->hasRecoveryTimer());
    EXPECT_TRUE(std::find(viewerStates.begin(), viewerStates.end(), NativePeer::State::disconnected) != viewerStates.end());
}

// A dead host is the viewer's heartbeat to notice: sent every 0.5 s, each is
// acknowledged by the host's stack, so one left unanswered for 4 s reports the
// path lost, long before 10 s of silence would. Nothing else flows here (no
// picture), so the answers alone keep a still session connected. The host,
// whose presence time-out gives a silent viewer up 15 s after it was last
// heard, reports the path only after that (20 s), so that time-out decides.
TEST_F(RelayedPair, AViewerSendingSteadilyNoticesADeadPathFirstAndTheHostOnlyAfterItsPresenceTimeOut) {
    std::vector<NativePeer::State> hostStates;
    host->onConnection = [&](NativePeer::State s) { hostStates.push_back(s); };
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
    const auto id = UUID::random();
    Platform::ScopedTimer heartbeat(Platform::MainActor::every(Platform::milliseconds(500), [&] {
        viewer->sendControl(ControlMessage{ControlMessage::FileHeartbeat{id}}, "control-reliable");
    }));
    auto lost = [](const std::vector<NativePeer::State>& states) {
        return std::find(states.begin(), states.end(), NativePeer::State::disconnected) != states.end();
    };
    loop().runUntil([] { return false; }, seconds(8));
    EXPECT_FALSE(lost(viewerStates)) << "answered heartbeats keep a still session connected";
    EXPECT_FALSE(lost(hostStates));

    relay.setCut(true);
    const double cutAt = Platform::uptimeSeconds();
    ASSERT_TRUE(loop().runUntil([&] { return lost(viewerStates); }, seconds(30))) << "the viewer never noticed the dead path";
    const double viewerAfter = Platform::uptimeSeconds() - cutAt;
    // 4 s and the watch's 1 s tick; silence alone would take 10 s.
    EXPECT_LT(viewerAfter, 9.5) << "the unanswered heartbeat did not decide";
    EXPECT_FALSE(lost(hostStates)) << "the host reported the path before its presence time-out";
    ASSERT_TRUE(loop().runUntil([&] { return lost(hostStates); }, seconds(40))) << "the host never reported the silent path";
    const double hostAfter = Platform::uptimeSeconds() - cutAt;
    EXPECT_GT(hostAfter, 16.0) << "the host reported the path before its presence time-out and tick";
}

} // namespace

// The viewer's loss counter is what its connection diagnosis reads: packets
// the path lost must show in it, whether or not retransmission repaired them.
TEST_F(RelayedPair, PacketsTheRelayDropsCountAsLostAtTheViewer) {
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
    feed();
    ASSERT_TRUE(loop().runUntil([&] { return decoded() >= 10; }, seconds(15)));
    relay.setDropRatio(0.1);
    EXPECT_TRUE(loop().runUntil([&] { return videoCounter(*viewer, "packetsLost") > 0; }, seconds(20)))
        << "received " << videoCounter(*viewer, "packetsReceived") << ", dropped by the relay " << relay.dropped();
}

// The host's bit-rate ladder as the host model runs it, fed by the peer's own
// statistics: 5 % of the path's datagrams lost for 5 s lower the sender's
// target, and once the path is clean again the target returns to the
// ceiling (the machine's own timing decides how fast; 30 s bounds it).
TEST_F(RelayedPair, TheSendersTargetFallsOnLossAndReturnsToTheCeiling) {
    // Kept by the handler: a report may still arrive before the peer closes.
    struct Ladder {
        AdaptiveQuality quality;
        EncoderCadence cadence;
        std::int64_t lowestTier = 4;
        int queueTimes = 0;
        std::string seen; // per report: loss, queue time, tier
    };
    auto ladder = std::make_shared<Ladder>();
    const QualityDecision ceiling = QualityDecision::defaults(QualityProfile::automatic);
    const std::int64_t ceilingBitrate = ceiling.encoderParameters(1280, 720).bitrate;
    std::weak_ptr<NativePeer> weakHost = host;
    host->onMetrics = [ladder, ceiling, weakHost](const StreamMetrics& m) {
        auto& l = *ladder;
        l.quality.observe(AdaptiveQualitySample::from(m, Platform::ThermalState::nominal, 1280, 720), ceiling, l.cadence);
        if (auto h = weakHost.lock()) h->applyQualityDecision(l.quality.decision(), 1280, 720);
        l.lowestTier = std::min(l.lowestTier, l.quality.tier);
        if (m.sendQueueMS) ++l.queueTimes;
        l.seen += fmt::format(" [{} {} {}]", m.lossPercent ? fmt::format("{:.1f}%", *m.lossPercent) : "-",
                              m.sendQueueMS ? fmt::format("{:.1f}ms", *m.sendQueueMS) : "-", l.quality.tier);
    };
    auto target = [&] { return host->lastQuality() ? host->lastQuality()->bitrate : 0; };
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));
    // A moving 720p picture: enough packets a second that 5 % of them is a loss every report sees.
    feed(1280, 720);
    ASSERT_TRUE(loop().runUntil([&] { return decoded() >= 10 && target() == ceilingBitrate; }, seconds(15))) << ladder->seen;
    ladder->lowestTier = 4;
    relay.setDropRatio(0.05);
    loop().runUntil([] { return false; }, seconds(5));
    // The loss shows about two reports late: on a slower machine it goes on until the ladder saw it, 15 s at most.
    loop().runUntil([&] { return ladder->lowestTier < 4; }, seconds(15));
    relay.setDropRatio(0);
    EXPECT_GT(relay.dropped(), 5u);
    EXPECT_LT(ladder->lowestTier, 4) << "the loss lowered the target:" << ladder->seen;
    EXPECT_TRUE(loop().runUntil([&] { return ladder->lowestTier < 4 && ladder->quality.tier == 4 && target() == ceilingBitrate; },
                                seconds(30)))
        << "back at the ceiling:" << ladder->seen;
    EXPECT_GT(ladder->queueTimes, 0) << "the sender's queue time reached the ladder";
}
