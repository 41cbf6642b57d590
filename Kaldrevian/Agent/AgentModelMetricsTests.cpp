// Statistics reports of a loopback viewer's host peer: the published record,
// the timing report on a real channel, the encoder's frame-rate limiter and
// the bit-rate ladder over tables of report sequences, and the decision that
// reaches the peer. The reports are fed into the peer's callback as records:
// webrtcbin's own statistics cannot be steered.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "testing/TempDir.h"

#include <fstream>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

// One statistics report cut down to the six figures the tables vary. Rows fill it by position, so
// the order of the members is part of every table: {60, 40, 50, nullopt, nullopt, "cpu"} is a
// captureFPS of 60, an fps of 40, a queue of 50 ms, no loss figure, no available bit rate and the
// reason "cpu". An empty member means that the report lacks the figure.
struct Report {
    std::optional<double> captureFPS, fps, sendQueueMS, lossPercent, availableBitrate;
    std::optional<std::string> reason;
};

// Joins a loopback viewer to a real model and gives the model a temperature directory of its own.
// Reports go straight into the host peer's callback, so the controllers have already acted when
// feed returns and a test can read the model at once, without running the loop.
class MetricsTest : public Testing::AgentViewerHome {
protected:
    ::Testing::TempDir thermal{"thermal"};

    // The temperature files are in place before the viewer starts, so no report of the live peer
    // is judged by this machine's own sensors. 40 °C lies under both trips, so a test begins
    // without a thermal limit.
    void connect(bool filesOnly = false) {
        model = makeModel();
        drain();
        model->sharing = true;
        model->thermalZones = thermal.path();
        setThermal("40000");
        viewer.start(*model, true, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        drain();
        // No X server runs here: the capture is said to run on a 1080p display.
        model->captureActive = true;
        // The handler passes this size into the ladder's sample with each report it adapts to, and
        // no real capture is there to fill it in.
        model->capture->sourceWidth = 1920;
        model->capture->sourceHeight = 1080;
    }
    // One zone with a passive trip at 80 °C and a critical one at 100 °C.
    void setThermal(const std::string& milliDegrees) {
        // Each call rewrites the whole zone, and each temporary stream closes at the end of its
        // statement, so the files are complete before the next report reads them. Values are
        // thousandths of a degree: "85000" is past the passive trip and gives the serious state,
        // while "100000" lies exactly on the critical trip and already counts as critical.
        const auto zone = thermal / "thermal_zone0";
        std::filesystem::create_directories(zone);
        std::ofstream(zone / "temp") << milliDegrees << "\n";
        std::ofstream(zone / "trip_point_0_temp") << "80000\n";
        std::ofstream(zone / "trip_point_0_type") << "passive\n";
        std::ofstream(zone / "trip_point_1_temp") << "100000\n";
        std::ofstream(zone / "trip_point_1_type") << "critical\n";
    }
    // The controllers count reports and not elapsed time, so the number of calls is the length of
    // a streak: three calls in a row stand for three statistics intervals, however fast they come.
    void feed(const Report& r, int times = 1) {
        for (int i = 0; i < times; ++i) {
            // Whatever a Report does not name keeps its initial value, so two rows can differ only
            // in the six figures.
            auto m = StreamMetrics::initial();
            m.captureFPS = r.captureFPS;
            m.fps = r.fps;
            m.sendQueueMS = r.sendQueueMS;
            m.lossPercent = r.lossPercent;
            m.availableBitrate = r.availableBitrate;
            m.qualityLimitationReason = r.reason;
            viewer.hostPeer->onMetrics(m);
        }
    }
    // The custom settings are cleared too, so that those of an earlier row do not stay behind next
    // to a named profile.
    void useProfile(QualityProfile p) {
        model->quality = p;
        model->customQuality.reset();
    }
    // Only the frame rate varies between callers. It becomes the limiter's target, which the last
    // two rows of the cadence table push beyond both ends of the accepted range.
    void useSettings(std::int64_t fps) {
        QualitySettings s;
        s.longEdge = 1920;
        s.fps = fps;
        s.bitrate = 8'000'000;
        model->quality = QualityProfile::custom;
        model->customQuality = s;
    }
};

// Walks the limiter through drops, cooldown, recovery and clamping. A row sets the profile and the
// starting state, feeds its reports and compares the state left after the last one. At the end the
// limit is followed on to the peer.
TEST_F(MetricsTest, TheEncoderCadenceLimiter) {
    connect();
    const Report cpu{60, 40, 50, std::nullopt, std::nullopt, "cpu"};
    const Report recovering{50, 50, 10, std::nullopt, std::nullopt, "bandwidth"};
    struct Row {
        const char* what;
        std::int64_t settingsFPS; // 0: the automatic profile (60 fps)
        // The first two values are the limit and the ceiling. The ceiling starts at 60 to match
        // the automatic profile, because a differing target restarts the limit at the new ceiling:
        // in the last two rows a single report turns 60 into 15 and into 120.
        EncoderCadence start;
        std::vector<std::pair<Report, int>> reports;
        // The cooldown is set to 6 by a change of the limit and loses one with each later report.
        // Six cpu-bound reports thus drop the limit on the third and leave 6 - 3 = 3, with the
        // limit still at 50.
        std::int64_t limit, ceiling, cooldown;
    };
    // Steps are 10 fps, cut off at both ends: 55 rises to 60 and not to 65, and 30 is the floor,
    // where even the cooldown stays 0 because nothing changed. A drop takes three reports in a row
    // and a rise six.
    const std::vector<Row> rows{
        {"three cpu-bound reports at 60/40", 0, {60, 60, 0, 0, 0}, {{cpu, 3}}, 50, 60, 6},
        {"two are not enough", 0, {60, 60, 0, 0, 0}, {{cpu, 2}}, 60, 60, 0},
        {"no second drop during the cooldown", 0, {60, 60, 0, 0, 0}, {{cpu, 6}}, 50, 60, 3},
        {"40 falls to 30", 0, {40, 60, 0, 0, 0}, {{{40, 20, 50, std::nullopt, std::nullopt, "cpu"}, 3}}, 30, 60, 6},
        {"30 never falls", 0, {30, 60, 0, 0, 0}, {{{30, 10, 50, std::nullopt, std::nullopt, "cpu"}, 3}}, 30, 60, 0},
        {"lagging without a reason needs a high queue", 0, {60, 60, 0, 0, 0},
         {{{60, 40, 50, std::nullopt, std::nullopt, std::nullopt}, 3}}, 60, 60, 0},
        {"lagging without a reason and a queue over 80", 0, {60, 60, 0, 0, 0},
         {{{60, 40, 81, std::nullopt, std::nullopt, std::nullopt}, 3}}, 50, 60, 6},
        {"five recovery reports are not enough", 0, {50, 60, 0, 0, 0}, {{recovering, 5}}, 50, 60, 0},
        {"six recovery reports raise by 10", 0, {50, 60, 0, 0, 0}, {{recovering, 6}}, 60, 60, 6},
        {"never above the target", 0, {55, 60, 0, 0, 0}, {{recovering, 6}}, 60, 60, 6},
        {"\"none\" is another reason for the limiter", 0, {50, 60, 0, 0, 0},
         {{{50, 50, 10, std::nullopt, std::nullopt, "none"}, 6}}, 60, 60, 6},
        {"a recovery without a reason is none", 0, {50, 60, 0, 0, 0},
         {{{50, 50, 10, std::nullopt, std::nullopt, std::nullopt}, 6}}, 50, 60, 0},
        {"a target of 10 is raised to 15", 10, {60, 60, 0, 0, 0}, {{recovering, 1}}, 15, 15, 0},
        {"a target of 240 is lowered to 120", 240, {60, 60, 0, 0, 0}, {{recovering, 1}}, 120, 120, 0},
    };
    for (const auto& r : rows) {
        if (r.settingsFPS) useSettings(r.settingsFPS);
        else useProfile(QualityProfile::automatic);
        // The state is replaced as a whole, so no streak or cooldown of the row before counts
        // towards this one.
        model->encoderCadence = r.start;
        for (const auto& [report, times] : r.reports) feed(report, times);
        EXPECT_EQ(model->encoderCadence.limit, r.limit) << r.what;
        EXPECT_EQ(model->encoderCadence.ceiling, r.ceiling) << r.what;
        EXPECT_EQ(model->encoderCadence.cooldown, r.cooldown) << r.what;
    }
    // The lowered limit is the frame rate the peer's encoder gets.
    useProfile(QualityProfile::automatic);
    // The last row left a target of 120 behind. The automatic profile and a fresh cadence bring
    // back 60, from which three cpu-bound reports give 50.
    model->encoderCadence = EncoderCadence{};
    feed(cpu, 3);
    ASSERT_TRUE(viewer.hostPeer->lastQuality());
    EXPECT_EQ(viewer.hostPeer->lastQuality()->fps, 50);
}

// Walks the bit-rate ladder from tier 4, its top, to tier 0. Congestion takes one tier at a time,
// on the first report under the experimental profile and on every second one otherwise. Good
// reports lift the experimental profile by one tier after six, the others straight to the top
// after three. Heat alone lowers nothing, but it blocks the rise.
TEST_F(MetricsTest, TheAdaptiveLadder) {
    connect();
    struct Row {
        const char* what;
        QualityProfile profile;
        std::int64_t startTier;
        std::string temperature;
        std::vector<std::pair<Report, int>> reports;
        std::int64_t tier;
        bool thermalLimited;
    };
    // The three differ only in the queue: 5 is quiet for every profile used with it, 25 is
    // congestion for the experimental profile, and 80 is congestion for latency first.
    const Report quiet{60, 60, 5, std::nullopt, std::nullopt, std::nullopt};
    const Report exp25{60, 60, 25, std::nullopt, std::nullopt, std::nullopt};
    const Report low80{60, 60, 80, std::nullopt, std::nullopt, std::nullopt};
    // A step down starts the count anew, so four reports at 4 % loss go from 4 to 3 on the second
    // and to 2 on the fourth. Between good and congested lies a band that only holds the tier,
    // such as 1 % loss. There a streak of any length shown here changes nothing.
    const std::vector<Row> rows{
        {"thermal serious with a quiet queue holds", QualityProfile::automatic, 2, "85000", {{quiet, 4}}, 2, true},
        {"thermal critical with a quiet queue holds", QualityProfile::experimentalLatency, 2, "100000", {{quiet, 7}}, 2, true},
        {"thermal and congested, experimental: down at once", QualityProfile::experimentalLatency, 4, "85000", {{exp25, 1}}, 3, true},
        {"congested, experimental: down at once", QualityProfile::experimentalLatency, 4, "40000", {{exp25, 1}}, 3, false},
        {"congested, latency first: not on the first report", QualityProfile::lowLatency, 4, "40000", {{low80, 1}}, 4, false},
        {"congested, latency first: down on the second", QualityProfile::lowLatency, 4, "40000", {{low80, 2}}, 3, false},
        {"thermal and congested, latency first: down on the second", QualityProfile::lowLatency, 4, "85000", {{low80, 2}}, 3, true},
        {"one tier down per report at most", QualityProfile::experimentalLatency, 4, "40000", {{exp25, 3}}, 1, false},
        {"never below the bottom", QualityProfile::experimentalLatency, 0, "40000", {{exp25, 2}}, 0, false},
        {"loss over 3 is congestion", QualityProfile::automatic, 4, "40000", {{{60, 60, 5, 4, std::nullopt, std::nullopt}, 2}}, 3, false},
        {"a queue of 250 is congestion", QualityProfile::automatic, 4, "40000", {{{60, 60, 250, std::nullopt, std::nullopt, std::nullopt}, 2}}, 3, false},
        {"bandwidth-limited over 100 is congestion", QualityProfile::automatic, 4, "40000", {{{60, 60, 101, std::nullopt, std::nullopt, "bandwidth"}, 2}}, 3, false},
        {"experimental: five good reports stay", QualityProfile::experimentalLatency, 2, "40000", {{quiet, 5}}, 2, false},
        {"experimental: six good reports go one up", QualityProfile::experimentalLatency, 2, "40000", {{quiet, 6}}, 3, false},
        {"experimental: a queue of 8 is not quiet", QualityProfile::experimentalLatency, 2, "40000",
         {{{60, 60, 8, std::nullopt, std::nullopt, std::nullopt}, 6}}, 2, false},
        {"otherwise two good reports stay", QualityProfile::automatic, 1, "40000", {{{60, 60, 10, std::nullopt, std::nullopt, std::nullopt}, 2}}, 1, false},
        {"otherwise three go to the top", QualityProfile::automatic, 1, "40000", {{{60, 60, 10, std::nullopt, std::nullopt, std::nullopt}, 3}}, 4, false},
        {"loss of 1 holds", QualityProfile::automatic, 1, "40000", {{{60, 60, 10, 1, std::nullopt, std::nullopt}, 3}}, 1, false},
        {"no available bit rate does not block a step up", QualityProfile::automatic, 1, "40000",
         {{{60, 60, 10, std::nullopt, std::nullopt, "cpu"}, 3}}, 4, false},
        {"a busy queue with room in the available bit rate goes up", QualityProfile::automatic, 1, "40000",
         {{{60, 60, 150, std::nullopt, 1e9, "cpu"}, 3}}, 4, false},
        {"a busy queue without an available bit rate stays", QualityProfile::automatic, 1, "40000",
         {{{60, 60, 150, std::nullopt, std::nullopt, "cpu"}, 3}}, 1, false},
        {"an available bit rate of 0 counts as none", QualityProfile::automatic, 1, "40000",
         {{{60, 60, 150, std::nullopt, 0, "cpu"}, 3}}, 1, false},
        {"\"none\" with a queue under 100 is good", QualityProfile::automatic, 1, "40000",
         {{{60, 60, 50, std::nullopt, std::nullopt, "none"}, 3}}, 4, false},
        {"another reason with a queue under 100 is not", QualityProfile::automatic, 1, "40000",
         {{{60, 60, 50, std::nullopt, std::nullopt, "cpu"}, 3}}, 1, false},
        // What webrtcbin gives: loss, but neither a queue time nor an estimate.
        {"webrtcbin: four reports at 4 % loss fall two tiers", QualityProfile::automatic, 4, "40000",
         {{{60, 60, std::nullopt, 4, std::nullopt, std::nullopt}, 4}}, 2, false},
        {"webrtcbin: then three clean reports rise to the top", QualityProfile::automatic, 4, "40000",
         {{{60, 60, std::nullopt, 4, std::nullopt, std::nullopt}, 4}, {{60, 60, std::nullopt, 0, std::nullopt, std::nullopt}, 3}}, 4, false},
        {"webrtcbin: clean but hot holds", QualityProfile::automatic, 2, "85000",
         {{{60, 60, std::nullopt, 0, std::nullopt, std::nullopt}, 3}}, 2, true},
    };
    for (const auto& r : rows) {
        useProfile(r.profile);
        setThermal(r.temperature);
        model->encoderCadence = EncoderCadence{};
        // The ceiling has to be taken over before the tier is written. Otherwise the first report
        // of a row with another profile would see a new ceiling and restart at tier 4, and the
        // row's starting tier would be lost.
        model->resetAdaptiveCeiling(model->currentQualityDecision());
        model->adaptive.tier = r.startTier;
        // Both streaks are cleared, since a single congested report left from the row before would
        // bring the next step down one report early.
        model->adaptive.stable = model->adaptive.congested = 0;
        for (const auto& [report, times] : r.reports) feed(report, times);
        EXPECT_EQ(model->adaptive.tier, r.tier) << r.what;
        EXPECT_EQ(model->adaptive.thermalLimited, r.thermalLimited) << r.what;
    }
    // A step down reaches the peer's encoder: tier 3 is 65 % of 15 Mbit/s.
    useProfile(QualityProfile::automatic);
    // The last row ended at 85 °C, so the zone is cooled again.
    setThermal("40000");
    model->resetAdaptiveCeiling(model->currentQualityDecision());
    model->adaptive.tier = 4;
    // The first report only counts and the second steps from 4 to 3, which makes 0.65 x 15,000,000
    // = 9,750,000.
    feed({60, 60, 250, std::nullopt, std::nullopt, std::nullopt}, 2);
    ASSERT_TRUE(viewer.hostPeer->lastQuality());
    EXPECT_EQ(viewer.hostPeer->lastQuality()->bitrate, 9'750'000);
    // A new ceiling restarts the ladder at its top, the thermal limit kept.
    setThermal("85000");
    // The tier is 3 here and the zone is hot, which blocks a normal rise. Tier 4 after the change
    // to economy can therefore come only from the restart.
    feed({60, 60, 5, std::nullopt, std::nullopt, std::nullopt});
    useProfile(QualityProfile::economy);
    feed({60, 60, 5, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(model->adaptive.tier, 4);
    EXPECT_EQ(model->adaptive.ceiling, QualityDecision::defaults(QualityProfile::economy));
}

// Takes the handler's early exits one after another: fixed video, capture off, a viewer without
// timing, and a session that is ending. In each stage the settings would let the report get
// further if that one condition were not there.
TEST_F(MetricsTest, PublishedAndTimedAlwaysAdaptedOnlyWhileCaptureRunsWithoutFixedVideo) {
    connect();
    model->viewerAcceptsVideoTiming = true;
    auto m = StreamMetrics::initial();
    m.captureFPS = 60;
    m.fps = 40;
    // 12.5, 4.25 and 1.5 are exact in binary, so the values can be compared for equality after
    // their trip through the channel.
    m.sendQueueMS = 12.5;
    m.encodeMS = 4.25;
    m.captureAgeMS = 7;
    m.staleCaptureDrops = 2;
    m.sourceSubmitMS = 1.5;
    m.averageQP = 31;
    m.encoderImplementation = "x265";
    m.qualityLimitationReason = "cpu";
    m.configuredFPS = 60;
    m.bitrateCeilingBps = 15e6;
    m.encoderTargetBitrateBps = 12e6;
    const auto before = viewer.messages("videoTiming").size();

    // Fixed settings: the record is published and timed, the controllers stay.
    QualitySettings fixed;
    fixed.longEdge = 1280;
    fixed.fps = 30;
    fixed.bitrate = 4'000'000;
    fixed.zorvikStreamMode = true;
    fixed.zorvikStreamTransport = ZorvikStreamTransport::webRTC;
    // This flag in the current decision is what ends the handling before the limiter and the
    // ladder. Publishing and timing come earlier and still happen.
    fixed.fixedVideo = true;
    model->quality = QualityProfile::custom;
    model->customQuality = fixed;
    const auto cadence = model->encoderCadence;
    const auto tier = model->adaptive.tier;
    const auto ceiling = model->adaptive.ceiling;
    // Eight is longer than the longest streak the tables above need, which is six, so an unchanged
    // state is not just a streak still being counted.
    for (int i = 0; i < 8; ++i) viewer.hostPeer->onMetrics(m);
    EXPECT_EQ(model->metrics.get(), m);
    EXPECT_EQ(model->encoderCadence, cadence);
    EXPECT_EQ(model->adaptive.tier, tier);
    EXPECT_EQ(model->adaptive.ceiling, ceiling);
    // A timing report goes only onto an empty channel buffer, and the peer's
    // own statistics are timed as well: reports go on until one with the
    // encoder named here arrives.
    std::optional<Testing::LoopbackViewer::Received> timing;
    // Up to 100 attempts of 100 ms each, about ten seconds in all; the wait ends as soon as the
    // marked report is in.
    for (int i = 0; i < 100 && !timing; ++i) {
        viewer.hostPeer->onMetrics(m);
        loop().runUntil(
            [&] {
                for (const auto& r : viewer.messages("videoTiming"))
                    if (r.message.get<ControlMessage::VideoTiming>()->_0.encoderImplementation == "x265") timing = r;
                return timing.has_value();
            },
            milliseconds(100));
    }
    ASSERT_TRUE(timing);
    EXPECT_EQ(model->encoderCadence, cadence);
    EXPECT_EQ(model->adaptive.tier, tier);
    EXPECT_GT(viewer.messages("videoTiming").size(), before);
    EXPECT_EQ(timing->channel, "control-reliable");
    const auto& t = timing->message.get<ControlMessage::VideoTiming>()->_0;
    EXPECT_EQ(t.trackID, viewer.hostPeer->videoTrackID());
    EXPECT_EQ(t.encodeMS, 4.25);
    EXPECT_EQ(t.sendQueueMS, 12.5);
    EXPECT_EQ(t.captureAgeMS, 7);
    EXPECT_EQ(t.captureFPS, 60);
    EXPECT_EQ(t.staleCaptureDrops, 2);
    EXPECT_EQ(t.sourceSubmitMS, 1.5);
    EXPECT_EQ(t.averageQP, 31);
    EXPECT_EQ(t.encoderImplementation, "x265");
    EXPECT_EQ(t.qualityLimitationReason, "cpu");
    EXPECT_EQ(t.configuredFPS, 60);
    EXPECT_EQ(t.bitrateCeilingBps, 15e6);
    EXPECT_EQ(t.encoderTargetBitrateBps, 12e6);

    // Capture off: published, not adapted.
    useProfile(QualityProfile::automatic);
    model->captureActive = false;
    // A queue of 300 is congestion under the automatic profile, where two reports already cost a
    // tier. Three leave the tier alone here because capture is off.
    m.sendQueueMS = 300;
    viewer.hostPeer->onMetrics(m);
    viewer.hostPeer->onMetrics(m);
    viewer.hostPeer->onMetrics(m);
    EXPECT_EQ(model->metrics.get().sendQueueMS, 300);
    EXPECT_EQ(model->encoderCadence, cadence);
    EXPECT_EQ(model->adaptive.tier, tier);

    // No timing for a viewer that did not ask; nothing at all during the end.
    model->captureActive = true;
    model->viewerAcceptsVideoTiming = false;
    // Timing reports still under way get 300 ms to arrive, so that they are not counted as sent
    // after the viewer's wish was withdrawn.
    loop().runUntil([] { return false; }, milliseconds(300));
    const auto timed = viewer.messages("videoTiming").size();
    // This also puts 300 back into the record, whatever the peer's own statistics wrote while the
    // loop ran. The late report's 1 would then be noticed.
    viewer.hostPeer->onMetrics(m);
    model->endingSessionID = viewer.sessionID;
    auto late = m;
    late.sendQueueMS = 1;
    viewer.hostPeer->onMetrics(late);
    EXPECT_EQ(model->metrics.get().sendQueueMS, 300) << "a report during the end changes nothing";
    loop().runUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(viewer.messages("videoTiming").size(), timed);
}

// The callback is called while the model holds a different session, so the check made where it was
// installed has to drop the report before it is published.
TEST_F(MetricsTest, AnotherPeersReportChangesNothing) {
    connect();
    auto m = StreamMetrics::initial();
    m.sendQueueMS = 300;
    auto callback = viewer.hostPeer->onMetrics;
    // The session moves on to another peer: the old peer's callback stays silent.
    auto other = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
    auto previous = model->session;
    model->session = other;
    callback(m);
    // The viewer's own session is put back before the fixture is torn down.
    model->session = previous;
    EXPECT_NE(model->metrics.get().sendQueueMS, 300);
}

// Capture is marked as running and timing as wanted, so only the files-only session stands in the
// way. Three such reports would otherwise drop the limit.
TEST_F(MetricsTest, AFilesOnlySessionIsNeitherTimedNorAdapted) {
    connect(true);
    model->viewerAcceptsVideoTiming = true;
    const auto cadence = model->encoderCadence;
    feed({60, 40, 50, std::nullopt, std::nullopt, "cpu"}, 3);
    EXPECT_EQ(model->encoderCadence, cadence);
    loop().runUntil([] { return false; }, milliseconds(300));
    EXPECT_TRUE(viewer.messages("videoTiming").empty());
}

// Needs no viewer, as it asks for the thermal state directly. The second call must give the same
// answer without a second log line.
TEST_F(MetricsTest, NoThermalZonesReadNominalAndSaySoOnce) {
    Platform::LogCapture logs;
    model = makeModel();
    drain();
    model->thermalZones = thermal / "absent";
    EXPECT_EQ(model->thermalState(), Platform::ThermalState::nominal);
    EXPECT_EQ(model->thermalState(), Platform::ThermalState::nominal);
    int said = 0;
    for (const auto& l : logs.lines())
        if (l.find("thermal_state_unavailable") != std::string::npos && l.find("unsupported here") != std::string::npos) ++said;
    EXPECT_EQ(said, 1);
    // The directory is looked up again on each call, so zones that appear later are used even
    // after the notice was logged.
    model->thermalZones = thermal.path();
    setThermal("100000");
    EXPECT_EQ(model->thermalState(), Platform::ThermalState::critical);
}

} // namespace
} // namespace Kaldrevian
