// Screen modes and chroma on the facade, in virtual time: the apply task's
// settle, polls and limit, the one reconnect (the controller's hook is the
// test's, which plays the reconnected attempt), and the controls' model.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Viewer/WindowsScreenModes.h"

namespace WindowsRemoteClient {
namespace {

using M = WindowsScreenMode;

// These are compared as whole texts. The first shows from the pick until the settle is over, the
// second once the reconnect hook has run, and the last three are how a change that did not land
// can end.
const std::string kPreparing = "선택한 화면 모드를 준비하고 있어요.";
const std::string kReconnecting = "선택한 화면 모드로 다시 연결하고 있어요.";
const std::string kViewerFailed = "화면 모드를 적용하지 못했어요. 다시 연결해 주세요.";
const std::string kAtNextConnect = "선택한 모드는 연결을 종료하고 다시 접속하면 적용돼요.";
const std::string kTimedOut = "화면 설정을 적용하지 못했어요. 연결 상태를 확인해 주세요.";

// Fixture around a viewer attempt and a facade made over it. Its hook fakes the reconnect by
// rewriting the viewer's mode fields in place, so a test steers the outcome through the flags
// below and moves time with advance().
struct WindowsScreenModeWorkflow : Testing::ViewerAttempt {
    std::shared_ptr<RemoteSession> facade;
    int reconnects = 0;
    // The predicate reads this on each call, so a test may flip it after running().
    bool allowReconnect = true;
    // What the reconnected attempt runs: the asked mode, and whether the PC accepts s2.
    bool pcAcceptsS2 = true;

    // Leaves the session in a state where both a mode change and a chroma change are possible:
    // connected, applied mode equal to the chosen one, chroma version 1 and 4:4:4 decoding. The
    // chroma rows below each take one such condition away. Calling it again replaces the facade,
    // which drops hooks and state set on the old one.
    void running(const std::string& mode = "sillWebRTC") {
        begin(false, mode);
        v->videoMode = mode;
        v->connected = true;
        auto r = ready();
        r.windowsChromaVersion = 1;
        v->ready = r;
        v->canDecode444 = true;
        facade = RemoteSession::make(v);
        facade->canReconnectMode = [this] { return allowReconnect; };
        // The session stays connected here, so the next poll may already judge the result. With
        // "s2" asked and pcAcceptsS2 false, the applied mode reads as standardHEVC and the change
        // does not land.
        facade->onModeReconnect = [this] {
            ++reconnects;
            v->requestedProductMode = *v->videoMode;
            v->requestedMode = *v->videoMode;
            v->s2Accepted = pcAcceptsS2;
        };
    }
    std::optional<std::string> notice() const { return facade->screenModeNotice(); }
    bool changing() const { return facade->screenModeChanging(); }
    // Empty means the key is absent, which the chroma test tells apart from a stored "420".
    std::optional<std::string> storedChroma() const { return defaults.string("viewer.chroma"); }
};

TEST(WindowsScreenModeValues, RawValuesTitlesAndReadings) {
    struct Row {
        M mode;
        const char* raw;
        const char* title;
    };
    const std::vector<Row> rows = {{M::general, "s2", "일반 모드"},
                                   {M::standardHEVC, "sillWebRTC", "최고화질 모드"},
                                   {M::realtime, "realtimeHEVC", "저지연 목표"},
                                   {M::compatible, "standard", "호환 모드"}};
    // Fatal on purpose: the loop indexes both lists by the same i, so unequal lengths must stop
    // the test first.
    ASSERT_EQ(allWindowsScreenModes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(allWindowsScreenModes[i], rows[i].mode) << "the cases' order";
        EXPECT_EQ(rawValue(rows[i].mode), rows[i].raw);
        EXPECT_EQ(title(rows[i].mode), rows[i].title);
        EXPECT_EQ(windowsScreenMode(rows[i].raw), std::optional<M>(rows[i].mode));
    }
    // The facade reads "testS" as realtime (next test), but this strict lookup refuses it; "S2"
    // shows that case counts.
    EXPECT_FALSE(windowsScreenMode("testS"));
    EXPECT_FALSE(windowsScreenMode("S2"));
}

TEST_F(WindowsScreenModeWorkflow, ChosenAndAppliedModes) {
    running();
    struct Chosen {
        const char* videoMode;
        M mode;
    };
    // Several raw modes share one case: "testS" and "realtimeHEVC" give realtime, "sillWebRTC" and
    // "sillTCP" give standardHEVC. The raw mode therefore cannot be recovered from the enum value.
    for (const auto& row : std::vector<Chosen>{{"s2", M::general}, {"testS", M::realtime}, {"realtimeHEVC", M::realtime},
                                               {"sillWebRTC", M::standardHEVC}, {"standard", M::compatible},
                                               {"sillTCP", M::standardHEVC}}) {
        v->videoMode = std::string(row.videoMode);
        EXPECT_EQ(facade->screenMode(), row.mode) << row.videoMode;
    }
    struct Applied {
        const char* mode;
        bool s2Accepted;
        M applied;
    };
    // The applied mode comes from what the attempt requested, not from videoMode. The s2 pair
    // shows the fallback: the same request reads general when accepted and standardHEVC when not.
    for (const auto& row : std::vector<Applied>{{"s2", true, M::general}, {"s2", false, M::standardHEVC}, {"testS", false, M::realtime},
                                                {"standard", false, M::compatible}, {"sillTCP", false, M::standardHEVC}}) {
        v->requestedProductMode = row.mode;
        v->s2Accepted = row.s2Accepted;
        EXPECT_EQ(facade->appliedScreenMode(), row.applied) << row.mode << " " << row.s2Accepted;
    }
}

TEST_F(WindowsScreenModeWorkflow, PickingTheRunningModeWithoutANoticeDoesNothing) {
    running();
    // running() started in "sillWebRTC", so this is the mode already chosen and applied.
    facade->setScreenMode(M::standardHEVC);
    EXPECT_FALSE(changing());
    EXPECT_FALSE(notice());
    EXPECT_FALSE(v->explicitVideoModeSelection) << "nothing written";
    // Longer than the roughly 20 s limit of an apply task, so a task started by mistake would have
    // reached its reconnect by now.
    advance(30);
    EXPECT_EQ(reconnects, 0);
}

TEST_F(WindowsScreenModeWorkflow, AModeThePCRefusesReconnectsOnceThenTimesOut) {
    running();
    pcAcceptsS2 = false;
    facade->setScreenMode(M::general);
    EXPECT_EQ(*v->videoMode, "s2");
    EXPECT_TRUE(v->explicitVideoModeSelection);
    EXPECT_TRUE(changing());
    EXPECT_EQ(notice(), kPreparing);
    // No reconnect at 0.2 s and one at 0.3 s: the settle ends between the two.
    advance(0.2);
    EXPECT_EQ(reconnects, 0) << "the settle";
    advance(0.1);
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(notice(), kReconnecting);
    EXPECT_EQ(facade->appliedScreenMode(), M::standardHEVC);
    // This reaches 19.8 s after the pick, still waiting; the next step reaches 20.8 s, given up.
    // The limit lies between them.
    advance(19.5);
    EXPECT_TRUE(changing());
    advance(1);
    EXPECT_FALSE(changing());
    EXPECT_EQ(notice(), kTimedOut);
    EXPECT_EQ(reconnects, 1) << "at most one reconnect per choice";
}

TEST_F(WindowsScreenModeWorkflow, AModeThatLandsClearsTheNotice) {
    running();
    facade->setScreenMode(M::general);
    advance(0.3);
    EXPECT_EQ(reconnects, 1);
    // The reconnect is under way: nothing is decided while the session is down.
    v->connected = false;
    // The hook has already made the applied mode read general, so the lost connection alone keeps
    // the change open.
    advance(1);
    EXPECT_TRUE(changing());
    v->connected = true;
    advance(0.2);
    EXPECT_FALSE(changing());
    EXPECT_FALSE(notice());
    EXPECT_EQ(reconnects, 1);
}

TEST_F(WindowsScreenModeWorkflow, FailuresAndDeferrals) {
    struct Row {
        const char* name;
        // Takes the fixture rather than a facade because running() makes a new facade for each
        // row; the setup must run after it or its changes would be lost.
        std::function<void(WindowsScreenModeWorkflow&)> setup;
        std::string notice;
    };
    const std::vector<Row> rows = {
        {"a viewer failure", [](auto& t) { t.v->setFailure(std::string("x")); }, kViewerFailed},
        {"the controller refuses", [](auto& t) { t.allowReconnect = false; }, kAtNextConnect},
        {"no reconnect hook", [](auto& t) { t.facade->onModeReconnect = nullptr; }, kAtNextConnect},
        {"no predicate", [](auto& t) { t.facade->canReconnectMode = nullptr; }, kAtNextConnect},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The refusing row leaves this false, which would carry over into the rows after it.
        allowReconnect = true;
        running();
        row.setup(*this);
        facade->setScreenMode(M::general);
        advance(0.3);
        EXPECT_FALSE(changing());
        EXPECT_EQ(notice(), row.notice);
        EXPECT_EQ(reconnects, 0);
        EXPECT_EQ(*v->videoMode, "s2") << "the choice is kept for the next connect";
        // Picking it again while the notice shows starts over.
        if (row.notice == kAtNextConnect) {
            // Predicate and hook are both put back, whichever of them the row had removed or
            // refused.
            allowReconnect = true;
            facade->canReconnectMode = [this] { return allowReconnect; };
            facade->onModeReconnect = [this] {
                ++reconnects;
                v->requestedProductMode = *v->videoMode;
                v->s2Accepted = true;
            };
            facade->setScreenMode(M::general);
            EXPECT_TRUE(changing());
            // The reconnect comes within these 0.3 s; the further 0.1 s lets a poll see general
            // applied and clear the notice.
            advance(0.3);
            EXPECT_EQ(reconnects, 1);
            advance(0.1);
            EXPECT_FALSE(notice());
        }
        // The rows share one fixture: the task and notice go first, then the count, then the
        // attempt, so the next running() starts clean.
        facade->resetScreenModeState();
        reconnects = 0;
        v->stop("requested");
    }
}

TEST_F(WindowsScreenModeWorkflow, OnlyTheLastOfTwoQuickPicksFinishes) {
    running();
    facade->setScreenMode(M::general);
    advance(0.1);
    // This is the mode still running, yet not the do-nothing case: videoMode is already "s2" and a
    // notice is showing.
    facade->setScreenMode(M::standardHEVC);
    // The first task has been cancelled and run its finish: the flag is the second's.
    advance(0.05);
    EXPECT_TRUE(changing());
    // Now 0.4 s after the first pick but 0.3 s after the second, whose settle counts from its own
    // start. The applied mode already matches, so it ends without a reconnect.
    advance(0.25);
    EXPECT_FALSE(changing());
    EXPECT_FALSE(notice());
    EXPECT_EQ(reconnects, 0);
}

TEST_F(WindowsScreenModeWorkflow, AResetCancelsTheTask) {
    running();
    facade->setScreenMode(M::general);
    facade->resetScreenModeState();
    EXPECT_FALSE(changing());
    EXPECT_FALSE(notice());
    // Well past the settle, so a task that survived the reset would have called the hook.
    advance(1);
    EXPECT_EQ(reconnects, 0);
    EXPECT_FALSE(notice());
}

TEST_F(WindowsScreenModeWorkflow, ASettledNoticeClearsAfterTheViewerChanges) {
    running();
    allowReconnect = false;
    facade->setScreenMode(M::general);
    advance(0.3);
    ASSERT_EQ(notice(), kAtNextConnect);
    // The user reconnects by hand in the chosen mode.
    v->requestedProductMode = "s2";
    // Plain members, unlike the published firstFrame below, so writing them announces no change
    // and the notice stays.
    v->s2Accepted = true;
    EXPECT_EQ(notice(), kAtNextConnect) << "until the viewer changes";
    v->firstFrame = true;
    advance(0);
    EXPECT_FALSE(notice());
}

TEST_F(WindowsScreenModeWorkflow, ChromaChoice) {
    running();
    facade->setChroma(false);
    EXPECT_FALSE(storedChroma()) << "4:2:0 is what an absent key means";
    EXPECT_EQ(reconnects, 0);
    // Chroma goes through the same reconnect hook as a mode change but has no settle: the count
    // rises without any advance.
    facade->setChroma(true);
    EXPECT_EQ(storedChroma(), std::optional<std::string>("444"));
    EXPECT_EQ(reconnects, 1);
    facade->setChroma(true);
    EXPECT_EQ(reconnects, 1);
    // Going back stores "420" rather than removing the key.
    facade->setChroma(false);
    EXPECT_EQ(storedChroma(), std::optional<std::string>("420"));
    EXPECT_EQ(reconnects, 2);
    defaults.set("viewer.chroma", Platform::Json::Value("yes"));
    facade->setChroma(false);
    EXPECT_EQ(reconnects, 2) << "any other value counts as not 4:4:4";
}

TEST_F(WindowsScreenModeWorkflow, WhenTheChromaCannotChange) {
    struct Row {
        const char* name;
        std::function<void(WindowsScreenModeWorkflow&)> setup;
    };
    const std::vector<Row> rows = {
        {"a screen-mode change", [](auto& t) { t.facade->beginScreenModeChange(); }},
        {"a pending fit",
         [](auto& t) { t.v->pendingDisplayFit = WindowsPendingDisplayFit{Fixture::kEpoch, {}, Platform::uptimeSeconds(), std::nullopt}; }},
        {"a pending configuration", [](auto& t) { t.v->pendingVideoConfiguration = WindowsPendingVideoConfiguration{}; }},
        {"a pending advanced setting", [](auto& t) { t.v->pendingAdvancedVideo = WindowsPendingAdvancedVideo{}; }},
        {"a fixed-video baseline", [](auto& t) { t.v->fixedVideoBaseline = WindowsViewer::defaultVideoSettings(); }},
        {"a mode mismatch", [](auto& t) { t.v->videoMode = std::string("s2"); }},
        {"a mode transition", [](auto& t) { t.facade->modeTransition = true; }},
        {"no chroma version", [](auto& t) {
             auto r = *t.v->readyRecord();
             r.windowsChromaVersion = std::nullopt;
             t.v->ready = r;
         }},
        {"no 4:4:4 decoding", [](auto& t) { t.v->canDecode444 = false; }},
        {"the controller refuses", [](auto& t) { t.allowReconnect = false; }},
        {"not connected", [](auto& t) { t.v->connected = false; }},
        {"ending", [](auto& t) { t.v->ending = true; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        allowReconnect = true;
        running();
        // Proves the starting state allows the change, so the refusal below comes from this row's
        // setup. It also catches anything left over from the row before.
        ASSERT_TRUE(facade->canChangeChroma());
        row.setup(*this);
        EXPECT_FALSE(facade->canChangeChroma());
        // The setter checks the condition itself, so a caller that skips canChangeChroma() neither
        // stores a value nor reconnects.
        facade->setChroma(true);
        EXPECT_FALSE(storedChroma());
        EXPECT_EQ(reconnects, 0);
        facade->resetScreenModeState();
        v->ending = false;
        v->stop("requested");
    }
}

TEST_F(WindowsScreenModeWorkflow, TheControlsModel) {
    running("realtimeHEVC");
    v->realtimeStatus = std::string("수신 중\n누적 조립 3 · 손실·기한 초과·복구 0");
    WindowsScreenModeControlsModel model(facade);
    int published = 0;
    auto token = model.changes.observe([&] { ++published; });
    // A reference to the model's own content, not a copy, so the starting values are checked
    // before select() changes them.
    const auto& c = model.content();
    EXPECT_EQ(c.header, "화면 모드");
    EXPECT_EQ(c.selection, M::realtime) << "read, although never offered";
    ASSERT_EQ(c.options.size(), 2u);
    EXPECT_EQ(c.options[0], (WindowsScreenModeControlsModel::Option{M::general, "일반 모드", std::nullopt}));
    EXPECT_EQ(c.options[1], (WindowsScreenModeControlsModel::Option{M::standardHEVC, "최고화질 모드", std::nullopt}));
    // No caption while the chosen and applied modes agree; it appears below once general is chosen
    // and realtime still runs.
    EXPECT_FALSE(c.appliedCaption);
    EXPECT_FALSE(c.notice);
    EXPECT_FALSE(c.transportNotice);
    EXPECT_EQ(c.realtimeStatus, std::optional<std::string>("수신 중\n누적 조립 3 · 손실·기한 초과·복구 0"));
    allowReconnect = false;
    model.select(M::general);
    // At least one, because a single pick may publish several changes.
    EXPECT_GE(published, 1);
    EXPECT_EQ(model.content().selection, M::general);
    EXPECT_EQ(model.content().appliedCaption, std::optional<std::string>("적용된 모드: 저지연 목표"));
    EXPECT_EQ(model.content().notice, std::optional<std::string>(kPreparing));
    // No advance follows: a viewer change reaches the model's content at once.
    v->videoTransportNotice = std::optional<std::string>("전송 경로 안내");
    EXPECT_EQ(model.content().transportNotice, std::optional<std::string>("전송 경로 안내"));
    advance(0.3);
    EXPECT_EQ(model.content().notice, std::optional<std::string>(kAtNextConnect));
}

} // namespace
} // namespace WindowsRemoteClient
