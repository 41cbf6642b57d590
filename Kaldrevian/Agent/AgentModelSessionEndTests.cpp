// The host's teardown of a session: the failure report, what a session held,
// the account session's release at the account fixture over real TLS, the
// assistance connection, and the stop of sharing.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/RecordingDisplayFit.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Rendezvous/CloudSignalPipe.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

using Testing::RecordingDisplayFit;

class SessionEndTest : public Testing::AgentViewerHome {
protected:
    std::shared_ptr<RecordingDisplayFit> fit = std::make_shared<RecordingDisplayFit>();

    void make() {
        model = makeModel();
        drain();
        model->desktopDisplayFit = fit;
    }
    // A session approved but without its peer yet.
    void sessionWithoutPeer(const UUID& id = UUID::random()) {
        model->session = AuthenticatedSession::make(DeviceIdentity::load(true), id, true);
    }
    void connect() {
        make();
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
    }
    static std::optional<std::string> failureLog() { return OperationalDiagnostics::shared().lastFailureLog.get(); }
    static void clearFailureLog() { OperationalDiagnostics::shared().storeFailureLog("-"); }
    static bool endsWith(const std::optional<std::string>& text, const std::string& tail) {
        return text && text->size() >= tail.size() && text->compare(text->size() - tail.size(), tail.size(), tail) == 0;
    }
    void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
};

TEST_F(SessionEndTest, TheFailureLogLineBeforeAPeer) {
    make();
    const auto id = *UUID::parse("ABCDEF12-3456-4789-8ABC-DEF012345678");
    struct Case {
        const char* failure;
        bool session;
        const char* line;
    } cases[] = {
        {"host_locked", true, "session=abcdef12 role=host phase=before_peer failure=host_locked"},
        {"capture_failed", true, "session=abcdef12 role=host phase=before_peer failure=capture_failed"},
        {"signaling_closed", true, "session=abcdef12 role=host phase=before_peer failure=signaling_closed"},
        {"session_failure", true, "session=abcdef12 role=host phase=before_peer failure=session_failure"},
        {"heartbeat_timeout", true, "session=abcdef12 role=host phase=before_peer failure=session_failure"},
        {"host_locked\nsession=x", true, "session=abcdef12 role=host phase=before_peer failure=session_failure"},
        {"capture_failed", false, "session=unassigned role=host phase=before_peer failure=capture_failed"},
        {"anything", false, "session=unassigned role=host phase=before_peer failure=session_failure"},
    };
    for (const auto& c : cases) {
        clearFailureLog();
        if (c.session) sessionWithoutPeer(id);
        model->endSession("연결 종료", std::string(c.failure));
        EXPECT_TRUE(endsWith(failureLog(), std::string("\n") + c.line)) << c.failure << ": " << failureLog().value_or("");
        EXPECT_FALSE(model->session);
    }
    // Without a failure nothing is logged.
    clearFailureLog();
    sessionWithoutPeer(id);
    model->endSession("연결 종료", std::nullopt);
    EXPECT_TRUE(endsWith(failureLog(), "\n-"));
}

TEST_F(SessionEndTest, WithAPeerTheFailureGoesToThePeersReportUnchanged) {
    connect();
    Platform::Json::Value report;
    viewer.hostPeer->onUnexpectedEnd = [&](const Platform::Json::Value& r) { report = r; };
    clearFailureLog();
    model->endSession("연결 종료", std::string("custom_cause"));
    EXPECT_EQ(viewer.hostPeer->recordedAttempt(), std::optional<std::string>("custom_cause"));
    ASSERT_TRUE(report.find("cause"));
    EXPECT_EQ(report.find("cause")->asString(), "custom_cause");
    // The attempt record's numbers and switches are JSON numbers and Booleans.
    EXPECT_EQ(report.find("elapsedMs")->kind(), Platform::Json::Value::Kind::int64);
    EXPECT_TRUE(report.find("connected")->isBool());
    EXPECT_TRUE(report.find("controlOpen")->isBool());
    EXPECT_EQ(report.find("buffered")->kind(), Platform::Json::Value::Kind::int64);
    EXPECT_TRUE(endsWith(failureLog(), "\n-")) << "no failure log line";
}

TEST_F(SessionEndTest, WhatTheSessionHeldIsReleased) {
    connect();
    model->monitorFrameFloor = 30;
    model->pendingMonitor = std::pair<std::uint32_t, std::weak_ptr<NativePeer>>{3, viewer.hostPeer};
    model->captureUnavailable = true;
    model->remoteUnlockNotice = std::string("n");
    model->liveLockInputActive = true;
    model->liveLockInputSequence = 4;
    model->viewerPresence.lastSeen = 1;
    model->endingSessionID = viewer.sessionID;
    model->activeCloudKey = std::string("k");
    const UUID focus = model->focusHintGeneration, fitGeneration = model->fitGeneration;
    model->endSession("연결 종료", std::nullopt);
    EXPECT_FALSE(model->session);
    EXPECT_FALSE(model->endingSessionID);
    EXPECT_FALSE(model->monitorFrameFloor);
    EXPECT_FALSE(model->pendingMonitor);
    EXPECT_FALSE(model->captureUnavailable);
    EXPECT_FALSE(model->remoteUnlockNotice);
    EXPECT_FALSE(model->liveLockInputActive);
    EXPECT_EQ(model->liveLockInputSequence, 0u);
    EXPECT_FALSE(model->viewerPresence.lastSeen);
    EXPECT_FALSE(model->viewerPresenceTimer.isActive());
    EXPECT_FALSE(model->lockStateTimer.isActive());
    EXPECT_FALSE(model->lastReportedLockState);
    EXPECT_FALSE(model->activeCloudKey);
    EXPECT_NE(model->focusHintGeneration, focus);
    EXPECT_NE(model->fitGeneration, fitGeneration);
    EXPECT_FALSE(model->frames->peer());
    EXPECT_FALSE(model->manual.get()) << "the account connection is closed";
    EXPECT_TRUE(viewer.connection->isClosed);
    EXPECT_EQ(model->status.get(), "연결 종료");
    // The capture stop and the display restore follow after the session.
    ASSERT_TRUE(loop().runUntil([&] { return !fit->restores.empty(); }, seconds(5)));
    EXPECT_EQ(fit->restores[0], std::pair(viewer.sessionID, std::string("session_disconnect")));
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_EQ(model->status.get(), "연결 종료");
}

TEST_F(SessionEndTest, AFailedRestoreAfterTheSessionIsShown) {
    make();
    fit->answer = DisplayFitResult::failed;
    const UUID id = UUID::random();
    sessionWithoutPeer(id);
    model->endSession("연결 종료", std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return !fit->restores.empty(); }, seconds(5)));
    drain();
    EXPECT_EQ(model->status.get(), "Mac 화면 설정 복원 실패 · 디스플레이 설정을 확인해 주세요.");
}

TEST_F(SessionEndTest, TwoEndsInARowAreHarmlessAndTheSecondSchedulesTheIdleStop) {
    make();
    model->sharing = true;
    sessionWithoutPeer();
    model->endSession("연결 종료", std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return !fit->restores.empty(); }, seconds(5)));
    drain();
    model->captureActive = true; // capture still running while hosting waits
    const UUID generation = model->idleCaptureGeneration;
    model->endSession("연결 종료", std::nullopt);
    EXPECT_NE(model->idleCaptureGeneration, generation);
    EXPECT_TRUE(model->idleCaptureTask) << "the idle capture stop is scheduled";
    settle();
    EXPECT_EQ(fit->restores.size(), 1u) << "no restore without a session";
}

TEST_F(SessionEndTest, AnAssistanceSessionEndsItsConnection) {
    struct Case {
        const char* what;
        bool assistanceActive, manualIsAssistance, stopsAssistance;
    } cases[] = {
        {"assistance active", true, false, true},
        {"the manual connection is the assistance one", false, true, true},
        {"an account manual connection", false, false, false},
    };
    for (const auto& c : cases) {
        make();
        auto connection = std::make_shared<::Testing::ManualConnectionDouble>();
        model->manual = connection;
        if (c.manualIsAssistance) model->assistanceManual = connection;
        model->assistanceActive = c.assistanceActive;
        model->assistanceConnection->running = true;
        model->sharing = true;
        model->sharingOnlyForAssistance = true;
        sessionWithoutPeer();
        model->endSession("코드 연결을 종료했어요.", std::nullopt);
        EXPECT_TRUE(connection->isClosed) << c.what;
        EXPECT_FALSE(model->manual.get()) << c.what;
        EXPECT_FALSE(model->assistanceActive.get()) << c.what;
        EXPECT_FALSE(model->assistanceManual.lock()) << c.what;
        EXPECT_EQ(!model->assistanceConnection->running.get(), c.stopsAssistance) << c.what;
        // Hosting started only for the code connection ends with it.
        EXPECT_EQ(!model->sharing.get(), c.stopsAssistance) << c.what;
        drain();
    }
}

TEST_F(SessionEndTest, StopSharingOnlyWhileSharingAndNotBusy) {
    make();
    sessionWithoutPeer();
    model->busy = true;
    model->sharing = true;
    Platform::runBlocking(model->stopSharing("캡처 중단"));
    EXPECT_TRUE(model->session) << "busy: nothing";
    model->busy = false;
    model->sharing = false;
    Platform::runBlocking(model->stopSharing("캡처 중단"));
    EXPECT_TRUE(model->session) << "not sharing: nothing";
    model->sharing = true;
    model->captureActive = true;
    Platform::runBlocking(model->stopSharing("캡처 중단"));
    EXPECT_FALSE(model->session);
    EXPECT_EQ(model->status.get(), "캡처 중단");
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_TRUE(model->sharing.get()) << "sharing stays on";
    EXPECT_FALSE(model->busy.get());
}

// The account session's release, at the account fixture.
class CloudReleaseTest : public SessionEndTest {
protected:
    ::Testing::ServiceOrigin origin;
    void SetUp() override {
        SessionEndTest::SetUp();
        auto key = DeviceIdentity::load(*keychain);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Platform::Json::Value(origin.baseURL()));
    }
    size_t releases() {
        size_t n = 0;
        for (const auto& r : origin.account().requests())
            if (r.method == "DELETE" && r.path.rfind("/v1/sessions", 0) == 0) ++n;
        return n;
    }
    void endWithPipe(const std::string& recordID) {
        sessionWithoutPeer();
        auto pipe = std::make_shared<CloudSignalPipe>(nullptr, recordID, Bytes{});
        model->cloudPipe = pipe;
        model->endSession("연결 종료", std::nullopt);
        EXPECT_TRUE(pipe->closed);
        EXPECT_FALSE(model->cloudPipe);
    }
};

TEST_F(CloudReleaseTest, OneReleaseForAPlainRecordID) {
    make();
    ASSERT_TRUE(model->cloud->isSignedIn());
    endWithPipe("rec_01-AB");
    ASSERT_TRUE(loop().runUntil([&] { return releases() >= 1; }, seconds(10)));
    settle(500);
    EXPECT_EQ(origin.account().requests("DELETE", "/v1/sessions/rec_01-AB").size(), 1u);
    EXPECT_EQ(releases(), 1u);
}

TEST_F(CloudReleaseTest, NoReleaseForAnIDThatWouldChangeTheRequest) {
    make();
    ASSERT_TRUE(model->cloud->isSignedIn());
    for (const std::string& id : std::vector<std::string>{"a/b", "..", "a?b=1", "a#b", std::string(129, 'a'), "", "a b"}) {
        endWithPipe(id);
    }
    // A plain one after them shows the refused ones would have arrived by then.
    endWithPipe(std::string(128, 'a'));
    ASSERT_TRUE(loop().runUntil([&] { return releases() >= 1; }, seconds(10)));
    settle(500);
    EXPECT_EQ(releases(), 1u);
    EXPECT_EQ(origin.account().requests("DELETE", "/v1/sessions/" + std::string(128, 'a')).size(), 1u);
}

TEST_F(CloudReleaseTest, AFailedReleaseIsNotRetried) {
    make();
    ::Testing::AccountFixture::Scripted failing;
    failing.status = 500;
    origin.account().script("DELETE", "/v1/sessions/rec1", failing);
    endWithPipe("rec1");
    ASSERT_TRUE(loop().runUntil([&] { return releases() >= 1; }, seconds(10)));
    settle(1000);
    EXPECT_EQ(releases(), 1u);
}

} // namespace
} // namespace Kaldrevian
