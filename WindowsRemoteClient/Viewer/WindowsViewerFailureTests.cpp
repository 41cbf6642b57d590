// The one failure path, the video reset and the peer's state: in virtual time
// where clocks matter, and against the scripted PC over loopback webrtcbin
// where the PC's record or its open channels are the evidence.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "testing/ChildProcess.h"
#include "testing/ScriptedWindowsHost.h"

#include <cstdlib>
#include <regex>

using namespace WindowsRemoteClient;
using WindowsRemoteClient::Testing::ViewerAttempt;
using ::Testing::ScriptedWindowsHost;

namespace {

// DiagnosticLines compares this text whole, so it has to equal the viewer's own line character for
// character.
const std::string kNoPeer = "연결 처리: 피어 생성 전 또는 확인 불가";
const std::string kUnexplained =
    "네트워크 원인 미확인: 최근 유효한 측정값이 부족하거나 뚜렷한 이상이 없어 인터넷 속도 문제로 단정할 수 없어요.";
// Expected both inside and outside the foreground grace; only the reconnect flag tells the two
// cases apart.
const std::string kPeerLost = "컴퓨터 연결이 끊겼습니다. 다시 연결해 주세요.";

// Adds nothing to the shared fixture; the separate type only gives these tests their own suite
// name.
struct WindowsViewerFailure : ViewerAttempt {};

// Each row runs one fresh attempt into fail() and checks four results together: the text shown,
// the category logged, whether the outcome observer hears of it, and the support report.
TEST_F(WindowsViewerFailure, FailureTable) {
    // `detail` is what goes into fail() and `shown` what the user should read; they differ only
    // where the text is replaced. The defaults describe a foreground failure that is reported, so
    // only the background row sets `reported`.
    struct Row {
        const char* name;
        std::string detail;
        bool background = false;
        std::string shown, category;
        bool reported = true;
    };
    const std::vector<Row> rows{
        {"control payload", "Invalid control payload", false, "Invalid control payload", "invalid_control_payload"},
        {"video channel", "Windows 영상 연결이 종료됐습니다.", false, "Windows 영상 연결이 종료됐습니다.", "video_channel_closed"},
        {"transport words", "ICE/DTLS handshake failed at 10.0.0.7", false,
         "컴퓨터와 연결을 유지하지 못했어요. 앱을 업데이트한 뒤 다시 연결해 주세요.", "other"},
        {"in the background", "x", true, "x", "other", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        begin(false);
        // Both vectors belong to the fixture and outlive an attempt, so without clearing them the
        // counts below would include earlier rows.
        outcomes.clear();
        reports.clear();
        if (row.background) v->setBackgrounded(true);
        Platform::LogCapture log;
        // 77 is an arbitrary source number; it must come back unchanged in the log line and in the
        // report.
        v->fail(row.detail, v->generation, false, WindowsRemoteOutcome::decoderFatal, 77);
        EXPECT_EQ(*v->failure, std::optional<std::string>(row.shown));
        EXPECT_EQ(*v->status, "연결 종료");
        EXPECT_FALSE(v->session);
        EXPECT_TRUE(log.contains("session_failure source_line=77 category=" + row.category + " detail=<private>"));
        // The third row carries an address in its detail. The log may say that there was a detail,
        // but no captured line may contain the address.
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("10.0.0.7"), std::string::npos) << line;
        // A failure in the background is kept from the outcome observer, yet it still writes its
        // one support report, as the next check requires.
        EXPECT_EQ(outcomes.size(), row.reported ? 1u : 0u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].starts_with("session=" + v->supportTag + " role=viewer target=Windows\n"));
        EXPECT_NE(reports[0].find("ms terminal cause=" + row.category + " connected=false firstFrame=false ready=false source=77\n"),
                  std::string::npos)
            << reports[0];
        EXPECT_NE(reports[0].find("ms failed category="), std::string::npos);
        // Called by hand to end this row's attempt before the next begin(). GoogleTest calls it
        // once more after the body, so it has to cope with an attempt that has already ended.
        TearDown();
    }
}

// Covers both ways a call to fail() can count for less: a generation that is not the current one
// does nothing at all, and a repeated text adds no second report.
TEST_F(WindowsViewerFailure, StaleGenerationsAndRepeats) {
    begin(false);
    {
        Platform::LogCapture log;
        // A random id cannot match the running attempt, so the call must leave no log line, keep
        // the session and tell no observer.
        v->fail("x", UUID::random(), false, WindowsRemoteOutcome::unknown, 5);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(v->session);
    EXPECT_FALSE(*v->failure);
    EXPECT_TRUE(outcomes.empty());
    // The same text again: one report. The policy flag reports policyDenied and marks the lock.
    v->fail("x", v->generation, true, WindowsRemoteOutcome::unknown, 5);
    EXPECT_TRUE(v->hostLocked);
    // The support record is started again before the repeat, so the single report expected below
    // is checked with a newly started record.
    v->startSupportRecord("lan");
    v->fail("x", v->generation, false, WindowsRemoteOutcome::unknown, 5);
    EXPECT_EQ(reports.size(), 1u);
    // The outcome observer, unlike the report, hears both calls. The first was passed `unknown`
    // and arrives as `policyDenied` because its third argument was true.
    EXPECT_EQ(outcomes, (std::vector<WindowsRemoteOutcome>{WindowsRemoteOutcome::policyDenied, WindowsRemoteOutcome::unknown}));
}

// Checks which lines make up the diagnostic in three states: no peer, a peer before the first
// frame, and after the first frame. The network path is cleared each time, because its content
// depends on the machine running the test.
TEST_F(WindowsViewerFailure, DiagnosticLines) {
    // Without a peer. The machine's own network path is left out: its state is not the test's.
    begin(false);
    v->localNetworkPath.reset();
    // Dropping the session takes the peer away, which is what makes the second line `kNoPeer`.
    v->session.reset();
    v->fail("x", v->generation, false, WindowsRemoteOutcome::unknown, 1);
    EXPECT_EQ(*v->failureDiagnostic, std::optional<std::string>(kUnexplained + "\n" + kNoPeer));
    TearDown();
    // The real peer's negotiation summary closes the lines before the first frame.
    begin(true);
    v->localNetworkPath.reset();
    // Read before fail(), because the failure lets go of the session and with it the peer that is
    // being described.
    const std::string summary = native->connectionDiagnostics();
    v->fail("x", v->generation, false, WindowsRemoteOutcome::unknown, 1);
    ASSERT_TRUE(*v->failureDiagnostic);
    // Its first line: the connection, ICE and gathering states.
    EXPECT_TRUE((*v->failureDiagnostic)->starts_with(kUnexplained + "\n" + summary.substr(0, summary.find('\n')) + "\n"))
        << **v->failureDiagnostic;
    TearDown();
    // After the first frame there is no peer line.
    begin(true);
    v->localNetworkPath.reset();
    // Set by hand: the flag alone decides that the peer line is left out, so no picture is needed.
    v->firstFrame = true;
    v->fail("x", v->generation, false, WindowsRemoteOutcome::unknown, 1);
    EXPECT_EQ(*v->failureDiagnostic, std::optional<std::string>(kUnexplained));
}

// The limit is 64 retired tracks. With 63 in place, the first reset retires the current one and
// reaches 64, which is allowed; the second would make 65 and ends the session instead.
TEST_F(WindowsViewerFailure, TheSixtyFifthRetiredTrackEndsTheSession) {
    begin(false);
    v->ready = ready();
    for (int i = 0; i < 63; ++i) v->retiredVideoTracks.insert("old-" + std::to_string(i));
    v->resetVideoKeepingFiles(false);
    EXPECT_FALSE(*v->failure);
    EXPECT_EQ(v->retiredVideoTracks.size(), 64u);
    // A reset within the limit drops the ready record and falls back to the files status without
    // counting as a failure.
    EXPECT_EQ(*v->status, "파일 연결됨");
    EXPECT_FALSE(v->readyRecord());
    // The second reset needs a track id that has not been retired yet; the same id again would not
    // be a 65th entry.
    v->zorvikStreamTrackID = std::optional<std::string>("video-2");
    Platform::LogCapture log;
    v->resetVideoKeepingFiles(false);
    EXPECT_EQ(*v->failure, std::optional<std::string>("화면 연결을 새로 시작해 주세요."));
    EXPECT_TRUE(log.contains("session_failure source_line=202 "));
}

// The trip to the background and back opens a grace period. A peer lost within it shows the usual
// text, but also asks for a reconnect and keeps the loss from the outcome observer.
TEST_F(WindowsViewerFailure, PeerFailureInsideTheGraceAsksToReconnect) {
    begin(false);
    int hooks = 0;
    v->onForegroundTransportRecovery = [&] { ++hooks; };
    // Both calls are needed, in this order: it is the return to the foreground that starts the
    // grace, and five virtual seconds later it must still be running.
    v->setBackgrounded(true);
    v->setBackgrounded(false);
    advance(5);
    Platform::LogCapture log;
    v->peerStateChanged(4);
    EXPECT_EQ(*v->failure, std::optional<std::string>(kPeerLost));
    EXPECT_TRUE(log.contains("session_failure source_line=1631 "));
    EXPECT_TRUE(v->needsForegroundReconnect);
    // The recovery hook has to fire once for one lost peer, or a single loss would start several
    // reconnects.
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(outcomes.empty());
    TearDown();
    // Outside the grace: nothing to recover.
    begin(false);
    // State 5 ends the session with the same text as state 4. This attempt never went to the
    // background, so no reconnect is asked for.
    v->peerStateChanged(5);
    EXPECT_EQ(*v->failure, std::optional<std::string>(kPeerLost));
    EXPECT_FALSE(v->needsForegroundReconnect);
}

// A playback error from another attempt leaves the notice empty. One from the current attempt is
// shown behind a fixed prefix, and neither is treated as a session failure here.
TEST_F(WindowsViewerFailure, PlaybackFailureText) {
    begin(false);
    v->showPlaybackFailure(UUID::random(), "x");
    EXPECT_FALSE(*v->audioNotice);
    v->showPlaybackFailure(v->generation, "장치 없음");
    EXPECT_EQ(*v->audioNotice, std::optional<std::string>("소리 재생: 장치 없음"));
}

// ---- Against the scripted PC.

struct WindowsViewerFailureWithPC : ::testing::Test {
    ::Testing::TempDir dir{"windows-viewer-failure-pc"};
    // Kept in a file inside `dir`, so `dir` has to be declared first: members are built in this
    // order and destroyed in reverse.
    Platform::UserDefaults defaults{dir / "defaults.json"};
    std::vector<std::string> records;
    std::shared_ptr<WindowsViewer> v;

    // The address list is static, so it is set once, before the suite's first peer is made; the
    // link then stays on loopback.
    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }
    void TearDown() override {
        if (v) v->stop("requested");
        v.reset();
        // The predicate is never true, so the loop runs for the full 200 ms. Work still queued
        // after the stop gets its turn while `dir` and `defaults` exist.
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
    }
    static Platform::RunLoop& loop() { return Platform::MainActor::loop(); }
    // Everything the attempt reads is set before connectPairing: `canConnect` because a false
    // answer ends the attempt at its first signal, and the video mode because the hello is built
    // from it.
    void connect(ScriptedWindowsHost& host) {
        host.onRecord = [this](const std::string& line) { records.push_back(line); };
        auto e = WindowsViewer::Environment::standard(defaults);
        // A fixed answer keeps the hello from depending on the decoder of the machine running the
        // test.
        e.decode444Probe = [] { return false; };
        v = WindowsViewer::make(std::move(e));
        v->canConnect = [] { return true; };
        v->setVideoMode("s2");
        v->connectPairing(WindowsPairing{1, "windows", "127.0.0.1", host.port(), host.keyText(), host.publicKey()});
    }
    // Returns false when 60 s pass without the predicate holding, so each caller has to assert the
    // result.
    bool pump(const std::function<bool()>& pred) { return loop().runUntil(pred, Platform::seconds(60)); }
    std::size_t releases() const {
        std::size_t n = 0;
        // The comparison yields 0 or 1, so each record is counted at most once.
        for (const auto& r : records) n += r.find("\"kind\":\"releaseAll\"") != std::string::npos;
        return n;
    }
};

// Runs a real session up to its first picture, then feeds peer states in by hand to check the drop
// and the recovery.
TEST_F(WindowsViewerFailureWithPC, FirstFrameKeyframeAndPeerRecovery) {
    ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2", .webrtc = true});
    connect(host);
    // A failure also ends the wait, here and below, so a broken attempt stops at once and the next
    // line prints its text instead of waiting out the 60 s.
    ASSERT_TRUE(pump([&] { return v->zorvikStreamOffer.has_value() || v->failure.get().has_value(); })) << "no offer";
    ASSERT_FALSE(*v->failure) << **v->failure;
    // What the window's video view does with a new stream; no view here.
    v->zorvikStreamDisplay->attach(nullptr);
    ASSERT_TRUE(pump([&] { return *v->firstFrame || v->failure.get().has_value(); })) << "no first frame";
    ASSERT_FALSE(*v->failure) << **v->failure;
    EXPECT_EQ(*v->receivedResolution, "1280 × 720");
    EXPECT_EQ(*v->status, "연결됨");
    EXPECT_TRUE(*v->connected);
    ASSERT_TRUE(v->readyRecord());
    // The accepted offer asked the PC for a keyframe, signed.
    std::size_t keyframes = 0;
    for (const auto& r : host.received()) keyframes += r.kind == "windows-sill-keyframe";
    EXPECT_GE(keyframes, 1u);
    // The peer drops: every held input is released on the PC, and it recovers.
    const std::size_t before = releases();
    // Only the viewer is told of the drop; the real link stays up. That is why the releaseAll it
    // sends can still arrive and be seen in the PC's records.
    v->peerStateChanged(3);
    EXPECT_EQ(*v->status, "연결을 복구하고 있어요.");
    EXPECT_TRUE(*v->reconnecting);
    EXPECT_FALSE(*v->connected);
    // Compared with the count taken before the drop, since earlier releases may be on record. The
    // lambda after `<<` runs only if the assertion fails, and lists what the PC did receive.
    ASSERT_TRUE(pump([&] { return releases() > before; })) << [&] {
        std::string all;
        for (const auto& r : records) all += r + "\n";
        return all;
    }();
    v->peerStateChanged(2);
    EXPECT_EQ(*v->status, "연결됨");
    EXPECT_FALSE(*v->reconnecting);
}

// The PC offers files but sends no pictures. When the first-picture deadline passes, only the
// screen part may give up; session, peer and files stay.
TEST_F(WindowsViewerFailureWithPC, AFirstPictureTimeoutKeepsAHealthyFilesSession) {
    ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2", .webrtc = true, .sendVideo = false, .filesFolder = (dir / "pc").string()});
    std::filesystem::create_directories(dir / "pc");
    connect(host);
    std::vector<WindowsRemoteOutcome> outcomes;
    v->outcomeObserver = [&](WindowsRemoteOutcome o) { outcomes.push_back(o); };
    // Waits for both channels as well as `connected`, so that the time-out below meets a session
    // that can still carry files.
    ASSERT_TRUE(pump([&] {
        auto native = v->session ? std::dynamic_pointer_cast<NativePeer>(v->session->peer()) : nullptr;
        return (native && native->isFilesChannelOpen() && native->isControlChannelOpen() && *v->connected) ||
               v->failure.get().has_value();
    }));
    ASSERT_FALSE(*v->failure) << **v->failure;
    // The PC's file-session status, as its file side announces it.
    auto m = *v->sessionModes;
    ASSERT_TRUE(m.negotiated);
    // Bears the running session's own id, so that the status belongs to this session and not to
    // some other one.
    m.fileStatus = FileSessionStatus{v->session->sessionID(), false, true, false, true, true, 1, std::nullopt, std::nullopt};
    v->sessionModes = m;
    v->ready = std::nullopt;
    // The time is passed in, so 181 s after the start is tested without waiting. The result is
    // true because the call acted on a deadline.
    EXPECT_TRUE(v->checkTimeouts(v->started + 181));
    EXPECT_FALSE(*v->failure);
    EXPECT_TRUE(v->session);
    EXPECT_EQ(*v->status, "파일 연결됨");
    // The observer hears of the missed picture exactly once and is then let go, as the next check
    // shows.
    EXPECT_EQ(outcomes, std::vector<WindowsRemoteOutcome>{WindowsRemoteOutcome::firstFrameDeadline});
    EXPECT_FALSE(v->outcomeObserver);
    // The time-out text is kept with the paused screen and not in `failure`, which would mean the
    // end of the whole session.
    EXPECT_EQ(v->sessionModes->pausedScreenFailure, std::optional<std::string>("연결 시간이 초과되었습니다."));
    EXPECT_TRUE(v->supportSteps.back().ends_with(" video_unavailable_files_retained"));
    // The paused screen is not timed out again.
    EXPECT_FALSE(v->checkTimeouts(v->started + 400));
}

// The stalled picture from outside: the wire tool asks the host double, as a
// program, to stop its pictures, in a private network namespace.
TEST(WindowsViewerWireToolStall, AStalledPictureEndsTheSessionFromOutside) {
    // A machine that forbids these namespaces skips the test, since that says nothing about the
    // viewer.
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    ::Testing::TempDir dir("windows-viewer-stall");
    // The session ends at the failure; its 40 s leave a slow start room for the stall and its time-out.
    const std::string link = (dir / "stall.link").string();
    // The script exits with 3 if the address cannot be added. It waits up to 300 × 0.1 s = 30 s
    // for a non-empty link file, then runs the viewer. `rc` is saved at once, because the
    // following kill and wait would overwrite `$?`.
    const std::string script = "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
                               "ip link set lo up && ip addr add 10.77.0.1/24 dev lo || exit 3\n"
                               "'" ZORVIK_WINDOWS_HOST_DOUBLE "' --listen 10.77.0.1:0 --link-file '" + link + "' --mode s2 > '" +
                               (dir / "host").string() + "' 2>&1 &\n"
                               "host=$!\n"
                               "i=0; while [ ! -s '" + link + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "'" ZORVIK_WINDOWS_WIRE "' viewer --windows-link '" + link + "' --mode s2 --stall-after 3 --seconds 40\n"
                               "rc=$?\nkill $host\nwait $host\nexit $rc\n";
    ::Testing::Child child({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script}, dir / "out");
    // 30 s for the link file and 40 s for the viewer make 70 s, so 90 s leaves 20 s for starting
    // and closing down.
    auto status = child.wait(std::chrono::seconds(90));
    if (!status) child.kill();
    ASSERT_TRUE(status);
    if (*status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    const std::string out = child.output();
    // The wire tool has to report the failed session through its exit code as well as in its
    // output.
    EXPECT_EQ(*status, 1) << out;
    // The search texts begin and end with a newline so that they match whole lines, and the
    // positions found prove that the picture came before the failure.
    const auto frame = out.find("\nfirst-frame 1280 × 720\n");
    const auto failure = out.find("\nfailure 화면 수신이 멈췄습니다. 다시 연결해 주세요. site=1964\n");
    ASSERT_NE(frame, std::string::npos) << out;
    ASSERT_NE(failure, std::string::npos) << out;
    EXPECT_LT(frame, failure);
    EXPECT_NE(out.find("\noffer "), std::string::npos);
    EXPECT_NE(out.find(" presentation=s2\n"), std::string::npos);
    EXPECT_NE(out.find("\nkeyframe-request\n"), std::string::npos);
    EXPECT_NE(out.find("\nstate 2\n"), std::string::npos);
    // The time-out's support step, on the attempt's own clock: more than 10 s
    // after the pictures stopped 3 s after the first frame, and the display
    // counts as presenting for up to 2 s after the last picture, checked once
    // a second.
    std::smatch m;
    const std::regex firstFrame("step \\+(\\d+)ms first_frame\n");
    ASSERT_TRUE(std::regex_search(out, m, firstFrame)) << out;
    // Taken out now, because the next search reuses `m` and replaces its groups.
    const long firstMs = std::stol(m[1]);
    const std::regex terminal("step \\+(\\d+)ms terminal cause=other connected=true firstFrame=true ready=true source=1964");
    ASSERT_TRUE(std::regex_search(out, m, terminal)) << out;
    // The difference removes the start-up time. The stall at 3 s plus the 10 s limit gives the
    // lower bound of 13 s; up to 2 s of presenting and a 1 s check interval give 16 s, and the
    // upper bound adds 1 s of slack.
    const long ms = std::stol(m[1]) - firstMs;
    EXPECT_GT(ms, 13'000) << out;
    EXPECT_LT(ms, 17'000) << out;
}

} // namespace
