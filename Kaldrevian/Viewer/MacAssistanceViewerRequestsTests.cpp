// What a scripted host on loopback receives of the viewer's quality, unlock
// and display-fit requests, with the capabilities of its hello chosen per
// case; timers in virtual time.
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Log.h"

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;

class ViewerRequestsTest : public HostSessionHarness {
protected:
    ViewerRequestsTest() : HostSessionHarness(true) {}

    void showPicture(SessionReady r) {
        ASSERT_TRUE(host->send(CM{CM::Ready{r}}));
        ASSERT_TRUE(settle([&] { return viewer->readyTrack == r.videoTrackID && viewer->geometry == r.geometry; }, 10));
        viewer->handleFramePresented(r.videoTrackID);
    }
    SessionReady fitReady(bool requestID = false, bool scale = false) {
        auto r = readyRecord(UUID::random());
        r.capabilities.control = true;
        r.supportsDisplayFit = true;
        if (requestID) r.supportsDisplayFitRequestID = true;
        if (scale) r.supportsDesktopScale = true;
        return r;
    }
    std::vector<QualitySettings> qualities() const { return qualitiesAtHost(); }
    std::vector<DisplayFitRequest> fits() const { return fitsAtHost(); }
    // Until the host has received nothing new for 0.3 s (at most 10 s): a slow
    // build still delivers what was sent before.
    void quiet() {
        for (int i = 0; i < 33; ++i) {
            const auto before = host->received().size();
            settle([] { return false; }, 0.3);
            if (host->received().size() == before) return;
        }
    }
    // Written as it is, past the password rule; the Secret Service must be started first.
    void storePassword(const std::string& password) {
        ASSERT_TRUE(secretService) << "the test starts the Secret Service before its viewer";
        ASSERT_EQ(secrets->add({"Kaldrevian.QuickUnlock", viewer->connectedMac->id}, Platform::toBytes(password), "test"),
                  Platform::Keychain::errSecSuccess);
    }
    // The host's lock screen with a remote unlock allowed.
    PreVideoSessionStatus lockScreen(bool unlockAllowed = true) {
        auto s = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
        s.unlockAllowed = unlockAllowed;
        EXPECT_TRUE(host->send(CM{CM::SessionStatus{s}}));
        EXPECT_TRUE(settle([&] { return viewer->preVideoStatus && viewer->preVideoStatus->epoch == s.epoch; }, 10));
        return s;
    }
};

// ---- quality requests ----

TEST_F(ViewerRequestsTest, TheQualityRequestOnChannelReadyAndOnEachChoice) {
    reachByAccount();
    ASSERT_TRUE(settle([&] { return !qualities().empty(); }, 10));
    auto q = qualities().back();
    EXPECT_EQ(q.bitrate, 10'000'000);
    EXPECT_EQ(q.longEdge, 2560);
    EXPECT_EQ(q.stutterTest, std::optional<ZorvikStreamStutterTest>(ZorvikStreamStutterTest::s2));
    EXPECT_EQ(q.zorvikStreamTransport, std::optional<ZorvikStreamTransport>(ZorvikStreamTransport::webRTC));
    EXPECT_NE(q.gameMode, std::optional<bool>(true));
    const auto before = qualities().size();
    viewer->selectFPS(45);
    quiet();
    EXPECT_EQ(qualities().size(), before);
    viewer->selectFPS(90);
    ASSERT_TRUE(settle([&] { return qualities().size() == before + 1; }, 10));
    EXPECT_EQ(defaults.integer("viewer.display." + viewer->preferenceHostID.value_or("") + ".fps"), std::optional<std::int64_t>(90));
}

TEST_F(ViewerRequestsTest, TheFrameRateSentIsSnappedUnderTheScreensCeiling) {
    struct Case {
        int choice;
        std::optional<double> refresh;
        bool lowPower;
        std::int64_t sent;
    };
    const Case cases[] = {{120, 144.0, false, 120}, {120, 100.0, false, 90}, {90, 75.0, false, 60},
                          {120, 120.0, true, 60},   {120, std::nullopt, false, 60}, {15, 60.0, false, 15}};
    std::optional<double> refresh;
    bool lowPower = false;
    auto s = services();
    s.mainScreenRefresh = [&] { return refresh; };
    s.lowPowerMode = [&] { return lowPower; };
    host = std::make_unique<Testing::ScriptedHost>(origin, false);
    host->publishAccountRoute("user-1");
    ASSERT_TRUE(settle([&] { return origin.rooms().openSocketCount() == 1; }));
    signIn("user-1");
    viewer = MacAssistanceViewer::make(s);
    viewer->connect(device(host->identity().publicKey()), account);
    ASSERT_TRUE(settle([&] { return viewer->currentPeer() && viewer->currentPeer()->isControlReady() && host->channelsOpen(); }, 40));
    ASSERT_TRUE(settle([&] { return !qualities().empty(); }, 10));
    quiet();
    for (const auto& c : cases) {
        refresh = c.refresh;
        lowPower = c.lowPower;
        const auto before = qualities().size();
        viewer->customFPS = c.choice == 120 ? 90 : 120; // a change, so the choice sends
        viewer->selectFPS(c.choice);
        ASSERT_TRUE(settle([&] { return qualities().size() == before + 1; }, 10));
        EXPECT_EQ(qualities().back().fps, c.sent) << c.choice;
    }
}

TEST_F(ViewerRequestsTest, AnOlderHostGetsWhatItCanShowAndTheViewerSaysSo) {
    reachByAccount([](SignalHello& h) {
        h.supportsS2Version.reset();
        h.supportsVideoBitrateRangeVersion.reset();
    });
    ASSERT_TRUE(settle([&] { return !qualities().empty(); }, 10));
    EXPECT_EQ(qualities().back().stutterTest, std::optional<ZorvikStreamStutterTest>(ZorvikStreamStutterTest::pacedBacklog));
    EXPECT_EQ(viewer->videoSettingsNotice(),
              std::optional<std::string>("이 Mac은 일반 모드를 지원하지 않아 최고화질 모드로 연결했어요. Mac 앱을 업데이트하면 일반 모드를 사용할 수 있어요."));
    viewer->selectQuality(QualityProfile::pacedBacklog);
    viewer->selectBitrate(3'000'000);
    ASSERT_TRUE(settle([&] { return qualities().back().bitrate == 5'000'000; }, 10));
    EXPECT_EQ(viewer->videoSettingsNotice(),
              std::optional<std::string>("이 Mac 버전의 최소 설정은 5Mbps예요. 3Mbps를 지정하려면 Mac 앱을 업데이트해 주세요."));
    EXPECT_TRUE(viewer->presented);
}

// The hello exchange already refuses most such hosts; the request's own
// check stands behind it, so these cases take the capability off the peer.
TEST_F(ViewerRequestsTest, AHostLackingACapabilityEndsTheSessionWithItsNotice) {
    struct Case {
        const char* what;
        std::function<void(NativePeer&)> adjust;
        QualityProfile profile;
        std::string notice;
    };
    const Case cases[] = {
        {"no own-stream transports", [](NativePeer& p) { p.supportsZorvikStreamTransports = false; }, QualityProfile::s2,
         "추천 모드를 사용하려면 Mac 앱을 업데이트해 주세요."},
        {"no video tuning", [](NativePeer& p) { p.supportsVideoTuning = false; }, QualityProfile::s2,
         "영상 설정을 적용하려면 Mac 앱을 업데이트해 주세요."},
        {"no stutter test (this profile is not on UDP)", [](NativePeer& p) {
             p.supportsDirectUDPVideo = false;
             p.supportsStutterTest = false;
         }, QualityProfile::s2, "선택한 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요."},
        {"no paced backlog and no display pacing", [](NativePeer& p) {
             p.supportsPacedBacklogTest = false;
             p.supportsDisplayPacingTest = false;
         }, QualityProfile::pacedBacklog, "기본 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요."},
        {"no display pacing", [](NativePeer& p) { p.supportsDisplayPacingTest = false; }, QualityProfile::s2,
         "화면 간격 맞춤을 사용하려면 상대 Mac 앱을 업데이트해 주세요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reachByAccount();
        ASSERT_TRUE(settle([&] { return !qualities().empty(); }, 10));
        quiet();
        const auto sent = qualities().size();
        c.adjust(*viewer->currentPeer());
        viewer->selectQuality(c.profile);
        EXPECT_FALSE(viewer->presented);
        EXPECT_EQ(viewer->status.get(), c.notice);
        quiet();
        EXPECT_EQ(qualities().size(), sent);
        EXPECT_EQ(routeRequests().size(), 1u); // refused, never reconnected
        viewer.reset();
        host->stop();
        settle([] { return false; }, 0.3);
        host.reset();
        origin.account().clearRequests();
    }
}

// A choice, not a failure: the host hears the end announced, and neither a
// failure log nor the network notes follow.
TEST_F(ViewerRequestsTest, AnotherReceivePathReconnectsTheSameAttempt) {
    reachByAccount();
    ASSERT_TRUE(settle([&] { return !qualities().empty(); }, 10));
    ASSERT_EQ(routeRequests().size(), 1u);
    const UUID id = viewer->session->sessionID;
    // A profile of another receive policy than the peer was made with.
    viewer->quality = QualityProfile::experimentalLatency;
    viewer->sendQualitySettings();
    EXPECT_TRUE(viewer->presented); // the same attempt again
    EXPECT_EQ(viewer->status.get(), "Mac에 연결 요청 중…");
    EXPECT_FALSE(diagnostics.lastFailureLog.get());
    ASSERT_TRUE(settle([&] { return !host->received("endSession").empty(); }, 5));
    EXPECT_EQ(Platform::toString(host->received("endSession")[0].message.encode()),
              "{\"endSession\":{\"_0\":\"" + id.uuidString() + "\"}}");
    ASSERT_TRUE(settle([&] { return routeRequests().size() == 2u; }, 10));
    EXPECT_TRUE(viewer->receivePolicyReconnected);
}

TEST_F(ViewerRequestsTest, AReconnectedAttemptsMismatchEndsWithoutAnother) {
    reachByAccount();
    ASSERT_TRUE(settle([&] { return !qualities().empty(); }, 10));
    EXPECT_FALSE(viewer->receivePolicyReconnected); // a user-started attempt
    viewer->receivePolicyReconnected = true;        // as the reconnect's own attempt has it
    viewer->quality = QualityProfile::experimentalLatency;
    viewer->sendQualitySettings();
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status.get(), "수신 설정을 변경했어요. Mac에 다시 연결해 주세요.");
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("수신 설정을 변경했어요. Mac에 다시 연결해 주세요."));
    EXPECT_FALSE(diagnostics.lastFailureLog.get());
    settle([] { return false; }, 0.5);
    EXPECT_EQ(routeRequests().size(), 1u);
}

// ---- unlock ----

TEST_F(ViewerRequestsTest, TheStoredPasswordGoesOutOnceOnTheReliableChannel) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    Platform::LogCapture logs;
    reachByAccount();
    const std::string password = "s3cret pass";
    storePassword(password);
    lockScreen();
    EXPECT_TRUE(viewer->screenLocked);
    EXPECT_TRUE(viewer->canSendUnlock());
    viewer->sendUnlock();
    EXPECT_TRUE(viewer->unlockPending);
    ASSERT_TRUE(settle([&] { return !host->received("unlock").empty(); }, 10));
    const auto r = host->received("unlock");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].channel, "control-reliable");
    EXPECT_EQ(Platform::toString(r[0].message.encode()), "{\"unlock\":{\"_0\":\"s3cret pass\"}}");
    // Pending: no second send.
    viewer->sendUnlock();
    quiet();
    EXPECT_EQ(host->received("unlock").size(), 1u);
    // No outcome within 15 s.
    loop().advance(seconds(14.9));
    EXPECT_TRUE(viewer->unlockPending);
    loop().advance(seconds(0.2));
    EXPECT_FALSE(viewer->unlockPending);
    EXPECT_EQ(viewer->unlockNotice.get(), std::optional<std::string>("잠금 해제를 확인하지 못했어요. 저장된 암호를 확인해 주세요."));
    for (const auto& rec : logs.records())
        EXPECT_EQ(Platform::Log::render(rec.event, rec.fields, false).find(password), std::string::npos) << rec.event;
}

TEST_F(ViewerRequestsTest, AnEarlierAttemptsTimeOutAndTheHostsOwnNotice) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    storePassword("pw");
    lockScreen();
    viewer->sendUnlock();
    ASSERT_TRUE(viewer->unlockPending);
    viewer->generation = UUID::random(); // as a reconnection makes it
    loop().advance(seconds(16));
    EXPECT_TRUE(viewer->unlockPending);
    EXPECT_FALSE(viewer->unlockNotice.get());
    // The host's own notice ends the pending state with its text.
    auto s = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
    s.unlockAllowed = true;
    s.unlockNotice = "암호가 맞지 않아요.";
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{s}}));
    ASSERT_TRUE(settle([&] { return !viewer->unlockPending.get(); }, 10));
    EXPECT_EQ(viewer->unlockNotice.get(), std::optional<std::string>("암호가 맞지 않아요."));
}

TEST_F(ViewerRequestsTest, UnlockConditionsAsATable) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    storePassword("pw");
    lockScreen();
    ASSERT_TRUE(viewer->canSendUnlock());
    const auto mac = *viewer->connectedMac;
    const auto owner = *viewer->accountOwner;
    const auto status = *viewer->preVideoStatus;
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a session without an account owner", [&] { viewer->accountOwner.reset(); }},
        {"another signed-in owner", [&] { viewer->accountOwner = "user-2:" + mac.id; }},
        {"no listed key", [&] { viewer->connectedMac->publicKey = ""; }},
        {"an undecodable listed key", [&] { viewer->connectedMac->publicKey = "not base64!"; }},
        {"another key", [&] { viewer->connectedMac->publicKey = Platform::base64Encode(Bytes(32, 9)); }},
        {"a key of another length", [&] { viewer->connectedMac->publicKey = Platform::base64Encode(Bytes(31, 9)); }},
        {"no Mac record", [&] { viewer->connectedMac.reset(); }},
        {"the host refuses unlocks now", [&] { viewer->preVideoStatus->unlockAllowed = false; }},
        {"no status", [&] { viewer->preVideoStatus.reset(); }},
        {"ending", [&] { viewer->ending = true; }},
        {"not locked", [&] { viewer->screenLocked = false; }},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_FALSE(viewer->canSendUnlock()) << c.what;
        viewer->sendUnlock();
        viewer->connectedMac = mac;
        viewer->accountOwner = owner;
        viewer->preVideoStatus = status;
        viewer->ending = false;
        viewer->screenLocked = true;
        ASSERT_TRUE(viewer->canSendUnlock()) << c.what;
    }
    quiet();
    EXPECT_TRUE(host->received("unlock").empty());
}

TEST_F(ViewerRequestsTest, AHostWhoseKeyIsNotTheListedOneGetsNoPassword) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    storePassword("pw");
    defaults.set("quickUnlockAuto." + viewer->connectedMac->id, true);
    // The account lists another key for this Mac than the one the session authenticated.
    viewer->connectedMac->publicKey = Platform::base64Encode(Bytes(32, 7));
    lockScreen();
    EXPECT_FALSE(viewer->unlockPreparing);
    loop().advance(seconds(2));
    quiet();
    EXPECT_TRUE(host->received("unlock").empty());
    EXPECT_FALSE(viewer->unlockNotice.get()); // the automatic one says nothing
    viewer->sendUnlock();
    EXPECT_EQ(viewer->unlockNotice.get(), std::optional<std::string>("이 Mac에 저장된 암호를 읽지 못했어요."));
    EXPECT_FALSE(viewer->unlockPending);
    quiet();
    EXPECT_TRUE(host->received("unlock").empty());
}

TEST_F(ViewerRequestsTest, APasswordThatMayNotBeSentIsNotSent) {
    for (const std::string& bad : {std::string(257, 'a'), std::string("line\nfeed")}) {
        if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
        reachByAccount();
        storePassword(bad);
        lockScreen();
        viewer->sendUnlock();
        EXPECT_EQ(viewer->unlockNotice.get(), std::optional<std::string>("Mac 로그인 암호를 먼저 저장해 주세요."));
        EXPECT_FALSE(viewer->unlockPending);
        quiet();
        EXPECT_TRUE(host->received("unlock").empty());
        viewer->finishSession(kEnded);
        viewer.reset();
        host->stop();
        settle([] { return false; }, 0.3);
        host.reset();
    }
}

TEST_F(ViewerRequestsTest, TheAutomaticUnlockRunsOncePerLockEpisode) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    storePassword("pw");
    defaults.set("quickUnlockAuto." + viewer->connectedMac->id, true);
    lockScreen();
    EXPECT_TRUE(viewer->unlockPreparing);
    loop().advance(seconds(1.4));
    quiet();
    EXPECT_TRUE(host->received("unlock").empty());
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return host->received("unlock").size() == 1; }, 10));
    EXPECT_FALSE(viewer->unlockPreparing);
    // The host reports it no longer in progress while still locked: a failure, not retried.
    auto failed = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
    failed.unlockAllowed = true;
    failed.unlockInProgress = false;
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{failed}}));
    ASSERT_TRUE(settle([&] { return viewer->unlockNotice.get().has_value(); }, 10));
    EXPECT_EQ(viewer->unlockNotice.get(), std::optional<std::string>("Mac 잠금 해제 결과를 확인해 주세요."));
    loop().advance(seconds(2));
    quiet();
    EXPECT_EQ(host->received("unlock").size(), 1u);
    // A host-reported unlock in progress has no time-out.
    auto progress = failed;
    progress.unlockInProgress = true;
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{progress}}));
    ASSERT_TRUE(settle([&] { return viewer->unlockPending.get(); }, 10));
    loop().advance(seconds(20));
    EXPECT_TRUE(viewer->unlockPending);
}

TEST_F(ViewerRequestsTest, TheUsersSendDuringTheWaitCancelsTheAutomaticOne) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    storePassword("pw");
    defaults.set("quickUnlockAuto." + viewer->connectedMac->id, true);
    lockScreen();
    ASSERT_TRUE(viewer->unlockPreparing);
    viewer->sendUnlock();
    EXPECT_FALSE(viewer->unlockPreparing);
    loop().advance(seconds(2));
    ASSERT_TRUE(settle([&] { return !host->received("unlock").empty(); }, 10));
    quiet();
    EXPECT_EQ(host->received("unlock").size(), 1u);
}

TEST_F(ViewerRequestsTest, LockingWhileThePictureIsShown) {
    reachByAccount();
    showPicture(fitReady());
    ASSERT_TRUE(viewer->hasVideo);
    ASSERT_TRUE(settle([&] { return !host->inputs().empty(); }, 10)); // the ready record's heartbeat
    quiet();
    const auto inputs = host->inputs().size();
    viewer->unlockNotice = std::string("old");
    viewer->lastFit = DisplayFitSelection{1920, 1080, true, std::nullopt};
    ASSERT_TRUE(host->send(CM{CM::LockState{false}})); // the same value: nothing
    quiet();
    EXPECT_TRUE(viewer->hasVideo);
    EXPECT_EQ(host->inputs().size(), inputs);
    ASSERT_TRUE(host->send(CM{CM::LockState{true}}));
    ASSERT_TRUE(settle([&] { return viewer->screenLocked.get(); }, 10));
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->canControl);
    EXPECT_FALSE(viewer->geometry);
    EXPECT_FALSE(viewer->lastFit);
    EXPECT_FALSE(viewer->unlockNotice.get());
    EXPECT_EQ(viewer->status, "Mac 잠금 화면 연결 중…");
    ASSERT_TRUE(settle([&] { return host->inputs().size() > inputs; }, 10));
    EXPECT_EQ(host->inputs()[inputs].second.kind, InputKind::releaseAll);
}

// ---- display fit ----

TEST_F(ViewerRequestsTest, TheWindowsSizeAsksTheHostForAFit) {
    reachByAccount();
    viewer->connectionDisplayMode = DesktopDisplayMode::safeFill;
    auto r = fitReady(false, false);
    showPicture(r);
    viewer->updateWorkspace(viewer->generation, 800, 1200); // portrait: nothing
    viewer->updateWorkspace(UUID::random(), 1920, 1080);    // another attempt's view: nothing
    loop().advance(seconds(0.2));
    quiet();
    EXPECT_TRUE(fits().empty());
    viewer->updateWorkspace(viewer->generation, 1920, 1080);
    loop().advance(seconds(0.1));
    quiet();
    EXPECT_TRUE(fits().empty()); // debounced
    loop().advance(seconds(0.06));
    ASSERT_TRUE(settle([&] { return fits().size() == 1; }, 10));
    const auto f = fits()[0];
    EXPECT_EQ(f.width, 1872);
    EXPECT_EQ(f.height, 1080);
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ(f.epoch, r.geometry.epoch);
    EXPECT_FALSE(f.requestID);
    EXPECT_FALSE(f.uiScale);
    EXPECT_EQ(host->received("displayFit")[0].channel, "control-reliable");
    EXPECT_TRUE(viewer->fittingDisplay);
    EXPECT_EQ(viewer->displayStatusText(), "연결됨");
    // The answer without id is taken.
    ASSERT_TRUE(host->send(CM{CM::DisplayFitResult{DisplayFitResult::matched, std::nullopt}}));
    ASSERT_TRUE(settle([&] { return !viewer->fittingDisplay.get(); }, 10));
    // Two mode changes within 0.15 s: one request, for the later.
    viewer->selectDisplayMode(DesktopDisplayMode::normal);
    loop().advance(seconds(0.05));
    viewer->selectDisplayMode(DesktopDisplayMode::edgeFill);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return fits().size() == 2; }, 10));
    quiet();
    EXPECT_EQ(fits().size(), 2u);
    EXPECT_EQ(fits()[1].width, 1920);
    EXPECT_EQ(defaults.string("viewer.macDisplayModeV2"), std::optional<std::string>("edgeFill"));
}

TEST_F(ViewerRequestsTest, NormalModeRestoresOnlyAfterAFitAndTheSameFitIsNotResent) {
    reachByAccount();
    viewer->displayMode = DesktopDisplayMode::normal;
    viewer->connectionDisplayMode = DesktopDisplayMode::normal;
    showPicture(fitReady(true, true));
    viewer->updateWorkspace(viewer->generation, 1920, 1080);
    loop().advance(seconds(0.2));
    quiet();
    EXPECT_TRUE(fits().empty());
    viewer->selectDisplayMode(DesktopDisplayMode::edgeFill);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return fits().size() == 1; }, 10));
    const auto first = fits()[0];
    ASSERT_TRUE(first.requestID);
    EXPECT_EQ(first.uiScale, std::optional<DesktopUIScale>(DesktopUIScale::large));
    // An answer for another id is ignored; the right one is taken.
    ASSERT_TRUE(host->send(CM{CM::DisplayFitResult{DisplayFitResult::matched, UUID::random()}}));
    quiet();
    EXPECT_TRUE(viewer->fittingDisplay);
    ASSERT_TRUE(host->send(CM{CM::DisplayFitResult{DisplayFitResult::matched, first.requestID}}));
    ASSERT_TRUE(settle([&] { return !viewer->fittingDisplay.get(); }, 10));
    // The same fit again: nothing.
    viewer->requestDisplayFit();
    loop().advance(seconds(0.2));
    quiet();
    EXPECT_EQ(fits().size(), 1u);
    // A scale change sends the same size again.
    viewer->selectDesktopScale(DesktopUIScale::compact);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return fits().size() == 2; }, 10));
    EXPECT_EQ(fits()[1].uiScale, std::optional<DesktopUIScale>(DesktopUIScale::compact));
    ASSERT_TRUE(host->send(CM{CM::DisplayFitResult{DisplayFitResult::matched, fits()[1].requestID}}));
    ASSERT_TRUE(settle([&] { return !viewer->fittingDisplay.get(); }, 10));
    // Normal now restores.
    viewer->selectDisplayMode(DesktopDisplayMode::normal);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return fits().size() == 3; }, 10));
    EXPECT_EQ(fits()[2].width, 32);
    EXPECT_EQ(fits()[2].height, 32);
    EXPECT_FALSE(fits()[2].enabled);
}

TEST_F(ViewerRequestsTest, AnUnansweredFitTimesOut) {
    reachByAccount();
    showPicture(fitReady());
    viewer->updateWorkspace(viewer->generation, 1920, 1080);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return fits().size() == 1; }, 10));
    loop().advance(seconds(24.8));
    EXPECT_TRUE(viewer->fittingDisplay);
    loop().advance(seconds(0.3));
    EXPECT_FALSE(viewer->fittingDisplay);
    EXPECT_EQ(viewer->displayFitNotice.get(), std::optional<std::string>("화면 설정 응답이 늦어요. 설정을 다시 선택해 주세요."));
    // Still the desired fit: not re-sent by itself.
    loop().advance(seconds(1));
    quiet();
    EXPECT_EQ(fits().size(), 1u);
}

TEST_F(ViewerRequestsTest, SelectingAnotherDisplayReleasesFirst) {
    reachByAccount();
    auto r = fitReady();
    r.displays = {RemoteDisplay{1, "A", 1920, 1080}, RemoteDisplay{2, "B", 2560, 1440}};
    showPicture(r);
    quiet();
    const auto base = host->received().size();
    viewer->selectDisplay(1); // already shown
    viewer->selectDisplay(7); // not the host's
    quiet();
    EXPECT_EQ(host->received().size(), base);
    viewer->selectDisplay(2);
    ASSERT_TRUE(settle([&] { return !host->received("selectDisplay").empty(); }, 10));
    std::vector<std::string> order;
    for (std::size_t i = base; i < host->received().size(); ++i) {
        const auto& m = host->received()[i].message;
        if (auto in = m.get<CM::Input>(); in && in->_0.kind == InputKind::releaseAll) order.push_back("release");
        if (auto s = m.get<CM::SelectDisplay>()) order.push_back("select " + std::to_string(s->_0));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"release", "select 2"}));
}

} // namespace
} // namespace Kaldrevian
