// The same-account route is published: a signed-in host at the account and
// rooms fixtures.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Log.h"
#include "testing/ServiceOrigin.h"

#include <algorithm>

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::Json::Value;
using Platform::MainActor::loop;

constexpr const char* quietPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class AccountPublicationTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::shared_ptr<AgentModel> model;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Studio"); };
        model = AgentModel::make(std::move(env));
        drain();
        ASSERT_TRUE(model->cloud->isSignedIn());
        origin.account().clearRequests();
    }
    void TearDown() override {
        if (model) Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, false), seconds(20));
        model.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        AgentHome::TearDown();
    }
    std::vector<::Testing::AccountFixture::Recorded> puts() {
        return origin.account().requests("PUT", "/v1/direct/hosts/self");
    }
};

TEST_F(AccountPublicationTest, TheRoomIsRegisteredUnderDirectAndItsRouteGoesToTheAccount) {
    Platform::LogCapture log;
    model->sharing = true;
    model->hostRecoveryAttempt = 3;
    model->startAccountPublication();
    ASSERT_TRUE(loop().runUntil([&] { return model->hostAccountPublished.get(); }, seconds(20)));
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    const auto body = Platform::Json::parse(Platform::toBytes(sent[0].body));
    ASSERT_TRUE(body.isObject());
    std::vector<std::string> keys;
    for (const auto& member : body.asObject()) keys.push_back(member.first);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"hostToken", "room", "viewerToken"}));
    // The room lives at the rooms service under the account's base URL plus "direct".
    EXPECT_TRUE(origin.rooms().room(body.find("room")->asString()));
    bool underDirect = false;
    for (const auto& r : origin.rooms().requests()) underDirect = underDirect || r.path.rfind("/direct/", 0) == 0;
    EXPECT_TRUE(underDirect);
    EXPECT_TRUE(log.contains("account_directory_published duration_ms="));
    EXPECT_TRUE(log.contains("account_refresh duration_ms="));
    for (const char* token : {"hostToken", "viewerToken"}) {
        const std::string value = body.find(token)->asString();
        ASSERT_FALSE(value.empty());
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(value), std::string::npos) << line;
    }
    EXPECT_EQ(model->hostRecoveryAttempt, 0);
}

TEST_F(AccountPublicationTest, ARefusedRouteShowsTheNoticeAndStopsTheAccountConnection) {
    origin.account().script("PUT", "/v1/direct/hosts/self", {503, {}, R"({"error":"busy"})"});
    Platform::LogCapture log;
    auto intent = model->hostRecovery.get();
    intent.requested = true; // the owner wants to host: a failure retries through host recovery
    model->hostRecovery = intent;
    model->sharing = true;
    model->startAccountPublication();
    ASSERT_TRUE(loop().runUntil([&] { return !puts().empty() && !model->accountPublication; }, seconds(20)));
    EXPECT_FALSE(model->hostAccountPublished.get());
    EXPECT_FALSE(model->accountConnection->running.get());
    const auto notice = model->cloud->notice.get().value_or("");
    EXPECT_EQ(notice.rfind("같은 계정 자동 연결을 준비하지 못했습니다: ", 0), 0u) << notice;
    EXPECT_TRUE(log.contains("account_publication_failed"));
    EXPECT_TRUE(model->hostRecoveryTask.has_value());
}

// A rooms service that restarted forgets the route with the room: once the room is registered again, the same
// route goes to the account again; refused, it is gone with the notice, as a failed publication.
TEST_F(AccountPublicationTest, ARoomRegisteredAgainSendsTheSameRouteAgain) {
    for (bool refused : {false, true}) {
        model->sharing = true;
        model->startAccountPublication();
        ASSERT_TRUE(loop().runUntil([&] { return model->hostAccountPublished.get() && !model->accountPublication; },
                                    seconds(20)))
            << refused;
        const size_t before = puts().size();
        ASSERT_GE(before, 1u);
        const std::string route = puts().back().body;
        if (refused) origin.account().script("PUT", "/v1/direct/hosts/self", {401, {}, R"({"error":"invalid_token"})", 1});
        Platform::LogCapture log;
        // The room's socket is open before it fails.
        ASSERT_TRUE(loop().runUntil([&] { return origin.rooms().openSocketCount() == 1; }, seconds(20))) << refused;
        origin.rooms().closeSockets(1011);
        ASSERT_TRUE(loop().runUntil([&] { return puts().size() > before && !model->accountPublication; }, seconds(20)))
            << refused;
        EXPECT_EQ(puts().size(), before + 1) << refused;
        EXPECT_EQ(puts().back().body, route) << "the same room and tokens";
        EXPECT_TRUE(log.contains("account_route_confirm reason=room_registered_again")) << refused;
        if (!refused) {
            EXPECT_TRUE(model->hostAccountPublished.get());
            EXPECT_TRUE(model->accountConnection->running.get());
            continue;
        }
        EXPECT_FALSE(model->hostAccountPublished.get());
        EXPECT_FALSE(model->accountConnection->running.get());
        const auto notice = model->cloud->notice.get().value_or("");
        EXPECT_EQ(notice.rfind("같은 계정 자동 연결을 준비하지 못했습니다: ", 0), 0u) << notice;
        EXPECT_TRUE(log.contains("account_publication_failed"));
    }
}

TEST_F(AccountPublicationTest, SharingSwitchedOffMeanwhileSendsNoRoute) {
    model->sharing = true;
    model->startAccountPublication();
    model->sharing = false;
    loop().runUntil([&] { return !model->accountPublication; }, seconds(20));
    loop().runUntil([] { return false; }, seconds(1));
    EXPECT_TRUE(puts().empty());
    EXPECT_FALSE(model->hostAccountPublished.get());
}

} // namespace
} // namespace Kaldrevian
