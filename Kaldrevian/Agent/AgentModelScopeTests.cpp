#include "Kaldrevian/Agent/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Crypto.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

// The wallpaper and installed-version scopes of an account signed in at the
// account fixture: the credential it issued is in the keychain.
class AgentModelScopeTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    ::Testing::AccountFixture::Credential credential;

    void SetUp() override {
        AgentHome::SetUp();
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto key = DeviceIdentity::load(*keychain);
        credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        plistValues.set("CFBundleShortVersionString", Value(std::string("1.4.0")));
        plistValues.set("CFBundleVersion", Value(std::string("140")));
    }
    std::vector<std::string> expectedVersionScope() const {
        return {origin.baseURL(), credential.userId, credential.deviceId, "1.4.0", "140", "12.0.0", "Standard PC"};
    }
};

TEST_F(AgentModelScopeTest, ANewWallpaperScopeStartsOnePublication) {
    auto model = makeModel();
    ASSERT_TRUE(model->cloud->isSignedIn());
    ASSERT_EQ(wallpaperScopes.size(), 0u); // started, runs when the main actor is free
    drain();
    ASSERT_EQ(wallpaperScopes.size(), 1u);
    EXPECT_EQ(wallpaperScopes[0], "deviceWallpaper.v1." + origin.baseURL() + "|" + credential.userId + "|" + credential.deviceId);
    model->refreshWallpaperScope();
    drain();
    EXPECT_EQ(wallpaperScopes.size(), 1u);
}

TEST_F(AgentModelScopeTest, TheVersionScopeHasSevenTexts) {
    auto model = makeModel();
    drain();
    ASSERT_EQ(versionScopes.size(), 1u);
    EXPECT_EQ(versionScopes[0], expectedVersionScope());
    EXPECT_EQ(versionValues[0], (std::map<std::string, std::string>{
                                    {"version", "1.4.0"}, {"build", "140"}, {"os", "12.0.0"}, {"model", "Standard PC"}}));
    model->refreshInstalledVersionScope();
    drain();
    EXPECT_EQ(versionScopes.size(), 1u);
}

TEST_F(AgentModelScopeTest, AnAcknowledgedVersionIsNotReportedAgain) {
    Value acknowledged = Value::array();
    for (const auto& t : expectedVersionScope()) acknowledged.push(Value(t));
    defaults->set("host.acknowledgedInstalledVersion", acknowledged);
    auto model = makeModel();
    drain();
    EXPECT_TRUE(versionScopes.empty());
    EXPECT_EQ(model->installedVersionReporter.scope, expectedVersionScope());
}

TEST_F(AgentModelScopeTest, AModelNameOutsideTwoToSixtyFourBytesIsLeftEmpty) {
    hardwareModel = std::string(65, 'm');
    auto model = makeModel();
    drain();
    ASSERT_EQ(versionScopes.size(), 1u);
    EXPECT_EQ(versionScopes[0].back(), "");
    EXPECT_FALSE(versionValues[0].count("model"));
}

TEST_F(AgentModelScopeTest, NothingWithoutABaseURLOrWhileReauthenticationIsPending) {
    {
        plistValues = Value::object();
        plistValues.set("CFBundleShortVersionString", Value(std::string("1.4.0")));
        plistValues.set("CFBundleVersion", Value(std::string("140")));
        auto model = makeModel();
        drain();
        EXPECT_TRUE(wallpaperScopes.empty());
        EXPECT_TRUE(versionScopes.empty());
    }
    plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
    auto model = makeModel();
    drain();
    ASSERT_EQ(wallpaperScopes.size(), 1u);
    model->cloud->requiresReauthentication = true;
    drain(); // the account-change task refreshes both scopes
    model->refreshWallpaperScope();
    model->refreshInstalledVersionScope();
    drain();
    EXPECT_EQ(wallpaperScopes.size(), 1u);
    EXPECT_EQ(versionScopes.size(), 1u);
    EXPECT_FALSE(model->wallpaperPublisher.scope);
}

TEST_F(AgentModelScopeTest, NoVersionScopeWithoutTheBundleVersions) {
    plistValues = Value::object();
    plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
    plistValues.set("CFBundleShortVersionString", Value(std::string("1.4.0")));
    auto model = makeModel();
    drain();
    EXPECT_TRUE(versionScopes.empty());
    EXPECT_EQ(wallpaperScopes.size(), 1u);
}

} // namespace
} // namespace Kaldrevian
