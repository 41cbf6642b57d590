// A Windows PC of the account from the viewer: the guards, the per-PC
// choices, the device-list check and the mirror of the Windows session, at
// the scripted Windows client (the real one is a later deliverable) and the
// account fixture on loopback.
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"

#include "testing/ScriptedWindowsSession.h"

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using Mode = DesktopDisplayMode;
// Expected both when the PC is missing from the list and when it is listed with a different key;
// the user is told the same in either case.
constexpr const char* kNoLongerRegistered = "이 계정에 등록된 Windows PC를 확인하지 못했어요. 기기 목록을 새로고침해 주세요.";

// Runs the real connectWindows path with scripted parts. The makers registered in SetUp give the
// viewer a scripted controller and a bridge whose device list the test decides. A test signs in,
// makes a viewer, calls attach, then changes the session's state and calls publish to have the
// viewer mirror it.
class ViewerWindowsTest : public ViewerHarness {
protected:
    void SetUp() override {
        ViewerHarness::SetUp();
        auto& slot = WindowsClientMakers::slot();
        // Runs once per connection attempt, so the controller field always belongs to the latest
        // attempt and its counters start afresh, while controllersMade adds up over the whole
        // test.
        slot.makeController = [this](std::function<void(const std::string&)> failure) {
            controller = std::make_shared<Testing::ScriptedWindowsController>(std::move(failure));
            ++controllersMade;
            return controller;
        };
        slot.makeBridge = [this](const std::shared_ptr<CloudAccount>&) -> std::optional<WindowsAccountBridge> {
            // Stands for a build or account that can give no bridge; connectWindows must then stop
            // before it makes a controller.
            if (!bridgeAvailable) return std::nullopt;
            WindowsAccountBridge b;
            b.accessMaker = [this] {
                WindowsAccountAccess access;
                // A coroutine that reads the fixture through its lambda, so the access object
                // holding the lambda must stay alive until the listing has finished. The failure
                // is thrown inside the coroutine and reaches whoever awaits the list, not the code
                // that starts it.
                access.devices = [this]() -> Platform::Task<std::vector<WindowsAccountDevice>> {
                    ++listings;
                    if (listFailure) throw Platform::Error(*listFailure);
                    co_return listed;
                };
                return access;
            };
            return b;
        };
        pcKey = DeviceIdentity::load(true).publicKey();
        // The device's id has to match its public key, because connectWindows refuses an id that
        // is not the key's digest. The helper builds both from one key.
        pc = device(pcKey, "Office PC", "Windows");
        // Matches the device in both id and key, so by default the device-list check succeeds.
        listed = {WindowsAccountDevice{pc.id, "Office PC", pcKey, "online", false}};
    }
    void TearDown() override {
        ViewerHarness::TearDown();
        // The slot is shared beyond this fixture and its makers capture the fixture, so leaving
        // them would give later tests dangling pointers. It is cleared after the harness has been
        // taken down, while the fixture itself still exists.
        WindowsClientMakers::slot() = {};
    }
    // Needs a viewer and a signed-in account. It returns once the device list has been checked and
    // the controller told to connect. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    void attach() {
        viewer->connectWindows(pc, account);
        ASSERT_TRUE(controller);
        // Taken before any waiting, because the PC's own status soon replaces this first text.
        statusAtStart = viewer->status;
        ASSERT_TRUE(settle([&] { return !controller->connected.empty(); }, 5));
    }
    Testing::ScriptedWindowsSession& session() { return controller->session(); }
    // One announced change, mirrored after its hop to the main queue.
    void publish() {
        session().publish();
        // The condition stays false, so the wait uses up its whole limit and queued work can run.
        // Tests also use this to show that something does not happen.
        settle([] { return false; }, 0.05);
    }

    std::shared_ptr<Testing::ScriptedWindowsController> controller;
    std::string statusAtStart;
    int controllersMade = 0, listings = 0;
    bool bridgeAvailable = true;
    // When set, the listing throws this text instead of returning the list.
    std::optional<std::string> listFailure;
    std::vector<WindowsAccountDevice> listed;
    Bytes pcKey;
    CloudDevice pc;
};

// Each guard must refuse before anything visible changes: no controller, no new status, nothing
// presented.
TEST_F(ViewerWindowsTest, GuardsLeaveTheRunningStateAlone) {
    struct Case {
        const char* what;
        std::function<CloudDevice()> prepare;
    };
    const Case cases[] = {
        {"not allowed", [&] { viewer->canConnect = [] { return false; }; return pc; }},
        {"signed out", [&] { account->signOut(); return pc; }},
        {"not a Windows PC", [&] { auto d = pc; d.platform = "macOS"; return d; }},
        {"this Mac's own device id", [&] { auto d = pc; d.id = account->credential.get()->deviceId; return d; }},
        {"an id that is not the key's digest", [&] { auto d = pc; d.id = std::string(64, 'a'); return d; }},
        {"this Mac's own key under another id", [&] { return device(viewerIdentity.publicKey(), "Me", "Windows"); }},
        {"no bridge", [&] { bridgeAvailable = false; return pc; }},
    };
    // Viewer and sign-in are made anew for each case, because some cases sign the account out or
    // replace canConnect on the viewer.
    for (const auto& c : cases) {
        makeViewer();
        signIn();
        bridgeAvailable = true;
        const auto d = c.prepare();
        // A marker text: if a guard came too late, after the status had been set, this would have
        // been overwritten.
        viewer->status = "실행 중";
        viewer->connectWindows(d, account);
        settle([] { return false; }, 0.05);
        EXPECT_FALSE(viewer->windowsController) << c.what;
        // The count is not reset between cases, so 0 here also covers the cases before this one.
        EXPECT_EQ(controllersMade, 0) << c.what;
        EXPECT_EQ(viewer->status, "실행 중") << c.what;
        EXPECT_FALSE(viewer->presented) << c.what;
    }
    // A bridge maker without a controller maker makes no bridge.
    WindowsClientMakers::slot().makeController = nullptr;
    makeViewer();
    signIn();
    viewer->connectWindows(pc, account);
    EXPECT_FALSE(viewer->windowsController);
    EXPECT_FALSE(viewer->presented);
    // Without the Windows client in this build, no bridge: nothing starts.
    WindowsClientMakers::slot() = {};
    makeViewer();
    signIn();
    viewer->connectWindows(pc, account);
    EXPECT_FALSE(viewer->windowsController);
}

// The first part checks how stored choices are read back; the second connects once and checks what
// the viewer hands to the controller and keeps about the PC.
TEST_F(ViewerWindowsTest, APCOpensWithItsStoredChoicesAndConnects) {
    struct Case {
        std::optional<std::string> mode, scale;
        std::optional<bool> original;
        Mode expectedMode;
        DesktopUIScale expectedScale;
        bool expectedOriginal;
    };
    // With nothing stored, the result is edge fill, large and the original size. An unknown scale
    // such as "huge" gives large, the same as no stored scale.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, Mode::edgeFill, DesktopUIScale::large, true},
        {"normal", "compact", false, Mode::normal, DesktopUIScale::compact, false},
        {"safeFill", "recommended", true, Mode::safeFill, DesktopUIScale::recommended, true},
        {"fill", "huge", std::nullopt, Mode::edgeFill, DesktopUIScale::large, true},
    };
    signIn();
    for (const auto& c : cases) {
        makeViewer();
        // A missing value removes the key instead of skipping it, since the defaults keep their
        // contents from one case to the next.
        auto store = [&](const std::string& key, const std::optional<std::string>& v) {
            if (v) defaults.set(key, Platform::Json::Value(*v));
            else defaults.remove(key);
        };
        store("viewer.windows.macDisplayMode." + pc.id, c.mode);
        store("viewer.windows.macScale." + pc.id, c.scale);
        if (c.original) defaults.set("viewer.windows.macOriginalSize." + pc.id, Platform::Json::Value(*c.original));
        else defaults.remove("viewer.windows.macOriginalSize." + pc.id);
        // Starts the viewer in a mode other than the expected one, so the check passes only if
        // connecting really loaded the choice.
        viewer->displayMode = Mode::normal == c.expectedMode ? Mode::edgeFill : Mode::normal;
        attach();
        EXPECT_EQ(viewer->displayMode.get(), c.expectedMode);
        EXPECT_EQ(viewer->desktopScale.get(), c.expectedScale);
        EXPECT_EQ(viewer->windowsOriginalDesktopSize.get(), c.expectedOriginal);
        // Ends this attempt before the next case makes another viewer and controller.
        viewer->finishSession(kEnded);
    }

    makeViewer();
    attach();
    EXPECT_EQ(viewer->name, "Office PC");
    EXPECT_EQ(statusAtStart, "Windows PC에 연결 요청 중…");
    EXPECT_EQ(viewer->status, "연결 중"); // the PC's own status once its route has started
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->preferenceHostID, std::optional<std::string>(pc.id));
    // The key joins the PC's id with its public key and belongs to the account owner, so the same
    // PC under another account has a profile of its own.
    EXPECT_EQ(viewer->inputProfileKey,
              std::optional<std::string>(DesktopInputProfile::storageKey(*viewer->accountOwner, pc.id + ":" + pc.publicKey)));
    EXPECT_EQ(controller->connected.front(), listed.front());
    // Its file transfers are kept under the account owner, "user:device".
    const auto& credential = *account->credential.get();
    EXPECT_EQ(controller->fileStorageOwner(), std::optional<std::string>(credential.userId + ":" + credential.deviceId));
    EXPECT_TRUE(viewer->windowsSurface);
    EXPECT_EQ(session().calls.front(), "makeVideoSurface");
    // The Windows viewer may go on while the account is the same.
    ASSERT_TRUE(controller->viewer().canConnect);
    EXPECT_TRUE(controller->viewer().canConnect());
    // Permission is asked for on every call, not remembered from the start: the same function
    // turns false as soon as the viewer's canConnect does. It is then set back to true, so that
    // signing out alone must turn it false again.
    viewer->canConnect = [] { return false; };
    EXPECT_FALSE(controller->viewer().canConnect());
    viewer->canConnect = [] { return true; };
    account->signOut();
    EXPECT_FALSE(controller->viewer().canConnect());
    // Failures of the Windows viewer go to the failure log.
    controller->localFailure("PC 연결 실패");
    ASSERT_TRUE(diagnostics.lastFailureLog.get());
    EXPECT_TRUE(diagnostics.lastFailureLog->ends_with("\nPC 연결 실패"));
}

// The controller already exists while the list is being fetched, so a failed check has to end it
// and clear it from the viewer.
TEST_F(ViewerWindowsTest, APCMissingFromTheAccountEndsTheAttempt) {
    signIn();
    struct Case {
        const char* what;
        std::vector<WindowsAccountDevice> list;
        std::optional<std::string> failure;
        std::string notice;
    };
    // The second case has the right id with another key, which must count as not registered. In
    // the third, the text of the listing error becomes the notice.
    const Case cases[] = {
        {"not listed", {}, std::nullopt, kNoLongerRegistered},
        {"listed with another key", {WindowsAccountDevice{pc.id, "Office PC", Bytes(32, 7), "online", false}}, std::nullopt,
         kNoLongerRegistered},
        {"the list fails", {}, "목록을 받지 못했어요.", "목록을 받지 못했어요."},
    };
    for (const auto& c : cases) {
        makeViewer();
        listed = c.list;
        listFailure = c.failure;
        // Called directly, since attach waits for a connection that must not happen here.
        viewer->connectWindows(pc, account);
        ASSERT_TRUE(settle([&] { return !viewer->windowsController; }, 5)) << c.what;
        EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>(c.notice)) << c.what;
        // The check comes before connecting: the controller is ended once without ever being told
        // to connect.
        EXPECT_TRUE(controller->connected.empty()) << c.what;
        EXPECT_EQ(controller->ended, 1) << c.what;
    }
}

// One session goes through its life in steps: settings, a files-only phase, a stale update and the
// end. State set in one step stays for the next, so the order of the steps matters.
TEST_F(ViewerWindowsTest, TheMirrorFollowsTheWindowsSession) {
    signIn();
    makeViewer();
    attach();
    // Stays valid after the session ends, because the fixture's own pointer keeps the controller
    // alive. The last checks rely on that.
    auto& s = session();
    s.state.statusText = "화면 연결 중";
    s.state.displays = {WindowsRemoteDisplay{2, "DELL", 2560, 1440}};
    DisplayGeometry g;
    g.displayID = 2;
    // The selected display is taken from the geometry: displayID 2 here becomes selectedDisplay 2.
    s.state.geometry = g;
    s.state.inputAllowed = true;
    // Any diagnosis text is enough to expect networkSlow; the text itself is not compared.
    s.state.connectionDiagnosis = "네트워크가 느려요";
    s.state.videoSettingsNotice = "설정 안내";
    s.state.videoSettings = {1600, 30, 8'000'000, std::nullopt};
    publish();
    EXPECT_EQ(viewer->status, "화면 연결 중");
    EXPECT_TRUE(viewer->canControl);
    EXPECT_TRUE(viewer->networkSlow);
    EXPECT_EQ(viewer->displayFitNotice.get(), std::optional<std::string>("설정 안내"));
    ASSERT_EQ(viewer->displays->size(), 1u);
    EXPECT_EQ(viewer->displays->front().name, "DELL");
    EXPECT_EQ(viewer->selectedDisplay.get(), 2u);
    EXPECT_EQ(viewer->customLongEdge.get(), 1600);
    EXPECT_EQ(viewer->customFPS.get(), 30);
    // The reported settings are still 1600 and 8,000,000, yet the viewer must move to 2560 and
    // 20,000,000: with automatic video it no longer copies those settings.
    s.state.supportsAutomaticVideo = true;
    publish();
    EXPECT_EQ(viewer->customLongEdge.get(), 2560);
    EXPECT_EQ(viewer->customBitrate.get(), 20'000'000);
    EXPECT_EQ(s.calls.back(), "attachRenderer surface");

    // A files-only session offers the screen again, with the paused-screen notice; a lock removes the offer.
    s.state.isActive = true;
    s.state.hasFileSession = true;
    s.state.canChangeSessionMode = true;
    s.state.wantsScreen = false;
    s.state.screenModeNotice = "화면 공유가 멈췄어요.";
    publish();
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status, "화면 공유가 멈췄어요.");
    // The lock overrules the offer although the other conditions still hold, and the status goes
    // back to the session's own text.
    s.state.screenLocked = true;
    publish();
    EXPECT_FALSE(viewer->videoRetryAvailable);
    EXPECT_TRUE(viewer->screenLocked);
    EXPECT_EQ(viewer->status, "화면 연결 중");

    // A change announced for an older attempt does nothing.
    const UUID old = viewer->generation;
    // A random id cannot match the current generation, so this update must be dropped when its
    // turn comes. The status text is changed afterwards to give a wrongly run update something to
    // show.
    MacAssistanceViewer::scheduleWindowsSessionUpdate(viewer, UUID::random());
    s.state.statusText = "다른 상태";
    settle([] { return false; }, 0.05);
    EXPECT_EQ(viewer->status, "화면 연결 중");
    EXPECT_EQ(viewer->generation, old);

    // Active once, then no longer: the session ends with its status text.
    s.state.isActive = false;
    s.state.statusText = "PC 연결이 끊겼어요.";
    publish();
    EXPECT_FALSE(viewer->windowsController);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("PC 연결이 끊겼어요."));
    EXPECT_EQ(controller->ended, 1);
    // Ending must also let go of the pointer and the surface on the PC's side. Only the presence
    // of both calls is checked, not their order.
    EXPECT_NE(std::find(s.calls.begin(), s.calls.end(), "releasePointerBinding current"), s.calls.end());
    EXPECT_NE(std::find(s.calls.begin(), s.calls.end(), "detachSurface surface"), s.calls.end());
}

// The session never becomes active here, so it is the failure text that ends the attempt and
// becomes the notice.
TEST_F(ViewerWindowsTest, AFailureBeforeActivityEndsWithItsText) {
    signIn();
    makeViewer();
    attach();
    session().state.failure = "PC가 연결을 거절했어요.";
    publish();
    EXPECT_FALSE(viewer->windowsController);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("PC가 연결을 거절했어요."));
}

// Disconnecting is in two steps: the viewer asks the session and keeps the controller until the
// session calls back. The script holds that callback, so the state in between can be checked.
TEST_F(ViewerWindowsTest, DisconnectEndsWhenThePCHasEnded) {
    signIn();
    makeViewer();
    attach();
    viewer->disconnect();
    auto& s = session();
    ASSERT_EQ(s.pendingDisconnects.size(), 1u);
    EXPECT_TRUE(viewer->windowsController);
    // Plays the PC reporting that it has ended; the controller is cleared within this call, with
    // no wait.
    s.pendingDisconnects.front()();
    EXPECT_FALSE(viewer->windowsController);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("연결을 종료했어요."));
}

// Checks the saving rule directly first, then through the mirror. Two kinds of empty must be kept
// apart: no choice at all, and a choice without a preset, which means the original size.
TEST_F(ViewerWindowsTest, ConfirmedScalesAreStoredOnlyWhenTheyMatch) {
    using C = WindowsDesktopScaleChoice;
    const std::string scaleKey = "s", originalKey = "o";
    struct Case {
        const char* what;
        std::optional<C> requested, confirmed;
        std::optional<std::string> scale;
        std::optional<bool> original;
    };
    // A match writes what was asked: a preset stores its name and original false, the original
    // size stores only original true. A mismatch stores nothing. Without a request, a confirmed
    // preset stores its name and leaves the original-size key alone.
    const Case cases[] = {
        {"the requested preset", C{"compact"}, C{"compact"}, "compact", false},
        {"another preset", C{"compact"}, C{"large"}, std::nullopt, std::nullopt},
        {"no request", std::nullopt, C{"large"}, "large", std::nullopt},
        {"no request, the original size", std::nullopt, C{std::nullopt}, std::nullopt, std::nullopt},
        {"the original size", C{std::nullopt}, C{std::nullopt}, std::nullopt, true},
        {"the original size asked, a preset confirmed", C{std::nullopt}, C{"large"}, std::nullopt, std::nullopt},
        {"nothing confirmed", C{"compact"}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        defaults.remove(scaleKey);
        defaults.remove(originalKey);
        // Saved twice per case. With both keys absent, a value shows what was written; with both
        // filled, an unchanged value shows what was not. For the original size, the second round
        // keeps "recommended" as the scale.
        C::save(c.requested, defaults, scaleKey, originalKey, c.confirmed);
        EXPECT_EQ(defaults.string(scaleKey), c.scale) << c.what;
        EXPECT_EQ(defaults.boolean(originalKey), c.original) << c.what;
        // A key not written keeps what it held.
        defaults.set(scaleKey, Platform::Json::Value(std::string("recommended")));
        defaults.set(originalKey, Platform::Json::Value(true));
        C::save(c.requested, defaults, scaleKey, originalKey, c.confirmed);
        EXPECT_EQ(defaults.string(scaleKey), std::optional<std::string>(c.scale.value_or("recommended"))) << c.what;
        EXPECT_EQ(defaults.boolean(originalKey), std::optional<bool>(c.original.value_or(true))) << c.what;
    }

    // Through the mirror: once per change of the confirmation, under the PC's keys.
    signIn();
    makeViewer();
    attach();
    viewer->windowsRequestedScale = C{"compact"};
    session().state.confirmedDesktopScale = C{"compact"};
    publish();
    EXPECT_EQ(defaults.string("viewer.windows.macScale." + pc.id), std::optional<std::string>("compact"));
    EXPECT_EQ(defaults.boolean("viewer.windows.macOriginalSize." + pc.id), std::optional<bool>(false));
    // Removing the stored value makes a second write visible. The next publish carries the same
    // confirmation, so the key must stay absent.
    defaults.remove("viewer.windows.macScale." + pc.id);
    publish();
    EXPECT_FALSE(defaults.string("viewer.windows.macScale." + pc.id));
}

// A retry becomes a screen request only if the PC can change mode, has a file session, does not
// already want the screen and has no change pending.
TEST_F(ViewerWindowsTest, AVideoRetryAsksThePCForItsScreenOnlyWhenItMay) {
    signIn();
    makeViewer();
    attach();
    auto requested = [&] { return std::count(session().calls.begin(), session().calls.end(), "requestScreen true"); };
    viewer->videoRetryAvailable = true;
    struct Case {
        const char* what;
        bool canChange, files, wants, pending;
    };
    // Every row breaks exactly one of the four conditions, so a check that was dropped shows up by
    // name.
    const Case refused[] = {{"no mode change", false, true, false, false},
                            {"no file session", true, false, false, false},
                            {"the screen is already wanted", true, true, true, false},
                            {"a change is pending", true, true, false, true}};
    for (const auto& c : refused) {
        auto& st = session().state;
        st.canChangeSessionMode = c.canChange;
        st.hasFileSession = c.files;
        st.wantsScreen = c.wants;
        st.sessionModeChangePending = c.pending;
        viewer->retryVideo();
        EXPECT_EQ(requested(), 0) << c.what;
        // A refused retry must leave the offer standing so that the user can try again.
        EXPECT_TRUE(viewer->videoRetryAvailable) << c.what;
    }
    // The last row left the other three conditions as they should be, so clearing the pending
    // change alone is enough for the retry to go out. The offer is withdrawn once the request is
    // sent.
    session().state.sessionModeChangePending = false;
    viewer->retryVideo();
    EXPECT_EQ(requested(), 1);
    EXPECT_FALSE(viewer->videoRetryAvailable);
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

// The first call makes an access and counts 1. After live is cleared, the second must throw before
// it reaches the maker, so the count stays 1.
TEST(WindowsAccountBridgeValue, ARetiredBridgeMakesNoAccess) {
    int made = 0;
    WindowsAccountBridge bridge;
    bridge.accessMaker = [&made] {
        ++made;
        return WindowsAccountAccess{};
    };
    (void)bridge.makeAccess();
    bridge.live = false;
    EXPECT_THROW((void)bridge.makeAccess(), Platform::CancellationError);
    EXPECT_EQ(made, 1);
}

} // namespace
} // namespace Kaldrevian
