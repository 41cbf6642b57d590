#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"

namespace Kaldrevian {
namespace {

using Testing::AgentHome;
using Platform::Json::Value;

constexpr const char* newInstallationPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":true,"unattended":false})";
constexpr const char* routeFailure = "저장된 기기 정보를 읽지 못했습니다. 키체인 상태를 확인하세요.";

const std::string kRoomID(32, 'a');
const std::string kRoomToken(64, 'b');

std::string routeJSON(const std::string& name) {
    return R"({"id":")" + kRoomID + R"(","name":")" + name + R"(","server":"https://rooms.example/direct","token":")" +
           kRoomToken + R"("})";
}

class AgentModelTest : public AgentHome {
protected:
    // An installation whose first run is done and whose device key exists.
    void seedCompletedInstallation() {
        markFirstSetupDone();
        (void)DeviceIdentity::load(*keychain);
        writes.clear();
    }
};

TEST_F(AgentModelTest, EmptyHomeStartsAsANewInstallation) {
    auto model = makeModel();
    EXPECT_EQ(model->status.get(), "원격 접근 꺼짐");
    EXPECT_FALSE(model->sharing.get());
    EXPECT_TRUE(model->startSharingOnLaunch());
    EXPECT_TRUE(model->keepMacAwake());
    EXPECT_FALSE(model->unattended());
    EXPECT_TRUE(model->allowLocalNetworkWake());
    EXPECT_TRUE(model->maintainMonitorContinuity());
    EXPECT_EQ(model->idleCaptureMinutes(), 5);
    EXPECT_TRUE(model->allowFileRead.get());
    EXPECT_TRUE(model->allowFileWrite.get());
    // A new installation receives files in its Downloads folder.
    EXPECT_EQ(model->fileFolder.get(), (home.path() / "Downloads").string());
    EXPECT_FALSE(model->hostCredentialsPending);
    EXPECT_TRUE(model->isNewHostInstallation.get());
    EXPECT_TRUE(model->allowControl());
    EXPECT_TRUE(model->allowClipboard());
    EXPECT_TRUE(model->identity.has_value());
    EXPECT_EQ(stored("host-preferences"), std::string(newInstallationPreferences));
    EXPECT_TRUE(model->firstSetup().active);
    ASSERT_TRUE(defaults->data(MacFirstSetupState::defaultsKey));
    auto saved = MacFirstSetupState::load(*defaults);
    EXPECT_TRUE(saved.active);
    EXPECT_EQ(defaults->boolean("media.wholeMacRead"), std::optional<bool>(true));
    EXPECT_TRUE(model->allowMacFileRead());
    EXPECT_TRUE(model->hostRecovery.get().requested);
    // Values read at start-up are not written back.
    for (const char* key : {"host.allowLocalNetworkWake", "host.monitorContinuity", "host.curtainOnConnect",
                            "host.closedDisplayEnabled"})
        EXPECT_FALSE(defaults->value(key)) << key;
    EXPECT_EQ(model->savedConnection->status.get(), "");
    EXPECT_FALSE(model->savedConnection->route);
    EXPECT_EQ(model->assistanceConnection->status.get(), "코드를 만들면 상대 기기의 연결을 받을 수 있어요.");
    EXPECT_EQ(model->workspaceObservers.size(), 6u);
}

TEST_F(AgentModelTest, DefaultsOfTheWrongTypeReadAsTrue) {
    defaults->set("host.allowLocalNetworkWake", Value(std::string("no")));
    defaults->set("host.monitorContinuity", Value(std::int64_t(0)));
    auto model = makeModel();
    EXPECT_TRUE(model->allowLocalNetworkWake());
    EXPECT_TRUE(model->maintainMonitorContinuity());

    defaults->set("host.allowLocalNetworkWake", Value(false));
    defaults->set("host.monitorContinuity", Value(false));
    auto second = makeModel();
    EXPECT_FALSE(second->allowLocalNetworkWake());
    EXPECT_FALSE(second->maintainMonitorContinuity());
}

TEST_F(AgentModelTest, AStoredRouteThatDoesNotDecodeMarksOnlyItsConnection) {
    seed("direct-host-route-v1", R"({"id":"short"})");
    seed("direct-account-host-route-v1", routeJSON("Studio"));
    auto model = makeModel();
    EXPECT_EQ(model->savedConnection->status.get(), routeFailure);
    EXPECT_FALSE(model->savedConnection->route);
    ASSERT_TRUE(model->accountConnection->route);
    EXPECT_EQ(model->accountConnection->route->id, kRoomID);
    EXPECT_EQ(model->accountConnection->savedName.get(), std::optional<std::string>("Studio"));
    EXPECT_EQ(model->accountConnection->status.get(), "");
}

TEST_F(AgentModelTest, AnUnreadableKeychainLeavesBothRoutesUnread) {
    seed("direct-account-host-route-v1", routeJSON("Studio"));
    readFailure = -25308;
    auto model = makeModel();
    EXPECT_EQ(model->savedConnection->status.get(), routeFailure);
    EXPECT_EQ(model->accountConnection->status.get(), routeFailure);
    EXPECT_FALSE(model->accountConnection->route);
    EXPECT_FALSE(model->identityExistedBeforeAccount);
}

// A new installation (no device key, no preferences) and an existing one
// (device key, no preferences, first run neither active nor completed) are
// taken into the first-run flow, unless previewing; a preview of a new one
// still stores the new installation's preferences.
TEST_F(AgentModelTest, UIPreviewLeavesAudioRecoveryAndTheFirstRunAlone) {
    struct Case {
        bool preview;
        bool deviceKey;
        bool expectActive;
        int expectJobs;
    };
    for (const Case& c : {Case{false, true, true, 1}, Case{true, true, false, 0}, Case{false, false, true, 1},
                          Case{true, false, false, 0}}) {
        SCOPED_TRACE(std::string(c.preview ? "preview" : "normal") + (c.deviceKey ? ", existing" : ", new"));
        ::Testing::TempDir fresh{"agent-preview"};
        open(fresh.path());
        if (c.deviceKey) (void)DeviceIdentity::load(*keychain);
        arguments = c.preview ? std::vector<std::string>{"zorvik", "--ui-preview"} : std::vector<std::string>{"zorvik"};
        auto model = makeModel();
        EXPECT_EQ(model->firstSetup().active, c.expectActive);
        EXPECT_EQ(MacFirstSetupState::load(*defaults).active, c.expectActive);
        if (!c.deviceKey) {
            EXPECT_EQ(stored("host-preferences"), std::string(newInstallationPreferences));
        }
        Platform::MainActor::loop().runUntil([&] { return model->audioOutputIsolation->isIdle(); });
        EXPECT_EQ(model->audioOutputIsolation->jobsStarted(), c.expectJobs);
    }
}

TEST_F(AgentModelTest, AViewSeesTheRestoredPreferencesBeforeTheLaunchLine) {
    seedCompletedInstallation();
    seed("host-preferences",
         R"({"audio":true,"clipboard":true,"control":true,"idleCaptureMinutes":10,"keepAwake":false,"startSharing":false,"unattended":true})");
    Platform::LogCapture logs;
    auto model = makeModel();
    EXPECT_TRUE(model->allowControl());
    EXPECT_TRUE(model->unattended());
    EXPECT_FALSE(model->startSharingOnLaunch());
    EXPECT_EQ(model->idleCaptureMinutes(), 10);
    EXPECT_FALSE(logs.contains("host_boot"));
    drain();
    EXPECT_TRUE(logs.contains("host_boot start_on_launch=0 unattended=1"));
}

// ---- preferences ----

TEST_F(AgentModelTest, EveryLaterSaveWritesTheIdleMinutes) {
    seedCompletedInstallation();
    seed("host-preferences",
         R"({"audio":false,"clipboard":false,"control":false,"keepAwake":true,"startSharing":true,"unattended":false})");
    auto model = makeModel();
    EXPECT_EQ(writes["host-preferences"], 0);
    model->setAllowClipboard(true);
    EXPECT_EQ(stored("host-preferences"),
              std::string(R"({"audio":true,"clipboard":true,"control":false,"idleCaptureMinutes":5,"keepAwake":true,"startSharing":true,"unattended":false})"));
}

TEST_F(AgentModelTest, ARecordLackingABooleanDoesNotDecode) {
    const std::vector<std::string> keys{"audio", "clipboard", "control", "keepAwake", "startSharing", "unattended"};
    for (const auto& missing : keys) {
        Value record = Value::object();
        for (const auto& k : keys)
            if (k != missing) record.set(k, Value(true));
        EXPECT_THROW(AgentModel::Preferences::decode(Platform::Json::writeBytes(record)), Wire::DecodingError) << missing;
    }
    auto minutesAbsent = AgentModel::Preferences::decode(Platform::toBytes(std::string(newInstallationPreferences)));
    EXPECT_FALSE(minutesAbsent.idleCaptureMinutes);
    EXPECT_TRUE(minutesAbsent.control);
}

TEST_F(AgentModelTest, ChangesWhileCredentialsArePendingWriteNothing) {
    readFailure = -25308;
    auto model = makeModel();
    ASSERT_TRUE(model->hostCredentialsPending);
    model->setAllowControl(true);
    model->setKeepMacAwake(false);
    EXPECT_TRUE(model->allowControl());
    EXPECT_EQ(writes["host-preferences"], 0);
}

TEST_F(AgentModelTest, TheSameValuesSavedTwiceMakeOneWrite) {
    seedCompletedInstallation();
    seed("host-preferences",
         R"({"audio":true,"clipboard":false,"control":false,"idleCaptureMinutes":5,"keepAwake":true,"startSharing":true,"unattended":false})");
    auto model = makeModel();
    model->setAllowControl(true);
    model->savePreferences();
    model->setAllowControl(true);
    EXPECT_EQ(writes["host-preferences"], 1);
}

TEST_F(AgentModelTest, ARefusedWriteShowsTheFailureText) {
    seedCompletedInstallation();
    seed("host-preferences", newInstallationPreferences);
    auto model = makeModel();
    writeFailure = -25293;
    model->setAllowClipboard(false);
    EXPECT_FALSE(model->allowClipboard());
    EXPECT_EQ(model->status.get(), "시작 설정을 저장하지 못했습니다. 앱 재시작 전에 다시 확인하세요.");
}

TEST_F(AgentModelTest, StartUpValuesAreNotWrittenBackOnAnExistingInstallation) {
    seedCompletedInstallation();
    seed("host-preferences", newInstallationPreferences);
    auto model = makeModel();
    for (const char* key : {"host.allowLocalNetworkWake", "host.monitorContinuity", "host.curtainOnConnect", "media.wholeMacRead"})
        EXPECT_FALSE(defaults->value(key)) << key;
    EXPECT_FALSE(model->allowMacFileRead());
    EXPECT_EQ(writes["host-preferences"], 0);
    // A completed installation without the closed-lid key gets it off.
    EXPECT_EQ(defaults->boolean("host.closedDisplayEnabled"), std::optional<bool>(false));
    // Setters write once the model is ready.
    model->setCurtainOnConnect(true);
    model->setMaintainMonitorContinuity(false);
    EXPECT_EQ(defaults->boolean("host.curtainOnConnect"), std::optional<bool>(true));
    EXPECT_EQ(defaults->boolean("host.monitorContinuity"), std::optional<bool>(false));
}

// ---- restore ----

TEST_F(AgentModelTest, RestoreTable) {
    struct Case {
        const char* name;
        std::optional<std::string> preferences;
        bool completedFirstRun;
        bool control, clipboard, keepAwake, startSharing;
        std::int64_t minutes;
        bool newInstallation;
    };
    const auto record = [](const char* minutes) {
        return std::string(R"({"audio":true,"clipboard":true,"control":false,)") + minutes +
               R"("keepAwake":true,"startSharing":false,"unattended":false})";
    };
    const Case cases[] = {
        {"minutes 7 become 5", record(R"("idleCaptureMinutes":7,)"), true, false, true, true, false, 5, false},
        {"minutes 0 stay 0", record(R"("idleCaptureMinutes":0,)"), true, false, true, true, false, 0, false},
        {"minutes 30 stay 30", record(R"("idleCaptureMinutes":30,)"), true, false, true, true, false, 30, false},
        {"completed first run, no record", std::nullopt, true, false, false, false, true, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Testing::TempDir fresh{"agent-restore"};
        open(fresh.path());
        seedCompletedInstallation();
        if (c.preferences) seed("host-preferences", *c.preferences);
        auto model = makeModel();
        EXPECT_FALSE(model->hostCredentialsPending);
        EXPECT_EQ(model->allowControl(), c.control);
        EXPECT_EQ(model->allowClipboard(), c.clipboard);
        EXPECT_EQ(model->keepMacAwake(), c.keepAwake);
        EXPECT_EQ(model->startSharingOnLaunch(), c.startSharing);
        EXPECT_EQ(model->hostRecovery.get().requested, c.startSharing);
        EXPECT_EQ(model->idleCaptureMinutes(), c.minutes);
        EXPECT_EQ(model->isNewHostInstallation.get(), c.newInstallation);
        EXPECT_EQ(stored("host-preferences"), c.preferences);
        model.reset();
        endCase();
    }
}

TEST_F(AgentModelTest, AReadFailureAppliesNothing) {
    seedCompletedInstallation();
    seed("host-preferences", newInstallationPreferences);
    seed("approved-viewers", R"({"key":"Laptop"})");
    readFailure = -25308;
    Platform::LogCapture logs;
    auto model = makeModel();
    EXPECT_TRUE(model->hostCredentialsPending);
    EXPECT_FALSE(model->allowControl());
    EXPECT_TRUE(model->approvedKeys.empty());
    EXPECT_FALSE(model->identity);
    EXPECT_EQ(model->status.get(), "저장된 연결 설정을 기다리고 있어요. 기존 로그인과 권한은 유지됩니다.");
    EXPECT_TRUE(logs.contains("host_restore_pending keychain_status=-25308"));

    readFailure.reset();
    model->restoreStoredState();
    EXPECT_FALSE(model->hostCredentialsPending);
    EXPECT_TRUE(model->allowControl());
    EXPECT_EQ(model->approvedKeys, (std::map<std::string, std::string>{{"key", "Laptop"}}));
}

TEST_F(AgentModelTest, AStoredRecordThatDoesNotDecodeKeepsTheRestorePending) {
    seedCompletedInstallation();
    seed("host-preferences", R"({"audio":true,"clipboard":true})");
    Platform::LogCapture logs;
    auto model = makeModel();
    EXPECT_TRUE(model->hostCredentialsPending);
    EXPECT_TRUE(logs.contains("host_restore_pending keychain_status=0"));
    EXPECT_EQ(stored("host-preferences"), std::string(R"({"audio":true,"clipboard":true})"));
}

// ---- retries ----

TEST_F(AgentModelTest, RecoveryRetriesOnItsScheduleWhileTheKeychainIsLocked) {
    Platform::ScopedVirtualClock clock;
    readFailure = -25308;
    std::vector<double> times;
    int observer = Platform::Log::addObserver([&](const Platform::Log::Record& r) {
        if (r.event == "host_restore_pending") times.push_back(Platform::uptimeSeconds());
    });
    auto model = makeModel();
    drain(); // the launch
    Platform::MainActor::loop().advance(Platform::seconds(170));
    Platform::Log::removeObserver(observer);
    ASSERT_GE(times.size(), 9u);
    // Construction and launch restore at once, then 1, 2, 5, 10, 30, 60, 60 s apart.
    const double expected[] = {0, 1, 2, 5, 10, 30, 60, 60};
    for (size_t i = 1; i < 9; ++i) EXPECT_NEAR(times[i] - times[i - 1], expected[i - 1], 0.01) << i;
    EXPECT_EQ(model->hostRecoveryAttempt, int(times.size()) - 1);
}

TEST_F(AgentModelTest, ASleepingHostWithoutBackgroundNetworkStopsAtTheFirstCheck) {
    Platform::ScopedVirtualClock clock;
    readFailure = -25308;
    auto model = makeModel();
    drain();
    ASSERT_TRUE(model->hostRecoveryTask);
    model->hostRecoveryTask->cancel();
    model->hostRecoveryTask.reset();
    auto intent = model->hostRecovery.get();
    intent.sleeping = true;
    model->hostRecovery = intent;
    Platform::LogCapture logs;
    model->runHostRecovery();
    model->scheduleHostRecovery();
    Platform::MainActor::loop().advance(Platform::seconds(120));
    EXPECT_FALSE(logs.contains("host_restore_pending"));
    EXPECT_FALSE(logs.contains("host_recovery"));
    EXPECT_FALSE(model->hostRecoveryTask);

    intent.backgroundNetworkAvailable = true;
    model->hostRecovery = intent;
    model->runHostRecovery();
    EXPECT_TRUE(logs.contains("host_restore_pending"));
}

// ---- launch ----

TEST_F(AgentModelTest, HostBootLineAndTheRecoveryColumn) {
    struct Case {
        const char* name;
        bool startSharing, unattended, pending, signedIn, screen, codeEnabled;
        int lock;
        const char* line;
    };
    const Case cases[] = {
        {"all off", false, false, false, false, false, false, 0,
         "host_boot start_on_launch=0 unattended=0 preferences_pending=0 signed_in=0 screen=0 code_enabled=0 locked=0"},
        {"all on", true, true, false, true, true, true, 1,
         "host_boot start_on_launch=1 unattended=1 preferences_pending=0 signed_in=1 screen=1 code_enabled=1 locked=1"},
        {"pending, unknown lock", true, false, true, false, false, false, 2,
         "host_boot start_on_launch=1 unattended=0 preferences_pending=1 signed_in=0 screen=0 code_enabled=0 locked=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Testing::TempDir fresh{"agent-launch"};
        open(fresh.path());
        seedCompletedInstallation();
        seed("host-preferences", std::string(R"({"audio":true,"clipboard":false,"control":false,"keepAwake":true,"startSharing":)") +
                                     (c.startSharing ? "true" : "false") + R"(,"unattended":)" +
                                     (c.unattended ? "true" : "false") + "}");
        plistValues = Value::object();
        if (c.signedIn) {
            plistValues.set("QuorrelixAPIURL", Value(std::string("https://accounts.example")));
            const auto now = std::int64_t(Platform::wallSecondsSince1970());
            seed("cloud-credential-https://accounts.example",
                 R"({"accessToken":"a","deviceId":"d","expiresAt":)" + std::to_string(now + 3600) +
                     R"(,"refreshToken":"r","refreshExpiresAt":)" + std::to_string(now + 86400) + R"(,"userId":"u"})");
        }
        screenGranted = c.screen;
        lockState = c.lock;
        codeAccess = std::make_shared<Testing::CodeAccessSwitches>();
        codeAccess->isEnabled = c.codeEnabled;
        if (c.pending) readFailure = -25308;
        Platform::LogCapture logs;
        auto model = makeModel();
        drain();
        EXPECT_TRUE(logs.contains(c.line)) << (logs.lines().empty() ? "" : logs.lines().back());
        EXPECT_EQ(logs.contains("host_recovery "), c.startSharing);
        model.reset();
        endCase();
    }
}

TEST_F(AgentModelTest, RecoveryWithoutACaptureCheckAsksForIt) {
    seedCompletedInstallation();
    seed("host-preferences", newInstallationPreferences);
    auto model = makeModel();
    drain();
    EXPECT_EQ(model->status.get(), "홈에서 화면 캡처 확인을 마쳐 주세요.");
    EXPECT_FALSE(model->hostRecoveryTask); // no retry armed by that run
}

TEST_F(AgentModelTest, ActiveFirstRunWithoutPrerequisitesHoldsRecovery) {
    Platform::LogCapture logs;
    auto model = makeModel(); // a new installation: the first run is active
    drain();
    EXPECT_TRUE(model->firstSetup().active);
    EXPECT_FALSE(logs.contains("host_recovery "));
    EXPECT_FALSE(model->hostRecoveryTask);
}

TEST_F(AgentModelTest, ObserversAndClosuresHoldTheModelWeakly) {
    auto model = makeModel();
    std::weak_ptr<AgentModel> weak = model;
    auto curtain = model->curtain;
    auto continuity = model->monitorContinuity;
    auto fit = model->desktopDisplayFit;
    auto connection = model->assistanceConnection;
    model.reset();
    drain();
    EXPECT_TRUE(weak.expired());
    notices.post(Platform::Notices::willSleep);
    notices.post(Platform::Notices::screenParametersChanged);
    curtain->onLocalDismiss();
    curtain->onScreensChanged();
    EXPECT_FALSE(continuity->isUsingStandby(1));
    EXPECT_FALSE(fit->ownedStandbyDisplayID());
    EXPECT_FALSE(connection->available());
    drain();
}

TEST_F(AgentModelTest, InputIsReadyOnlyWhenUnlockedAndPostingIsAvailable) {
    auto model = makeModel();
    struct Case {
        int lock;
        bool posting, ready;
    };
    for (const auto& c : {Case{0, true, true}, Case{1, true, false}, Case{2, true, false}, Case{0, false, false}}) {
        lockState = c.lock;
        postingGranted = c.posting;
        EXPECT_EQ(model->inputReady(), c.ready) << c.lock << c.posting;
        EXPECT_EQ(model->input->services.sessionCanPost(), c.ready);
        EXPECT_EQ(model->captureLockState(), c.lock) << "unknown stays unknown unless the environment says otherwise";
    }
}

TEST_F(AgentModelTest, WithoutALoginSessionOnlyCaptureAndInputTakeAnUnknownStateAsUnlocked) {
    captureWithoutLoginSession = true;
    auto model = makeModel();
    postingGranted = true;
    struct Case {
        int lock, captureLock;
        bool ready;
    };
    for (const auto& c : {Case{0, 0, true}, Case{1, 1, false}, Case{2, 0, true}}) {
        lockState = c.lock;
        EXPECT_EQ(model->screenLockState(), c.lock) << "the curtain and the unlock see it as it is";
        EXPECT_EQ(model->captureLockState(), c.captureLock) << c.lock;
        EXPECT_EQ(model->inputReady(), c.ready) << c.lock;
        EXPECT_EQ(model->input->services.sessionCanPost(), c.ready) << c.lock;
    }
}

TEST_F(AgentModelTest, ConfiguredAssistanceTakesNoCodeRequestWhileNotSharing) {
    auto model = makeModel();
    EXPECT_FALSE(model->assistanceConnection->available());
    EXPECT_FALSE(model->assistanceConnection->assistanceApprovalAllowed());
    EXPECT_TRUE(model->assistanceViewer->canConnect());
    int notified = 0;
    auto token = model->changes.observe([&] { ++notified; });
    model->assistanceConnection->status = std::string("바뀜");
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(model->assistanceObservations.size(), 2u);
}

TEST_F(AgentModelTest, CodeAccessReadsOffWithoutAMaker) {
    auto model = makeModel();
    EXPECT_FALSE(model->codeAccessEnabled());
    EXPECT_FALSE(model->codeAccessListening());
}

} // namespace
} // namespace Kaldrevian
