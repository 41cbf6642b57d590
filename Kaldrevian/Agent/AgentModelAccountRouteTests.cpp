// The same-account route's guards (the publication's main paths are in
// AgentModelAccountPublicationTests.cpp) and the Mac-list refresh against the
// account and rooms fixtures on one loopback HTTPS origin.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::Json::Value;
using Platform::MainActor::loop;

constexpr const char* quietAccountRoutePreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class AccountRouteTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::string deviceId;
    std::shared_ptr<AgentModel> model;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietAccountRoutePreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        deviceId = credential.deviceId;
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
    }
    void TearDown() override {
        origin.account().releaseHeld();
        origin.rooms().releaseHeld();
        if (model) {
            model->stopAccountPublication();
            model->accountConnection->stop();
        }
        model.reset();
        loop().runUntil([] { return false; }, milliseconds(200));
        AgentHome::TearDown();
    }
    void ready() {
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Studio"); };
        model = AgentModel::make(std::move(env));
        drain();
        ASSERT_TRUE(model->cloud->isSignedIn());
        origin.account().clearRequests();
        origin.rooms().clearRequests();
        model->sharing = true;
    }
    size_t puts() { return origin.account().requests("PUT", "/v1/direct/hosts/self").size(); }
    void heldUntil(std::function<size_t()> count) {
        ASSERT_TRUE(loop().runUntil([&] { return count() > 0; }, seconds(20)));
    }
};

TEST_F(AccountRouteTest, TheRoomServerIsTheBaseURLPlusDirect) {
    EXPECT_EQ(AgentModel::accountRoomServer("https://a.example"), "https://a.example/direct");
    EXPECT_EQ(AgentModel::accountRoomServer("https://a.example/"), "https://a.example/direct");
    EXPECT_EQ(AgentModel::accountRoomServer("https://a.example/api"), "https://a.example/api/direct");
    EXPECT_EQ(AgentModel::accountRoomServer("https://a.example:8443/api/"), "https://a.example:8443/api/direct");
}

TEST_F(AccountRouteTest, SharingSwitchedOffDuringTheRegistrationSendsNoPut) {
    ready();
    ::Testing::RoomsFixture::Scripted held;
    held.hold = true;
    origin.rooms().script("PUT", "/direct/rooms/*", held);
    model->startAccountPublication();
    heldUntil([&] { return origin.rooms().heldCount(); });
    model->sharing = false;
    origin.rooms().releaseHeld();
    ASSERT_TRUE(loop().runUntil([&] { return !model->accountPublication; }, seconds(30)));
    EXPECT_EQ(puts(), 0u);
    EXPECT_FALSE(model->hostAccountPublished.get());
    EXPECT_FALSE(model->cloud->notice.get()) << "an overtaken publication says nothing";
}

TEST_F(AccountRouteTest, AnotherUserDuringTheRefreshEndsSilently) {
    ready();
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    origin.account().script("POST", "/v1/snapshot", held);
    model->startAccountPublication();
    heldUntil([&] { return origin.account().heldCount(); });
    auto other = *model->cloud->credential.get();
    other.userId = "user-2";
    model->cloud->credential = other;
    origin.account().releaseHeld();
    ASSERT_TRUE(loop().runUntil([&] { return !model->accountPublication; }, seconds(30)));
    EXPECT_EQ(puts(), 0u);
    EXPECT_TRUE(origin.rooms().requests().empty());
    EXPECT_FALSE(model->cloud->notice.get());
}

TEST_F(AccountRouteTest, TheWithdrawalSendsNothingWhileSignedOut) {
    ready();
    model->cloud->credential = std::nullopt;
    ASSERT_FALSE(model->cloud->isSignedIn());
    model->accountConnection->running = true;
    model->startAccountPublication();
    loop().runUntil([] { return false; }, milliseconds(500));
    EXPECT_TRUE(origin.account().requests("DELETE", "/v1/direct/hosts/self").empty());
    EXPECT_FALSE(model->accountConnection->running.get());
}

// ---- the Mac-list refresh ----

Platform::Task<void> refresh(std::shared_ptr<AgentModel> m) { co_await m->refreshAccountMacs(); }

TEST_F(AccountRouteTest, TheMacListRefreshPublishesWithARenewedToken) {
    ready();
    // The access token renewed while the refresh runs still counts as unchanged.
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    origin.account().script("POST", "/v1/snapshot", held);
    auto running = Platform::spawn(refresh(model));
    heldUntil([&] { return origin.account().heldCount(); });
    auto renewed = *model->cloud->credential.get();
    renewed.accessToken += "-renewed";
    model->cloud->credential = renewed;
    origin.account().releaseHeld();
    ASSERT_TRUE(loop().runUntil([&] { return bool(model->accountPublication); }, seconds(20)));
    ASSERT_TRUE(loop().runUntil([&] { return !model->accountPublication; }, seconds(30)));
    // (The publication itself then meets the fixture with a token it never issued.)
    const auto notice = model->cloud->notice.get().value_or("");
    EXPECT_EQ(notice.find("Mac 목록을 확인하지 못했어요"), std::string::npos) << notice;
}

TEST_F(AccountRouteTest, TheMacListRefreshFailureNotice) {
    ready();
    ::Testing::AccountFixture::Scripted broken;
    broken.status = 500;
    broken.body = R"({"error":"server_error"})";
    origin.account().script("POST", "/v1/snapshot", broken);
    Platform::runBlocking(refresh(model), seconds(30));
    const auto notice = model->cloud->notice.get().value_or("");
    EXPECT_EQ(notice.rfind("Mac 목록을 확인하지 못했어요: ", 0), 0u) << notice;
    EXPECT_GT(notice.size(), std::string("Mac 목록을 확인하지 못했어요: ").size());
    EXPECT_FALSE(model->accountPublication);
}

TEST_F(AccountRouteTest, TheMacListRefreshFailingAfterAnotherSignInSaysNothing) {
    ready();
    // The route publication that sharing started asks for the same list: it
    // must be over before the list's answers are held and fail.
    ASSERT_TRUE(loop().runUntil([&] { return !model->accountPublication; }, seconds(30)));
    ::Testing::AccountFixture::Scripted held;
    held.status = 500;
    held.body = R"({"error":"server_error"})";
    held.hold = true;
    origin.account().script("POST", "/v1/snapshot", held);
    auto running = Platform::spawn(refresh(model));
    heldUntil([&] { return origin.account().heldCount(); });
    auto other = *model->cloud->credential.get();
    other.userId = "user-2";
    model->cloud->credential = other;
    // Only the refresh that began before the other sign-in: the model's own
    // refresh for the new user may already be held beside it.
    origin.account().releaseFirstHeld();
    loop().runUntil([&] { return running.isDone(); }, seconds(20));
    EXPECT_TRUE(running.isDone());
    // The new user's route publication may have joined the held list request
    // and tell its own failure; the list's refresh itself says nothing.
    const auto notice = model->cloud->notice.get().value_or("");
    EXPECT_EQ(notice.find("Mac 목록을 확인하지 못했어요"), std::string::npos) << notice;
}

TEST_F(AccountRouteTest, TheMacListRefreshSignedOutOnlyRestoresAndBinds) {
    ready();
    files->remove(KeychainSessionStore::service, "cloud-credential-" + origin.baseURL());
    model->cloud->credential = std::nullopt;
    origin.account().clearRequests();
    Platform::runBlocking(refresh(model), seconds(20));
    EXPECT_FALSE(model->cloud->isSignedIn());
    EXPECT_TRUE(origin.account().requests().empty());
    EXPECT_FALSE(model->cloud->notice.get());
    EXPECT_FALSE(model->accountPublication);
}

} // namespace
} // namespace Kaldrevian
