#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Platform::runBlocking;

constexpr const char* quietUpdatePreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";
constexpr const char* updateStatus = "업데이트 설치 준비 중";

// A completed installation signed in at the account fixture (unless a test
// signs out); code access reports its switch through the double.
class AgentModelUpdateTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietUpdatePreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        plistValues.set("QuorrelixRendezvousURL", Value(std::string("https://rooms.example/direct")));
        screenGranted = true;
        postingGranted = true;
        codeAccess = std::make_shared<Testing::CodeAccessSwitches>();
    }
    std::shared_ptr<AgentModel> readyModel(bool share) {
        auto model = makeModel();
        drain();
        model->setScreenCaptureVerified(true);
        if (share) {
            model->startSharing(false);
            drain();
            EXPECT_TRUE(model->sharing.get());
        }
        return model;
    }
    size_t deletes() { return origin.account().requests("DELETE", "/v1/direct/hosts/self").size(); }
};

TEST_F(AgentModelUpdateTest, EachActivityCountsAsAnActiveConnection) {
    auto model = readyModel(false);
    EXPECT_FALSE(model->hasActiveConnection());
    auto double_ = std::make_shared<::Testing::ManualConnectionDouble>();
    struct Row {
        const char* name;
        std::function<void(AgentModel&)> set, clear;
    };
    const std::vector<Row> rows = {
        {"checkingScreenPermission", [](AgentModel& m) { m.checkingScreenPermission = true; },
         [](AgentModel& m) { m.checkingScreenPermission = false; }},
        {"busy", [](AgentModel& m) { m.busy = true; }, [](AgentModel& m) { m.busy = false; }},
        {"session",
         [](AgentModel& m) { m.session = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true); },
         [](AgentModel& m) { m.session.reset(); }},
        {"manual", [double_](AgentModel& m) { m.manual = double_; }, [](AgentModel& m) { m.manual = AgentModel::Connection{}; }},
        {"saved pending", [double_](AgentModel& m) { m.savedConnection->pending = double_; },
         [](AgentModel& m) { m.savedConnection->pending = nullptr; }},
        {"account pending", [double_](AgentModel& m) { m.accountConnection->pending = double_; },
         [](AgentModel& m) { m.accountConnection->pending = nullptr; }},
        {"assistance pending", [double_](AgentModel& m) { m.assistanceConnection->pending = double_; },
         [](AgentModel& m) { m.assistanceConnection->pending = nullptr; }},
        {"assistanceStarting", [](AgentModel& m) { m.assistanceStarting = true; },
         [](AgentModel& m) { m.assistanceStarting = false; }},
        {"own viewer presented", [](AgentModel& m) { m.assistanceViewer->presented = true; },
         [](AgentModel& m) { m.assistanceViewer->presented = false; }},
        {"own viewer running", [](AgentModel& m) { m.assistanceViewer->transport->running = true; },
         [](AgentModel& m) { m.assistanceViewer->transport->running = false; }},
        {"own viewer preparing a code connection",
         [](AgentModel& m) { m.assistanceViewer->transport->preparingAssistance = true; },
         [](AgentModel& m) { m.assistanceViewer->transport->preparingAssistance = false; }},
    };
    for (const auto& row : rows) {
        row.set(*model);
        EXPECT_TRUE(model->hasActiveConnection()) << row.name;
        row.clear(*model);
        EXPECT_FALSE(model->hasActiveConnection()) << row.name;
    }
}

TEST_F(AgentModelUpdateTest, APendingViewerRefusesAtOnce) {
    auto model = readyModel(true);
    model->savedConnection->pending = std::make_shared<::Testing::ManualConnectionDouble>();
    EXPECT_FALSE(runBlocking(model->prepareForUpdate()));
    EXPECT_FALSE(model->preparingUpdate);
    EXPECT_TRUE(model->sharing.get());
    EXPECT_NE(model->status.get(), updateStatus);
}

TEST_F(AgentModelUpdateTest, APreparationStopsHostingWithoutDeletingTheRouteThenResumes) {
    auto model = readyModel(true);
    EXPECT_TRUE(runBlocking(model->prepareForUpdate()));
    EXPECT_TRUE(model->preparingUpdate);
    EXPECT_TRUE(model->resumeAfterUpdateFailure);
    EXPECT_FALSE(model->sharing.get());
    EXPECT_EQ(model->status.get(), updateStatus);
    EXPECT_EQ(deletes(), 0u);
    EXPECT_TRUE(model->closedDisplay->preparingUpdate.get());
    // A second preparation, while the first holds: refused.
    EXPECT_FALSE(runBlocking(model->prepareForUpdate()));
    // While preparing nothing starts.
    model->startSharing(false);
    drain();
    EXPECT_FALSE(model->sharing.get());

    model->resumeAfterUpdate();
    drain();
    EXPECT_FALSE(model->preparingUpdate);
    EXPECT_FALSE(model->resumeAfterUpdateFailure);
    EXPECT_FALSE(model->closedDisplay->preparingUpdate.get());
    EXPECT_TRUE(model->sharing.get()); // signed in: sharing again
}

TEST_F(AgentModelUpdateTest, HostingOffBeforeStaysOffAfterAnAbandonedUpdate) {
    auto model = readyModel(false);
    EXPECT_TRUE(runBlocking(model->prepareForUpdate()));
    EXPECT_FALSE(model->resumeAfterUpdateFailure);
    model->resumeAfterUpdate();
    drain();
    EXPECT_FALSE(model->preparingUpdate);
    EXPECT_FALSE(model->sharing.get());
    // Resuming again does nothing.
    model->resumeAfterUpdate();
    drain();
    EXPECT_FALSE(model->sharing.get());
}

TEST_F(AgentModelUpdateTest, SignedOutWithCodeAccessOnStartsTheCodeConnectionInstead) {
    Platform::ScopedVirtualClock clock;
    auto model = readyModel(true);
    EXPECT_TRUE(runBlocking(model->prepareForUpdate()));
    model->cloud->signOut();
    drain();
    ASSERT_FALSE(model->cloud->isSignedIn());
    ASSERT_FALSE(model->unattended());
    codeAccess->isEnabled = true;
    model->resumeAfterUpdate();
    drain();
    Platform::MainActor::loop().advance(Platform::milliseconds(200));
    EXPECT_TRUE(model->sharing.get());
    EXPECT_TRUE(model->sharingOnlyForAssistance);
    EXPECT_EQ(codeAccess->registeredServers, std::vector<std::string>{"https://rooms.example/direct"});
}

TEST_F(AgentModelUpdateTest, SignedOutWithoutCodeAccessTriesTheAutomaticStart) {
    auto model = readyModel(true);
    EXPECT_TRUE(runBlocking(model->prepareForUpdate()));
    model->cloud->signOut();
    drain();
    model->resumeAfterUpdate();
    drain();
    // The automatic start needs the account: it keeps the wish and retries later.
    EXPECT_FALSE(model->sharing.get());
    EXPECT_FALSE(model->sharingOnlyForAssistance);
    EXPECT_TRUE(model->hostRecovery.get().requested);
    EXPECT_TRUE(codeAccess->registeredServers.empty());
}

} // namespace
} // namespace Kaldrevian
