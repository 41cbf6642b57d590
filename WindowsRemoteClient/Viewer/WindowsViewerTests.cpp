/*
 * Tests the viewer's life outside the stream: construction, stopping and ending an attempt, S1
 * reports, support records, failure texts and stored video modes. The fixture gives each test a
 * virtual clock, settings in a temporary directory and, through attach, a real session whose peer
 * records what is sent. Time moves when a test advances the loop, so timeouts are checked without
 * waiting. Tests that need a ready record set it themselves after attach.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

#include "testing/FakeWindowsControlChannel.h"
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

// The WebRTC peer needs a PC on the other end: this stand-in is the session's
// peer and its control channel, so what the viewer sends can be read as bytes.
struct ChannelPeer : WindowsSessionPeer, Testing::FakeWindowsControlChannel {
    int closes = 0;
    void receiveSignal(const std::string&, const Bytes&) override {}
    void close() override { ++closes; }
    void setTag(const std::string&) override {}
};

// Builds the expected support tag: the first eight characters of the generation's UUID in lower
// case.
std::string lowerTag(const UUID& id) {
    std::string t = id.uuidString().substr(0, 8);
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

struct WindowsViewerLifecycle : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    Testing::TempDir dir{"windows-viewer"};
    // Members are built in the order they are declared, so dir has to stay above this line, which
    // uses its path.
    std::unique_ptr<Platform::UserDefaults> defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
    std::optional<double> refresh = 60;
    bool lowPower = false;
    bool decodes444 = false;
    std::shared_ptr<ChannelPeer> peer;

    void TearDown() override {
        // Lets work that is due finish and then discards the rest, so that nothing left in the
        // loop runs after the fixture is gone.
        loop().advance(Platform::seconds(1));
        loop().discardAll();
    }
    std::shared_ptr<WindowsViewer> make() {
        auto e = WindowsViewer::Environment::standard(*defaults);
        // Screen rate and low power are read from the fixture at each call, so a test can change
        // them after make.
        e.screenRefreshRate = [this] { return refresh; };
        e.lowPowerMode = [this] { return lowPower; };
        // The probe answers from its own queue, so it gets a copy rather than a view of the
        // fixture's field. A test has to set decodes444 before it calls make.
        e.decode444Probe = [d = decodes444] { return d; };
        return WindowsViewer::make(std::move(e));
    }
    // A real session whose peer is the stand-in above, as after an accepted hello.
    std::shared_ptr<AuthenticatedSession> attach(WindowsViewer& v) {
        auto session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(),
                                                  [this](const WindowsPeerRequest&) -> std::shared_ptr<WindowsSessionPeer> {
                                                      // The session creates its peer through this factory,
                                                      // and the fixture keeps a second reference to it.
                                                      // Before attach the field is null, which is why
                                                      // sentKeys checks it.
                                                      peer = std::make_shared<ChannelPeer>();
                                                      return peer;
                                                  });
        auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
        SignalHello h;
        h.sessionID = session->sessionID();
        // The hello carries the same public key that acceptHello is given below, so the two agree.
        h.publicKey = pc.publicKey();
        h.nonce = UUID::random();
        h.name = "Zorvik Windows";
        session->acceptHello(h, pc.publicKey(), {});
        v.session = session;
        // connected stays false after attach; tests that want a connected viewer set it
        // themselves.
        v.hasPeer = true;
        return session;
    }
    std::vector<std::string> sentKeys() const {
        // Each message becomes "key@label", such as "input@control-reliable", so one comparison
        // covers kind, channel and order.
        std::vector<std::string> keys;
        if (peer)
            for (const auto& [label, m] : peer->sent) keys.push_back(std::string(m.caseKey()) + "@" + label);
        return keys;
    }
    void advance(double s) { loop().advance(Platform::seconds(s)); }
};

TEST_F(WindowsViewerLifecycle, Construction) {
    decodes444 = true;
    auto v = make();
    EXPECT_FALSE(v->connected);
    EXPECT_TRUE(v->interactive);
    EXPECT_EQ(*v->status, "기기에 연결");
    EXPECT_EQ(*v->connectionName, "컴퓨터");
    EXPECT_EQ(*v->receivedResolution, "—");
    EXPECT_EQ(*v->realtimeStatus, "수신 대기 중");
    EXPECT_EQ(*v->latencySummary,
              "연결 왕복 RTT 미측정\n인코딩 미측정 · 전송 대기 미측정\n디코딩 미측정 · 표시 요청 대기 미측정\n전체 화면 지연 미측정");
    EXPECT_EQ(*v->videoMode, "s2"); // nothing stored
    // Until an owner sets canConnect the answer is no, and acceptStreamOffer would end the attempt
    // on it.
    EXPECT_FALSE(v->canConnect());
    EXPECT_EQ(v->requestedMode, "standard");
    EXPECT_EQ(v->requestedProductMode, "standard");
    EXPECT_EQ(v->videoSettings->longEdge, 2560);
    EXPECT_EQ(v->videoSettings->fps, 60);
    EXPECT_EQ(v->videoSettings->bitrate, 10'000'000);
    EXPECT_EQ(v->automaticVideoLimits->bitrate, 10'000'000);
    EXPECT_TRUE(v->userAutomaticBitrate);
    EXPECT_TRUE(v->keepScreenAwake);
    EXPECT_TRUE(v->sessionModes->screenEnabled);
    EXPECT_TRUE(v->sessionModes->wantsScreen);
    EXPECT_FALSE(v->sessionModes->lastSent);
    EXPECT_EQ(v->inputClock.burstRemaining, 3);
    EXPECT_FALSE(v->inputClock.nextProbe); // minus infinity: at once
    EXPECT_FALSE(v->hostPointer.localInputAt);
    EXPECT_TRUE(std::isinf(v->automaticFeedback.lastSent) && v->automaticFeedback.lastSent < 0);
    EXPECT_FALSE(v->session);
    EXPECT_FALSE(v->hasPeer);
    EXPECT_TRUE(v->supportSteps.empty());
    EXPECT_EQ(v->lifecycleLog.subsystem(), "com.telvorani.kaldrevian.windows");
    EXPECT_EQ(v->lifecycleLog.category(), "SessionLifetime");
    // The 4:4:4 probe answers from its queue, and the main actor publishes it.
    EXPECT_TRUE(loop().runUntil([&] { return *v->canDecode444; }, Platform::seconds(30)));
}

TEST_F(WindowsViewerLifecycle, ProbeAnswerForAViewerThatIsGoneIsDropped) {
    decodes444 = true;
    // The only strong reference is the temporary returned by make, so the viewer is gone at the
    // end of the statement while its probe may still be running.
    std::weak_ptr<WindowsViewer> weak;
    { weak = make(); }
    EXPECT_TRUE(weak.expired());
    // Gives the late answer 200 milliseconds to arrive; the test passes if nothing touches the
    // dead viewer.
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
}

// Walks through the result codes: 0 without a session or ready record, 2 when the report version
// is not 1, 3 when the entry could not be delivered, and 1 once the PC has confirmed it.
TEST_F(WindowsViewerLifecycle, ReportOutcomes) {
    auto v = make();
    auto run = [&](UUID id) {
        std::optional<int> result;
        // The coroutine takes what it needs as parameters, because those are kept in its frame.
        // Captures would belong to the lambda object, which may be gone when the coroutine
        // resumes.
        auto body = [](std::shared_ptr<WindowsViewer> v, UUID id, std::optional<int>& out) -> Platform::Task<void> {
            std::string payload = "entry";
            out = co_await v->submitS1Report(id, 1, std::move(payload));
        };
        Platform::spawn(body(v, id, result));
        // Gives up after 400 steps of 0.05, which is 20 virtual seconds, so a missing result fails
        // the comparison instead of hanging.
        for (int i = 0; i < 400 && !result; ++i) advance(0.05);
        return result;
    };
    EXPECT_EQ(run(UUID::random()), 0); // no session
    attach(*v);
    EXPECT_EQ(run(UUID::random()), 0); // no ready
    auto r = Fixture::ready();
    v->ready = r;
    EXPECT_EQ(run(UUID::random()), 2); // version absent
    r.s1ReportVersion = 2;
    v->ready = r;
    EXPECT_EQ(run(UUID::random()), 2);
    // None of the outcomes so far may have put anything on the channel.
    EXPECT_TRUE(peer->sent.empty());
    // Version 1 and a channel that takes nothing: not delivered.
    r.s1ReportVersion = 1;
    v->ready = r;
    peer->open = false;
    EXPECT_EQ(run(UUID::random()), 3);
    // The PC saves it.
    peer->open = true;
    std::optional<int> result;
    // Written out instead of using run, because the acknowledgement has to be given between the
    // send and the result.
    const UUID id = UUID::random();
    auto body = [](std::shared_ptr<WindowsViewer> v, UUID id, std::optional<int>& out) -> Platform::Task<void> {
        std::string payload = "entry";
        out = co_await v->submitS1Report(id, 7, std::move(payload));
    };
    Platform::spawn(body(v, id, result));
    // Stops as soon as the entry is sent, at the latest after 0.4 virtual seconds.
    for (int i = 0; i < 40 && peer->sent.empty(); ++i) advance(0.01);
    ASSERT_FALSE(peer->sent.empty());
    EXPECT_EQ(peer->sent[0].first, "control-reliable");
    auto* entry = peer->sent[0].second.as<ControlMessage::ReportEntry>();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->_0.sequence, 7);
    // The epoch comes from the ready record, not from the caller.
    EXPECT_EQ(entry->_0.epoch, Fixture::kEpoch);
    // The answer is built from the entry that was really sent, so its identifiers match.
    v->s1ReportSender.receive(S1ReportAck::answering(entry->_0, true));
    for (int i = 0; i < 400 && !result; ++i) advance(0.05);
    EXPECT_EQ(result, 1);
}

// A setting that was never stored counts as on, and the viewer picks up a stored change without
// being made again.
TEST_F(WindowsViewerLifecycle, AutomaticKeyboard) {
    auto v = make();
    EXPECT_TRUE(v->automaticKeyboardEnabled());
    defaults->set("viewer.automaticKeyboard", Platform::Json::Value(false));
    EXPECT_FALSE(v->automaticKeyboardEnabled());
    defaults->set("viewer.automaticKeyboard", Platform::Json::Value(true));
    EXPECT_TRUE(v->automaticKeyboardEnabled());
}

// Fields are first given values that differ from their defaults, so a reset and a kept value can
// be told apart.
TEST_F(WindowsViewerLifecycle, StopResetsTheAttemptAndKeepsWhatItMust) {
    auto v = make();
    v->startSupportRecord("lan");
    v->setFailure(std::string("연결 실패"));
    v->status = std::string("컴퓨터 연결 중…");
    v->connectionName = std::string("책상 PC");
    v->interactive = false;
    v->muted = true;
    v->videoMode = std::string("testS");
    v->requestedMode = "realtimeHEVC";
    v->requestedProductMode = "testS";
    v->initialFilesOnly = true;
    v->canDecode444 = true;
    v->keyboardModifiers = std::set<std::uint16_t>{16};
    v->connected = true;
    v->ending = false;
    v->hostLocked = true;
    v->sequence = 9;
    v->anonymousPublicKey = Bytes(32, 1);
    v->retiredVideoTracks.insert("old");
    v->videoSettings = WindowsVideoSettings{1920, 30, 5'000'000, std::nullopt};
    // Copied after setFailure, which may add a step of its own.
    const auto steps = v->supportSteps;

    Platform::LogCapture log;
    // The stop must issue a new generation; callbacks that carry the old one are dropped by that
    // comparison.
    const UUID before = v->generation;
    v->stop("requested"); // no session: no stop line
    EXPECT_NE(v->generation, before);
    EXPECT_FALSE(log.contains("session_stop"));
    EXPECT_EQ(*v->failure, std::optional<std::string>("연결 실패"));
    EXPECT_EQ(*v->status, "기기에 연결");
    EXPECT_FALSE(v->connected);
    EXPECT_FALSE(v->hostLocked);
    EXPECT_EQ(v->sequence, 0u);
    EXPECT_FALSE(v->anonymousPublicKey);
    EXPECT_TRUE(v->retiredVideoTracks.empty());
    EXPECT_EQ(v->videoSettings->longEdge, 2560);
    // Not reset by a stop.
    EXPECT_EQ(*v->connectionName, "책상 PC");
    EXPECT_FALSE(v->interactive);
    EXPECT_TRUE(v->muted);
    EXPECT_EQ(*v->videoMode, "testS");
    EXPECT_EQ(v->requestedMode, "realtimeHEVC");
    EXPECT_EQ(v->requestedProductMode, "testS");
    EXPECT_TRUE(v->initialFilesOnly);
    EXPECT_TRUE(v->canDecode444);
    // The stop's release could not go (no session), and the next PC holds
    // nothing: the published set goes with the sender's record.
    EXPECT_TRUE(v->keyboardModifiers->empty());
    EXPECT_EQ(v->supportSteps, steps);

    // With a session: the line with the state at the stop, and the PC is told.
    auto session = attach(*v);
    // attach leaves this false, so it is set for the stop line to report connected=true.
    v->connected = true;
    const UUID second = v->generation;
    v->stop("requested");
    EXPECT_NE(v->generation, second);
    ASSERT_TRUE(log.contains("session_stop reason=requested connected=true first_frame=false"));
    // The text was found above; this loop checks that each such record also carries the expected
    // subsystem and category.
    for (const auto& r : log.records())
        if (r.event == "session_stop") {
            EXPECT_EQ(r.subsystem, "com.telvorani.kaldrevian.windows");
            EXPECT_EQ(r.category, "SessionLifetime");
        }
    // Exactly one message: the PC is told once that the session ends.
    ASSERT_EQ(peer->sentBytes["control-reliable"].size(), 1u);
    EXPECT_EQ(peer->sentBytes["control-reliable"][0], R"({"endSession":{"_0":")" + session->sessionID().uuidString() + R"("}})");
    EXPECT_FALSE(v->session);
    EXPECT_TRUE(session->isClosed());
    EXPECT_FALSE(v->hasPeer);
}

// The display is made once with the viewer and outlives every attempt: a stop
// brings its picture limit back to 2 and takes back every callback the attempt
// installed, so a late picture of the old attempt reaches no one.
TEST_F(WindowsViewerLifecycle, StopResetsTheDisplaysLimitAndCallbacks) {
    auto v = make();
    ASSERT_TRUE(v->zorvikStreamDisplay);
    // A second reference to the same object, kept to prove that the stop does not replace the
    // display.
    const auto display = v->zorvikStreamDisplay;
    display->setPictureLimit(4);
    // Each slot gets a harmless function, so that finding it empty later proves the stop cleared
    // it.
    display->onFrame = [](int, int, const std::string&) {};
    display->onNeedsKeyframe = [] {};
    display->onFailure = [](const std::string&) {};
    display->onPresentationFailure = [](const std::string&, const UUID&) {};
    display->onPacingStatus = [](const std::string&) {};
    display->onMeasuredFailure = [](const std::string&, const UUID&) {};
    display->onMeasuredNeedsKeyframe = [](const UUID&) {};
    v->stop("requested");
    EXPECT_EQ(v->zorvikStreamDisplay, display) << "one display for the viewer's life";
    {
        // The limit is shared with the display's thread and is read under its lock.
        std::lock_guard guard(display->lock);
        EXPECT_EQ(display->requestedPictureLimit, 2);
    }
    EXPECT_FALSE(display->onFrame);
    EXPECT_FALSE(display->onNeedsKeyframe);
    EXPECT_FALSE(display->onFailure);
    EXPECT_FALSE(display->onPresentationFailure);
    EXPECT_FALSE(display->onPacingStatus);
    EXPECT_FALSE(display->onMeasuredFailure);
    EXPECT_FALSE(display->onMeasuredNeedsKeyframe);
}

// A PC that cannot acknowledge the end is not waited for: the completion runs inside endSession
// and the loop is not advanced.
TEST_F(WindowsViewerLifecycle, EndWithoutAcknowledgementStopsAtOnce) {
    auto v = make();
    attach(*v);
    v->ready = Fixture::ready(); // no supportsSessionEnd, modes not negotiated
    Platform::LogCapture log;
    int called = 0;
    v->endSession([&] { ++called; });
    EXPECT_EQ(called, 1); // before endSession returned
    EXPECT_TRUE(log.contains("session_stop reason=requested connected=false first_frame=false"));
    EXPECT_FALSE(v->ending);
    EXPECT_FALSE(v->session);
}

// The completion must be held back until the PC answers or two seconds pass. It is checked just
// before, at 1.9 seconds, and just after, at 2.1.
TEST_F(WindowsViewerLifecycle, EndWithAcknowledgementWaitsTwoSeconds) {
    auto v = make();
    auto session = attach(*v);
    auto r = Fixture::ready();
    r.supportsSessionEnd = true;
    v->ready = r;
    Platform::LogCapture log;
    // A list rather than a count, so that the order of the two completions is checked as well.
    std::vector<int> calls;
    v->endSession([&] { calls.push_back(1); });
    EXPECT_TRUE(v->ending);
    // The held input is released first.
    EXPECT_EQ(sentKeys(), (std::vector<std::string>{"input@control-reliable", "endSession@control-reliable"}));
    ASSERT_EQ(peer->inputs().size(), 1u);
    // Keys and buttons held on the PC have to be let go while the session can still carry input,
    // which is why the release comes before endSession.
    EXPECT_EQ(peer->inputs()[0].second.kind, InputKind::releaseAll);
    EXPECT_EQ(peer->sentBytes["control-reliable"].back(), R"({"endSession":{"_0":")" + session->sessionID().uuidString() + R"("}})");
    // A second end while waiting: kept, not sent again.
    v->endSession([&] { calls.push_back(2); });
    EXPECT_EQ(sentKeys().size(), 2u);
    advance(1.9);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(v->ending);
    advance(0.2);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_TRUE(log.contains("session_stop reason=end_ack_timeout connected=false first_frame=false"));
    EXPECT_FALSE(v->ending);
    // The stop while ending sends no second endSession (only its release).
    EXPECT_EQ(sentKeys(), (std::vector<std::string>{"input@control-reliable", "endSession@control-reliable", "input@control-reliable"}));
    // Goes well past the limit to show that a completion is not called twice.
    advance(3);
    EXPECT_EQ(calls.size(), 2u);
}

// Negotiated modes would call for an acknowledgement, but with the channel closed the request
// cannot be sent, so there is nothing to wait for and the completion runs at once.
TEST_F(WindowsViewerLifecycle, EndWithNegotiatedModesAndAClosedChannel) {
    auto v = make();
    attach(*v);
    auto modes = *v->sessionModes;
    modes.negotiated = true;
    v->sessionModes = modes;
    peer->open = false;
    int called = 0;
    v->endSession([&] { ++called; });
    EXPECT_EQ(called, 1);
    EXPECT_TRUE(peer->sent.empty());
}

// A stop during the wait runs the completion itself and cancels the timeout.
TEST_F(WindowsViewerLifecycle, AStopBeforeTheAcknowledgementCancelsTheWait) {
    auto v = make();
    attach(*v);
    auto r = Fixture::ready();
    r.supportsSessionEnd = true;
    v->ready = r;
    Platform::LogCapture log;
    int called = 0;
    v->endSession([&] { ++called; });
    v->stop("requested"); // as the PC's sessionEnded does
    EXPECT_EQ(called, 1);
    // Passes the two-second limit, where a timer left running would have called the completion
    // again.
    advance(3);
    EXPECT_EQ(called, 1);
    EXPECT_FALSE(log.contains("end_ack_timeout"));
}

// The record keeps the latest 48 steps, each with its time since the start. A new failure text
// adds a step and sends one report with private parts removed.
TEST_F(WindowsViewerLifecycle, SupportRecord) {
    auto v = make();
    std::vector<std::string> reports;
    v->localFailure = [&](const std::string& r) { reports.push_back(r); };
    v->startSupportRecord("lan");
    EXPECT_EQ(v->supportTag, lowerTag(v->generation));
    EXPECT_EQ(v->supportTag.size(), 8u);
    ASSERT_EQ(v->supportSteps.size(), 1u);
    EXPECT_EQ(v->supportSteps[0], "+0ms start route=lan");
    // 12.5 milliseconds, chosen to show that the time is cut to 12 and not rounded to 13.
    advance(0.0125);
    v->recordSupportStep("one");
    EXPECT_EQ(v->supportSteps[1], "+12ms one"); // truncated
    // With the start step and "one" this makes 49, one over the limit, so the start step drops out
    // and "one" becomes the first.
    for (int i = 2; i <= 48; ++i) v->recordSupportStep("step " + std::to_string(i));
    ASSERT_EQ(v->supportSteps.size(), 48u);
    EXPECT_EQ(v->supportSteps.front(), "+12ms one");
    EXPECT_TRUE(v->supportSteps.back().ends_with("ms step 48"));

    // Mixes a token, a long run of characters, a link with a login and a link with a query, so
    // that each kind of redaction is exercised in one report.
    v->supportSignal = "Authorization: Bearer abcDEF123.xyz signal=" + std::string(64, 'a') +
                       " at https://user:pw@relay.example/x and wss://relay.example/socket?token=abc";
    v->setFailure(std::string("원격 기기가 연결을 종료했습니다."));
    v->setFailure(std::string("원격 기기가 연결을 종료했습니다.")); // the same text: no second report
    ASSERT_EQ(reports.size(), 1u);
    // The failure step is added at the end and the oldest goes, so the count stays at 48.
    EXPECT_EQ(v->supportSteps.size(), 48u);
    EXPECT_TRUE(v->supportSteps.back().ends_with("ms failed category=control_channel_closed"));
    const auto& report = reports[0];
    EXPECT_EQ(report.substr(0, report.find('\n')), "session=" + v->supportTag + " role=viewer target=Windows");
    EXPECT_EQ(report.find("+12ms one"), std::string::npos); // pushed out by the failure step
    EXPECT_NE(report.find("failed category=control_channel_closed"), std::string::npos);
    EXPECT_NE(report.find("<redacted>"), std::string::npos);
    // Searches for fragments, not whole values, so a secret that was removed only in part is still
    // noticed.
    for (const char* secret : {"abcDEF123", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "user:pw", "token=abc"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;
    // A new text reports again; clearing the failure does not.
    v->setFailure(std::string("Session signature failed"));
    v->setFailure(std::nullopt);
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("failed category=signal_signing_failed"), std::string::npos);
    // No support record: no report.
    auto quiet = make();
    quiet->localFailure = [&](const std::string& r) { reports.push_back(r); };
    quiet->setFailure(std::string("x"));
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(*quiet->failure, std::optional<std::string>("x"));
}

TEST_F(WindowsViewerLifecycle, DiagnosticIsFiltered) {
    auto v = make();
    v->setFailureDiagnostic("hex " + std::string(64, 'f') + " end");
    EXPECT_EQ(*v->failureDiagnostic, std::optional<std::string>("hex <redacted> end"));
    // Short mixed words such as "ab12" stay; it is the 64-character run above that is replaced.
    EXPECT_EQ(WindowsViewer::redactedEvidence("plain words stay, short ab12 too"), "plain words stay, short ab12 too");
    EXPECT_EQ(WindowsViewer::redactedEvidence("Authorization: Bearer abc.def"), "Authorization: Bearer <redacted>");
    EXPECT_EQ(WindowsViewer::redactedEvidence("see https://relay.example/path ok"), "see https://relay.example/path ok");
    // The query makes the difference: the same kind of link without one is kept in the line above.
    EXPECT_EQ(WindowsViewer::redactedEvidence("see https://relay.example/p?x=1 ok"), "see <redacted> ok");
}

// The category depends on an exact text or a fixed prefix: the recovery text counts only with the
// space after its last dot. The user text is chosen separately. A protocol word in any letter case
// is replaced by the update advice, and a viewer hello error gets the advice on a newer app even
// though it contains "sdp".
TEST(WindowsViewerFailureTexts, CategoryAndUserText) {
    const std::string update = "컴퓨터와 연결을 유지하지 못했어요. 앱을 업데이트한 뒤 다시 연결해 주세요.";
    const std::string newer = "이 연결에는 최신 컴퓨터 앱이 필요해요. 앱을 업데이트한 뒤 다시 연결해 주세요.";
    struct Row {
        std::string message, category, text;
    };
    const std::vector<Row> rows{
        {"화면 연결 복구 시간 초과 · ICE 3", "transport_recovery_timeout", "화면 연결 복구 시간 초과 · ICE 3"},
        {"화면 연결 복구 시간 초과 · ", "transport_recovery_timeout", "화면 연결 복구 시간 초과 · "},
        {"화면 연결 복구 시간 초과 ·", "other", "화면 연결 복구 시간 초과 ·"},
        {"원격 기기가 연결을 종료했습니다.", "control_channel_closed", "원격 기기가 연결을 종료했습니다."},
        {"원격 기기가 연결을 종료했습니다", "other", "원격 기기가 연결을 종료했습니다"},
        {"Windows 영상 연결이 종료됐습니다.", "video_channel_closed", "Windows 영상 연결이 종료됐습니다."},
        {"Session signature failed", "signal_signing_failed", "Session signature failed"},
        {"Invalid control payload", "invalid_control_payload", "Invalid control payload"},
        {"지원하지 않는 영상 전송 설정입니다.", "unsupported_video_transport", "지원하지 않는 영상 전송 설정입니다."},
        {"The wEbRtC stack stopped", "other", update},
        {"SILL frame", "other", update},
        {"ZorvikStream ended", "other", update},
        {"HEVC", "other", update},
        {"opus", "other", update},
        {"SCTP closed", "other", update},
        {"dtls alert", "other", update},
        {"bad SDP", "other", update},
        {"Invalid Windows viewer hello: sdp", "other", newer},
        {"Invalid windows viewer hello", "other", "Invalid windows viewer hello"},
        {"연결 실패", "other", "연결 실패"},
    };
    // The message is printed on a mismatch, since the rows have no names.
    for (const auto& r : rows) {
        EXPECT_EQ(WindowsViewer::failureCategory(r.message), r.category) << r.message;
        EXPECT_EQ(WindowsViewer::failureText(r.message), r.text) << r.message;
    }
}

// Follows the stored mode through a choice, a restore, a restart and a later change in the
// settings. Product names and transport names differ: "testS" is what is stored, "realtimeHEVC" is
// what is requested.
TEST_F(WindowsViewerLifecycle, VideoModeChoicesAndRestores) {
    const Bytes pcKey(32, 7);
    auto v = make();
    // The key has to be there before the restore, because the per-PC settings prefix is derived
    // from it.
    v->anonymousPublicKey = pcKey;
    v->restoreVideoMode();
    ASSERT_TRUE(v->modePreferenceKey);
    const std::string prefix = *v->modePreferenceKey;
    EXPECT_EQ(*v->videoMode, "s2");
    // "standard" is stored as "sillWebRTC", globally and for the PC.
    v->setVideoMode("standard");
    EXPECT_EQ(defaults->string("viewer.testS.windows.mode"), "sillWebRTC");
    EXPECT_EQ(defaults->string(prefix + ".testS.mode"), "sillWebRTC");
    EXPECT_EQ(*v->videoMode, "standard");
    v->restoreVideoMode();
    // The shown mode changes from "standard" to the stored name once it is read back.
    EXPECT_EQ(*v->videoMode, "sillWebRTC");
    v->applyRequestedVideoMode();
    EXPECT_EQ(v->requestedMode, "sillWebRTC");
    EXPECT_FALSE(*v->videoTransportNotice);

    // The low-latency mode in the same run: it wins and is stored for the PC.
    v->setVideoMode("realtimeHEVC");
    v->restoreVideoMode();
    // The low-latency choice comes back under its product name.
    EXPECT_EQ(*v->videoMode, "testS");
    EXPECT_EQ(defaults->string(prefix + ".testS.mode"), "testS");
    // Set to true so that the next call can be seen to clear it: a new request starts without an
    // accepted S2.
    v->s2Accepted = true;
    v->applyRequestedVideoMode();
    EXPECT_EQ(v->requestedProductMode, "testS");
    EXPECT_EQ(v->requestedMode, "realtimeHEVC");
    EXPECT_FALSE(v->s2Accepted);
    EXPECT_EQ(*v->videoTransportNotice, std::optional<std::string>("저지연 HEVC · 디코딩 측정값과 연결 상태에 맞춰 화질을 조절해요."));

    // A restart: the low-latency mode does not survive.
    auto restarted = make();
    // A second viewer with the same settings and key plays the part of a restart. The PC's entry
    // still says "testS" at this point, yet that mode is not restored.
    restarted->anonymousPublicKey = pcKey;
    restarted->restoreVideoMode();
    EXPECT_EQ(*restarted->videoMode, "sillWebRTC");

    // A default changed in the settings later wins over the PC's mode and
    // over an in-app choice made before it.
    defaults->set(prefix + ".testS.mode", Platform::Json::Value("s2"));
    restarted->setVideoMode("s2");
    // Separates the in-app choice from the settings change in time, since the later one wins.
    advance(5);
    defaults->set("viewer.testS.windows.mode", Platform::Json::Value("sillWebRTC"));
    // The revision holds the time of the change; without a newer one the in-app choice would stay
    // in force.
    defaults->set(".testS.mode.next.revision", Platform::Json::Value(Platform::wallSecondsSince1970()));
    restarted->restoreVideoMode();
    EXPECT_EQ(*restarted->videoMode, "sillWebRTC");
}

// Without a key there is no per-PC entry, and the global value alone carries the choice.
TEST_F(WindowsViewerLifecycle, NoKeyStoresNothingPerPC) {
    auto v = make();
    v->restoreVideoMode();
    EXPECT_FALSE(v->modePreferenceKey);
    v->setVideoMode("sillWebRTC");
    EXPECT_EQ(defaults->string("viewer.testS.windows.mode"), "sillWebRTC");
    v->restoreVideoMode();
    EXPECT_EQ(*v->videoMode, "sillWebRTC");
    // A key that is not 32 bytes gives no prefix either.
    v->anonymousPublicKey = Bytes(31, 1);
    EXPECT_FALSE(v->preferenceHostKey());
    // Neither is a mode that is neither standard nor an own stream saved.
    v->setVideoMode("bogus");
    // The earlier value is still there, so the unknown mode was not written.
    EXPECT_EQ(defaults->string("viewer.testS.windows.mode"), "sillWebRTC");
}

// The rates on offer depend on the PC's list, the requested mode, the screen and low power.
// Without a ready record the three rates 30, 60 and 120 are offered.
TEST_F(WindowsViewerLifecycle, OfferedFrameRates) {
    auto v = make();
    EXPECT_EQ(v->offeredFrameRates(), (std::vector<std::int64_t>{30, 60, 120}));
    auto r = Fixture::ready();
    // The result is empty, although 60 is in the list and is a rate the viewer knows: the list is
    // refused as a whole.
    r.windowsVideoFrameRates = std::vector<std::int64_t>{60, 45};
    v->ready = r;
    EXPECT_TRUE(v->offeredFrameRates().empty());
    // Given out of order; the result is sorted.
    r.windowsVideoFrameRates = std::vector<std::int64_t>{120, 30, 60};
    v->ready = r;
    EXPECT_EQ(v->offeredFrameRates(), (std::vector<std::int64_t>{30, 60, 120}));
    v->requestedMode = "realtimeHEVC";
    // A screen that reports slightly less than 120 still counts as a 120 screen.
    refresh = 119.88;
    EXPECT_EQ(v->offeredFrameRates(), (std::vector<std::int64_t>{30, 60, 120}));
    // Low power takes away 120 even though the screen could show it.
    lowPower = true;
    EXPECT_EQ(v->offeredFrameRates(), (std::vector<std::int64_t>{30, 60}));
    lowPower = false;
    refresh = std::nullopt; // no screen: 60
    EXPECT_EQ(v->offeredFrameRates(), (std::vector<std::int64_t>{30, 60}));
    // A rate of zero is treated like a missing screen and gives 60.
    refresh = 0;
    EXPECT_EQ(v->screenMaximumFPS(), 60);
}

TEST_F(WindowsViewerLifecycle, ActiveTrackFollowsTheRequestedMode) {
    auto v = make();
    // The stream's id is set throughout; the requested mode alone decides whether it counts as the
    // active track.
    v->zorvikStreamTrackID = std::optional<std::string>("video-1");
    v->requestedMode = "sillWebRTC";
    EXPECT_EQ(v->activeVideoTrackID(), "video-1");
    v->requestedMode = "standard";
    EXPECT_FALSE(v->activeVideoTrackID()); // no WebRTC track
}

} // namespace
