// Capture re-targeting, the viewer's display fit, the monitor switch and the
// capture recovery on an Xvfb with two RandR monitors, real capture and real
// WebRTC peers on loopback: what the viewer is told is read where it arrives.
// The display fit is a scripted double per case, because the displays
// subsystem that fits modes does not exist on this build.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentXvfbSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Platform/Core/Clock.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <atomic>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

using Testing::joined;

// The display fit, scripted per case: what needsChange, apply and restore
// answer, what they were asked, and a hold that keeps apply or restore
// waiting until the test lets it go.
class ScriptedFit : public DesktopDisplayFit {
public:
    // While this stays false a fit goes ahead with the stream left running. Tests that need
    // capture paused and moved set it to true.
    bool change = false;
    DisplayFitResult applyResult = DisplayFitResult::matched;
    DisplayFitResult restoreResult = DisplayFitResult::restored;
    // Maps a display to the one captureDisplayID names in its place. An id without an entry
    // answers as itself, so an empty map changes nothing.
    std::map<std::uint32_t, std::uint32_t> captureMap;
    std::vector<std::uint32_t> owned;
    // Null means no hold. The bool is shared so that a test can flip it to false while the
    // coroutine is still polling it.
    std::shared_ptr<bool> holdApply, holdRestore;
    // Both hooks run before the method gives its answer, which lets a test change the model's
    // state in the middle of a fit.
    std::function<void()> onNeedsChange, onApply;
    // Mutable because needsChange is const yet has to record the single flag of each call.
    mutable std::vector<bool> singles;
    std::vector<std::string> restoreReasons;
    int applies = 0;

    bool needsChange(const DisplayFitRequest&, std::uint32_t, const UUID&, bool single) const override {
        singles.push_back(single);
        if (onNeedsChange) onNeedsChange();
        return change;
    }
    Platform::Task<DisplayFitResult> apply(DisplayFitRequest, std::uint32_t, UUID, bool) override {
        ++applies;
        if (onApply) onApply();
        // The hold is polled every 10 ms for at most 1000 rounds, so a hold that is never released
        // ends after about 10 seconds instead of blocking the test run. The pointer is tested
        // before its value because most cases leave it null.
        for (int i = 0; holdApply && *holdApply && i < 1000; ++i) co_await Platform::sleep(milliseconds(10));
        co_return applyResult;
    }
    Platform::Task<DisplayFitResult> restore(UUID, std::string reason) override {
        // The reason is recorded before the wait, so a test that sees restoreReasons filled knows
        // the restore has begun and may still be held.
        restoreReasons.push_back(reason);
        for (int i = 0; holdRestore && *holdRestore && i < 1000; ++i) co_await Platform::sleep(milliseconds(10));
        co_return restoreResult;
    }
    std::uint32_t captureDisplayID(std::uint32_t id) const override {
        auto it = captureMap.find(id);
        return it == captureMap.end() ? id : it->second;
    }
    std::vector<std::uint32_t> sessionDisplays(const UUID&) const override { return owned; }
};

class RetargetTest : public Testing::AgentXvfbSession {
protected:
    RetargetTest() : AgentXvfbSession(640, "re-targeting") {}
    std::shared_ptr<ScriptedFit> fit = std::make_shared<ScriptedFit>();

    // Sharing with control allowed, a viewer attached and capture running on the primary monitor.
    void connect() {
        // The snapshot function queries the Xvfb anew on each call, so a monitor deleted during a
        // test is gone from the next answer. The display name is copied into the lambda, which
        // keeps it independent of the fixture.
        auto env = environment();
        env.displaySnapshot = [name = xvfb->displayName()] { return Platform::X11::queryDisplays(name); };
        env.inputServices = postingAllowed;
        model = AgentModel::make(env);
        drain();
        model->desktopDisplayFit = fit;
        // The sharing and permission state is set directly on the model before the viewer starts,
        // so the session begins with everything already granted.
        model->setAllowControl(true);
        model->sharing = true;
        model->screenCaptureVerified = true;
        model->screenAllowed = true;
        model->accessibilityAllowed = true;
        viewer.start(*model);
        // The peer has to exist before its control handler can be wrapped below.
        ASSERT_TRUE(loop().runUntil([&] { return bool(viewer.viewerPeer); }, seconds(10)));
        // The viewer's session takes the signals that renegotiate a replaced track, as the viewer's controller does.
        viewer.viewerPeer->onControl = [record = viewer.viewerPeer->onControl,
                                        session = std::weak_ptr<AuthenticatedSession>(viewer.viewer)](const ControlMessage& m,
                                                                                                       bool fast) {
            // The earlier handler was copied into the capture before being replaced. Calling it
            // first keeps each message on record, session signals included, so messages() still
            // finds them.
            record(m, fast);
            auto signal = m.get<ControlMessage::SessionSignal>();
            // The session is held weakly, so the handler stored in the peer does not keep it
            // alive. Once it is gone, signals are recorded and nothing more.
            auto s = session.lock();
            if (!signal || !s) return;
            try {
                s->receiveSessionSignal(signal->_0.body, signal->_0.signature);
            } catch (const std::exception& e) {
                // A refused signal becomes a test failure here rather than an exception that
                // leaves the peer's callback.
                ADD_FAILURE() << "the viewer refused a session signal: " << e.what();
            }
        };
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen() && model->captureActive.get() && model->input->enabled; },
                                    seconds(20)))
            << model->status.get();
        // otherID() relies on a second display and answers 0 without one, so the count is settled
        // before any test asks for it.
        ASSERT_EQ(model->availableDisplays.size(), 2u);
        ASSERT_TRUE(loop().runUntil([&] { return !readies().empty(); }, seconds(5)));
        settle(500); // what the start sent has arrived
    }
    // A ready record after `from` that passes the test.
    bool readyArrives(size_t from, const std::function<bool(const SessionReady&)>& test) {
        // The argument from is a count of ready records taken before the action under test, which
        // makes it the index of the first new one. With 2 records beforehand, the search covers
        // index 2 and up. The list is read again on each poll because records keep arriving.
        return loop().runUntil([&] {
            const auto all = readies();
            for (size_t i = from; i < all.size(); ++i)
                if (test(all[i])) return true;
            return false;
        }, seconds(10));
    }
    // This is the monitor the published geometry names now, not a fixed primary. It changes once a
    // switch is published, so tests save it before they select.
    std::uint32_t mainID() const { return model->geometry->displayID; }
    std::uint32_t otherID() const {
        // Takes the first listed display that capture is not on. With two monitors, repeated calls
        // across switches alternate between them.
        for (const auto& d : model->availableDisplays)
            if (d.id != mainID()) return d.id;
        return 0;
    }
    std::vector<SessionReady> readies() const {
        std::vector<SessionReady> out;
        for (const auto& r : viewer.messages("ready")) out.push_back(r.message.get<ControlMessage::Ready>()->_0);
        return out;
    }
    std::vector<ControlMessage::DisplayFitResult> fitResults() const {
        std::vector<ControlMessage::DisplayFitResult> out;
        for (const auto& r : viewer.messages("displayFitResult")) {
            // The channel is checked whenever results are read, so each test that looks at a fit
            // result also proves that it came over the reliable control channel.
            EXPECT_EQ(r.channel, "control-reliable");
            out.push_back(*r.message.get<ControlMessage::DisplayFitResult>());
        }
        return out;
    }
    size_t count(const std::string& key) const { return viewer.messages(key).size(); }
    bool hasStage(const std::string& suffix) const {
        // A stage matches when it ends in a space followed by the suffix. The space keeps a longer
        // name that merely ends in the same letters from matching.
        for (const auto& s : viewer.hostPeer->localStages())
            if (s.ends_with(" " + suffix)) return true;
        return false;
    }
    std::string stages() const {
        std::string out;
        for (const auto& s : viewer.hostPeer->localStages()) out += s + "\n";
        return out;
    }
    // The condition is never true, so the loop runs for the whole time. Tests use it before
    // asserting that something did not arrive, since there is no event to wait for.
    static void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
    // What the dispatcher does with a selection.
    void select(std::uint32_t id) {
        model->pendingMonitor = std::make_pair(id, std::weak_ptr<NativePeer>(viewer.hostPeer));
        model->schedulePendingDisplayChange();
    }
    bool switchEnded(size_t readyBefore) {
        // Both conditions are needed. Right after select() the switch may not have begun and
        // displayChanging may still be false, so a new ready record is what proves that it ran. A
        // refused switch counts as ended too, because it also sends a ready record.
        return loop().runUntil([&] { return !model->displayChanging && readies().size() > readyBefore; }, seconds(20));
    }
    DisplayFitRequest fitRequest(bool currentEpoch = true) const {
        DisplayFitRequest r;
        r.requestID = UUID::random();
        // A request is tied to the geometry it was made for by its epoch. A random one gives a
        // request made for a geometry that is no longer current.
        r.epoch = currentEpoch ? model->geometry->epoch : UUID::random();
        r.width = 1280;
        r.height = 720;
        r.enabled = true;
        return r;
    }
    void runFit(const DisplayFitRequest& r) {
        Platform::runBlocking(AgentModel::applyDisplayFitRequest(model, r, viewer.hostPeer), seconds(30));
    }
    bool retarget(std::uint32_t id, bool renewTrack, std::optional<std::uint32_t> rollback, bool continuity,
                  std::optional<std::uint32_t> fallback = std::nullopt) {
        // The final false means the call is not treated as a display transition, which would wait
        // for the first frame. The test of a declined capture needs that wait and calls
        // retargetCapture itself.
        return Platform::runBlocking(model->retargetCapture(id, viewer.hostPeer, renewTrack, rollback, std::nullopt, continuity,
                                                            fallback, false),
                                     seconds(30));
    }
};

// ---- monitor switch ----

TEST_F(RetargetTest, AMonitorSwitchMovesCaptureAndGivesAWebRTCViewerANewTrack) {
    connect();
    // Both ids are read before the selection, since mainID() and otherID() swap their answers once
    // the switch is published.
    const auto from = mainID(), to = otherID();
    const auto track = viewer.hostPeer->videoTrackID();
    // The track id and the description count are baselines, taken early so that the later checks
    // show a change caused by this switch.
    const int answered = viewer.hostPeer->counters().appliedDescriptions;
    const size_t before = readies().size();
    const double at = Platform::uptimeSeconds();
    select(to);
    ASSERT_TRUE(switchEnded(before));
    EXPECT_EQ(mainID(), to);
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_EQ(count("changingDisplay"), 1u);
    // Any fit is given back before capture moves, and the reason names the viewer's choice as the
    // cause.
    EXPECT_EQ(fit->restoreReasons, std::vector<std::string>{"viewer_monitor_selection"});
    EXPECT_TRUE(readyArrives(before, [&](const SessionReady& r) { return r.geometry.displayID == to && !r.rejectedMonitorID; }));
    EXPECT_FALSE(model->monitorFrameFloor) << "a WebRTC viewer gets no frame floor";
    EXPECT_NE(viewer.hostPeer->videoTrackID(), track);
    EXPECT_TRUE(viewer.hostPeer->videoTrackID().starts_with("screen-")) << viewer.hostPeer->videoTrackID();
    // A new track is of use only after renegotiation. The count of applied descriptions rising
    // past the baseline, with no offer being created, shows that the exchange finished.
    EXPECT_TRUE(loop().runUntil([&] {
        return viewer.hostPeer->counters().appliedDescriptions > answered && !viewer.hostPeer->creatingOffer();
    }, seconds(20))) << "the viewer answered the offer of the new track";
    EXPECT_NE(from, to);
    EXPECT_GE(Platform::uptimeSeconds(), at);
}

// Switches back to back, each started as soon as the previous one ended (as a
// viewer clicking through its monitors does): every one brings the picture of
// the monitor chosen to the viewer, and the session lives on. Each switch
// retires the previous screen track while the connection carries on.
TEST_F(RetargetTest, SwitchesInARowEachBringThePictureOfTheChosenMonitor) {
    // Which monitor the viewer's latest picture shows: 1 the red one, 2 the blue one.
    auto shown = std::make_shared<std::atomic<int>>(0);
    // An ASSERT inside connect() returns only from connect(). The wrapper ends the test as well,
    // before the drawing thread starts.
    ASSERT_NO_FATAL_FAILURE(connect());
    // Each switch brings a new track, and this callback gives each one its own frame handler. The
    // result lives in a shared atomic captured by value, so a handler that runs late or on another
    // thread still has a valid target.
    viewer.viewerPeer->onVideoTrack = [shown](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
        t->setFrameHandler([shown](const Platform::WebRTC::VideoFrameView& f) {
            if (f.format != Platform::WebRTC::FrameFormat::bgra || f.width < 100 || f.height < 100) return;
            // Picks the pixel at column 40, row 40: 40 rows of stride bytes, then 40 pixels of 4
            // bytes. With a stride of 1280 that is 51200 + 160 = 51360. In BGRA order p[0] is blue
            // and p[2] is red.
            const std::uint8_t* p = f.data + std::size_t(40) * std::size_t(f.stride) + 40 * 4;
            // Wide thresholds are used because video coding does not keep colours exact. A pixel
            // that is neither clearly red nor clearly blue leaves the last result as it was.
            if (p[2] > 150 && p[0] < 100) *shown = 1;
            else if (p[0] > 150 && p[2] < 100) *shown = 2;
        });
    };
    // A small square moving along the bottom of both monitors keeps new frames coming.
    std::atomic<bool> stop{false};
    // The thread opens its own drawing connection from a copy of the display name instead of
    // sharing the fixture's. It refers to stop on this stack frame, so it must be joined before
    // the test returns.
    std::thread mover([&stop, name = xvfb->displayName()] {
        ::Testing::XDrawing d(name);
        // The round limit ends the thread even if stop is never set. At 10 ms a round, 20000
        // rounds last at least 200 seconds.
        for (int i = 0; !stop && i < 20000; ++i) {
            // Repainting both strips erases the square of the round before. Its new position wraps
            // at 620, so a square 20 wide stays inside the 640 of both monitors: round 88 draws at
            // 616, round 89 at 3.
            d.fillRoot(0, 200, 320, 20, 0xFF0000);
            d.fillRoot(320, 200, 320, 20, 0x0000FF);
            d.fillRoot((i * 7) % 620, 200, 20, 20, 0xFFFFFF);
            d.sync();
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    const std::uint32_t red = mainID(); // capture starts on the primary, red monitor
    // Failures are collected as text instead of asserted. An ASSERT in the loop would return past
    // the join, and destroying a thread that is still joinable terminates the process.
    std::string failures;
    for (int i = 0; i < 8 && failures.empty(); ++i) {
        // Asked anew in each round, so the target alternates. Capture starts on red, so the first
        // round wants blue (2), the second red (1).
        const auto to = otherID();
        const int want = to == red ? 1 : 2;
        const size_t before = readies().size();
        *shown = 0;
        // The shown value is cleared before the selection, so a result from the previous round
        // cannot satisfy the wait. A late picture of the old monitor sets the other number, and
        // the wait goes on.
        select(to);
        // The checks run from the outside in: the switch ended, capture is on the target and
        // active, and only then is the picture awaited. The text therefore names the first stage
        // that went wrong.
        if (!switchEnded(before)) failures = "switch " + std::to_string(i + 1) + " did not end";
        else if (mainID() != to || !model->captureActive.get())
            failures = "switch " + std::to_string(i + 1) + " left capture on " + std::to_string(mainID()) +
                       (model->captureActive.get() ? "" : ", inactive");
        else if (!loop().runUntil([&] { return shown->load() == want; }, seconds(10)))
            failures = "switch " + std::to_string(i + 1) + " brought no picture of monitor " + std::to_string(to);
    }
    // The thread is stopped and joined before the expectations, whatever the loop found.
    stop = true;
    mover.join();
    EXPECT_EQ(failures, "");
    EXPECT_TRUE(viewer.channelsOpen()) << "the session lives on";
}

// A viewer on the own stream: the host's peer runs the stream engine, whose
// pictures do not travel on the WebRTC track.
class OwnStreamRetargetTest : public RetargetTest {
protected:
    static void SetUpTestSuite() {
        // The base suite is set up first, then own stream sessions are turned on for the whole
        // suite. The teardown turns them off again so that suites run later do not inherit the
        // setting.
        RetargetTest::SetUpTestSuite();
        setOwnStreamSessions(true);
    }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }
    void SetUp() override {
        RetargetTest::SetUp();
        // The transport is chosen before the test calls connect(), because the viewer starts its
        // session there.
        viewer.ownStream = ZorvikStreamTransport::webRTC;
    }
};

TEST_F(OwnStreamRetargetTest, AMonitorSwitchKeepsTheTrackAndSendsTheFrameFloor) {
    connect();
    // Confirms that the session really took the own stream. Otherwise the track and floor checks
    // below would be testing the ordinary WebRTC path.
    ASSERT_TRUE(viewer.hostPeer->zorvikStreamMode());
    const auto to = otherID();
    const auto track = viewer.hostPeer->videoTrackID();
    const size_t before = readies().size();
    const double at = Platform::uptimeSeconds();
    select(to);
    ASSERT_TRUE(switchEnded(before));
    EXPECT_EQ(mainID(), to);
    EXPECT_EQ(viewer.hostPeer->videoTrackID(), track) << "the own stream keeps its track";
    // Fatal because the value is dereferenced next. The floor is compared on the uptime clock and
    // has to lie between the moment before the selection and now, so a floor left from an earlier
    // time would fail.
    ASSERT_TRUE(model->monitorFrameFloor);
    EXPECT_GE(*model->monitorFrameFloor, at);
    EXPECT_LE(*model->monitorFrameFloor, Platform::uptimeSeconds());
    EXPECT_TRUE(readyArrives(before, [&](const SessionReady& r) {
        return r.geometry.displayID == to && r.monitorFrameFloor == model->monitorFrameFloor;
    })) << "the ready record carries the floor";
}

// The fit cannot be given back (failed), or only once the displays wake (unavailable).
class RestoreRefusedTest : public RetargetTest, public ::testing::WithParamInterface<DisplayFitResult> {};

TEST_P(RestoreRefusedTest, CaptureComesBackWithTheRequestedMonitorRefused) {
    connect();
    // Set after connect(), so the refusal applies to the restore made by the switch.
    fit->restoreResult = GetParam();
    const auto from = mainID(), to = otherID();
    const size_t before = readies().size();
    select(to);
    ASSERT_TRUE(switchEnded(before));
    EXPECT_EQ(mainID(), from);
    EXPECT_TRUE(model->captureActive.get());
    // One record has to carry both facts: the monitor that was refused, and a geometry that still
    // names the old one. That is how the viewer learns that its choice did not take effect.
    EXPECT_TRUE(readyArrives(before, [&](const SessionReady& r) {
        return r.rejectedMonitorID == std::optional<std::uint32_t>(to) && r.geometry.displayID == from;
    }));
}

INSTANTIATE_TEST_SUITE_P(Answers, RestoreRefusedTest, ::testing::Values(DisplayFitResult::failed, DisplayFitResult::unavailable));

TEST_F(RetargetTest, AMonitorThatVanishedBeforeTheStartRollsBackAndIsNamedRefused) {
    connect();
    const auto from = mainID(), to = otherID();
    // The target's id was read while the monitor still existed. The deletion is then flushed to
    // the X server before the selection, so the switch meets a display that has already gone.
    drawing->deleteMonitor("RIGHT");
    drawing->sync();
    const size_t before = readies().size();
    select(to);
    ASSERT_TRUE(switchEnded(before));
    EXPECT_EQ(mainID(), from);
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_TRUE(readyArrives(before, [&](const SessionReady& r) {
        return r.rejectedMonitorID == std::optional<std::uint32_t>(to) && r.geometry.displayID == from;
    }));
    // The rollback counts as a recovery, so capture is not marked unavailable although the
    // requested monitor failed.
    EXPECT_FALSE(model->captureUnavailable);
}

TEST_F(RetargetTest, ASessionEndingDuringThePauseLeavesCaptureAlone) {
    connect();
    // Holding the restore stops the switch halfway, with capture already paused and nothing
    // started in its place.
    fit->holdRestore = std::make_shared<bool>(true);
    const auto from = mainID();
    const size_t before = readies().size();
    select(otherID());
    ASSERT_TRUE(loop().runUntil([&] { return !fit->restoreReasons.empty(); }, seconds(10)));
    // The session is marked as ending only after the restore is known to be in progress. The hold
    // is released after that, so the switch finds the ending session when it resumes.
    model->endingSessionID = viewer.sessionID;
    *fit->holdRestore = false;
    ASSERT_TRUE(loop().runUntil([&] { return !model->displayChanging; }, seconds(10)));
    settle(500);
    EXPECT_EQ(readies().size(), before) << "nothing sent";
    EXPECT_FALSE(model->captureActive.get()) << "capture stays stopped";
    EXPECT_EQ(model->geometry->displayID, from);
}

// ---- re-targeting failures ----

TEST_F(RetargetTest, AFailureOnADisplayThatStillExistsIsReportedWithoutAStandbyRetry) {
    // The hello is edited before connect(), since the viewer sends it when the session starts.
    viewer.editViewerHello = [](SignalHello& h) { h.supportsLockedSession = true; };
    connect();
    const auto from = mainID();
    // The peer is detached, the stream stopped and the state marked inactive, as in the pause of a
    // real switch. retargetCapture() is then called directly from that state.
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    viewer.hostPeer->simulateSignalingStable(false); // the track cannot be replaced now
    // The target is the display capture was already on, so the failure comes from the track alone.
    // No rollback display is given.
    EXPECT_FALSE(retarget(from, true, std::nullopt, true));
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_TRUE(model->captureUnavailable);
    // The notice tells the user that the Mac's screen could not be fetched and asks them to try
    // screen capture again. The viewer has to receive the same text in its session status.
    EXPECT_EQ(model->remoteUnlockNotice, std::optional<std::string>("Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요."));
    const auto log = OperationalDiagnostics::shared().lastFailureLog.get();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("capture_failed"), std::string::npos) << *log;
    ASSERT_TRUE(loop().runUntil([&] { return count("sessionStatus") > 0; }, seconds(5)));
    const auto status = viewer.messages("sessionStatus").back().message.get<ControlMessage::SessionStatus>()->_0;
    EXPECT_EQ(status.capture, PreVideoCapture::unavailable);
    EXPECT_EQ(status.unlockNotice, std::optional<std::string>("Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요."));
}

TEST_F(RetargetTest, WhileLockedAFailureNeverRollsBack) {
    viewer.editViewerHello = [](SignalHello& h) { h.supportsLockedSession = true; };
    connect();
    const auto from = mainID(), to = otherID();
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    // The lock begins after the session is up and capture has stopped, so only the retarget runs
    // in the locked state.
    lockState = 1;
    viewer.hostPeer->simulateSignalingStable(false);
    // A rollback display is passed on purpose. Capture staying inactive then shows that the lock
    // ruled the rollback out, not that there was nowhere to go back to.
    EXPECT_FALSE(retarget(to, true, from, true));
    EXPECT_FALSE(model->captureActive.get()) << "no rollback, no standby";
    EXPECT_TRUE(model->captureUnavailable);
}

// The user declining the capture (-3801, raised by the display system the
// moment the stream starts) cannot be mended: reported at once, with neither
// the standby display nor the rollback tried.
TEST_F(RetargetTest, ADeclinedCaptureIsReportedAtOnce) {
    connect();
    const auto from = mainID(), to = otherID();
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    // The stop report is recorded: the retarget's own handling is what is tested.
    std::vector<UUID> stopReports;
    model->capture->onError = [&](std::exception_ptr, UUID generation) { stopReports.push_back(generation); };
    // The handler below is stored in the capture manager itself. A strong pointer in it would make
    // the manager keep itself alive.
    std::weak_ptr<CaptureManager> weakCapture = model->capture;
    model->capture->onStreamStarted = [weakCapture] {
        auto c = weakCapture.lock();
        if (!c || !c->stream()) return;
        // The handler removes itself, so only the first start is declined. If a rollback or
        // standby start followed, it would succeed and show up as active capture in the checks
        // below.
        c->onStreamStarted = nullptr;
        c->didStopWithError(*c->stream(), std::make_exception_ptr(Platform::ScreenCapture::streamError(
                                             Platform::ScreenCapture::StreamErrorCode::userDeclined, "declined")));
    };
    const size_t readyBefore = readies().size();
    // A display transition waits for the first frame, where the stream's error shows.
    EXPECT_FALSE(Platform::runBlocking(model->retargetCapture(to, viewer.hostPeer, false, from, std::nullopt, true,
                                                              std::nullopt, true),
                                       seconds(30)));
    EXPECT_EQ(stopReports.size(), 1u);
    EXPECT_FALSE(model->captureActive.get()) << "no rollback onto the previous monitor";
    EXPECT_EQ(mainID(), from) << "nothing was published";
    EXPECT_TRUE(model->captureUnavailable);
    EXPECT_EQ(model->remoteUnlockNotice, std::optional<std::string>("Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요."));
    ASSERT_TRUE(loop().runUntil([&] { return count("sessionStatus") > 0; }, seconds(5)));
    EXPECT_EQ(viewer.messages("sessionStatus").back().message.get<ControlMessage::SessionStatus>()->_0.capture,
              PreVideoCapture::unavailable);
    settle();
    // Ready records may still arrive, but none of the new ones may name the monitor whose capture
    // was declined.
    for (size_t i = readyBefore; i < readies().size(); ++i) EXPECT_NE(readies()[i].geometry.displayID, to);
}

// The session ends after the new stream started but before it was published:
// the stream is stopped and nothing reaches the viewer.
TEST_F(RetargetTest, ASessionEndingBetweenTheStartAndThePublicationStopsTheNewStreamSilently) {
    connect();
    const auto from = mainID(), to = otherID();
    const auto epoch = model->geometry->epoch;
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    std::weak_ptr<AgentModel> weakModel = model;
    const UUID sessionID = viewer.sessionID;
    // The start of the stream is the last moment before publication, so marking the session as
    // ending here hits exactly the gap between the two.
    model->capture->onStreamStarted = [weakModel, sessionID] {
        if (auto m = weakModel.lock()) m->endingSessionID = sessionID;
    };
    // Messages still under way are let in before the counts are taken. Otherwise a late one would
    // look as if the retarget had sent it.
    settle();
    const size_t readyBefore = readies().size(), statusBefore = count("sessionStatus");
    EXPECT_FALSE(retarget(to, false, from, true));
    model->capture->onStreamStarted = nullptr;
    EXPECT_FALSE(model->capture->stream()) << "the new stream was stopped";
    EXPECT_FALSE(model->capture->hasAudioStream());
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->captureUnavailable) << "no failure reported";
    EXPECT_EQ(model->geometry->displayID, from);
    // A published capture would have brought a new geometry. The unchanged display and epoch show
    // that the model never took on the new stream.
    EXPECT_EQ(model->geometry->epoch, epoch);
    settle();
    EXPECT_EQ(readies().size(), readyBefore);
    EXPECT_EQ(count("sessionStatus"), statusBefore);
}

TEST_F(RetargetTest, AVanishedDisplayWithStandbyRecoveryMovesToTheChosenDisplay) {
    connect();
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    const std::uint32_t gone = 4242;
    // False does not always mean that capture is down. It says the requested display was not
    // reached, while capture may be running on another, so the result has to be read together with
    // captureActive.
    EXPECT_FALSE(retarget(gone, false, std::nullopt, true)) << "a standby move answers false";
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_FALSE(model->captureUnavailable);
    EXPECT_NE(model->geometry->displayID, gone);
}

// ---- display fit ----

TEST_F(RetargetTest, AFitThatNeedsNoChangeAnswersWithoutPausingThePicture) {
    connect();
    fit->applyResult = DisplayFitResult::matched;
    // A new stream gets a new generation, so comparing it before and after tells a stream that
    // kept running from one that was restarted.
    const auto generation = model->capture->generation;
    // Created before the fit runs so that it catches the lines the fit writes.
    Platform::LogCapture logs;
    const auto r = fitRequest();
    runFit(r);
    ASSERT_TRUE(loop().runUntil([&] { return !fitResults().empty(); }, seconds(5)));
    EXPECT_EQ(fitResults()[0]._0, DisplayFitResult::matched);
    EXPECT_EQ(fitResults()[0].requestID, r.requestID);
    EXPECT_EQ(count("changingDisplay"), 0u);
    EXPECT_EQ(model->capture->generation, generation) << "the stream kept running";
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_TRUE(hasStage("fit_resize_begin")) << stages();
    EXPECT_TRUE(hasStage("fit_resize_result=matched")) << stages();
    EXPECT_TRUE(logs.contains("fit_request end result=matched capture=" + std::to_string(mainID()) + " state=")) << joined(logs);
}

TEST_F(RetargetTest, AFitThatChangesTheModePausesCaptureAndMovesIt) {
    connect();
    fit->change = true;
    fit->applyResult = DisplayFitResult::matched;
    const auto generation = model->capture->generation;
    auto r = fitRequest();
    // A request with enabled false asks for the fit to be taken back. It follows the same pause
    // and move but is logged as fit_restore_begin instead of fit_resize_begin.
    r.enabled = false;
    runFit(r);
    ASSERT_TRUE(loop().runUntil([&] { return !fitResults().empty(); }, seconds(5)));
    EXPECT_EQ(fitResults()[0]._0, DisplayFitResult::matched);
    EXPECT_EQ(fitResults()[0].requestID, r.requestID);
    EXPECT_EQ(count("changingDisplay"), 1u);
    EXPECT_TRUE(hasStage("fit_restore_begin")) << stages();
    EXPECT_NE(model->capture->generation, generation) << "a new stream";
    EXPECT_TRUE(model->captureActive.get());
}

TEST_F(RetargetTest, AStaleEpochIsAnsweredFailedWithTheDisplayUntouched) {
    connect();
    const auto r = fitRequest(false);
    // Called directly with the current generation, session and geometry, so the request's epoch is
    // the only thing that does not match.
    Platform::runBlocking(AgentModel::runDisplayFit(model, viewer.hostPeer, model->fitGeneration, viewer.sessionID, r,
                                                    model->geometry),
                          seconds(10));
    ASSERT_TRUE(loop().runUntil([&] { return !fitResults().empty(); }, seconds(5)));
    EXPECT_EQ(fitResults()[0]._0, DisplayFitResult::failed);
    EXPECT_EQ(fitResults()[0].requestID, r.requestID);
    EXPECT_EQ(fit->applies, 0);
    // The epoch is checked before the fit is consulted: not even needsChange was asked.
    EXPECT_TRUE(fit->singles.empty());
}

TEST_F(RetargetTest, StreamingWithdrawnDuringThePauseOrTheApplyFails) {
    connect();
    fit->change = true;
    // During the pause: capture starts again.
    fit->onNeedsChange = [&] { model->setAllowControl(false); };
    runFit(fitRequest());
    ASSERT_TRUE(loop().runUntil([&] { return fitResults().size() == 1; }, seconds(5)));
    EXPECT_EQ(fitResults()[0]._0, DisplayFitResult::failed);
    EXPECT_EQ(fit->applies, 0);
    EXPECT_TRUE(fit->restoreReasons.empty());
    // The hook is cleared before control is allowed again, or the next fit would withdraw it once
    // more. The second half then waits until capture and input are back.
    fit->onNeedsChange = nullptr;
    model->setAllowControl(true);
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get() && model->input->enabled; }, seconds(20)));
    // During the apply: the fit is given back.
    fit->onApply = [&] { model->setAllowControl(false); };
    runFit(fitRequest());
    ASSERT_TRUE(loop().runUntil([&] { return fitResults().size() == 2; }, seconds(5)));
    // The scripted apply still answers matched. The viewer is told failed because the permission
    // went away while apply was running.
    EXPECT_EQ(fitResults()[1]._0, DisplayFitResult::failed);
    EXPECT_EQ(fit->restoreReasons, std::vector<std::string>{"fit_permission_changed"});
}

TEST_F(RetargetTest, ASessionEndingMidFitGetsNoResult) {
    connect();
    fit->change = true;
    fit->holdApply = std::make_shared<bool>(true);
    // Started without blocking, because apply stays held until this test releases it further down.
    Platform::spawn(AgentModel::applyDisplayFitRequest(model, fitRequest(), viewer.hostPeer));
    // Once apply has been counted, the fit is past its pause and inside the hold, so the session
    // ends in the middle of the fit.
    ASSERT_TRUE(loop().runUntil([&] { return fit->applies == 1; }, seconds(10)));
    model->endingSessionID = viewer.sessionID;
    *fit->holdApply = false;
    ASSERT_TRUE(loop().runUntil([&] { return !model->displayChanging; }, seconds(10)));
    settle(500);
    EXPECT_TRUE(fitResults().empty());
}

TEST_F(RetargetTest, TheSingleFlagFollowsTheDisplaysAndTheRequest) {
    connect();
    struct Case {
        const char* name;
        size_t displays;
        std::optional<bool> preserveDesktop, preserveWindows;
        bool standbyIsFitted, single;
    };
    // The rows follow one pattern. Without preserveDesktop, single means there is one display.
    // With it, single needs either preserveWindows, or one display that is also the standby
    // display. So two displays with both flags give true, while one display with preserveDesktop
    // and no standby gives false.
    const std::vector<Case> cases{
        {"two displays", 2, std::nullopt, std::nullopt, false, false},
        {"one display", 1, std::nullopt, std::nullopt, false, true},
        {"preserve desktop and windows, two displays", 2, true, true, false, true},
        {"preserve desktop, one display, no standby", 1, true, false, false, false},
        {"preserve desktop, one display on the standby display", 1, true, std::nullopt, true, true},
        {"preserve desktop, two displays, on the standby display", 2, true, false, true, false},
        {"preserve desktop false, one display", 1, false, std::nullopt, false, true},
    };
    // A copy is kept because each case shortens the model's own list. Building from the copy lets
    // a case with two displays follow a case with one.
    const auto displays = model->availableDisplays;
    for (const auto& c : cases) {
        model->availableDisplays.assign(displays.begin(), displays.begin() + long(c.displays));
        model->monitorContinuity->displayID = c.standbyIsFitted ? std::optional<std::uint32_t>(mainID()) : std::nullopt;
        auto r = fitRequest();
        r.preserveExistingDesktop = c.preserveDesktop;
        r.preserveWindowsForCustomMode = c.preserveWindows;
        // Cleared for each case, so the size check proves that needsChange was asked exactly once
        // for this request.
        fit->singles.clear();
        Platform::runBlocking(AgentModel::runDisplayFit(model, viewer.hostPeer, model->fitGeneration, viewer.sessionID, r,
                                                        model->geometry),
                              seconds(10));
        ASSERT_EQ(fit->singles.size(), 1u) << c.name;
        EXPECT_EQ(fit->singles[0], c.single) << c.name;
    }
    model->monitorContinuity->displayID = std::nullopt;
}

TEST_F(RetargetTest, AMatchedFitWhoseDisplayCannotBeCapturedAnswersByWhereCaptureEnded) {
    connect();
    fit->change = true;
    fit->applyResult = DisplayFitResult::matched;
    fit->captureMap[mainID()] = 4242; // the fitted display's capture display is not there
    // The fit's rollback restores: capture falls back to the physical display.
    runFit(fitRequest());
    ASSERT_TRUE(loop().runUntil([&] { return fitResults().size() == 1; }, seconds(20)));
    // The display was fitted, but its capture failed and capture went back to the original. The
    // viewer is therefore told unavailable, not the matched that apply answered.
    EXPECT_EQ(fitResults()[0]._0, DisplayFitResult::unavailable);
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_TRUE(hasStage("fit_capture_rollback=restored")) << stages();
    // The rollback fails: capture stops.
    fit->restoreResult = DisplayFitResult::failed;
    // The capture map still points to the missing display, so the same failure happens again. Only
    // the answer of the restore differs, and it turns the result from unavailable into failed.
    runFit(fitRequest());
    ASSERT_TRUE(loop().runUntil([&] { return fitResults().size() == 2; }, seconds(20)));
    EXPECT_EQ(fitResults()[1]._0, DisplayFitResult::failed);
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_TRUE(model->captureUnavailable);
}

// ---- recovery ----

TEST_F(RetargetTest, AStoppedStreamOnAPresentDisplayIsRestartedThere) {
    connect();
    const auto on = mainID();
    // The display list is fetched up front and handed to all three calls, so they differ only in
    // the generations they carry.
    auto displays = Platform::runBlocking(CaptureManager::fetchDisplays(), seconds(10));
    const auto generation = model->capture->generation;
    // A stale generation and a superseded configuration change do nothing.
    Platform::runBlocking(AgentModel::captureRestartOperation(model, viewer.hostPeer, on, std::nullopt, UUID::random(), displays,
                                                              model->displayConfigurationGeneration),
                          seconds(10));
    Platform::runBlocking(AgentModel::captureRestartOperation(model, viewer.hostPeer, on, std::nullopt, std::nullopt, displays,
                                                              UUID::random()),
                          seconds(10));
    // Checked before the valid call, so the single changingDisplay message counted later can only
    // come from that one.
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_EQ(count("changingDisplay"), 0u);
    // Both the capture generation and the configuration generation are current here, so the
    // restart goes ahead on the same display.
    Platform::runBlocking(AgentModel::captureRestartOperation(model, viewer.hostPeer, on, std::nullopt, generation, displays,
                                                              model->displayConfigurationGeneration),
                          seconds(30));
    EXPECT_EQ(count("changingDisplay"), 1u);
    EXPECT_TRUE(hasStage("fit_retry_current_stream")) << stages();
    EXPECT_TRUE(hasStage("fit_current_frame")) << stages();
    EXPECT_NE(model->capture->generation, generation);
    EXPECT_EQ(mainID(), on);
    EXPECT_TRUE(model->captureActive.get());
}

TEST_F(RetargetTest, ALostFittedDisplayRestoresAndAnswersTheFit) {
    connect();
    const auto on = mainID();
    // The last argument names the fitted display, here the same as the lost one. That makes this
    // the loss of a fit, so the viewer gets a fit result.
    Platform::runBlocking(model->recoverFittedCapture(on, viewer.hostPeer, on), seconds(30));
    EXPECT_EQ(fit->restoreReasons, std::vector<std::string>{"fitted_stream_stopped"});
    ASSERT_TRUE(loop().runUntil([&] { return fitResults().size() == 1; }, seconds(5)));
    EXPECT_EQ(fitResults()[0]._0, DisplayFitResult::unavailable);
    // The result carries no request id, because the stream stopped by itself and no request is
    // being answered.
    EXPECT_FALSE(fitResults()[0].requestID);
    EXPECT_TRUE(hasStage("fit_stream_stopped")) << stages();
    EXPECT_TRUE(hasStage("fit_stream_rollback=restored")) << stages();
    EXPECT_TRUE(hasStage("fit_original_frame")) << stages();
    EXPECT_TRUE(model->captureActive.get());
    // A restore that has to wait for display power marks capture unavailable and answers nothing.
    fit->restoreResult = DisplayFitResult::unavailable;
    Platform::runBlocking(model->recoverFittedCapture(mainID(), viewer.hostPeer, mainID()), seconds(30));
    settle();
    // The count is still the 1 from the first recovery, so the second sent no result.
    EXPECT_EQ(fitResults().size(), 1u);
    EXPECT_TRUE(model->captureUnavailable);
    EXPECT_FALSE(model->captureActive.get());
}

TEST_F(RetargetTest, AVanishedDisplayWithoutAFitMovesCaptureAndSendsNoFitResult) {
    connect();
    const auto other = otherID();
    // The preferred display is set to the one capture is not on, so the recovery has to move in
    // order to honour it.
    model->preferredCaptureDisplayID = other;
    Platform::LogCapture logs;
    // Without a fitted display the same recovery restores under another reason,
    // capture_display_missing, and leaves the viewer without a fit result.
    Platform::runBlocking(model->recoverFittedCapture(mainID(), viewer.hostPeer, std::nullopt), seconds(30));
    EXPECT_EQ(fit->restoreReasons, std::vector<std::string>{"capture_display_missing"});
    EXPECT_TRUE(logs.contains("fit_capture_recovery lost=")) << joined(logs);
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_EQ(mainID(), other) << "the choice prefers the display last asked for";
    settle();
    EXPECT_TRUE(fitResults().empty());
}

TEST_F(RetargetTest, TheStopOperationReportsTheFailureOnce) {
    viewer.editViewerHello = [](SignalHello& h) { h.supportsLockedSession = true; };
    connect();
    model->stopFailedCapture(viewer.hostPeer, UUID::random()); // a stale generation: nothing
    // The current generation is passed this time, so the stop takes effect. The call with a random
    // generation must leave no trace, which the single status counted below confirms.
    model->stopFailedCapture(viewer.hostPeer, model->capture->generation);
    ASSERT_TRUE(loop().runUntil([&] { return count("sessionStatus") > 0; }, seconds(10)));
    // Gives a second status time to arrive, since the wait above already ends at the first one.
    settle();
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_TRUE(model->captureUnavailable);
    EXPECT_EQ(count("sessionStatus"), 1u);
    const auto log = OperationalDiagnostics::shared().lastFailureLog.get();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("capture_failed"), std::string::npos) << *log;
}

} // namespace
} // namespace Kaldrevian
