// The viewer's end of the session, its screen-sharing switch and the presence
// time-out, with real peers on loopback; the 2 s and 15 s waits run in
// virtual time once the peers are connected.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/RecordingDisplayFit.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;
using M = ControlMessage;

// A display fit that records each restore and answers as told.
using Testing::RecordingDisplayFit;

class ViewerEndTest : public Testing::AgentViewerHome {
protected:
    std::shared_ptr<RecordingDisplayFit> fit = std::make_shared<RecordingDisplayFit>();

    void connect(bool filesOnly = false) {
        model = makeModel();
        drain();
        model->desktopDisplayFit = fit;
        model->sharing = true;
        viewer.start(*model, true, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
        // The first reports of the session are out (the presence timer runs from them).
        ASSERT_TRUE(loop().runUntil([&] { return model->viewerPresenceTimer.isActive(); }, seconds(10)));
    }
    size_t count(const std::string& key) const { return viewer.messages(key).size(); }
    bool waitFor(const std::string& key, size_t n) {
        return loop().runUntil([&] { return count(key) >= n; }, seconds(5));
    }
    void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
    void fromViewer(const ControlMessage& m) { viewer.viewerPeer->sendControl(m, "control-reliable"); }
    ScreenSharingRequest sharingRequest(bool enabled) {
        ScreenSharingRequest r;
        r.sessionID = viewer.sessionID;
        r.enabled = enabled;
        return r;
    }
};

TEST_F(ViewerEndTest, TheViewersEndIsConfirmedThenTheSessionEnds) {
    connect();
    Platform::ScopedVirtualClock clock;
    fromViewer(ControlMessage{M::EndSession{viewer.sessionID}});
    ASSERT_TRUE(waitFor("sessionEnded", 1));
    const auto ended = viewer.messages("sessionEnded")[0];
    EXPECT_EQ(ended.channel, "control-reliable");
    EXPECT_EQ(ended.message.get<M::SessionEnded>()->_0, viewer.sessionID);
    EXPECT_EQ(model->status.get(), "화면 공유 중단 · 세션 종료 중");
    EXPECT_EQ(model->endingSessionID, std::optional(viewer.sessionID));
    ASSERT_EQ(fit->restores.size(), 1u);
    EXPECT_EQ(fit->restores[0], std::pair(viewer.sessionID, std::string("viewer_session_end")));
    // Cut at once: input, forwarding, the session's timers.
    EXPECT_FALSE(model->input->enabled);
    EXPECT_FALSE(model->frames->peer());
    EXPECT_FALSE(model->lockStateTimer.isActive());
    EXPECT_FALSE(model->viewerPresenceTimer.isActive());
    EXPECT_FALSE(model->captureActive.get());
    // Later messages of the session, a second end among them, are dropped.
    const auto operation = model->captureOperation;
    model->onControl(viewer.hostPeer, ControlMessage{M::EndSession{viewer.sessionID}}, false);
    model->onControl(viewer.hostPeer, ControlMessage{M::SelectDisplay{3}}, false);
    EXPECT_FALSE(model->pendingMonitor);
    EXPECT_TRUE(model->captureOperation == operation) << "no second end task";
    // The teardown comes 2 s after the confirmation.
    loop().advance(milliseconds(1900));
    drain();
    EXPECT_TRUE(model->session);
    loop().advance(milliseconds(200));
    drain();
    EXPECT_FALSE(model->session);
    EXPECT_EQ(model->status.get(), "세션 종료 · 승인된 기기 접속 대기");
    EXPECT_FALSE(model->endingSessionID);
    EXPECT_EQ(count("sessionEnded"), 1u);
}

// The viewer closes its side once it has read the confirmation; a transport
// that reports that close at once (the own stream over UDP does) ends the
// session as the viewer asked, not as a failure.
TEST_F(ViewerEndTest, TheViewerClosingAfterTheConfirmationIsTheEndItAskedFor) {
    connect();
    fromViewer(ControlMessage{M::EndSession{viewer.sessionID}});
    ASSERT_TRUE(waitFor("sessionEnded", 1));
    auto connection = model->manual.get();
    ASSERT_TRUE(connection && connection->onFailure);
    connection->onFailure("UDP 영상 연결이 종료됐어요. 다른 모드로 자동 전환하지 않습니다.");
    EXPECT_FALSE(model->session);
    EXPECT_FALSE(model->endingSessionID);
    EXPECT_EQ(model->status.get(), "세션 종료 · 승인된 기기 접속 대기");
}

// Without an end asked for, the connection's failure is the session's end text.
TEST_F(ViewerEndTest, AConnectionFailureOutsideAnEndKeepsItsText) {
    connect();
    auto connection = model->manual.get();
    ASSERT_TRUE(connection && connection->onFailure);
    connection->onFailure("UDP 영상 연결이 종료됐어요. 다른 모드로 자동 전환하지 않습니다.");
    EXPECT_FALSE(model->session);
    EXPECT_EQ(model->status.get(), "UDP 영상 연결이 종료됐어요. 다른 모드로 자동 전환하지 않습니다.");
}

TEST_F(ViewerEndTest, AnotherEndWithinTheTwoSecondsLeavesTheDelayedStepNothing) {
    connect();
    Platform::ScopedVirtualClock clock;
    fromViewer(ControlMessage{M::EndSession{viewer.sessionID}});
    ASSERT_TRUE(waitFor("sessionEnded", 1));
    model->endSession("원격 접근 꺼짐", std::nullopt);
    EXPECT_FALSE(model->endingSessionID);
    loop().advance(seconds(3));
    drain();
    EXPECT_EQ(model->status.get(), "원격 접근 꺼짐");
}

TEST_F(ViewerEndTest, AnEndForAnotherSessionChangesNothing) {
    connect();
    fromViewer(ControlMessage{M::EndSession{UUID::random()}});
    settle(500);
    EXPECT_FALSE(model->endingSessionID);
    EXPECT_EQ(count("sessionEnded"), 0u);
    EXPECT_TRUE(model->viewerPresenceTimer.isActive());
}

TEST_F(ViewerEndTest, AFilesOnlySessionEndsTheSameWay) {
    connect(true);
    fromViewer(ControlMessage{M::EndSession{viewer.sessionID}});
    ASSERT_TRUE(waitFor("sessionEnded", 1));
    EXPECT_EQ(model->endingSessionID, std::optional(viewer.sessionID));
}

TEST_F(ViewerEndTest, ALockedMacTakesTheEndToo) {
    lockState = 1;
    connect();
    fromViewer(ControlMessage{M::EndSession{viewer.sessionID}});
    ASSERT_TRUE(waitFor("sessionEnded", 1));
    EXPECT_EQ(model->endingSessionID, std::optional(viewer.sessionID));
}

// ---- presence ----

// Seconds before the tick (none: unset).
struct PresenceCase {
    const char* what;
    bool filesOnly, sessionModes;
    std::optional<double> lastSeenAgo, fileHeartbeatAgo, transportLossAgo, backgroundFor;
    bool timesOut;
};

class PresenceTest : public ViewerEndTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(PresenceTest, TimesOutOnlyWhenSilent) {
    const auto& c = GetParam();
    if (!c.sessionModes) viewer.editViewerHello = [](SignalHello& h) { h.supportsSessionModes = false; };
    connect(c.filesOnly);
    Platform::ScopedVirtualClock clock;
    // The old timer runs on the real clock: a new one under the virtual clock.
    model->viewerPresenceTimer.cancel();
    const double tickAt = Platform::uptimeSeconds() + 1;
    auto& p = model->viewerPresence;
    p = {};
    if (c.lastSeenAgo) p.lastSeen = tickAt - *c.lastSeenAgo;
    if (c.transportLossAgo) p.transportLossAt = tickAt - *c.transportLossAgo;
    if (c.backgroundFor) p.backgroundUntil = tickAt + *c.backgroundFor;
    model->fileHeartbeatAt = c.fileHeartbeatAgo ? tickAt - *c.fileHeartbeatAgo : tickAt - 1000;
    model->startViewerPresenceTimer();
    loop().advance(seconds(1));
    drain();
    EXPECT_EQ(!model->session, c.timesOut);
    if (c.timesOut) {
        EXPECT_EQ(model->status.get(), "iPhone·iPad의 연결이 종료되어 화면 전송을 멈췄습니다.");
        EXPECT_EQ(viewer.hostPeer->recordedAttempt(), std::optional<std::string>("heartbeat_timeout"));
        EXPECT_FALSE(model->viewerPresenceTimer.isActive());
    } else {
        EXPECT_TRUE(model->viewerPresenceTimer.isActive());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceTest,
    ::testing::Values(
        PresenceCase{"silent 15 s without session modes, file heartbeats arriving", false, false, 15, 1, {}, {}, true},
        PresenceCase{"silent 14 s", false, true, 14, 30, {}, {}, false},
        PresenceCase{"file heartbeats keep a session-modes viewer", false, true, 30, 15, {}, {}, false},
        PresenceCase{"a session-modes viewer silent everywhere", false, true, 30, 15.5, {}, {}, true},
        PresenceCase{"files only: a gap of exactly 15 s", true, true, 30, 15, {}, {}, false},
        PresenceCase{"files only: a gap over 15 s", true, true, 1, 15.5, {}, {}, true},
        PresenceCase{"9 s after a transport loss", false, false, 30, 30, 9, {}, false},
        PresenceCase{"10 s after a transport loss", false, false, 30, 30, 10, {}, true},
        PresenceCase{"a future background deadline", false, false, 30, 30, {}, 5, false},
        PresenceCase{"a background deadline just reached", false, false, 30, 30, {}, 0, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ViewerEndTest, StartingThePresenceTimerAgainOnlySetsLastSeen) {
    connect();
    model->viewerPresence.lastSeen.reset();
    const double before = Platform::uptimeSeconds();
    model->startViewerPresenceTimer();
    ASSERT_TRUE(model->viewerPresence.lastSeen);
    EXPECT_GE(*model->viewerPresence.lastSeen, before);
    const double seen = *model->viewerPresence.lastSeen;
    model->startViewerPresenceTimer();
    EXPECT_EQ(model->viewerPresence.lastSeen, std::optional(seen));
}

// ---- screen-sharing switch ----

TEST_F(ViewerEndTest, TheSameStateIsConfirmedAndReReported) {
    connect();
    ASSERT_TRUE(waitFor("fileStatus", 1));
    settle();
    // Without a running capture no ready record goes out: the Xvfb suite sees that one.
    const size_t files = count("fileStatus"), statuses = count("sessionStatus");
    const auto request = sharingRequest(true);
    fromViewer(ControlMessage{M::ScreenSharing{request}});
    ASSERT_TRUE(waitFor("screenSharingChanged", 1));
    const auto confirmed = viewer.messages("screenSharingChanged")[0];
    EXPECT_EQ(confirmed.channel, "control-reliable");
    EXPECT_EQ(confirmed.message.get<M::ScreenSharingChanged>()->_0.requestID, request.requestID);
    EXPECT_TRUE(waitFor("fileStatus", files + 1)) << "sent again although unchanged";
    EXPECT_TRUE(waitFor("sessionStatus", statuses + 1));
    EXPECT_FALSE(model->session->filesOnly);
}

TEST_F(ViewerEndTest, TheSameFilesOnlyStateReReportsTheFileStatusOnly) {
    connect(true);
    ASSERT_TRUE(waitFor("fileStatus", 1));
    settle();
    const size_t files = count("fileStatus"), statuses = count("sessionStatus"), ready = count("ready");
    fromViewer(ControlMessage{M::ScreenSharing{sharingRequest(false)}});
    ASSERT_TRUE(waitFor("screenSharingChanged", 1));
    EXPECT_TRUE(waitFor("fileStatus", files + 1));
    settle();
    EXPECT_EQ(count("sessionStatus"), statuses);
    EXPECT_EQ(count("ready"), ready);
}

TEST_F(ViewerEndTest, TheDisplayFitOfARequestIsChecked) {
    connect();
    struct Case {
        std::int64_t width, height;
        bool enabled, accepted;
    } cases[] = {
        {32, 32, false, true}, {32, 32, true, false}, {8193, 720, false, false}, {8192, 8192, false, true},
        {1280, 31, false, false}, {1280, 720, true, true},
    };
    size_t confirmations = 0;
    for (const auto& c : cases) {
        auto request = sharingRequest(true);
        request.displayFit = DisplayFitSelection{c.width, c.height, c.enabled, std::nullopt};
        fromViewer(ControlMessage{M::ScreenSharing{request}});
        if (c.accepted) ++confirmations;
        // A refused one would have arrived within the wait for the next accepted one.
        if (c.accepted) EXPECT_TRUE(waitFor("screenSharingChanged", confirmations)) << c.width << "x" << c.height;
        else settle(500);
        EXPECT_EQ(count("screenSharingChanged"), confirmations) << c.width << "x" << c.height << " " << c.enabled;
    }
}

TEST_F(ViewerEndTest, RequestsWithSharingOffOrOfAnotherPeerAreDropped) {
    connect();
    model->sharing = false;
    model->handleScreenSharingRequest(sharingRequest(false), viewer.hostPeer);
    model->sharing = true;
    SessionPeerConfiguration other;
    other.host = true;
    auto stranger = NativePeer::create(other);
    model->handleScreenSharingRequest(sharingRequest(false), stranger);
    stranger->close();
    settle();
    EXPECT_EQ(count("screenSharingChanged"), 0u);
    EXPECT_FALSE(model->session->filesOnly);
}

TEST_F(ViewerEndTest, ScreenOffKeepsTheSessionWithFilesOnly) {
    connect();
    ASSERT_TRUE(waitFor("fileStatus", 1));
    settle();
    const size_t files = count("fileStatus");
    const double before = Platform::uptimeSeconds();
    model->viewerPresence.reliableSequence = 9;
    fromViewer(ControlMessage{M::ScreenSharing{sharingRequest(false)}});
    ASSERT_TRUE(waitFor("screenSharingChanged", 1));
    ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "Mac 연결 유지 · 화면 전송 꺼짐"; }, seconds(5)))
        << model->status.get();
    EXPECT_TRUE(model->session->filesOnly);
    EXPECT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
    EXPECT_FALSE(model->input->enabled);
    EXPECT_FALSE(model->frames->peer());
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->geometry);
    EXPECT_GE(model->fileHeartbeatAt, before);
    EXPECT_EQ(model->viewerPresence.reliableSequence, 0u) << "presence restarted";
    ASSERT_TRUE(model->viewerPresence.lastSeen);
    EXPECT_GE(*model->viewerPresence.lastSeen, before);
    EXPECT_TRUE(model->viewerPresenceTimer.isActive());
    EXPECT_TRUE(waitFor("fileStatus", files + 1));
    ASSERT_FALSE(fit->restores.empty());
    EXPECT_EQ(fit->restores.back(), std::pair(viewer.sessionID, std::string("viewer_screen_off")));
    // Input of the session is now dropped by the files-only gate.
    InputEvent e;
    e.sessionID = viewer.sessionID;
    e.kind = InputKind::mouseMove;
    e.sequence = 1;
    e.point = NormalizedPoint{0.5, 0.5};
    EXPECT_EQ(model->controlRoute(viewer.hostPeer.get(), ControlMessage{M::Input{e}}, false),
              AgentModel::ControlRoute::dropped);
}

TEST_F(ViewerEndTest, AFailedRestoreWhileThePictureIsOffIsShown) {
    connect();
    fit->answer = DisplayFitResult::failed;
    fromViewer(ControlMessage{M::ScreenSharing{sharingRequest(false)}});
    ASSERT_TRUE(loop().runUntil(
        [&] { return model->status.get() == "Mac 화면 설정 복원 실패 · 디스플레이 설정을 확인해 주세요."; }, seconds(5)))
        << model->status.get();
    EXPECT_TRUE(model->session);
}

// The capture-operation chain held by a running operation until released.
struct HeldOperation {
    std::shared_ptr<bool> released = std::make_shared<bool>(false);
    void hold(AgentModel& m) {
        m.chainCaptureOperation([r = released](std::shared_ptr<AgentModel> model) -> Platform::Task<void> {
            model.reset();
            for (int i = 0; i < 2000 && !*r; ++i) co_await Platform::sleep(milliseconds(5));
        });
    }
};

TEST_F(ViewerEndTest, OffThenOnBeforeTheOffTaskRanStartsCaptureAgain) {
    connect();
    HeldOperation held;
    held.hold(*model);
    const UUID epoch = model->preVideoEpoch;
    fromViewer(ControlMessage{M::ScreenSharing{sharingRequest(false)}});
    fromViewer(ControlMessage{M::ScreenSharing{sharingRequest(true)}});
    ASSERT_TRUE(waitFor("screenSharingChanged", 2));
    EXPECT_FALSE(model->session->filesOnly);
    EXPECT_NE(model->preVideoEpoch, epoch) << "a new epoch when the screen comes on";
    EXPECT_TRUE(fit->restores.empty()) << "the off task waits behind the running operation";
    model->captureUnavailable = false;
    *held.released = true;
    ASSERT_TRUE(loop().runUntil([&] { return !fit->restores.empty(); }, seconds(5)));
    settle();
    EXPECT_NE(model->status.get(), "Mac 연결 유지 · 화면 전송 꺼짐");
    // The off task asked for capture again: without a proven capture that marks it unavailable.
    EXPECT_TRUE(model->captureUnavailable);
}

} // namespace
} // namespace Kaldrevian
