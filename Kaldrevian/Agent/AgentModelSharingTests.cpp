#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

constexpr const char* captureCheck = "홈에서 화면 캡처 확인을 마쳐 주세요.";
constexpr const char* codePermission = "홈에서 화면 기록·캡처 확인·손쉬운 사용 설정을 마쳐 주세요.";
constexpr const char* codeFailure = "코드 연결 준비를 마치지 못했어요.";
// Preferences that keep the launch from starting to share by itself.
constexpr const char* quietPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// A completed installation with its key, the permissions granted and the
// capture check passed; the launch has run and nothing is pending.
class AgentModelSharingTest : public Testing::AgentHome {
protected:
    bool signedIn = false;

    void SetUp() override {
        AgentHome::SetUp();
        prepare();
    }
    void prepare() {
        markFirstSetupDone();
        (void)DeviceIdentity::load(*keychain);
        seed("host-preferences", quietPreferences);
        screenGranted = true;
        postingGranted = true;
    }
    void signIn() {
        plistValues.set("QuorrelixAPIURL", Value(std::string("https://accounts.example")));
        const auto now = std::int64_t(Platform::wallSecondsSince1970());
        seed("cloud-credential-https://accounts.example",
             R"({"accessToken":"a","deviceId":"d","expiresAt":)" + std::to_string(now + 3600) +
                 R"(,"refreshToken":"r","refreshExpiresAt":)" + std::to_string(now + 86400) + R"(,"userId":"u"})");
    }
    // A model in a home of its own, for one row of a table.
    std::optional<::Testing::TempDir> rowHome;
    std::shared_ptr<AgentModel> rowModel(bool signedIn) {
        rowHome.emplace("agent-sharing");
        open(rowHome->path());
        prepare();
        plistValues = Value::object();
        if (signedIn) signIn();
        return readyModel();
    }
    std::shared_ptr<AgentModel> readyModel() {
        auto model = makeModel();
        drain();
        model->setScreenCaptureVerified(true);
        idle(*model);
        return model;
    }
    // No retry armed and no wish to host recorded.
    static void idle(AgentModel& model) {
        if (model.hostRecoveryTask) model.hostRecoveryTask->cancel();
        model.hostRecoveryTask.reset();
        auto intent = model.hostRecovery.get();
        intent.requested = false;
        model.hostRecovery = intent;
    }
};

TEST_F(AgentModelSharingTest, StartSharingGates) {
    struct Case {
        const char* name;
        bool signedIn;
        std::function<void(AgentModel&)> arrange;
        bool forAssistance;
        const char* status; // nullptr: left alone
        bool requested, retry, started;
    };
    auto none = [](AgentModel&) {};
    const Case cases[] = {
        {"first run active, not ready", true,
         [](AgentModel& m) {
             MacFirstSetupState s;
             s.active = true;
             m.setFirstSetup(s);
         },
         false, nullptr, false, false, false},
        {"capture not verified", true, [](AgentModel& m) { m.setScreenCaptureVerified(false); }, false, captureCheck,
         false, false, false},
        {"permission check running", true, [](AgentModel& m) { m.checkingScreenPermission = true; }, false,
         captureCheck, false, false, false},
        {"busy", true, [](AgentModel& m) { m.busy = true; }, false, nullptr, true, true, false},
        {"busy, for assistance", true, [](AgentModel& m) { m.busy = true; }, true, nullptr, false, false, false},
        {"already sharing", true, [](AgentModel& m) { m.sharing = true; }, false, nullptr, true, true, false},
        // The retry itself waits while an update is prepared.
        {"preparing an update", true, [](AgentModel& m) { m.preparingUpdate = true; }, false, nullptr, true, false,
         false},
        {"restart required", true, [](AgentModel& m) { m.permissionRestartRequired = true; }, false, nullptr, true,
         true, false},
        {"credentials pending", true, [](AgentModel& m) { m.hostCredentialsPending = true; }, false, nullptr, true,
         true, false},
        {"credentials pending, for assistance", true, [](AgentModel& m) { m.hostCredentialsPending = true; }, true,
         nullptr, false, false, false},
        {"no identity", true, [](AgentModel& m) { m.identity.reset(); }, false, nullptr, true, true, false},
        {"signed out", false, none, false, nullptr, true, true, false},
        {"signed out, for assistance", false, none, true, nullptr, false, false, true},
        {"signed in", true, none, false, nullptr, true, false, true},
        {"signed in, for assistance", true, none, true, nullptr, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ScopedVirtualClock clock;
        auto model = rowModel(c.signedIn);
        ASSERT_EQ(model->cloud->isSignedIn(), c.signedIn);
        model->status = std::string("before");
        c.arrange(*model);
        const bool busyBefore = model->busy.get();
        model->startSharing(c.forAssistance);
        EXPECT_EQ(model->status.get(), c.status ? c.status : "before");
        EXPECT_EQ(model->hostRecovery.get().requested, c.requested);
        EXPECT_EQ(model->hostRecoveryTask.has_value(), c.retry);
        EXPECT_EQ(model->busy.get(), c.started || busyBefore);
        const bool sharingBefore = model->sharing.get();
        drain();
        EXPECT_EQ(model->sharing.get(), c.started || sharingBefore);
        if (c.started) {
            EXPECT_FALSE(model->busy.get());
        }
        model.reset();
        endCase();
    }
}

TEST_F(AgentModelSharingTest, AStartTaskOfAnEarlierGenerationSharesNothing) {
    Platform::ScopedVirtualClock clock;
    signIn();
    auto model = readyModel();
    model->startSharing(false);
    model->assistanceSetupGeneration = Platform::UUID::random(); // a stop or a newer preparation
    drain();
    EXPECT_FALSE(model->sharing.get());
    // No newer start owns `busy`: it is cleared, so a later start can run.
    EXPECT_FALSE(model->busy.get());
    model->startSharing(false);
    model->assistanceSetupGeneration = Platform::UUID::random();
    model->sharingStartToken = Platform::UUID::random(); // a newer start owns it
    drain();
    EXPECT_TRUE(model->busy.get());
}

// The start task past its synchronous gates: the sleep gate, the permission
// refresh (skipped while asleep), a restart owed, and recording allowed and proven.
TEST_F(AgentModelSharingTest, TheStartTaskSharesOrSaysWhy) {
    constexpr const char* permissionText =
        "Allow Screen Recording in System Settings, then check permissions again. You may need to quit and reopen the app.";
    struct Case {
        const char* name;
        bool sleeping, backgroundNetwork, codeOnly;
        std::function<void(AgentModel&)> beforeTask; // after the synchronous start, before its task runs
        const char* status;                          // nullptr: left alone
        bool sharing;
    };
    auto none = [](AgentModel&) {};
    const Case cases[] = {
        {"awake", false, false, false, none, "같은 계정의 기기 연결 대기 중", true},
        {"awake, code only", false, false, true, none, "코드 연결 요청을 기다리고 있어요.", true},
        {"asleep, code only", true, true, true, none, nullptr, false},
        {"asleep without background network", true, false, false, none, nullptr, false},
        {"asleep with background network", true, true, false, none, "백그라운드 · 승인된 기기 접속 대기 중", true},
        // Asleep the permissions are not read again: the recording withdrawn meanwhile goes unseen.
        {"asleep, recording withdrawn unseen", true, true, false, [this](AgentModel&) { screenGranted = false; },
         "백그라운드 · 승인된 기기 접속 대기 중", true},
        {"recording withdrawn", false, false, false, [this](AgentModel&) { screenGranted = false; }, permissionText, false},
        {"recording withdrawn, code only", false, false, true, [this](AgentModel&) { screenGranted = false; },
         permissionText, false},
        {"capture check lost", false, false, false, [](AgentModel& m) { m.setScreenCaptureVerified(false); },
         permissionText, false},
        // A permission changed in this launch: the refresh reads the launch's mark back.
        {"restart owed", false, false, false, [](AgentModel& m) { m.permissionSetup.markScreenVisited(); },
         "홈의 ‘앱 다시 열기’로 권한 설정을 마쳐 주세요.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ScopedVirtualClock clock;
        auto model = rowModel(true);
        auto intent = model->hostRecovery.get();
        intent.sleeping = c.sleeping;
        intent.backgroundNetworkAvailable = c.backgroundNetwork;
        model->hostRecovery = intent;
        model->status = std::string("before");
        model->startSharing(c.codeOnly);
        ASSERT_TRUE(model->busy.get());
        c.beforeTask(*model);
        drain();
        EXPECT_EQ(model->status.get(), c.status ? c.status : "before");
        EXPECT_EQ(model->sharing.get(), c.sharing);
        EXPECT_FALSE(model->busy.get()) << "every end but a superseded one lets go of busy";
        if (c.status && std::string_view(c.status) == permissionText) {
            EXPECT_FALSE(model->captureActive.get());
            EXPECT_FALSE(model->restartWhenScreenReturns) << "recording is not allowed";
        }
        model.reset();
        screenGranted = true;
        endCase();
    }
}

// After a display change, hosting that waits for the screen starts again
// only when not busy, not sharing, signed in, set to start on launch and
// with screen recording allowed.
TEST_F(AgentModelSharingTest, HostingWaitingForTheScreenRestartsOnlyUnderAllFiveConditions) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> arrange;
        bool restarts;
    };
    const Case cases[] = {
        {"all five hold", [](AgentModel&) {}, true},
        {"busy", [](AgentModel& m) { m.busy = true; }, false},
        {"already sharing", [](AgentModel& m) { m.sharing = true; }, false},
        {"signed out", [](AgentModel& m) { m.cloud->signOut(); }, false},
        {"not set to start on launch", [](AgentModel& m) { m.setStartSharingOnLaunch(false); }, false},
        {"recording not allowed", [](AgentModel& m) { m.screenAllowed = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ScopedVirtualClock clock;
        auto model = rowModel(true);
        ASSERT_TRUE(model->cloud->isSignedIn());
        model->setStartSharingOnLaunch(true);
        model->restartWhenScreenReturns = true;
        c.arrange(*model);
        model->resumeAfterDisplayChange();
        EXPECT_EQ(model->restartWhenScreenReturns, !c.restarts);
        EXPECT_EQ(model->hostRecovery.get().requested, c.restarts) << "the start records the wish to host";
        if (c.restarts) {
            drain();
            EXPECT_TRUE(model->sharing.get());
        }
        model.reset();
        endCase();
    }
}

TEST_F(AgentModelSharingTest, CanStartCodeConnectionConditions) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> arrange;
        int lock;
        bool allowed;
    };
    const Case cases[] = {
        {"nothing in the way", [](AgentModel&) {}, 0, true},
        {"unknown lock state", [](AgentModel&) {}, 2, true},
        {"locked", [](AgentModel&) {}, 1, false},
        {"busy", [](AgentModel& m) { m.busy = true; }, 0, false},
        {"permission check", [](AgentModel& m) { m.checkingScreenPermission = true; }, 0, false},
        {"preparing an update", [](AgentModel& m) { m.preparingUpdate = true; }, 0, false},
        {"a preparation runs", [](AgentModel& m) { m.assistanceStarting = true; }, 0, false},
        {"a manual connection", [](AgentModel& m) { m.manual = std::make_shared<::Testing::ManualConnectionDouble>(); },
         0, false},
    };
    auto model = readyModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->busy = false;
        model->checkingScreenPermission = false;
        model->preparingUpdate = false;
        model->assistanceStarting = false;
        model->manual = AgentModel::Connection{};
        lockState = c.lock;
        c.arrange(*model);
        EXPECT_EQ(model->canStartCodeConnection(), c.allowed);
    }
}

TEST_F(AgentModelSharingTest, TheDisplayNameOfTheCodeHost) {
    struct Case {
        std::optional<std::string> machineInfo, hostName;
        const char* expected;
    };
    const Case cases[] = {
        {std::string("PRETTY_HOSTNAME=\"Mira's Desk\"\nCHASSIS=desktop\n"), std::string("mira-pc"), "Mira's Desk"},
        {std::string("CHASSIS=laptop\nPRETTY_HOSTNAME=작업실\n"), std::string("mira-pc"), "작업실"},
        {std::string("PRETTY_HOSTNAME=\"\"\n"), std::string("mira-pc"), "mira-pc"},
        {std::string("ICON_NAME=computer\n"), std::string("mira-pc"), "mira-pc"},
        {std::nullopt, std::string("mira-pc"), "mira-pc"},
        {std::nullopt, std::string(""), "Mac"},
        {std::nullopt, std::nullopt, "Mac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentModel::displayName(c.machineInfo, c.hostName), c.expected) << c.machineInfo.value_or("(none)");
}

// Code connections: the code access reports the host registration; the test
// holds the start of sharing back by keeping `busy` without a start task.
class AgentModelCodeConnectionTest : public AgentModelSharingTest {
protected:
    std::string displayName = "Mira's Desk";
    void SetUp() override {
        AgentModelSharingTest::SetUp();
        codeAccess = std::make_shared<Testing::CodeAccessSwitches>();
        plistValues.set("QuorrelixRendezvousURL", Value(std::string("https://rooms.example/direct")));
    }
    AgentEnvironment environmentWithName() {
        auto env = environment();
        env.hostDisplayName = [this] { return displayName; };
        return env;
    }
    std::shared_ptr<AgentModel> codeModel() {
        auto model = AgentModel::make(environmentWithName());
        drain();
        model->setScreenCaptureVerified(true);
        idle(*model);
        return model;
    }
    // Sharing stays off and busy: another start holds it.
    std::shared_ptr<void> holdStart(AgentModel& model) {
        return model.changes.observe([&model] {
            if (model.assistanceStarting.get() && !model.busy.get() && !model.hostCredentialsPending) {
                model.hostCredentialsPending = true;
                model.busy = true;
            }
        });
    }
};

TEST_F(AgentModelCodeConnectionTest, AMissingPermissionIsShown) {
    postingGranted = false;
    auto model = codeModel();
    runBlocking(model->startCodeConnection());
    EXPECT_EQ(model->status.get(), codePermission);
    EXPECT_FALSE(model->assistanceStarting.get());
    EXPECT_TRUE(codeAccess->registeredServers.empty());
}

TEST_F(AgentModelCodeConnectionTest, SharingComesOnAndTheCodeHostRegisters) {
    Platform::ScopedVirtualClock clock;
    auto model = codeModel();
    ASSERT_FALSE(model->cloud->isSignedIn());
    auto handle = Platform::spawn(model->startCodeConnection());
    drain();
    EXPECT_TRUE(model->sharing.get());
    EXPECT_TRUE(model->assistanceStarting.get());
    Platform::MainActor::loop().advance(Platform::milliseconds(100)); // the wait's first tick
    // Signed out, the assistance start still runs; then the host registers.
    EXPECT_TRUE(model->sharing.get());
    EXPECT_TRUE(model->sharingOnlyForAssistance);
    EXPECT_FALSE(model->assistanceStarting.get());
    EXPECT_FALSE(model->hostRecovery.get().requested);
    EXPECT_EQ(codeAccess->registeredServers, std::vector<std::string>{"https://rooms.example/direct"});
    EXPECT_EQ(model->assistanceConnection->name, "Mira's Desk");
}

TEST_F(AgentModelCodeConnectionTest, SharingSeenAfterAFewTicksGoesOnAtOnce) {
    Platform::ScopedVirtualClock clock;
    displayName = "Mac";
    auto model = codeModel();
    auto hold = holdStart(*model);
    auto handle = Platform::spawn(model->startCodeConnection());
    drain();
    EXPECT_TRUE(model->assistanceStarting.get());
    Platform::MainActor::loop().advance(Platform::milliseconds(300));
    EXPECT_TRUE(codeAccess->registeredServers.empty());
    model->sharing = true; // the other start has finished
    model->busy = false;
    Platform::MainActor::loop().advance(Platform::milliseconds(100));
    EXPECT_EQ(codeAccess->registeredServers.size(), 1u);
    EXPECT_EQ(model->assistanceConnection->name, "Mac");
    EXPECT_FALSE(model->assistanceStarting.get());
}

TEST_F(AgentModelCodeConnectionTest, SharingStillOffAfterFifteenSecondsEndsWithTheFailureText) {
    Platform::ScopedVirtualClock clock;
    auto model = codeModel();
    auto hold = holdStart(*model);
    auto handle = Platform::spawn(model->startCodeConnection());
    drain();
    Platform::MainActor::loop().advance(Platform::milliseconds(14'900));
    EXPECT_TRUE(model->assistanceStarting.get());
    EXPECT_NE(model->status.get(), codeFailure);
    // A second preparation while this one runs does nothing.
    const auto generation = model->assistanceSetupGeneration;
    runBlocking(model->startCodeConnection());
    EXPECT_EQ(model->assistanceSetupGeneration, generation);
    Platform::MainActor::loop().advance(Platform::milliseconds(200));
    drain();
    EXPECT_EQ(model->status.get(), codeFailure); // the assistance-only hosting ended with it
    EXPECT_FALSE(model->assistanceStarting.get());
    EXPECT_FALSE(model->sharingOnlyForAssistance);
    EXPECT_TRUE(codeAccess->registeredServers.empty());
}

TEST_F(AgentModelCodeConnectionTest, ASupersededPreparationLeavesTheNewerOneAlone) {
    Platform::ScopedVirtualClock clock;
    auto model = codeModel();
    auto hold = holdStart(*model);
    auto handle = Platform::spawn(model->startCodeConnection());
    drain();
    Platform::MainActor::loop().advance(Platform::seconds(1));
    model->assistanceSetupGeneration = Platform::UUID::random(); // a newer preparation took over
    model->status = std::string("newer");
    Platform::MainActor::loop().advance(Platform::seconds(20));
    EXPECT_TRUE(model->assistanceStarting.get());
    EXPECT_EQ(model->status.get(), "newer");
    EXPECT_TRUE(handle.isDone());
}

TEST_F(AgentModelCodeConnectionTest, ACancelledPreparationClearsItsFlagOnly) {
    Platform::ScopedVirtualClock clock;
    auto model = codeModel();
    auto hold = holdStart(*model);
    auto handle = Platform::spawn(model->startCodeConnection());
    drain();
    Platform::MainActor::loop().advance(Platform::milliseconds(500));
    model->status = std::string("before");
    handle.cancel();
    Platform::MainActor::loop().advance(Platform::seconds(1));
    EXPECT_FALSE(model->assistanceStarting.get());
    EXPECT_EQ(model->status.get(), "before");
    EXPECT_TRUE(model->sharingOnlyForAssistance);
}

// Stopping: the account fixture answers the route deletion.
class AgentModelStopTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        screenGranted = true;
        postingGranted = true;
    }
    std::shared_ptr<AgentModel> sharingModel() {
        auto model = makeModel();
        drain();
        model->setScreenCaptureVerified(true);
        model->startSharing(false);
        drain();
        EXPECT_TRUE(model->sharing.get());
        return model;
    }
    size_t deletes() { return origin.account().requests("DELETE", "/v1/direct/hosts/self").size(); }
};

TEST_F(AgentModelStopTest, TheStopSwitchClearsTheWishAndDeletesTheRoute) {
    auto model = sharingModel();
    ASSERT_TRUE(model->hostRecovery.get().requested);
    model->resumeAfterWake = true;
    model->hostAccountPublished = true;
    const auto publication = model->accountPublicationID;
    model->captureActive = true;
    // busy as sharing and then capture go off (steps 8 and 16).
    std::vector<bool> busyAtChanges;
    bool wasSharing = true, wasCapturing = true;
    auto watch = model->changes.observe([&] {
        if (wasSharing && !model->sharing.get()) busyAtChanges.push_back(model->busy.get());
        if (wasCapturing && !model->captureActive.get()) busyAtChanges.push_back(model->busy.get());
        wasSharing = model->sharing.get();
        wasCapturing = model->captureActive.get();
    });
    runBlocking(model->stopHosting("원격 접근 꺼짐", false, true));
    EXPECT_EQ(deletes(), 1u);
    EXPECT_FALSE(model->sharing.get());
    EXPECT_FALSE(model->busy.get());
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->hostAccountPublished.get());
    EXPECT_NE(model->accountPublicationID, publication);
    EXPECT_FALSE(model->hostRecovery.get().requested);
    EXPECT_FALSE(model->resumeAfterWake);
    EXPECT_FALSE(model->hostRecoveryTask);
    EXPECT_EQ(model->status.get(), "원격 접근 꺼짐");
    EXPECT_EQ(busyAtChanges, (std::vector<bool>{true, true}));
}

TEST_F(AgentModelStopTest, TheSleepFormKeepsTheWishAndSendsNoDeletion) {
    Platform::ScopedVirtualClock clock;
    auto model = sharingModel();
    runBlocking(model->stopHosting("Mac 잠자기 · 접속 복구 대기", true, false));
    EXPECT_EQ(deletes(), 0u);
    EXPECT_TRUE(model->hostRecovery.get().requested);
    EXPECT_FALSE(model->sharing.get());
    EXPECT_EQ(model->status.get(), "Mac 잠자기 · 접속 복구 대기");
    // Recovery ran at the end: sharing comes back.
    drain();
    EXPECT_TRUE(model->sharing.get());
}

TEST_F(AgentModelStopTest, ARunningStartFindsItsGenerationChanged) {
    auto model = makeModel();
    drain();
    model->setScreenCaptureVerified(true);
    model->startSharing(false);
    ASSERT_TRUE(model->busy.get());
    runBlocking(model->stopHosting("업데이트 설치 준비 중", false, false));
    drain();
    EXPECT_FALSE(model->sharing.get());
    EXPECT_FALSE(model->busy.get());
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(AgentModelStopTest, ASignedOutStopSendsNoDeletion) {
    auto model = sharingModel();
    model->cloud->requiresReauthentication = true;
    runBlocking(model->stopHosting("원격 접근 꺼짐", false, true));
    EXPECT_EQ(deletes(), 0u);
    EXPECT_FALSE(model->busy.get());
}

} // namespace
} // namespace Kaldrevian
