// The quality settings in virtual time over a stand-in channel: the debounce,
// the request's fields, the answer and the saved settings of a PC.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "WindowsRemoteClient/Settings/VideoPreferences.h"

namespace WindowsRemoteClient {
namespace {

// Drives a viewer with a PC that takes quality settings. Each open starts a session with no
// requests counted yet, so a test may open several in turn and still look at requests()[0].
struct WindowsViewerQuality : Testing::ViewerAttempt {
    // Version 2 is what canConfigureVideo asks for, and the added display, id 2, gives the tests a
    // monitor to choose. Static because open uses it in a default argument, where a member
    // function that needs an object could not be called.
    static SessionReady qualityReady() {
        auto r = ready();
        r.windowsConfigurationVersion = 2;
        r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60, 120};
        r.displays.push_back(Kaldrevian::RemoteDisplay{2, "Second", 1920, 1080});
        return r;
    }
    void open(SessionReady r = qualityReady(), const std::string& mode = "standard") { openShowing(r, mode); }
    std::vector<WindowsConfigure> requests() const { return sentConfigures(); }
    std::string key() const { return *v->preferenceHostKey(); }
    // The PC's answer to `c`: taken as asked unless the test changes it.
    WindowsConfigurationResult answerTo(const WindowsConfigure& c) const {
        // Session, request and epoch are copied from the live session and request so that the
        // viewer takes the answer as its own; the pair unchanged and matched is what it reads as
        // applied.
        WindowsConfigurationResult a;
        a.sessionID = v->session->sessionID();
        a.requestID = c.requestID;
        a.requestEpoch = c.epoch;
        a.epoch = c.epoch;
        a.kind = "video";
        a.status = "unchanged";
        a.result = "matched";
        return a;
    }
};

TEST_F(WindowsViewerQuality, ASliderBurstSendsOnceAfterItsLastMove) {
    open();
    ASSERT_TRUE(v->canConfigureVideo());
    // Each move comes 0.3 s after the last and restarts the 0.6 s pause. If the old pause were not
    // cancelled, the first would end just at the third move and a request would show up before the
    // check below.
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, true);
    advance(0.3);
    v->applyVideoSettings(1920, 30, 10'000'000, std::nullopt, true);
    advance(0.3);
    v->applyVideoSettings(1920, 60, 10'000'000, 2, true);
    // The last move was at 0.6 s, so the request is due at 1.2 s: none at 1.19 s, one at 1.21 s.
    advance(0.59);
    EXPECT_TRUE(requests().empty());
    advance(0.02);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].longEdge, 1920);
    EXPECT_EQ(sent[0].fps, 60);
    EXPECT_EQ(sent[0].bitrate, 10'000'000);
    EXPECT_EQ(sent[0].displayID, 2u);
    EXPECT_EQ(sent[0].epoch, v->readyRecord()->geometry.epoch);
    // Off without a baseline and without bitrate-only: left out, not false.
    EXPECT_FALSE(sent[0].automatic);
    EXPECT_FALSE(sent[0].fixedVideo);
    ASSERT_TRUE(v->pendingVideoConfiguration);
    EXPECT_EQ(v->pendingVideoConfiguration->requestID, sent[0].requestID);
    EXPECT_FALSE(v->desiredVideoSettings);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("선택한 화질을 적용하고 있어요."));
    // Stored for this PC and mode.
    auto stored = v->videoPreferences.videoSettings(key(), "standard");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->fps, 60);

    // The answer: the pending request goes and the next one may follow.
    WindowsConfigurationResult answer;
    answer.sessionID = v->session->sessionID();
    answer.requestID = sent[0].requestID;
    answer.requestEpoch = sent[0].epoch;
    answer.epoch = sent[0].epoch;
    answer.kind = "video";
    answer.status = "unchanged";
    answer.result = "matched";
    EXPECT_TRUE(v->handleVideoConfigurationResult(answer));
    EXPECT_FALSE(v->pendingVideoConfiguration);
    EXPECT_FALSE(v->videoSettingsFailed);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("화질 설정을 적용했어요."));
    EXPECT_FALSE(v->handleVideoConfigurationResult(answer)) << "answered already";
}

TEST_F(WindowsViewerQuality, AnOwnerSendsAtOnceAndValuesOutsideTheOffersAreNotApplied) {
    open();
    // No time is advanced before the count: with an owner the request goes within the call itself.
    v->applyVideoSettings(1280, 60, 5'000'000, std::nullopt, false, UUID::random());
    EXPECT_EQ(requests().size(), 1u);
    const auto before = *v->videoSettings;
    // Each row breaks one rule: 90 FPS is not among 30, 60 and 120, 7 Mbit/s is not an offered
    // bitrate, and the PC has no display 9.
    for (auto [edge, fps, bitrate, display] : std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::optional<std::uint32_t>>>{
             {1280, 90, 5'000'000, std::nullopt}, {1280, 60, 7'000'000, std::nullopt}, {1280, 60, 5'000'000, 9}}) {
        v->applyVideoSettings(edge, fps, bitrate, display, false);
        EXPECT_EQ(v->videoSettings->fps, before.fps) << fps;
        EXPECT_EQ(v->videoSettings->bitrate, before.bitrate) << bitrate;
        EXPECT_EQ(v->videoSettings->displayID, before.displayID);
    }
}

TEST_F(WindowsViewerQuality, ARefusedSendKeepsTheWish) {
    open();
    // The closed channel refuses the message while the viewer still counts as connected, so the
    // send gets as far as the channel and fails there.
    channel->open = false;
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false);
    advance(0.7);
    EXPECT_TRUE(v->videoSettingsFailed);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("화질 설정을 보내지 못했어요. 다시 시도해 주세요."));
    // A wish the channel refused is not lost: the same settings go once it opens, without being
    // applied again.
    ASSERT_TRUE(v->desiredVideoSettings);
    channel->open = true;
    v->sendVideoConfiguration();
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(v->videoSettingsFailed);
}

TEST_F(WindowsViewerQuality, TheAnswerSaysWhetherThePCTookTheSettingsAndLetsTheNextOneGo) {
    struct Row {
        const char* status;
        const char* result;
        bool failed;
        const char* notice;
    };
    // A rejected status or a failed result marks the settings as failed: the second row fails by
    // its result although its status is unchanged, and the cancelled row meets neither test.
    for (const auto& row : std::vector<Row>{
             {"rejected", "invalid", true, "PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요."},
             {"unchanged", "failed", true, "PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요."},
             {"cancelled", "superseded", false, "화면 설정 변경이 취소됐어요."},
         }) {
        open();
        v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false);
        advance(0.7);
        ASSERT_EQ(requests().size(), 1u) << row.result;
        auto answer = answerTo(requests()[0]);
        answer.status = row.status;
        answer.result = row.result;
        ASSERT_TRUE(v->handleVideoConfigurationResult(answer)) << row.result;
        EXPECT_FALSE(v->pendingVideoConfiguration) << row.result;
        EXPECT_EQ(*v->videoSettingsFailed, row.failed) << row.result;
        EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>(row.notice)) << row.result;
    }

    // A change made while the first waits for its answer waits behind it,
    // and goes with the answer, not after another pause.
    open();
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false);
    advance(0.7);
    ASSERT_EQ(requests().size(), 1u);
    // This pause runs out with the first request still pending, so the send returns early and the
    // wish stays in desiredVideoSettings.
    v->applyVideoSettings(1920, 60, 10'000'000, std::nullopt, false);
    advance(0.7);
    EXPECT_EQ(requests().size(), 1u);
    ASSERT_TRUE(v->handleVideoConfigurationResult(answerTo(requests()[0])));
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1].longEdge, 1920);
    EXPECT_EQ(requests()[1].fps, 60);
    EXPECT_TRUE(v->pendingVideoConfiguration);
}

TEST_F(WindowsViewerQuality, AMatchedAnswerRenewsTheEncodersConfiguration) {
    auto r = qualityReady();
    r.windowsAdvancedVideoVersion = 1;
    r.windowsAdvancedVideo = WindowsAdvancedVideoCapabilities{};
    r.windowsAdvancedVideo->encoderName = "Test Encoder";
    // The starting description, 1920 at 60 FPS, differs from the 1280 at 30 FPS in the answers, so
    // it shows which answer was taken over.
    r.windowsAdvancedVideo->configuration = {std::nullopt, 1920, 60, 10'000'000, false, false, std::nullopt};
    open(r);
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false);
    advance(0.7);
    ASSERT_EQ(requests().size(), 1u);
    auto answer = answerTo(requests()[0]);
    // Both answers in this test carry the new configuration; only the status and result decide
    // whether it replaces the old one.
    answer.windowsAdvancedVideoConfiguration = WindowsAdvancedVideoConfiguration{std::nullopt, 1280, 30, 5'000'000, false, false, std::nullopt};
    // Refused first: the description stays as it was.
    answer.status = "rejected";
    answer.result = "busy";
    ASSERT_TRUE(v->handleVideoConfigurationResult(answer));
    EXPECT_EQ(v->advancedVideoCapabilities()->configuration.longEdge, 1920);

    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false, UUID::random());
    ASSERT_EQ(requests().size(), 2u);
    answer = answerTo(requests()[1]);
    answer.windowsAdvancedVideoConfiguration = WindowsAdvancedVideoConfiguration{std::nullopt, 1280, 30, 5'000'000, false, false, std::nullopt};
    ASSERT_TRUE(v->handleVideoConfigurationResult(answer));
    ASSERT_TRUE(v->advancedVideoCapabilities());
    EXPECT_EQ(v->advancedVideoCapabilities()->configuration.longEdge, 1280);
    EXPECT_EQ(v->advancedVideoCapabilities()->configuration.bitrate, 5'000'000);
    // The name was not in the answer; it survives because only the configuration inside the
    // capabilities is replaced.
    EXPECT_EQ(v->advancedVideoCapabilities()->encoderName, std::optional<std::string>("Test Encoder"));
}

TEST_F(WindowsViewerQuality, WithoutTheLockStateTheViewsMayNotChange) {
    auto r = qualityReady();
    // Unset means the PC has not said whether its screen is locked. Configuring is still possible,
    // but the user may not change anything.
    r.screenLocked = std::nullopt;
    open(r);
    EXPECT_TRUE(v->canConfigureVideo());
    EXPECT_FALSE(v->canChangeVideoSettings());
    // Swapped in place without reopening: the check reads the record afresh, so the new state
    // counts at once.
    v->ready = qualityReady();
    EXPECT_TRUE(v->canChangeVideoSettings());
}

TEST_F(WindowsViewerQuality, SavedSettingsThisPCCannotTakeAreNotRestored) {
    open();
    // Written straight to the preferences because applyVideoSettings would refuse 90 FPS, which
    // this PC does not offer, and so not store it.
    v->videoPreferences.saveVideoSettings({1920, 90, 10'000'000, std::nullopt}, key(), "standard");
    const auto before = *v->videoSettings;
    v->restoreSavedVideoSettings();
    EXPECT_EQ(*v->videoSettingsNotice,
              std::optional<std::string>("저장한 화질 설정을 이 컴퓨터에서 지원하지 않아요. 지원하는 값을 선택해 주세요."));
    EXPECT_EQ(v->videoSettings->fps, before.fps);

    // A saved display the PC no longer has: the settings on the current one.
    open();
    // Two things are off here but neither refuses the settings: 60 Mbit/s is lowered to 30 Mbit/s,
    // and display 5 is dropped for the current monitor.
    v->videoPreferences.saveVideoSettings({1920, 60, 60'000'000, 5}, key(), "standard");
    v->restoreSavedVideoSettings();
    EXPECT_EQ(v->videoSettings->fps, 60);
    EXPECT_LE(v->videoSettings->bitrate, 30'000'000) << "capped";
    EXPECT_FALSE(v->videoSettings->displayID);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("저장한 모니터가 없어 현재 화면에 저장한 화질을 적용해요."));
}

TEST_F(WindowsViewerQuality, RealtimeOnA60HzScreenDoesNotRestore120) {
    auto r = qualityReady();
    r.windowsVideoFrameRates = std::nullopt;
    r.windowsVideoBitrates = std::vector<std::int64_t>{5'000'000, 10'000'000};
    screenRate = [] { return std::optional<double>(60.0); };
    open(r, "realtimeHEVC");
    v->videoPreferences.saveVideoSettings({1920, 120, 10'000'000, std::nullopt}, key(), "realtimeHEVC");
    EXPECT_EQ(v->offeredFrameRates(), (std::vector<std::int64_t>{30, 60}));
    v->restoreSavedVideoSettings();
    EXPECT_NE(v->videoSettings->fps, 120);
}

} // namespace
} // namespace WindowsRemoteClient

namespace WindowsRemoteClient {
namespace {

// A PC offering automatic video in "sillWebRTC" (an S2 ceiling of 3840 and 20 Mbit/s).
struct WindowsAutomatic : WindowsViewerQuality {
    // Makes the automatic checks true for sillWebRTC: settings version 2 turns on stored limits
    // and their migration, and bitrate-only version 1 lets the user switch the bitrate alone. The
    // rates are cut to 30 and 60 so that a wish for 120 has to be fitted.
    static SessionReady automaticReady() {
        auto r = qualityReady();
        r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60};
        r.windowsAutomaticVideoVersion = 1;
        r.windowsAutomaticVideoSettingsVersion = 2;
        r.windowsAutomaticVideoMaxLongEdge = 3840;
        r.windowsAutomaticVideoMaxBitrate = 20'000'000;
        r.windowsS2Version = 1;
        r.windowsBitrateAutoOnlyVersion = 1;
        return r;
    }
    // Mind the order: the arguments go edge, rate, bitrate, but the struct is filled with the
    // bitrate before the rate.
    WindowsAutomaticQuality choice(std::int64_t edge, std::int64_t fps, std::int64_t bitrate) const {
        return {v->session->sessionID(), v->readyRecord()->geometry.epoch, edge, bitrate, fps};
    }
};

TEST_F(WindowsAutomatic, TheUsersLimitsAreFittedAndKept) {
    open(automaticReady(), "sillWebRTC");
    ASSERT_TRUE(v->supportsAutomaticVideo());
    ASSERT_TRUE(v->canConfigureAutomaticVideo());
    EXPECT_EQ(v->automaticLongEdgeChoices(), (std::vector<std::int64_t>{960, 1280, 1920, 2560, 3840}));
    // More than this PC offers: 120 FPS is fitted to 60 and 30 Mbit/s to the ceiling of 20 Mbit/s,
    // while 3840 just meets the ceiling.
    v->applyAutomaticVideoLimits(3840, 120, 30'000'000);
    EXPECT_EQ(*v->automaticVideoLimits, (WindowsAutomaticVideoLimits{3840, 60, 20'000'000}));
    // The store keeps what the user asked for, 120 FPS and 30 Mbit/s; only the limits in use are
    // fitted.
    EXPECT_EQ(v->videoPreferences.storedLimits(WindowsVideoPreferences::limitsKey(key(), "sillWebRTC")),
              (WindowsAutomaticVideoLimits{3840, 120, 30'000'000}));
    const auto fitted = *v->automaticVideoLimits;
    // Unlike 120 FPS and 30 Mbit/s above, which are lowered to fit, a long edge of 3200, 45 FPS
    // and 25 Mbit/s are each refused outright and leave the limits as they were.
    for (auto [edge, fps, bitrate] : std::vector<std::tuple<int, int, int>>{{3200, 60, 10'000'000}, {1920, 45, 10'000'000}, {1920, 60, 25'000'000}}) {
        v->applyAutomaticVideoLimits(edge, fps, bitrate);
        EXPECT_EQ(*v->automaticVideoLimits, fitted) << edge << " " << fps << " " << bitrate;
    }
    // The request carries the automatic fields.
    advance(0.7);
    auto sent = requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().automatic, true);
    EXPECT_EQ(sent.back().automaticMaxLongEdge, 3840);
}

TEST_F(WindowsAutomatic, BitrateOnlyTurnsOnceAndThePCsChoiceIsShown) {
    open(automaticReady(), "sillWebRTC");
    v->applyAutomaticVideoLimits(1920, 60, 10'000'000);
    advance(0.7);
    const std::string flag = key() + ".sillWebRTC.automaticBitrate";
    v->setAutomaticBitrate(false);
    EXPECT_EQ(v->environment().defaults->boolean(flag), std::optional<bool>(false));
    v->setAutomaticBitrate(true);
    v->setAutomaticBitrate(true);
    EXPECT_EQ(v->environment().defaults->boolean(flag), std::optional<bool>(true));

    // The PC's choice must stay within the user's limits: 12,345,678 is over them and is ignored,
    // while 8,765,432 is under them and shows rounded as 8.8 Mbps.
    v->handleAutomaticQuality(choice(1280, 60, 12'345'678));
    EXPECT_FALSE(v->automaticVideoStatus.get()) << "above the user's 10 Mbit/s";
    v->handleAutomaticQuality(choice(1280, 60, 8'765'432));
    EXPECT_EQ(*v->automaticVideoStatus, std::optional<std::string>("긴 변 1280px · 60 FPS · 8.8 Mbps"));
    auto old = choice(1280, 30, 5'000'000);
    old.epoch = UUID::random();
    v->handleAutomaticQuality(old);
    EXPECT_EQ(*v->automaticVideoStatus, std::optional<std::string>("긴 변 1280px · 60 FPS · 8.8 Mbps")) << "another epoch";
    // The bitrate refused before is taken once the limit is 20 Mbit/s, which shows that the user's
    // limit and not the number itself was the reason.
    v->applyAutomaticVideoLimits(1920, 60, 20'000'000);
    v->handleAutomaticQuality(choice(1920, 60, 12'345'678));
    EXPECT_EQ(*v->automaticVideoStatus, std::optional<std::string>("긴 변 1920px · 60 FPS · 12.3 Mbps"));
}

TEST_F(WindowsAutomatic, BitrateOnlyStoresAndSendsOnlyAChangeAndNothingWhilePinned) {
    open(automaticReady(), "sillWebRTC");
    v->applyAutomaticVideoLimits(1920, 60, 10'000'000);
    advance(0.7);
    ASSERT_EQ(requests().size(), 1u);
    ASSERT_TRUE(v->handleVideoConfigurationResult(answerTo(requests()[0])));
    const std::string flag = key() + ".sillWebRTC.automaticBitrate";
    ASSERT_TRUE(*v->userAutomaticBitrate);
    v->setAutomaticBitrate(true);
    advance(0.7);
    EXPECT_EQ(requests().size(), 1u) << "already on";
    // Unset rather than true: a call that changes nothing writes nothing.
    EXPECT_FALSE(v->environment().defaults->boolean(flag));

    v->automaticVideoStatus = std::optional<std::string>("긴 변 1920px · 60 FPS · 9.0 Mbps");
    // The second pass asks for the state already reached, so only the first sends and stores.
    for (int i = 0; i < 2; ++i) {
        v->setAutomaticBitrate(false);
        advance(0.7);
    }
    ASSERT_EQ(requests().size(), 2u) << "sent once";
    EXPECT_EQ(requests()[1].automatic, std::optional<bool>(false)) << "said, not left out, where bitrate-only is offered";
    EXPECT_FALSE(requests()[1].automaticMaxLongEdge);
    EXPECT_EQ(v->environment().defaults->boolean(flag), std::optional<bool>(false));
    EXPECT_FALSE(v->automaticVideoStatus.get()) << "turning off clears the PC's choice";
    ASSERT_TRUE(v->handleVideoConfigurationResult(answerTo(requests()[1])));
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("화질 설정을 적용했어요."));

    // Pinned: the switch does nothing.
    v->fixedVideoBaseline = *v->videoSettings;
    // Without the pin this call would be a real change, from off to on, so the unchanged switch,
    // request count and store show that the baseline stopped it.
    v->setAutomaticBitrate(true);
    advance(0.7);
    EXPECT_FALSE(*v->userAutomaticBitrate);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(v->environment().defaults->boolean(flag), std::optional<bool>(false));
}

TEST_F(WindowsAutomatic, ThePCsChoiceIsRefusedUnlessItFitsThisSession) {
    struct Row {
        const char* name;
        std::function<void(WindowsViewer&, WindowsAutomaticQuality&)> change;
    };
    // Each row spoils one thing in a choice that is otherwise accepted. Some sit right at the
    // edge: 999,999 is one below 1 Mbit/s and 10,000,001 is one above the user's 10 Mbit/s.
    const std::vector<Row> rows{
        {"pinned", [](auto& v, auto&) { v.fixedVideoRequested = true; }},
        {"another session", [](auto&, auto& q) { q.sessionID = UUID::random(); }},
        {"another epoch", [](auto&, auto& q) { q.epoch = UUID::random(); }},
        {"not connected", [](auto& v, auto&) { v.connected = false; }},
        {"backgrounded", [](auto& v, auto&) { v.backgrounded = true; }},
        {"ending", [](auto& v, auto&) { v.ending = true; }},
        {"not a preset long edge", [](auto&, auto& q) { q.longEdge = 1600; }},
        {"14 FPS", [](auto&, auto& q) { q.fps = 14; }},
        {"below 1 Mbit/s", [](auto&, auto& q) { q.bitrate = 999'999; }},
        {"above the user's long edge", [](auto&, auto& q) { q.longEdge = 2560; }},
        {"above the user's rate", [](auto&, auto& q) { q.fps = 90; }},
        {"above the user's bitrate", [](auto&, auto& q) { q.bitrate = 10'000'001; }},
        {"another mode", [](auto& v, auto&) { v.requestedMode = "s2"; }},
    };
    for (const auto& row : rows) {
        open(automaticReady(), "sillWebRTC");
        v->applyAutomaticVideoLimits(1920, 60, 10'000'000);
        // Equal to the limits in all three values, so the limits themselves are allowed. Accepting
        // it first proves that the row's change is what causes the refusal.
        auto q = choice(1920, 60, 10'000'000);
        v->handleAutomaticQuality(q);
        ASSERT_EQ(*v->automaticVideoStatus, std::optional<std::string>("긴 변 1920px · 60 FPS · 10.0 Mbps")) << row.name;
        v->automaticVideoStatus = std::nullopt;
        row.change(*v, q);
        v->handleAutomaticQuality(q);
        EXPECT_FALSE(v->automaticVideoStatus.get()) << row.name;
        EXPECT_EQ(v->videoSettings->bitrate, 10'000'000) << "the choice never changes the settings: " << row.name;
    }
}

TEST_F(WindowsAutomatic, UnderAutomaticVideoOnlyTheMonitorIsStored) {
    open(automaticReady(), "sillWebRTC");
    v->applyAutomaticVideoLimits(1920, 60, 10'000'000);
    // Of this call only the monitor gets through: 2560 is capped to 1920, and 30 FPS and 5 Mbit/s
    // give way to the limits of 60 FPS and 10 Mbit/s.
    v->applyVideoSettings(2560, 30, 5'000'000, 2, true);
    // The limits give the rate and the bitrate, and cap the long edge.
    EXPECT_EQ(*v->videoSettings, (WindowsVideoSettings{1920, 60, 10'000'000, 2}));
    const auto displayKey = WindowsVideoPreferences::displayKey(key(), "sillWebRTC");
    EXPECT_EQ(v->environment().defaults->integer(displayKey), std::optional<std::int64_t>(2));
    EXPECT_FALSE(v->videoPreferences.videoSettings(key(), "sillWebRTC")) << "no settings of their own";
    // No monitor chosen is stored as -1, which overwrites the 2 from before instead of leaving it
    // to be restored later.
    v->applyVideoSettings(1920, 60, 10'000'000, std::nullopt, true);
    EXPECT_EQ(v->environment().defaults->integer(displayKey), std::optional<std::int64_t>(-1)) << "the current monitor";
    // A long edge that is not a preset: nothing changes.
    v->applyVideoSettings(1600, 60, 10'000'000, 2, true);
    // 1600 lies under the ceiling of 3840, yet the call returns at the preset check, before
    // monitor 2 is recorded or stored.
    EXPECT_EQ(v->videoSettings->displayID, std::nullopt);
    EXPECT_EQ(v->environment().defaults->integer(displayKey), std::optional<std::int64_t>(-1));
}

// The saved automatic limits of a PC when its ready record comes.
TEST_F(WindowsAutomatic, SavedLimitsAreCappedFittedAndRestoredOnTheSavedMonitor) {
    open(automaticReady(), "sillWebRTC");
    v->videoPreferences.saveAutomaticLimits({3840, 60, 30'000'000}, key(), "sillWebRTC");
    v->environment().defaults->set(WindowsVideoPreferences::displayKey(key(), "sillWebRTC"), Platform::Json::Value(std::int64_t(2)));
    v->restoreSavedVideoSettings();
    EXPECT_TRUE(v->videoPreferencesRestored);
    EXPECT_TRUE(*v->userAutomaticBitrate) << "never switched off for this PC";
    EXPECT_EQ(*v->automaticVideoLimits, (WindowsAutomaticVideoLimits{3840, 60, 20'000'000})) << "capped at 20 Mbit/s";
    EXPECT_EQ(*v->videoSettings, (WindowsVideoSettings{3840, 60, 20'000'000, 2}));
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("연결 상태에 맞게 비트레이트를 조절하고 있어요."));
    advance(0.7);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].automatic, std::optional<bool>(true));
    EXPECT_EQ(requests()[0].automaticMaxLongEdge, 3840);
    EXPECT_EQ(requests()[0].displayID, std::optional<std::uint32_t>(2));
    // Once a session.
    v->videoPreferences.saveAutomaticLimits({1280, 30, 5'000'000}, key(), "sillWebRTC");
    v->restoreSavedVideoSettings();
    EXPECT_EQ(v->automaticVideoLimits->longEdge, 3840);

    // Nothing stored under version 2: the defaults are written as migrated, a
    // saved monitor the PC lacks is dropped, and bitrate-only as stored.
    open(automaticReady(), "sillWebRTC");
    // Both the limits and the migration marker are removed, so the restore has to run the
    // migration and read back what it wrote.
    const auto limitsKey = WindowsVideoPreferences::limitsKey(key(), "sillWebRTC");
    v->environment().defaults->remove(limitsKey);
    v->environment().defaults->remove(limitsKey + ".migration");
    // Monitor 7 is not in the PC's list; the restore then asks for no particular one and keeps the
    // rest of the settings.
    v->environment().defaults->set(WindowsVideoPreferences::displayKey(key(), "sillWebRTC"), Platform::Json::Value(std::int64_t(7)));
    v->environment().defaults->set(key() + ".sillWebRTC.automaticBitrate", Platform::Json::Value(false));
    v->restoreSavedVideoSettings();
    EXPECT_EQ(v->videoPreferences.storedLimits(limitsKey), (WindowsAutomaticVideoLimits{2560, 60, 10'000'000}));
    EXPECT_EQ(v->environment().defaults->string(limitsKey + ".migration"), std::optional<std::string>("legacy-or-default-v2"));
    EXPECT_EQ(*v->videoSettings, (WindowsVideoSettings{2560, 60, 10'000'000, std::nullopt}));
    EXPECT_FALSE(*v->userAutomaticBitrate);
    // The switch was stored as off, so nothing is being adjusted and the notice speaks of the
    // chosen quality. The request says false outright because this PC offers bitrate-only.
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("선택한 화질을 적용하고 있어요."));
    advance(0.7);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].automatic, std::optional<bool>(false));

    // Limits this PC cannot take (15 FPS where it offers 30 and 60).
    open(automaticReady(), "sillWebRTC");
    v->videoPreferences.saveAutomaticLimits({1920, 15, 10'000'000}, key(), "sillWebRTC");
    // No offered rate lies at or below 15 FPS; fitting yields nothing here and the restore stops
    // at its notice.
    const auto before = *v->videoSettings;
    v->restoreSavedVideoSettings();
    EXPECT_EQ(*v->videoSettingsNotice,
              std::optional<std::string>("저장한 자동 화질 상한을 이 컴퓨터에서 지원하지 않아요. 다른 상한을 선택해 주세요."));
    EXPECT_EQ(*v->videoSettings, before);
    // Runs past the 0.6 s pause: the restore stopped before applyVideoSettings, so it left no wish
    // that could be sent.
    advance(0.7);
    EXPECT_TRUE(requests().empty());
}

} // namespace
} // namespace WindowsRemoteClient
