// The control-message dispatcher and the ready handler. Most rows hand the
// dispatcher a message directly, over a stand-in control channel: they need
// messages the scripted PC does not send on its own (a game-pad status of a
// chosen sequence, a stale S2 ping). The last test takes a ready the scripted
// PC sends over real webrtcbin data channels.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "testing/FakeWindowsControlChannel.h"
#include "testing/ScriptedWindowsHost.h"
#include "testing/TempDir.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;

namespace {

// One object plays two roles: the session's peer factory returns it, and tests pass it to the
// dispatcher as the control channel. The signalling overrides do nothing, so no negotiation takes
// place, and whatever the viewer answers is read back from the fake channel.
struct ChannelPeer : WindowsSessionPeer, ::Testing::FakeWindowsControlChannel {
    void receiveSignal(const std::string&, const Bytes&) override {}
    void close() override {}
    void setTag(const std::string&) override {}
};

// Puts a viewer into the state just after a PC's hello was accepted, without a connection. Tests
// then set the remaining viewer state by hand and call the dispatcher, so each one can vary a
// single condition.
struct WindowsViewerDispatch : ::testing::Test {
    // Declared first, so it is in place before the viewer is built and is destroyed after it. Time
    // in these tests moves when a test advances the loop.
    Platform::ScopedVirtualClock clock;
    ::Testing::TempDir dir{"windows-viewer-dispatch"};
    // The settings file lies inside dir, so dir has to be declared before it. The viewer is made
    // from these settings and, being declared later, is destroyed earlier.
    Platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<WindowsViewer> v;
    // Filled in by the session's peer factory in SetUp, and shared with the session. A second
    // SetUp replaces it.
    std::shared_ptr<ChannelPeer> peer;
    UUID sessionID;

    // Table tests also call this by hand after TearDown, so it has to assign the viewer, the peer
    // and the session id afresh and may not rely on values left by an earlier run.
    void SetUp() override {
        auto e = WindowsViewer::Environment::standard(defaults);
        // A fixed answer in place of a real probe keeps the outcome independent of the machine
        // running the test.
        e.decode444Probe = [] { return false; };
        v = WindowsViewer::make(std::move(e));
        v->canConnect = [] { return true; };
        // The factory stores the peer in the fixture as well as returning it. It must have run by
        // the end of SetUp, because tests dereference peer straight away.
        auto session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(),
                                                  [this](const WindowsPeerRequest&) -> std::shared_ptr<WindowsSessionPeer> {
                                                      peer = std::make_shared<ChannelPeer>();
                                                      return peer;
                                                  });
        // A throwaway key pair stands for the PC. The same public key goes into the hello and into
        // acceptHello, so the key the hello names and the key passed beside it agree.
        auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
        SignalHello h;
        h.sessionID = session->sessionID();
        h.publicKey = pc.publicKey();
        h.nonce = UUID::random();
        h.name = "Zorvik Windows";
        session->acceptHello(h, pc.publicKey(), {});
        // No connect call ran, so the accepted session and the peer flag are put into the viewer
        // by hand.
        v->session = session;
        v->hasPeer = true;
        v->startSupportRecord("lan");
        sessionID = session->sessionID();
    }
    // The order matters: stop the viewer first, let work that falls due within a virtual second
    // run, then discard what is left, so nothing queued outlives this viewer. Since stop runs
    // here, hooks that capture a test's locals must be cleared before the test body returns.
    void TearDown() override {
        v->stop("requested");
        loop().advance(Platform::seconds(1));
        loop().discardAll();
    }
    // A ready the viewer takes now (the virtual clock's wall time).
    SessionReady ready() const {
        auto r = Fixture::ready();
        r.hostTimestampMS = double(Platform::wallMilliseconds());
        return r;
    }
    // Sends with the viewer's current generation and the live peer, the combination the dispatcher
    // accepts. Tests of a foreign generation or an expired channel call handleControlMessage
    // themselves. The message is taken by value, so a test can change one record and send it
    // again.
    void deliver(ControlMessage m, bool fromPointerFast = false) {
        v->handleControlMessage(m, fromPointerFast, v->generation, peer);
    }
    // Case keys in the order of sending. The channel label is ignored, so tests that care about
    // the channel look at sentBytes instead.
    std::vector<std::string> sentKeys() const {
        std::vector<std::string> keys;
        for (const auto& [label, m] : peer->sent) keys.push_back(std::string(m.caseKey()));
        return keys;
    }
};

// The refused deliveries come first, while no ready is held: a wrongly accepted one would show up
// as a record. The same kind of ready is then accepted, which proves that the channel and the
// generation were the reason for the refusals.
TEST_F(WindowsViewerDispatch, ChannelsAndGenerations) {
    // A ready on "pointer-fast" is dropped.
    deliver(ControlMessage{ControlMessage::Ready{ready()}}, true);
    EXPECT_FALSE(v->readyRecord());
    // The peer of an earlier attempt changes nothing.
    v->handleControlMessage(ControlMessage{ControlMessage::Ready{ready()}}, false, UUID::random(), peer);
    EXPECT_FALSE(v->readyRecord());
    deliver(ControlMessage{ControlMessage::Ready{ready()}});
    ASSERT_TRUE(v->readyRecord());
    EXPECT_EQ(v->readyRecord()->geometry.epoch, Fixture::kEpoch);
    // A gone peer: nothing.
    std::weak_ptr<WindowsControlChannel> gone;
    // A lock message that got through would end the session with a failure text, so an empty
    // failure shows that it was dropped.
    v->handleControlMessage(ControlMessage{ControlMessage::LockState{true}}, false, v->generation, gone);
    // Here * yields the optional inside the viewer's property, and EXPECT_FALSE checks that this
    // optional is empty. Reading the text itself takes a second *.
    EXPECT_FALSE(*v->failure);
}

TEST_F(WindowsViewerDispatch, ReportAcknowledgementsOnlyOffPointerFast) {
    Kaldrevian::S1ReportAck ack{sessionID, Fixture::kEpoch, UUID::random(), 1, true};
    // The pending entry is made by hand to match the acknowledgement in session, epoch, report id
    // and number. With everything matching, the channel flag alone decides between the two
    // deliveries.
    v->s1ReportSender.pending = Kaldrevian::S1ReportEntry{sessionID, Fixture::kEpoch, ack.reportID, 1, "x"};
    deliver(ControlMessage{ControlMessage::ReportAck{ack}}, true);
    EXPECT_FALSE(v->s1ReportSender.acknowledgement);
    deliver(ControlMessage{ControlMessage::ReportAck{ack}}, false);
    EXPECT_TRUE(v->s1ReportSender.acknowledgement);
}

// Each refusal below is compared with a reply count that must not move. The valid pings are sent
// before the later refusals, so silence there cannot come from a setup that never answers.
TEST_F(WindowsViewerDispatch, S2PingsAndFallback) {
    // Must be set before the ready arrives: a ready with S2 version 1 is refused while S2 is not
    // accepted, as ReadyTable shows.
    v->s2Accepted = true;
    auto r = ready();
    r.windowsS2Version = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    ASSERT_TRUE(v->readyRecord());
    // Pings are matched against this offer's id. The first ping carries a random id and gets no
    // reply; the same ping with this id is answered.
    v->zorvikStreamOffer = Fixture::offer("s2");
    // Taking the ready already sent a releaseAll input. Without clearing, the empty check after
    // the stale ping would fail.
    peer->sent.clear();
    peer->sentBytes.clear();
    WindowsS2Control ping;
    ping.sessionID = sessionID;
    ping.epoch = Fixture::kEpoch;
    ping.offerID = UUID::random(); // stale
    ping.kind = "ping";
    ping.sequence = 5;
    deliver(ControlMessage{ControlMessage::S2Control{ping}});
    EXPECT_TRUE(peer->sent.empty());
    ping.offerID = v->zorvikStreamOffer->id;
    deliver(ControlMessage{ControlMessage::S2Control{ping}});
    deliver(ControlMessage{ControlMessage::S2Control{ping}}); // answered every time
    // Sent bytes are grouped by channel label, so this also fixes the channel on which pongs
    // leave.
    ASSERT_EQ(peer->sentBytes["control-reliable"].size(), 2u);
    // The raw text is checked, not a decoded record, because the exact wire form matters: the
    // reply echoes sequence 5, and the fields a pong does not use must be left out altogether, not
    // written as null.
    const std::string& pong = peer->sentBytes["control-reliable"][0];
    EXPECT_TRUE(pong.starts_with(R"({"windowsS2Control":{"_0":{)")) << pong;
    EXPECT_NE(pong.find(R"("kind":"pong")"), std::string::npos) << pong;
    EXPECT_NE(pong.find(R"("sequence":5)"), std::string::npos) << pong;
    for (const char* key : {"\"retired\"", "\"received\"", "\"waiting\"", "\"recovery\""})
        EXPECT_EQ(pong.find(key), std::string::npos) << key << " in " << pong;
    // A fallback without a receiver to agree: no answer.
    ping.kind = "fallback";
    // The counts are filled in so that the message is a complete fallback. The total stays at the
    // two pongs from before.
    ping.retired = 3;
    ping.received = 3;
    deliver(ControlMessage{ControlMessage::S2Control{ping}});
    EXPECT_EQ(peer->sentBytes["control-reliable"].size(), 2u);
    // Another kind: dropped. And without S2 accepted nothing is answered.
    ping.kind = "feedback";
    deliver(ControlMessage{ControlMessage::S2Control{ping}});
    v->s2Accepted = false;
    // Back to the kind that was answered twice above, with the matching offer id still set, so the
    // silence now comes from s2Accepted alone.
    ping.kind = "ping";
    deliver(ControlMessage{ControlMessage::S2Control{ping}});
    EXPECT_EQ(peer->sentBytes["control-reliable"].size(), 2u);
}

// Follows one run through its possible answers. The steps build on each other: the applied result
// leaves an active run, which the busy answer then has to clear.
TEST_F(WindowsViewerDispatch, Comparisons) {
    auto r = ready();
    r.windowsComparisonVersion = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    ASSERT_TRUE(v->readyRecord());
    WindowsComparisonRequest request{sessionID, Fixture::kEpoch, UUID::random(), UUID::random(), "begin", false};
    // Copies the whole comparison state out, changes it and assigns it back. The request is
    // captured by reference, so giving it a new id and calling this again makes the new id the
    // pending one.
    auto pending = [&] {
        auto state = *v->comparison;
        state.setPending(request);
        v->comparison = state;
    };
    pending();
    // Each field repeats the pending request, apart from the version. Changing the version from 2
    // to 1 is then the one difference between the dropped and the accepted result.
    WindowsComparisonResult result;
    result.version = 2;
    result.sessionID = sessionID;
    result.requestID = request.requestID;
    result.runID = request.runID;
    result.action = "begin";
    result.epoch = Fixture::kEpoch;
    result.status = "applied";
    deliver(ControlMessage{ControlMessage::ComparisonResult{result}});
    EXPECT_TRUE(v->comparison->comparisonPending); // version 2: dropped
    result.version = 1;
    deliver(ControlMessage{ControlMessage::ComparisonResult{result}});
    EXPECT_FALSE(v->comparison->comparisonPending);
    EXPECT_EQ(v->comparison->comparisonActiveRun, request.runID);
    EXPECT_TRUE(v->comparison->comparisonResult);
    // "begin" / "busy" clears both.
    request.requestID = UUID::random();
    // A new request for the same run, while that run is still active from the applied result. Both
    // the pending mark and the active run must be gone after the answer.
    pending();
    result.requestID = request.requestID;
    result.status = "busy";
    deliver(ControlMessage{ControlMessage::ComparisonResult{result}});
    EXPECT_FALSE(v->comparison->comparisonPending);
    EXPECT_FALSE(v->comparison->comparisonActiveRun);
    // An interruption "restoreFailed" keeps the run.
    request.requestID = UUID::random();
    // The busy answer left no active run, so the run found after the interruption cannot be a
    // leftover of the first request.
    pending();
    WindowsComparisonInterrupted interruption;
    interruption.sessionID = sessionID;
    interruption.epoch = Fixture::kEpoch;
    interruption.runID = request.runID;
    interruption.reason = "timeout";
    interruption.status = "restoreFailed";
    deliver(ControlMessage{ControlMessage::ComparisonInterrupted{interruption}});
    EXPECT_TRUE(v->comparison->comparisonRestoreUnconfirmed);
    EXPECT_EQ(v->comparison->comparisonActiveRun, request.runID);
    // The status picks this text: the PC could not confirm that its former settings were restored.
    EXPECT_EQ(v->comparison->comparisonInterrupted, std::optional<std::string>("컴퓨터의 원래 설정 복원을 확인하지 못했어요."));
}

// Two kinds of status with different rules: game-pad statuses are compared with the last one held
// and with the input counter, while an input source status has to answer an outstanding request.
TEST_F(WindowsViewerDispatch, GamepadAndInputSourceStatuses) {
    auto r = ready();
    r.desktopInputVersion = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    ASSERT_TRUE(v->readyRecord());
    // Sets the upper end of what a game-pad status may acknowledge. With 10 here, 5 is accepted
    // and 11 is refused; once 5 is held, 4 is refused as older and a second 5 replaces the first.
    v->sequence = 10;
    Kaldrevian::RemoteGamepadStatus pad{sessionID, Fixture::kEpoch, 5, Kaldrevian::PadOutput::native, true, "first"};
    deliver(ControlMessage{ControlMessage::GamepadStatus{pad}});
    ASSERT_TRUE(*v->gamepadStatus);
    pad.message = "same sequence";
    deliver(ControlMessage{ControlMessage::GamepadStatus{pad}});
    EXPECT_EQ(v->gamepadStatus.get()->message, "same sequence"); // equal replaces
    // The message text changes with each attempt, so the text still held tells which status was
    // last accepted.
    pad.sequence = 4;
    pad.message = "older";
    deliver(ControlMessage{ControlMessage::GamepadStatus{pad}});
    EXPECT_EQ(v->gamepadStatus.get()->message, "same sequence");
    pad.sequence = 11; // above the viewer's input counter
    pad.message = "ahead";
    deliver(ControlMessage{ControlMessage::GamepadStatus{pad}});
    EXPECT_EQ(v->gamepadStatus.get()->message, "same sequence");
    pad.sequence = 0; // not valid
    deliver(ControlMessage{ControlMessage::GamepadStatus{pad}});
    // Sequence 5 is still held after the refusals of 4, 11 and 0.
    EXPECT_EQ(v->gamepadStatus.get()->sequence, 5u);

    Kaldrevian::RemoteInputSourceStatus source;
    source.sessionID = sessionID;
    source.epoch = Fixture::kEpoch;
    source.sequence = 7;
    source.succeeded = true;
    // Marks request 7 as outstanding. The status with sequence 7 is accepted and uses the request
    // up, so the field is empty afterwards.
    v->sourceRequestSequence = 7;
    deliver(ControlMessage{ControlMessage::InputSourceStatus{source}});
    EXPECT_TRUE(*v->desktopSourceStatus);
    EXPECT_FALSE(v->sourceRequestSequence);
    // After a releaseAll the outstanding request is gone: a late answer is dropped.
    v->desktopSourceStatus = std::nullopt;
    // Request 8 is made outstanding before the epoch changes. Its answer below carries the right
    // sequence and the new epoch, so the cleared request is the one thing that makes it fail.
    v->sourceRequestSequence = 8;
    auto next = ready();
    next.desktopInputVersion = 1;
    next.geometry.epoch = Fixture::kOtherEpoch;
    deliver(ControlMessage{ControlMessage::Ready{next}}); // a new epoch releases all held input
    EXPECT_FALSE(v->sourceRequestSequence);
    source.sequence = 8;
    source.epoch = Fixture::kOtherEpoch;
    deliver(ControlMessage{ControlMessage::InputSourceStatus{source}});
    EXPECT_FALSE(*v->desktopSourceStatus);
}

// Harmless messages first, then the lock that ends the session. The checks that the session is
// still there before the lock show that neither lock state false nor a foreign session id stops
// it.
TEST_F(WindowsViewerDispatch, LockStateAndSessionEnd) {
    std::vector<WindowsRemoteOutcome> outcomes;
    v->outcomeObserver = [&](WindowsRemoteOutcome o) { outcomes.push_back(o); };
    deliver(ControlMessage{ControlMessage::Ready{ready()}});
    deliver(ControlMessage{ControlMessage::LockState{false}});
    EXPECT_FALSE(*v->failure);
    EXPECT_TRUE(v->session);
    // Another session's end: nothing.
    deliver(ControlMessage{ControlMessage::SessionEnded{UUID::random()}});
    EXPECT_TRUE(v->session);
    // Opened just before the decisive message, so the log line checked below belongs to this lock.
    Platform::LogCapture log;
    deliver(ControlMessage{ControlMessage::LockState{true}});
    EXPECT_EQ(*v->failure, std::optional<std::string>("컴퓨터가 잠겨 공유를 종료했습니다."));
    EXPECT_TRUE(v->hostLocked);
    EXPECT_EQ(*v->status, "연결 종료");
    // The failure text goes to the user interface, while the log shows <private> in its place. The
    // source_line value is part of the expected log output here and in the other failure tests.
    EXPECT_TRUE(log.contains("session_failure source_line=1488 category=other detail=<private>"));
    // Comparing the whole list also proves that the outcome was reported once.
    EXPECT_EQ(outcomes, std::vector<WindowsRemoteOutcome>{WindowsRemoteOutcome::policyDenied});
    EXPECT_FALSE(v->session);
    // The observer refers to the local list, which is gone by the time TearDown stops the viewer.
    v->outcomeObserver = nullptr;
}

// The PC's end message completes a pending endSession if it names this session. One for another
// session leaves the wait running, and the timeout completes it instead.
TEST_F(WindowsViewerDispatch, SessionEndedStopsAndAnotherWaitsForTheTimeout) {
    auto r = ready();
    r.supportsSessionEnd = true;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    Platform::LogCapture log;
    int done = 0;
    v->endSession([&] { ++done; });
    deliver(ControlMessage{ControlMessage::SessionEnded{UUID::random()}});
    EXPECT_EQ(done, 0);
    // Virtual time, so the test does not really wait. The step is long enough to pass the timeout;
    // the callback count goes from 0 to 1, and the log names the timeout as the reason.
    loop().advance(Platform::seconds(2.1));
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(log.contains("session_stop reason=end_ack_timeout"));
}

// Here the viewer did not ask for the end. The PC's message alone stops the session, and the
// reason logged is the same as for a requested stop.
TEST_F(WindowsViewerDispatch, SessionEndedForThisSession) {
    deliver(ControlMessage{ControlMessage::Ready{ready()}});
    Platform::LogCapture log;
    deliver(ControlMessage{ControlMessage::SessionEnded{sessionID}});
    EXPECT_FALSE(v->session);
    EXPECT_TRUE(log.contains("session_stop reason=requested"));
}

// The track id, epoch, mode and connection all fit, so the background flag is the single
// difference between the two deliveries.
TEST_F(WindowsViewerDispatch, VideoTimingOnlyWhileShownAndConnected) {
    auto r = ready();
    r.windowsVideoStatisticsVersion = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    v->requestedMode = "sillWebRTC";
    v->zorvikStreamTrackID = std::optional<std::string>("video-1");
    SenderVideoTiming timing;
    // The track and the epoch repeat the shown stream and the accepted ready, so the timing
    // belongs to the current picture.
    timing.trackID = "video-1";
    timing.windowsEpoch = Fixture::kEpoch;
    timing.windowsSampleSeconds = 1;
    v->connected = true;
    v->backgrounded = true;
    deliver(ControlMessage{ControlMessage::VideoTiming{timing}});
    // A timing that arrives in the background is dropped, not kept for later: nothing is stored
    // until it is delivered again in the foreground.
    EXPECT_FALSE(v->videoStatistics.latest);
    v->backgrounded = false;
    deliver(ControlMessage{ControlMessage::VideoTiming{timing}});
    EXPECT_TRUE(v->videoStatistics.latest);
}

// One row for each reason to refuse a ready, and a last row that changes nothing and must be
// accepted. That row proves that the common setup is valid and the refusals come from the change
// each row makes.
TEST_F(WindowsViewerDispatch, ReadyTable) {
    const std::string settings = "컴퓨터의 영상 설정 규격이 일치하지 않습니다.";
    const std::string sharing = "컴퓨터 공유 상태를 확인하지 못했습니다.";
    const std::string track = "영상 세션 정보가 일치하지 않습니다.";
    // arrange may alter the viewer, the ready or both before delivery. An empty failure means the
    // ready must be accepted, and site is then not read; otherwise site is the source_line value
    // expected in the log.
    struct Row {
        std::string name;
        std::function<void(WindowsViewer&, SessionReady&)> arrange;
        std::optional<std::string> failure;
        unsigned site = 0;
    };
    // The first two rows show that the S2 version and the viewer's acceptance must agree in both
    // directions. An unknown lock state is refused just like a locked screen.
    const std::vector<Row> rows{
        {"S2 version while S2 was not accepted", [](WindowsViewer&, SessionReady& r) { r.windowsS2Version = 1; }, settings, 1466},
        {"no S2 version while S2 was accepted", [](WindowsViewer& v, SessionReady&) { v.s2Accepted = true; }, settings, 1466},
        {"screen locked", [](WindowsViewer&, SessionReady& r) { r.screenLocked = true; }, sharing, 1473},
        {"screen lock unknown", [](WindowsViewer&, SessionReady& r) { r.screenLocked = std::nullopt; }, sharing, 1473},
        {"extension without keyboard 2",
         [](WindowsViewer&, SessionReady& r) {
             // Keyboard version 1 with extension version 1 is refused.
             // KeyboardContractWithinASession shows version 2 with the same extension being
             // accepted.
             r.windowsKeyboardVersion = 1;
             r.windowsKeyboardExtensionVersion = 1;
         },
         sharing, 1473},
        {"another track than the offer's", [](WindowsViewer& v, SessionReady&) { v.zorvikStreamOffer = Fixture::offer(); v.zorvikStreamOffer->trackID = "other"; },
         track, 1475},
        {"taken", [](WindowsViewer&, SessionReady&) {}, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused ready ends the session, so each row needs a new viewer. TearDown comes first
        // because the test framework has already run SetUp once; the viewer of the last row is
        // left to the framework's own TearDown.
        TearDown();
        SetUp();
        auto r = ready();
        // Write access is offered in all rows, before arrange runs. The accepted row must end with
        // the right in force, and the refused rows must end without it.
        r.capabilities.fileWrite = true;
        r.windowsFileTransferVersion = 1;
        row.arrange(*v, r);
        // A new capture for each row keeps a line logged by an earlier row from satisfying this
        // one.
        Platform::LogCapture log;
        deliver(ControlMessage{ControlMessage::Ready{r}});
        if (row.failure) {
            EXPECT_EQ(*v->failure, row.failure);
            EXPECT_TRUE(log.contains("session_failure source_line=" + std::to_string(row.site) + " category=other"));
            EXPECT_FALSE(v->readyRecord());
            EXPECT_FALSE(v->canWriteFiles()); // the refused ready's rights never took effect
        } else {
            EXPECT_FALSE(*v->failure);
            ASSERT_TRUE(v->readyRecord());
            EXPECT_TRUE(v->canWriteFiles());
            // The offset is the PC's timestamp minus the viewer's wall time. The timestamp was
            // taken from the same virtual clock, which no step here advances, so the expected
            // value is 0.
            EXPECT_EQ(v->clockOffset, r.hostTimestampMS - double(Platform::wallMilliseconds()));
        }
    }
}

TEST_F(WindowsViewerDispatch, EpochsRightsAndKeyboard) {
    auto r = ready();
    r.windowsKeyboardVersion = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    ASSERT_TRUE(v->readyRecord());
    // The first ready is a new epoch: the held input is released.
    EXPECT_EQ(sentKeys(), std::vector<std::string>{"input"});
    // One input event was sent so far, so the first entry is the release caused by the new epoch.
    EXPECT_EQ(peer->inputs()[0].second.kind, InputKind::releaseAll);
    // The same epoch again: nothing released.
    deliver(ControlMessage{ControlMessage::Ready{r}});
    EXPECT_EQ(sentKeys().size(), 1u);
    // A retired track is dropped: not even the file rights change.
    auto retired = r;
    retired.videoTrackID = "old-track";
    retired.capabilities.fileWrite = true;
    retired.windowsFileTransferVersion = 1;
    // The id is marked as retired after the first ready was accepted. The ready that follows
    // offers write access, so rights that stay unchanged show that it was dropped before they were
    // applied.
    v->retiredVideoTracks.insert("old-track");
    deliver(ControlMessage{ControlMessage::Ready{retired}});
    EXPECT_FALSE(v->canWriteFiles());
    EXPECT_FALSE(v->fileCapabilities->fileWrite);
    // A refused ready carrying fileWrite leaves the rights as they were.
    auto locked = retired;
    // Another track id gets this ready past the retired check, which leaves the locked screen as
    // the reason for the refusal.
    locked.videoTrackID = "video-1";
    locked.screenLocked = true;
    deliver(ControlMessage{ControlMessage::Ready{locked}});
    EXPECT_TRUE(*v->failure);
    EXPECT_FALSE(v->canWriteFiles());
}

// The first accepted ready fixes the keyboard contract for the session. Version 2 is acceptable in
// itself, but not after version 1 was negotiated, and the change ends the session.
TEST_F(WindowsViewerDispatch, KeyboardContractWithinASession) {
    auto r = ready();
    r.windowsKeyboardVersion = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    ASSERT_TRUE(v->readyRecord());
    r.windowsKeyboardVersion = 2;
    Platform::LogCapture log;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    EXPECT_EQ(*v->failure, std::optional<std::string>("컴퓨터 공유 상태를 확인하지 못했습니다."));
    EXPECT_TRUE(log.contains("session_failure source_line=1473"));
    // The contract rule itself.
    WindowsViewer& w = *v;
    // The order of these calls matters, because an accepted contract is remembered. Version 3 is
    // refused and leaves nothing behind, version 2 with extension 1 becomes the contract, and
    // version 2 with extension 0 then fails because it differs from it.
    SessionReady k = ready();
    k.windowsKeyboardVersion = 3;
    EXPECT_FALSE(w.negotiateKeyboardContract(k));
    k.windowsKeyboardVersion = 2;
    k.windowsKeyboardExtensionVersion = 1;
    EXPECT_TRUE(w.negotiateKeyboardContract(k)); // stopped: none negotiated
    k.windowsKeyboardExtensionVersion = 0;
    EXPECT_FALSE(w.negotiateKeyboardContract(k));
}

TEST_F(WindowsViewerDispatch, InputClockSamples) {
    auto r = ready();
    r.windowsInputClockVersion = 1;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    ASSERT_TRUE(v->readyRecord());
    // The ready sent the first probe.
    ASSERT_TRUE(v->inputClock.pending);
    // Copied, because the sample must quote the probe's request id after the pending entry may
    // have changed.
    const auto probe = v->inputClock.pending->probe;
    // Puts 20 virtual milliseconds between the probe and its answer, so the round trip is not
    // zero.
    loop().advance(Platform::milliseconds(20));
    WindowsInputClockSample sample{sessionID, Fixture::kEpoch, probe.requestID, Platform::wallMilliseconds(),
                                   Platform::wallMilliseconds(), std::nullopt, std::nullopt};
    // In the background the sample is not taken.
    v->backgrounded = true;
    deliver(ControlMessage{ControlMessage::ClockSample{sample}});
    EXPECT_FALSE(v->inputClockAvailable);
    // An ignored sample must not use up the probe. The same sample is accepted further down, which
    // works because the request is still pending.
    EXPECT_TRUE(v->inputClock.pending);
    v->backgrounded = false;
    // Another epoch: not taken either.
    auto other = sample;
    // Only the epoch differs from the good sample, and the viewer is in the foreground again, so
    // the epoch is what refuses it.
    other.epoch = Fixture::kOtherEpoch;
    deliver(ControlMessage{ControlMessage::ClockSample{other}});
    EXPECT_FALSE(v->inputClockAvailable);
    deliver(ControlMessage{ControlMessage::ClockSample{sample}});
    EXPECT_TRUE(v->inputClockAvailable);
    // An accepted sample leaves an anchor for the input clock as well as setting the available
    // flag.
    EXPECT_TRUE(v->inputClock.anchor);
}

// The same status is sent three times with one obstacle removed at a time: the ready does not
// offer the curtain, then the status names another session, then both fit.
TEST_F(WindowsViewerDispatch, CurtainStatusOnlyWhenTheReadyOffersIt) {
    auto r = ready();
    deliver(ControlMessage{ControlMessage::Ready{r}});
    Kaldrevian::CurtainStatus status{sessionID, true, std::nullopt};
    deliver(ControlMessage{ControlMessage::CurtainState{status}});
    EXPECT_FALSE(v->curtain.active); // not offered
    r.windowsCurtainVersion = 1;
    r.supportsCurtain = true;
    // A second ready of the same epoch is enough to change what the PC offers; no new session is
    // needed.
    deliver(ControlMessage{ControlMessage::Ready{r}});
    status.sessionID = UUID::random();
    deliver(ControlMessage{ControlMessage::CurtainState{status}});
    EXPECT_FALSE(v->curtain.active); // another session
    status.sessionID = sessionID;
    deliver(ControlMessage{ControlMessage::CurtainState{status}});
    EXPECT_TRUE(v->curtain.active);
}

// Recovery needs a connected viewer, the current generation, an open control channel and a session
// that is not ending. Each condition is broken on its own.
TEST_F(WindowsViewerDispatch, SignalRecoveryNeedsALiveControlChannel) {
    EXPECT_FALSE(v->canRecoverSignal(v->generation)); // not connected
    v->connected = true;
    EXPECT_TRUE(v->canRecoverSignal(v->generation));
    EXPECT_FALSE(v->canRecoverSignal(UUID::random()));
    peer->open = false;
    EXPECT_FALSE(v->canRecoverSignal(v->generation));
    // Opened again before the ending flag is set, so the last refusal is due to that flag alone.
    peer->open = true;
    v->ending = true;
    EXPECT_FALSE(v->canRecoverSignal(v->generation));
}

// Keeping the game pad through a release needs the preserve flag, a viewer in the foreground and
// permission to connect. The test first shows the refusal without the flag, then takes away the
// other two in turn.
TEST_F(WindowsViewerDispatch, GamepadRuleOfAFullRelease) {
    auto r = ready();
    r.supportsGamepad = true;
    deliver(ControlMessage{ControlMessage::Ready{r}});
    v->connected = true;
    EXPECT_FALSE(v->preservesGamepadOnRelease());
    v->preserveGamepadDuringInputRelease = true;
    EXPECT_TRUE(v->preservesGamepadOnRelease());
    v->backgrounded = true;
    EXPECT_FALSE(v->preservesGamepadOnRelease());
    v->backgrounded = false;
    // Replaces the fixture's hook, which returns true, with the foreground state restored first.
    v->canConnect = [] { return false; };
    EXPECT_FALSE(v->preservesGamepadOnRelease());
}

// A viewer with a ready (configuration version 2, display fit 1) and a held
// offer, and the PC's answer on a new epoch for a request made on the old one.
struct WindowsViewerDisplayConfiguration : WindowsViewerDispatch {
    // Shared by the pending request and the answer, so the two match. It belongs to the fixture
    // object and stays the same when a test runs SetUp again.
    const UUID request = UUID::random();
    // Runs the base setup first, because it creates the viewer and peer used here. FitAnswers
    // calls this override by hand and so gets the accepted ready and the held offer back for each
    // row.
    void SetUp() override {
        WindowsViewerDispatch::SetUp();
        v->requestedMode = "sillWebRTC";
        auto r = ready();
        r.windowsConfigurationVersion = 2;
        r.windowsDisplayFitVersion = 1;
        r.capabilities.fileRead = true;
        r.windowsFileTransferVersion = 1;
        deliver(ControlMessage{ControlMessage::Ready{r}});
        ASSERT_TRUE(v->readyRecord());
        // An answer is compared with this held offer: one that repeats its id ends the session,
        // and one with a new id replaces it.
        v->zorvikStreamOffer = Fixture::offer();
        v->zorvikStreamTrackID = std::optional<std::string>("video-1");
    }
    // Builds an answer that is accepted once a matching request is pending. It carries two epochs:
    // requestEpoch names the one the request was made in, and the ready inside it brings the new
    // one.
    WindowsDisplayConfiguration answer(Kaldrevian::DisplayFitResult result = Kaldrevian::DisplayFitResult::matched) const {
        WindowsDisplayConfiguration c;
        c.ready = ready();
        c.ready.geometry.epoch = Fixture::kOtherEpoch;
        c.ready.windowsConfigurationVersion = 2;
        c.ready.windowsDisplayFitVersion = 1;
        c.ready.capabilities.fileRead = true;
        c.ready.windowsFileTransferVersion = 1;
        c.offer = Fixture::offer();
        // Must differ from the held offer's id, otherwise the viewer refuses the answer with a
        // failure.
        c.offer.id = UUID::random();
        c.result = result;
        c.requestEpoch = Fixture::kEpoch;
        c.requestID = request;
        return c;
    }
    // The epoch and the request id are those answer() quotes. The enabled flag tells whether the
    // fit is being switched on or off, which later decides how a restored result counts.
    void pendingFit(bool enabled) {
        v->pendingDisplayFit = WindowsPendingDisplayFit{Fixture::kEpoch, Kaldrevian::DisplayFitSelection{1920, 1080, enabled, std::nullopt},
                                                        0, request};
    }
    // The video counterpart of pendingFit, with the same request id and epoch, so the same
    // answer() serves both kinds of request.
    void pendingVideo() {
        v->pendingVideoConfiguration = WindowsPendingVideoConfiguration{request, Fixture::kEpoch, {1920, 60, 20'000'000, 1}, 0, std::nullopt};
    }
};

// The answer is well formed, and it still changes nothing without a pending request: the first
// epoch stays and the session goes on.
TEST_F(WindowsViewerDisplayConfiguration, NothingPendingIsDropped) {
    deliver(ControlMessage{ControlMessage::DisplayConfiguration{answer()}});
    EXPECT_EQ(v->readyRecord()->geometry.epoch, Fixture::kEpoch);
    EXPECT_FALSE(*v->failure);
}

TEST_F(WindowsViewerDisplayConfiguration, TheHeldOffersIdEndsTheSession) {
    // Without a pending request the answer would be dropped silently, and the check of the offer
    // id would not show.
    pendingFit(true);
    auto c = answer();
    c.offer.id = v->zorvikStreamOffer->id;
    Platform::LogCapture log;
    deliver(ControlMessage{ControlMessage::DisplayConfiguration{c}});
    EXPECT_EQ(*v->failure, std::optional<std::string>("화면 변경 정보를 확인하지 못했습니다."));
    EXPECT_TRUE(log.contains("session_failure source_line=1391 category=other"));
}

// In each row, even a failed one, the viewer takes the new epoch and offer and keeps the session.
// The result decides the notice and whether the fit counts as matched.
TEST_F(WindowsViewerDisplayConfiguration, FitAnswers) {
    struct Row {
        // enabled is what the request asked for, and matched is what lastFitMatched must be
        // afterwards.
        Kaldrevian::DisplayFitResult result;
        bool enabled;
        bool matched;
        std::string notice;
    };
    using R = Kaldrevian::DisplayFitResult;
    // The two restored rows share a notice but differ in the outcome. Going back to the original
    // settings is what was wanted when the fit is switched off, so that counts as matched; with
    // the fit switched on it does not.
    const std::vector<Row> rows{
        {R::matched, true, true, "컴퓨터가 지원하는 화면 비율을 적용했어요."},
        {R::restored, false, true, "컴퓨터의 원래 화면 설정을 사용하고 있어요."},
        {R::restored, true, false, "컴퓨터의 원래 화면 설정을 사용하고 있어요."},
        {R::unavailable, true, false, "컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요."},
        {R::mirrored, true, false, "복제 중인 모니터의 화면 설정은 유지해요."},
        {R::failed, true, false, "컴퓨터 화면 설정을 변경하지 못했어요."},
    };
    for (const auto& row : rows) {
        // The viewer from the previous row has already moved to the other epoch, so each row
        // starts over with a ready of the first epoch.
        TearDown();
        SetUp();
        pendingFit(row.enabled);
        auto c = answer(row.result);
        deliver(ControlMessage{ControlMessage::DisplayConfiguration{c}});
        EXPECT_FALSE(*v->failure);
        EXPECT_FALSE(v->pendingDisplayFit);
        EXPECT_EQ(v->lastFitMatched, row.matched);
        EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>(row.notice));
        // The selection is remembered for unsuccessful results too, with the enabled flag as it
        // was requested.
        ASSERT_TRUE(v->lastDisplayFit);
        EXPECT_EQ(v->lastDisplayFit->enabled, row.enabled);
        EXPECT_EQ(v->readyRecord()->geometry.epoch, Fixture::kOtherEpoch);
        EXPECT_EQ(v->zorvikStreamOffer->id, c.offer.id);
    }
}

TEST_F(WindowsViewerDisplayConfiguration, VideoAnsweredOnAnotherDisplayForgetsTheFit) {
    pendingVideo();
    // Seeds the state of an earlier fit and a confirmed scale. These belong to the former display,
    // and the checks below need something to see being cleared.
    v->lastDisplayFit = Kaldrevian::DisplayFitSelection{1920, 1080, true, std::nullopt};
    v->lastFitMatched = true;
    v->confirmedDesktopScale = std::optional<Kaldrevian::WindowsDesktopScaleChoice>(Kaldrevian::WindowsDesktopScaleChoice{});
    auto c = answer();
    // The geometry names display 2, so display 2 is added to the list as well and the ready agrees
    // with itself.
    c.ready.geometry.displayID = 2;
    c.ready.displays.push_back(Kaldrevian::RemoteDisplay{2, "Second", 1920, 1080});
    deliver(ControlMessage{ControlMessage::DisplayConfiguration{c}});
    EXPECT_FALSE(*v->failure);
    EXPECT_FALSE(v->pendingVideoConfiguration);
    EXPECT_FALSE(*v->confirmedDesktopScale);
    EXPECT_FALSE(v->lastDisplayFit);
    EXPECT_FALSE(v->lastFitMatched);
    EXPECT_FALSE(*v->displayFitNotice);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("선택한 화질과 모니터를 적용했어요."));
    EXPECT_FALSE(v->videoSettingsFailed);
}

// A PC that could not apply the video settings is not a session failure. The viewer sets the
// failed flag and a notice, and the session continues.
TEST_F(WindowsViewerDisplayConfiguration, AFailedVideoAnswer) {
    pendingVideo();
    deliver(ControlMessage{ControlMessage::DisplayConfiguration{answer(Kaldrevian::DisplayFitResult::failed)}});
    EXPECT_TRUE(v->videoSettingsFailed);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("컴퓨터가 설정을 적용하지 못해 이전 영상 설정을 복구했어요."));
    EXPECT_FALSE(*v->failure);
}

TEST_F(WindowsViewerDisplayConfiguration, WithdrawnReadingCallsTheHooks) {
    // Reading was not allowed before, yet the media hook hears of the withdrawal.
    auto caps = v->readyRecord()->capabilities;
    caps.fileRead = false;
    // Sets the current right to false although the accepted ready allowed reading, so the answer
    // withdraws something that was not in force.
    v->fileCapabilities = caps;
    std::vector<std::string> calls;
    // The hook's argument is recorded too, so the expected list fixes its value along with the
    // order of the calls.
    v->filesInvalidated = [&](bool b) { calls.push_back(b ? "files true" : "files false"); };
    v->mediaInvalidated = [&] { calls.push_back("media"); };
    pendingVideo();
    auto c = answer();
    c.ready.capabilities.fileRead = false;
    deliver(ControlMessage{ControlMessage::DisplayConfiguration{c}});
    EXPECT_FALSE(*v->failure);
    EXPECT_EQ(calls, std::vector<std::string>{"media"});
    // Withdrawn while allowed: the files hook too.
    v->fileCapabilities->fileRead = true;
    pendingVideo();
    auto again = answer();
    // The first answer moved the viewer to the other epoch, so this round runs in the opposite
    // direction.
    again.ready.geometry.epoch = Fixture::kEpoch; // back to the first epoch: a change the PC made
    again.requestEpoch = Fixture::kOtherEpoch;
    again.offer.id = UUID::random();
    again.ready.capabilities.fileRead = false;
    // pendingVideo() fills in the first epoch, but this request belongs to the epoch now in force
    // and has to match the answer's requestEpoch.
    v->pendingVideoConfiguration->epoch = Fixture::kOtherEpoch;
    deliver(ControlMessage{ControlMessage::DisplayConfiguration{again}});
    EXPECT_FALSE(*v->failure);
    // The list was not cleared, so its first entry is from the earlier answer. The second answer
    // adds the files hook and then the media hook, in that order.
    EXPECT_EQ(calls, (std::vector<std::string>{"media", "files false", "media"}));
    // The hooks hold this test's list: gone before the fixture's stop calls them.
    v->filesInvalidated = nullptr;
    v->mediaInvalidated = nullptr;
}

// The ready the scripted PC sends on its "control-reliable" data channel
// reaches the dispatcher through the real peer, and the viewer's release of
// held input reaches the PC.
struct WindowsViewerWithPC : ::testing::Test {
    // Runs once, before the first peer of this suite exists, and keeps the connection on the
    // loopback address so it does not depend on the machine's network.
    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }
};

// Runs in real time, without the virtual clock, so each wait has a condition and an upper limit.
// The steps share one connection and depend on each other: first ready, new epoch, then the end.
TEST_F(WindowsViewerWithPC, TheFirstReadyIsTakenAndReleasesHeldInput) {
    ::Testing::TempDir dir("windows-viewer-pc");
    Platform::UserDefaults defaults(dir / "defaults.json");
    // Declared before the host, whose callback appends to it, so it is destroyed after the host.
    std::vector<std::string> records;
    // A PC that offers no own stream: the stream intake is not part of this test.
    ::Testing::ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "standard", .webrtc = true, .sendVideo = false});
    host.onRecord = [&](const std::string& line) { records.push_back(line); };
    auto e = WindowsViewer::Environment::standard(defaults);
    e.decode444Probe = [] { return false; };
    auto v = WindowsViewer::make(std::move(e));
    v->canConnect = [] { return true; };
    v->setVideoMode("sillWebRTC");
    WindowsPairing p;
    p.version = 1;
    p.platform = "windows";
    p.address = "127.0.0.1";
    // The host was given port 0 and picks a free one, so the port can be read from it only now.
    p.port = host.port();
    p.key = host.keyText();
    p.publicKey = host.publicKey();
    v->connectPairing(p);
    // Also ends on a failure, so that a broken connection is reported by the next check without
    // waiting for the full minute.
    ASSERT_TRUE(loop().runUntil([&] { return v->readyRecord() != nullptr || v->failure.get().has_value(); }, Platform::seconds(60)))
        << "no ready";
    ASSERT_FALSE(*v->failure) << **v->failure;
    EXPECT_EQ(v->readyRecord()->videoTrackID, "pc-screen");
    // The ready reaching the viewer does not mean that its answer has reached the PC. This waits
    // for the other direction.
    ASSERT_TRUE(loop().runUntil(
        [&] {
            for (const auto& r : records)
                if (r.find("releaseAll") != std::string::npos) return true;
            return false;
        },
        Platform::seconds(30)));
    // A display change of the PC: a ready of a new epoch releases the held input again.
    auto releases = [&] {
        std::size_t n = 0;
        // Each comparison adds 0 or 1, so this counts the records that mention a release.
        for (const auto& r : records) n += r.find("releaseAll") != std::string::npos;
        return n;
    };
    // Taken before the new ready is sent, so the later check asks for one more release than
    // before, whatever the first ready caused.
    const std::size_t before = releases();
    ASSERT_TRUE(host.sendReadyWithNewEpoch());
    ASSERT_TRUE(loop().runUntil([&] { return v->readyRecord()->geometry.epoch == host.readyEpoch(); }, Platform::seconds(30)));
    ASSERT_TRUE(loop().runUntil([&] { return releases() > before; }, Platform::seconds(30)));
    // The PC ends the session: the viewer stops with "requested".
    Platform::LogCapture log;
    // Copied now, because the session pointer is empty once the viewer has stopped.
    const std::string id = v->session->sessionID().uuidString();
    ASSERT_TRUE(host.sendControlJSON(R"({"sessionEnded":{"_0":")" + id + R"("}})"));
    ASSERT_TRUE(loop().runUntil([&] { return !v->session; }, Platform::seconds(30)));
    // No first frame is expected, because the host was set up to send no video.
    EXPECT_TRUE(log.contains("session_stop reason=requested connected=true first_frame=false"));
    EXPECT_FALSE(*v->failure);
    // The condition is never true, so this runs the loop for 200 ms and lets work left over from
    // the stop finish while the viewer and the host still exist.
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
}

// The lock message of LockStateAndSessionEnd again, this time as JSON over a real data channel,
// with the same text, flag and log line expected.
TEST_F(WindowsViewerWithPC, ALockedPCEndsTheSession) {
    ::Testing::TempDir dir("windows-viewer-pc");
    Platform::UserDefaults defaults(dir / "defaults.json");
    ::Testing::ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "standard", .webrtc = true, .sendVideo = false});
    auto e = WindowsViewer::Environment::standard(defaults);
    e.decode444Probe = [] { return false; };
    auto v = WindowsViewer::make(std::move(e));
    v->canConnect = [] { return true; };
    v->setVideoMode("sillWebRTC");
    WindowsPairing p{1, "windows", "127.0.0.1", host.port(), host.keyText(), host.publicKey()};
    v->connectPairing(p);
    ASSERT_TRUE(loop().runUntil([&] { return v->readyRecord() != nullptr || v->failure.get().has_value(); }, Platform::seconds(60)));
    ASSERT_FALSE(*v->failure);
    // Opened after the connection is up, so messages from connecting are not in the capture.
    Platform::LogCapture log;
    ASSERT_TRUE(host.sendControlJSON(R"({"lockState":{"_0":true}})"));
    ASSERT_TRUE(loop().runUntil([&] { return v->failure.get().has_value(); }, Platform::seconds(30)));
    EXPECT_EQ(*v->failure, std::optional<std::string>("컴퓨터가 잠겨 공유를 종료했습니다."));
    EXPECT_TRUE(v->hostLocked);
    EXPECT_TRUE(log.contains("session_failure source_line=1488 category=other"));
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
}

} // namespace
