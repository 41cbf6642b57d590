// The connection controller in virtual time over a real viewer.
#include "WindowsRemoteClient/Viewer/WindowsConnectionController.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"
#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "WindowsRemoteClient/Viewer/tests/WindowsSessionTestSupport.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Phase = Kaldrevian::WindowsScenePhase;
using Outcome = WindowsRemoteOutcome;

namespace {

// The refusals are matched whole against the text in `viewer->failure`, so rewording a message in
// the program breaks these comparisons until it is changed here as well.
const std::string kPairingRefusal = "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.";
const std::string kBusy = "현재 연결이나 파일 작업을 마친 뒤 연결해 주세요.";
const std::string kAccountCheck = "컴퓨터의 공유 상태와 현재 계정 연결을 확인해 주세요.";
const std::string kInvalidResponse = "계정 연결 정보를 확인하지 못했습니다.";

// Keeps the host's public key beside the link text, because the controller is expected to pull
// that key out of the link and use it as the outcome target.
struct Link {
    std::string text;
    Bytes publicKey;
};

// The key pair is fresh on each call, so two links differ even when their ports match. Only the
// public half is kept, since no handshake is run against it.
Link makeLink(std::uint16_t port = 47000) {
    WindowsPairing p;
    p.version = 1;
    p.platform = "windows";
    p.address = "10.77.0.1";
    p.port = port;
    p.key = "00112233445566778899aabbccddeeff";
    p.publicKey = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    return {pairingLink(p), p.publicKey};
}

// Validity is read through the shared pointer each time it is asked for. A caller can therefore
// let the controller store this access first and withdraw it afterwards by setting the flag to
// false. The other callbacks complete with empty or fixed results, so an account connect gets
// nothing real back from them.
WindowsAccountAccess accountAccess(std::shared_ptr<bool> valid) {
    return WindowsAccountAccess(
        Bytes(32, 4), [](Platform::ByteView) { return Bytes(64, 0); },
        [](std::string, std::string, std::optional<Bytes>) -> Platform::Task<Bytes> { co_return Bytes{}; },
        [](UUID) -> Platform::Task<Platform::Web::Request> { co_return Platform::Web::Request{}; },
        [valid] { return *valid; }, [](UUID) -> Platform::Task<void> { co_return; }, [](UUID) {},
        [](WindowsConnectionDiagnostic) {});
}

// The id has to be the hex SHA-256 of the public key, which makes 64 characters for a 32-byte key.
// An id that does not match is refused, as TheSeam shows.
WindowsAccountDevice accountDevice() {
    const Bytes key(32, 6);
    return WindowsAccountDevice(Platform::hexString(Platform::Crypto::sha256Bytes(key)), "책상 PC", key, "online", 0);
}

struct WindowsConnectionControllerTest : ::testing::Test {
    // Declared first so that virtual time is in place before any other member exists and is
    // removed only after all of them are destroyed.
    Platform::ScopedVirtualClock clock;
    ::Testing::TempDir dir{"windows-connection-controller"};
    // Stands ahead of `viewer` because the viewer is built from a reference to it; members are
    // destroyed in reverse, so the fixture lets go of the viewer before the defaults.
    std::unique_ptr<Platform::UserDefaults> defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
    // Null until attach() runs.
    std::shared_ptr<WindowsRemoteClient::Testing::ChannelPeer> peer;
    std::vector<std::string> pairings; // what beginPairing was given
    std::vector<Outcome> outcomes;
    // One entry for each observer made, holding the key it was made for; `outcomes` holds what the
    // observers were told later. All observers write to the same `outcomes`, so only the order
    // there separates an old one from its replacement.
    std::vector<std::optional<Bytes>> observerTargets;
    bool mayConnect = true;
    std::shared_ptr<WindowsViewer> viewer;
    std::shared_ptr<ConnectionController> controller;

    // The recorder given as `beginPairing` takes the place of the viewer's own pairing route, so a
    // link connect runs the controller's bookkeeping and ends in `pairings` without opening a
    // session. Tests that need a live session call attach() after connecting.
    void SetUp() override {
        viewer = WindowsRemoteClient::Testing::makeTestViewer(*defaults);
        controller = ConnectionController::init(viewer, [this](const std::string& link) { pairings.push_back(link); });
        // The lambda reads `mayConnect` when asked, so a test can close and reopen the window's
        // permission at any point after this.
        controller->setCanConnect([this] { return mayConnect; });
        controller->makeOutcomeObserver = [this](const std::optional<Bytes>& key) -> ConnectionController::OutcomeObserver {
            observerTargets.push_back(key);
            return [this](Outcome o) { outcomes.push_back(o); };
        };
    }
    // Runs while the members still exist, because the hooks capture `this`. The stop comes first,
    // one virtual second lets the work it started finish, and whatever is still queued, such as a
    // grace timer with most of its 60 seconds left, is dropped instead of being run against a
    // destroyed fixture.
    void TearDown() override {
        viewer->stop("requested");
        loop().advance(Platform::seconds(1));
        loop().discardAll();
    }
    // Puts a session straight onto the viewer without going through the controller, so the resume
    // intent and observer left by an earlier connect stay as they were.
    void attach() { peer = WindowsRemoteClient::Testing::attachTestSession(*viewer); }
    // Message names in the order they were sent; empty when no peer is attached.
    std::vector<std::string> sentKeys() const {
        std::vector<std::string> keys;
        if (peer)
            for (const auto& [label, m] : peer->sent) keys.push_back(std::string(m.caseKey()));
        return keys;
    }
    void advance(double s) { loop().advance(Platform::seconds(s)); }
    // Null both when there is no resume intent and when the intent is an account one. The pointer
    // reaches into the controller's own intent, so it must not be held across a connect or
    // clearResume.
    const std::string* resumedLink() const {
        const auto& r = controller->resume();
        auto* p = r ? std::get_if<ConnectionController::PairingResume>(&*r) : nullptr;
        return p ? &p->link : nullptr;
    }
};

// The link passed on and the link kept for resuming are both the trimmed text: three whitespace
// characters in front and three behind are gone.
TEST_F(WindowsConnectionControllerTest, PairingLinkIsTrimmedKeptAndObserved) {
    const auto link = makeLink();
    controller->connectPairingLink(" \t\n" + link.text + "\r\n ");
    EXPECT_EQ(pairings, std::vector<std::string>{link.text});
    ASSERT_TRUE(resumedLink());
    EXPECT_EQ(*resumedLink(), link.text);
    // The outcome target is the host key carried inside the link, and the observer maker receives
    // that same key.
    EXPECT_EQ(controller->outcomeTarget(), std::optional<Bytes>(link.publicKey));
    ASSERT_EQ(observerTargets.size(), 1u);
    EXPECT_EQ(observerTargets[0], std::optional<Bytes>(link.publicKey));
    EXPECT_TRUE(viewer->outcomeObserver);
    // A second connect tells the observer it is replaced.
    controller->connectPairingLink(link.text);
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::unknown});
    // clearResume drops the link.
    controller->clearResume();
    EXPECT_FALSE(controller->resume());
}

// A refused link leaves no trace in the controller: nothing is handed on, no intent is kept and no
// observer is made. Only the viewer's failure text changes. The newline row is empty once trimmed
// and gets the same refusal as a malformed link.
TEST_F(WindowsConnectionControllerTest, LinksTheControllerDoesNotTakeGoToTheViewer) {
    struct Row {
        const char* name;
        std::string link;
        bool mayConnect;
        std::string failure;
    };
    const auto good = makeLink();
    const std::vector<Row> rows = {
        {"not a link", "  zorvik-windows://pair/bm90IGpzb24= \n", true, kPairingRefusal},
        {"empty", "\n", true, kPairingRefusal},
        {"window may not connect", good.text, false, kBusy},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row so an observer left by one row cannot decide the result of the
        // next.
        viewer->outcomeObserver = nullptr;
        observerTargets.clear();
        mayConnect = row.mayConnect;
        controller->connectPairingLink(row.link);
        EXPECT_TRUE(pairings.empty());
        EXPECT_FALSE(controller->resume());
        EXPECT_FALSE(viewer->outcomeObserver);
        EXPECT_TRUE(observerTargets.empty());
        EXPECT_EQ(*viewer->failure, std::optional<std::string>(row.failure));
        EXPECT_FALSE(viewer->session);
    }
}

// A files-only connect still remembers the host key, which is why turning the screen on later can
// make an observer for the right PC without another connect. Turning the screen off reports
// userStop to that observer and then removes it.
TEST_F(WindowsConnectionControllerTest, FilesOnlyStartsWithoutAnObserverUntilTheScreenIsWanted) {
    const auto link = makeLink();
    controller->setInitialFilesOnly(true);
    controller->connectPairingLink(link.text);
    EXPECT_EQ(pairings.size(), 1u);
    EXPECT_FALSE(viewer->outcomeObserver);
    EXPECT_TRUE(observerTargets.empty());
    controller->screenIntentChanged(true);
    ASSERT_TRUE(viewer->outcomeObserver);
    EXPECT_EQ(observerTargets, std::vector<std::optional<Bytes>>{link.publicKey});
    controller->screenIntentChanged(false);
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::userStop});
    EXPECT_FALSE(viewer->outcomeObserver);
}

// The viewer's flags follow the scene even with no session, but the grace timer has nothing to
// protect and is not started.
TEST_F(WindowsConnectionControllerTest, PhasesWithoutALiveSession) {
    // Background: the viewer is told, but nothing is live, so no grace starts.
    controller->scenePhaseChanged(Phase::background);
    EXPECT_FALSE(viewer->interactive);
    EXPECT_TRUE(viewer->backgrounded);
    EXPECT_FALSE(controller->backgroundGraceRunning());
    controller->scenePhaseChanged(Phase::active);
    EXPECT_TRUE(viewer->interactive);
    EXPECT_FALSE(viewer->backgrounded);
}

// Going inactive clears `interactive` and lets go of held keys and buttons with a single
// releaseAll; it neither marks the viewer as backgrounded nor starts the timer.
TEST_F(WindowsConnectionControllerTest, InactiveReleasesInputOnly) {
    attach();
    viewer->ready = Fixture::ready(); // the PC grants control
    controller->scenePhaseChanged(Phase::inactive);
    EXPECT_EQ(sentKeys(), std::vector<std::string>{"input"});
    ASSERT_EQ(peer->inputs().size(), 1u);
    EXPECT_EQ(peer->inputs()[0].second.kind, InputKind::releaseAll);
    EXPECT_FALSE(viewer->interactive);
    EXPECT_FALSE(viewer->backgrounded);
    EXPECT_FALSE(controller->backgroundGraceRunning());
    // Background releases again and starts the grace.
    controller->scenePhaseChanged(Phase::background);
    // The release is sent again although the viewer was already non-interactive, so background
    // does not depend on an inactive phase having come first.
    EXPECT_EQ(sentKeys().size(), 2u);
    EXPECT_TRUE(viewer->backgrounded);
    EXPECT_TRUE(controller->backgroundGraceRunning());
}

// Times from the first background: active at 59, background again at 69, so the second grace ends
// at 129. At 124 the session must still be there, and at 130 it must be gone. A first timer that
// had survived would have fired at 60, while the scene was active.
TEST_F(WindowsConnectionControllerTest, ActiveWithinTheGraceCancelsIt) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    Platform::LogCapture log;
    controller->scenePhaseChanged(Phase::background);
    advance(59);
    controller->scenePhaseChanged(Phase::active);
    EXPECT_FALSE(controller->backgroundGraceRunning());
    // Background again: only the newest timer counts, from its own start.
    advance(10);
    controller->scenePhaseChanged(Phase::background);
    advance(55);
    EXPECT_TRUE(viewer->session);
    EXPECT_FALSE(log.contains("background_expired"));
    advance(6);
    EXPECT_TRUE(log.contains("session_stop reason=background_expired"));
    EXPECT_FALSE(viewer->session);
}

// Expiry is a pause, not an end: the viewer's session stops, but the intent, the observer and the
// facade's active state remain. The next active phase uses the kept link again, which is why
// `pairings` holds the same text twice.
TEST_F(WindowsConnectionControllerTest, ExpiryStopsAndTheNextActivePhaseResumes) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    Platform::LogCapture log;
    controller->scenePhaseChanged(Phase::background);
    advance(60.5);
    EXPECT_TRUE(log.contains("session_stop reason=background_expired"));
    EXPECT_FALSE(viewer->session);
    EXPECT_TRUE(controller->resumeAfterBackground());
    EXPECT_FALSE(controller->backgroundGraceRunning());
    // The hosting window keeps the stopped session: it is to come back.
    EXPECT_TRUE(controller->session()->isActive());
    // isActive and hasLiveConnection part ways here: no connection is left, yet the session still
    // counts as active because a resume is pending.
    EXPECT_FALSE(controller->session()->hasLiveConnection());
    // Stopping the viewer keeps the observer: it hears the resume.
    controller->scenePhaseChanged(Phase::active);
    EXPECT_EQ(pairings, (std::vector<std::string>{link.text, link.text}));
    // The single entry matters: a resume tells the observer `resume`, where a fresh connect would
    // have told it `unknown`.
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::resume});
    EXPECT_FALSE(controller->resumeAfterBackground());
    EXPECT_FALSE(controller->session()->resumeWaiting);
}

// A user end during the pause drops the pending resume, so the later active phase finds nothing to
// do and `pairings` keeps its one entry.
TEST_F(WindowsConnectionControllerTest, AnExpiredSessionEndedByTheUserIsNoLongerActive) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    controller->scenePhaseChanged(Phase::background);
    advance(60.5);
    ASSERT_TRUE(controller->session()->isActive());
    controller->session()->onUserEnd();
    EXPECT_FALSE(controller->session()->isActive());
    controller->scenePhaseChanged(Phase::active);
    EXPECT_EQ(pairings, std::vector<std::string>{link.text});
}

// A code connect sets the outcome target but leaves no resume intent. Expiry then has nothing to
// come back to, so resumeAfterBackground stays false and the facade turns inactive, unlike after a
// pairing link.
TEST_F(WindowsConnectionControllerTest, ACodeSessionIsNotResumedAfterExpiry) {
    const Bytes hostKey(32, 9);
    auto viewerKey = Platform::Crypto::Ed25519PrivateKey::generate();
    // Nothing listens on the discard port; the attempt is stopped before it could fail.
    WindowsCodeRoute route("https://127.0.0.1:9", "0123456789abcdef0123456789abcdef", std::string(64, 'a'), hostKey,
                           viewerKey.publicKey(), Platform::wallSecondsSince1970() + 60,
                           [viewerKey](Platform::ByteView b) { return viewerKey.sign(b); });
    controller->connectCode(route);
    EXPECT_FALSE(controller->resume());
    EXPECT_EQ(controller->outcomeTarget(), std::optional<Bytes>(hostKey));
    EXPECT_TRUE(viewer->codeCloud);
    // Ends the real code attempt so that a test session can take its place; the controller still
    // has the code connect's state, with no intent.
    viewer->stop("requested");
    attach();
    controller->scenePhaseChanged(Phase::background);
    advance(61);
    EXPECT_FALSE(viewer->session);
    EXPECT_FALSE(controller->resumeAfterBackground());
    // Nothing comes back: the hosting window may end the session.
    EXPECT_FALSE(controller->session()->isActive());
    controller->scenePhaseChanged(Phase::active);
    EXPECT_TRUE(pairings.empty());
    EXPECT_FALSE(viewer->session);
}

// The old session stops at once, and the new connect follows only after the 0.4 second wait: at
// 0.3 there is still one pairing, at 0.5 there are two.
TEST_F(WindowsConnectionControllerTest, ModeReconnectEndsWaitsAndResumes) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    auto& session = *controller->session();
    EXPECT_TRUE(session.canReconnectMode());
    session.onModeReconnect();
    // The PC does not acknowledge ends: the session stops at once.
    EXPECT_TRUE(session.modeTransition);
    // The transition itself counts as a live connection, although the viewer's session is already
    // gone.
    EXPECT_TRUE(session.hasLiveConnection());
    EXPECT_FALSE(viewer->session);
    advance(0.3);
    EXPECT_EQ(pairings.size(), 1u);
    advance(0.2);
    EXPECT_EQ(pairings, (std::vector<std::string>{link.text, link.text}));
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::resume});
    EXPECT_FALSE(session.modeTransition);
}

// If the viewer is not interactive when the wait runs out, the reconnect is not made then but
// turned into a pending background resume. The transition flag is cleared all the same, and the
// next active phase makes the second pairing.
TEST_F(WindowsConnectionControllerTest, ModeReconnectThatEndsInTheBackgroundResumesLater) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    controller->session()->onModeReconnect();
    // Set directly instead of through scenePhaseChanged, so only the check at the end of the wait
    // is exercised.
    viewer->interactive = false;
    advance(0.5);
    EXPECT_EQ(pairings.size(), 1u);
    EXPECT_TRUE(controller->resumeAfterBackground());
    EXPECT_FALSE(controller->session()->modeTransition);
    EXPECT_TRUE(controller->session()->isActive());
    controller->scenePhaseChanged(Phase::active);
    EXPECT_EQ(pairings.size(), 2u);
}

// A new connect at 0.2 seconds cancels the pending mode reconnect. Its wait would have ended at
// 0.4; running on to 1.2 shows that no third pairing and no `resume` report follow.
TEST_F(WindowsConnectionControllerTest, AConnectDuringTheWaitWins) {
    const auto first = makeLink(47001), second = makeLink(47002);
    controller->connectPairingLink(first.text);
    attach();
    controller->session()->onModeReconnect();
    advance(0.2);
    controller->connectPairingLink(second.text);
    EXPECT_FALSE(controller->session()->modeTransition);
    advance(1);
    EXPECT_EQ(pairings, (std::vector<std::string>{first.text, second.text}));
    EXPECT_TRUE(std::find(outcomes.begin(), outcomes.end(), Outcome::resume) == outcomes.end());
}

// Two separate reasons refuse a mode reconnect: the viewer is already ending, or the stored intent
// can no longer be used. In the first case the running session is left alone.
TEST_F(WindowsConnectionControllerTest, ModeReconnectRefusals) {
    // While ending.
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    viewer->ending = true;
    controller->session()->onModeReconnect();
    EXPECT_FALSE(controller->session()->modeTransition);
    EXPECT_TRUE(viewer->session);
    viewer->ending = false;
    viewer->stop("requested");
    // An account access that is no longer valid.
    auto valid = std::make_shared<bool>(true);
    controller->connectAccount(accountAccess(valid), accountDevice());
    ASSERT_TRUE(controller->resume());
    EXPECT_TRUE(std::holds_alternative<ConnectionController::AccountResume>(*controller->resume()));
    EXPECT_TRUE(controller->session()->canReconnectMode());
    *valid = false;
    // The intent itself has not changed; its access is asked again on each check, so a withdrawn
    // account stops both the mode reconnect and a resume at once.
    EXPECT_FALSE(controller->session()->canReconnectMode());
    EXPECT_FALSE(controller->canResume());
    controller->session()->onModeReconnect();
    EXPECT_FALSE(controller->session()->modeTransition);
}

// A resume does nothing while a session is live or the window may not connect, but neither refusal
// uses up the intent, so the later request still succeeds.
TEST_F(WindowsConnectionControllerTest, ResumeWaitsForEveryLiveSessionToGo) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    controller->resumeConnection(true);
    EXPECT_EQ(pairings.size(), 1u);
    viewer->stop("requested");
    mayConnect = false;
    controller->resumeConnection(true);
    EXPECT_EQ(pairings.size(), 1u);
    mayConnect = true;
    // The viewer's transport recovery asks for it.
    viewer->onForegroundTransportRecovery();
    EXPECT_EQ(pairings.size(), 2u);
}

TEST_F(WindowsConnectionControllerTest, EndingReportsThenStops) {
    const auto link = makeLink();
    controller->connectPairingLink(link.text);
    attach();
    Platform::LogCapture log;
    controller->endByUser();
    // Order matters: the observer hears the user's stop first, and `unknown` comes with its
    // removal. Reversed, the stop would reach nobody.
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::userStop, Outcome::unknown}));
    EXPECT_FALSE(viewer->outcomeObserver);
    EXPECT_FALSE(controller->resume());
    EXPECT_TRUE(log.contains("session_stop reason=presentation_ended"));
    // The facade's user end reports the stop, keeps the observer and drops the resume.
    outcomes.clear();
    // endByUser left no observer behind, so this connect reports no `unknown` and `userStop` is
    // the only entry.
    controller->connectPairingLink(link.text);
    controller->session()->onUserEnd();
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::userStop});
    EXPECT_TRUE(viewer->outcomeObserver);
    EXPECT_FALSE(controller->resume());
}

// Calls through the narrow interface have to land on the same viewer and session facade that the
// client's own methods use.
TEST_F(WindowsConnectionControllerTest, TheSeam) {
    Kaldrevian::WindowsConnectionController& seam = *controller;
    // The window's predicate answers for the viewer.
    seam.viewer().canConnect = [] { return false; };
    EXPECT_FALSE(viewer->canConnect());
    seam.viewer().canConnect = [] { return true; };
    EXPECT_TRUE(viewer->canConnect());
    EXPECT_EQ(RemoteSession::of(*seam.remoteSession()), controller->session().get());
    seam.setFileStorageOwner(std::string("owner-1"));
    EXPECT_EQ(viewer->fileStorageOwner, std::optional<std::string>("owner-1"));

    // An account access without the client's record, or a device that fails its rule.
    Kaldrevian::WindowsAccountAccess narrow;
    const Bytes key(32, 6);
    const Kaldrevian::WindowsAccountDevice device{Platform::hexString(Platform::Crypto::sha256Bytes(key)), "책상 PC", key,
                                                  "online", true};
    // The narrow access carries no client record yet, so the account route refuses it and no
    // intent is stored.
    seam.connectAccount(narrow, device);
    EXPECT_EQ(*viewer->failure, std::optional<std::string>(kAccountCheck));
    EXPECT_FALSE(controller->resume());
    auto valid = std::make_shared<bool>(true);
    narrow.client = std::make_shared<WindowsClientAccessRecord>(accountAccess(valid));
    auto broken = device;
    // Breaks the rule that the id is the digest of the key, while the access is now complete, so
    // the refusal can only come from the device.
    broken.id = "not-the-digest";
    seam.connectAccount(narrow, broken);
    EXPECT_EQ(*viewer->failure, std::optional<std::string>(kAccountCheck));
    // Both there: the client's device is rebuilt, with unattended as 1.
    seam.connectAccount(narrow, device);
    ASSERT_TRUE(controller->resume());
    const auto& account = std::get<ConnectionController::AccountResume>(*controller->resume());
    // The narrow device holds a bool and the client's device a number, so true has to arrive as 1.
    EXPECT_EQ(account.device.unattended, 1);
    EXPECT_EQ(account.device.publicKey, key);
    EXPECT_TRUE(viewer->cloud);
    // Ends the account attempt so the room records below are judged without it.
    viewer->stop("requested");

    // A room record that does not parse, or names a room the route refuses.
    const std::string token = std::string(32, 'c') + std::string(32, '5');
    const std::vector<std::string> rooms = {
        "not json",
        R"({"server":"https://relay.test","room":"0123456789abcdef0123456789abcdef","token":")" + token +
            R"(","hostKey":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=","deadline":1})",
    };
    for (const auto& text : rooms) {
        Platform::LogCapture log;
        seam.connectCodeRoom(text);
        EXPECT_EQ(*viewer->failure, std::optional<std::string>(kInvalidResponse));
        EXPECT_FALSE(viewer->codeCloud);
        // The token is a secret of the room record, so a refusal must not echo it into the log;
        // the capture is new for each record and its lines are searched one by one.
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

} // namespace
