#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Input/OwnerGamepadUpdater.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "testing/TempDir.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

constexpr const char* quietAccountRefreshPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// A signed-in host at the account fixture; the snapshot's "unattended" is the
// presence the host asks for, and the fixture lists the device with it.
class AgentModelAccountRefreshTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::string deviceId;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietAccountRefreshPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        deviceId = credential.deviceId;
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
    }
    std::shared_ptr<AgentModel> readyModel() {
        auto model = makeModel();
        drain();
        origin.account().clearRequests();
        return model;
    }
    std::vector<std::string> snapshotBodies() {
        std::vector<std::string> bodies;
        for (const auto& r : origin.account().requests("POST", "/v1/snapshot")) bodies.push_back(r.body);
        return bodies;
    }
    // The refresh's outcome: "" when it succeeded, else what it failed with.
    static Platform::Task<std::string> attempt(std::shared_ptr<AgentModel> model) {
        try {
            co_await model->refreshAccountState();
            co_return "";
        } catch (const MacHostAccountRefresh::Failure& f) {
            co_return f.kind() == MacHostAccountRefresh::Failure::Kind::unsettled ? "unsettled" : "other failure";
        } catch (const Platform::CancellationError&) {
            co_return "cancelled";
        } catch (const std::exception& e) {
            co_return std::string("error: ") + e.what();
        }
    }
    static std::string outcome(const std::shared_ptr<AgentModel>& model) {
        return Platform::runBlocking(attempt(model), Platform::seconds(20));
    }
};

TEST_F(AgentModelAccountRefreshTest, SettlesOnTheFirstCallWithThePresenceWanted) {
    auto model = readyModel();
    ASSERT_TRUE(model->cloud->isSignedIn());
    ASSERT_FALSE(model->hostRecovery.get().requested);
    EXPECT_EQ(outcome(model), "");
    EXPECT_EQ(snapshotBodies(), (std::vector<std::string>{R"({"unattended":false})"}));
    EXPECT_EQ(origin.account().device(deviceId)->unattended, 0);

    origin.account().clearRequests();
    model->sharing = true;
    EXPECT_EQ(outcome(model), "");
    EXPECT_EQ(snapshotBodies(), (std::vector<std::string>{R"({"unattended":true})"}));
    EXPECT_EQ(origin.account().device(deviceId)->unattended, 1);

    // The wish to host alone wants presence too.
    origin.account().clearRequests();
    model->sharing = false;
    auto intent = model->hostRecovery.get();
    intent.requested = true;
    model->hostRecovery = intent;
    EXPECT_EQ(outcome(model), "");
    EXPECT_EQ(snapshotBodies(), (std::vector<std::string>{R"({"unattended":true})"}));
}

TEST_F(AgentModelAccountRefreshTest, ThreeUnsettledAnswersFail) {
    auto model = readyModel();
    // The device is not listed: no answer, three times.
    ::Testing::AccountFixture::Scripted unlisted;
    unlisted.body = R"({"devices":[],"pairings":[],"sessions":[],"operator":false})";
    origin.account().script("POST", "/v1/snapshot", unlisted);
    EXPECT_EQ(outcome(model), "unsettled");
    EXPECT_EQ(snapshotBodies().size(), 3u);
}

TEST_F(AgentModelAccountRefreshTest, AnAnswerThatDisagreesIsAskedAgainThenSettles) {
    auto model = readyModel();
    model->sharing = true;
    // First listed as not unattended although asked for; the second call agrees.
    auto mine = origin.account().device(deviceId);
    ASSERT_TRUE(mine);
    Value devices = Value::array();
    devices.push(origin.account().deviceJSON(*mine)); // unattended 0
    Value body = Value::object();
    body.set("devices", devices);
    body.set("pairings", Value::array());
    body.set("sessions", Value::array());
    ::Testing::AccountFixture::Scripted disagreeing;
    disagreeing.body = Platform::Json::write(body);
    disagreeing.times = 1;
    origin.account().script("POST", "/v1/snapshot", disagreeing);
    EXPECT_EQ(outcome(model), "");
    EXPECT_EQ(snapshotBodies().size(), 2u);
}

TEST_F(AgentModelAccountRefreshTest, ACredentialChangingDuringTheCallCancels) {
    auto model = readyModel();
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    held.body = R"({"devices":[],"pairings":[],"sessions":[],"operator":false})";
    origin.account().script("POST", "/v1/snapshot", held);
    std::optional<std::string> result;
    Platform::spawn([](std::shared_ptr<AgentModel> m, std::optional<std::string>* out) -> Platform::Task<void> {
        *out = co_await attempt(m);
    }(model, &result));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; },
                                                     Platform::seconds(10)));
    auto other = *model->cloud->credential.get();
    other.deviceId = std::string(64, 'a');
    model->cloud->credential = other;
    origin.account().releaseHeld();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return result.has_value(); }, Platform::seconds(10)));
    EXPECT_EQ(*result, "cancelled");
    EXPECT_EQ(snapshotBodies().size(), 1u);
}

// The application's start fetches the snapshot once, without the owner's
// refresh: operator status and the device list are current from the first screen.
TEST_F(AgentModelAccountRefreshTest, TheStartFetchesTheSnapshotOnce) {
    origin.account().setOperator("user-1", true);
    auto model = makeModel();
    ASSERT_TRUE(model->cloud->isSignedIn());
    EXPECT_FALSE(model->cloud->isOperator.get());
    model->refreshAccountAtStart();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return model->cloud->isOperator.get(); },
                                                     Platform::seconds(20)));
    drain();
    EXPECT_EQ(snapshotBodies(), (std::vector<std::string>{R"({"unattended":false})"}));
    const auto& devices = model->cloud->devices.get();
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [&](const CloudDevice& d) { return d.id == deviceId; }));
    EXPECT_TRUE(model->cloud->devicesCheckedAt.get().has_value());
}

// A failed start fetch is logged, not shown: the screen is not opened on an error.
TEST_F(AgentModelAccountRefreshTest, AFailedStartFetchIsLoggedOnly) {
    ::Testing::AccountFixture::Scripted failing;
    failing.status = 500;
    failing.body = R"({"error":"internal"})";
    origin.account().script("POST", "/v1/snapshot", failing);
    Platform::LogCapture logs;
    auto model = makeModel();
    model->refreshAccountAtStart();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil(
        [&] { return logs.contains("host_start_account_refresh_failed"); }, Platform::seconds(20)))
        << Testing::joined(logs);
    EXPECT_FALSE(model->cloud->notice.get().has_value());
    EXPECT_FALSE(model->cloud->isOperator.get());
}

// Signed out, the start asks nothing.
TEST_F(AgentModelAccountRefreshTest, TheStartAsksNothingWhenSignedOut) {
    auto model = readyModel();
    model->cloud->signOut();
    drain();
    origin.account().clearRequests();
    model->refreshAccountAtStart();
    drain();
    EXPECT_TRUE(origin.account().requests("POST", "/v1/snapshot").empty());
}

TEST_F(AgentModelAccountRefreshTest, NoCredentialFailsAtOnce) {
    auto model = readyModel();
    model->cloud->signOut();
    drain();
    origin.account().clearRequests();
    EXPECT_EQ(outcome(model), "cancelled");
    EXPECT_TRUE(snapshotBodies().empty());
}

TEST_F(AgentModelAccountRefreshTest, ACredentialPastBothExpiriesWantsNoPresence) {
    auto model = readyModel();
    model->sharing = true;
    auto c = *model->cloud->credential.get();
    const auto now = std::int64_t(Platform::wallSecondsSince1970());
    // Only the refresh expiry still ahead: presence is wanted.
    c.expiresAt = now - 10;
    c.refreshExpiresAt = now + 3600;
    model->cloud->credential = c;
    EXPECT_TRUE(model->accountPresenceWanted());
    c.refreshExpiresAt = now - 5;
    model->cloud->credential = c;
    EXPECT_FALSE(model->accountPresenceWanted());
    c.refreshExpiresAt.reset();
    c.expiresAt = now + 60;
    model->cloud->credential = c;
    EXPECT_TRUE(model->accountPresenceWanted());
    model->cloud->requiresReauthentication = true;
    EXPECT_FALSE(model->accountPresenceWanted());
}

// The idle predicate the game-pad update check is given, one condition at a time.
TEST_F(AgentModelAccountRefreshTest, TheGamepadCheckRunsOnlyWhenTheHostIsIdle) {
    auto model = readyModel();
    std::weak_ptr<AgentModel> weak = model;
    EXPECT_TRUE(AgentModel::refreshAccountStateIsHostIdle(weak));
    struct Row {
        const char* name;
        std::function<void(AgentModel&)> set, clear;
    };
    auto manual = std::make_shared<::Testing::ManualConnectionDouble>();
    const std::vector<Row> rows = {
        {"busy", [](AgentModel& m) { m.busy = true; }, [](AgentModel& m) { m.busy = false; }},
        {"preparingUpdate", [](AgentModel& m) { m.preparingUpdate = true; }, [](AgentModel& m) { m.preparingUpdate = false; }},
        {"assistanceActive", [](AgentModel& m) { m.assistanceActive = true; }, [](AgentModel& m) { m.assistanceActive = false; }},
        {"savedConnection running", [](AgentModel& m) { m.savedConnection->running = true; },
         [](AgentModel& m) { m.savedConnection->running = false; }},
        {"manual", [manual](AgentModel& m) { m.manual = manual; }, [](AgentModel& m) { m.manual = AgentModel::Connection{}; }},
    };
    for (const auto& row : rows) {
        row.set(*model);
        EXPECT_FALSE(AgentModel::refreshAccountStateIsHostIdle(weak)) << row.name;
        row.clear(*model);
    }
    model.reset();
    EXPECT_FALSE(AgentModel::refreshAccountStateIsHostIdle(weak));
}

// The refresh asks the owner's game-pad updater itself: with a helper bundle in place (one that does
// not verify here) its check runs, defers with its own log line and is not due again for 600 s; while
// the host is busy it does not start.
TEST_F(AgentModelAccountRefreshTest, TheRefreshReachesTheOwnersGamepadUpdater) {
    auto model = readyModel();
    ASSERT_TRUE(model->ownerGamepadUpdater) << "the host makes its updater";
    ::Testing::TempDir dir{"zorvik-owner-pad"};
    OwnerGamepadUpdater::Options options;
    options.places = {dir / "home", dir / "GamepadDevelopment"};
    std::filesystem::create_directories(options.places.folder / GamepadHelper::bundleName);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    model->ownerGamepadUpdater = OwnerGamepadUpdater::make(options);
    auto updater = model->ownerGamepadUpdater;

    model->busy = true;
    EXPECT_EQ(outcome(model), "");
    EXPECT_FALSE(updater->task) << "not while the host is busy";
    model->busy = false;

    Platform::LogCapture logs;
    const double before = Platform::wallSecondsSince1970();
    EXPECT_EQ(outcome(model), "");
    EXPECT_GE(updater->nextCheck, before + 600);
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return !updater->task; }, Platform::seconds(20)));
    EXPECT_TRUE(logs.contains("owner_helper_update deferred error="));
}

} // namespace
} // namespace Kaldrevian
