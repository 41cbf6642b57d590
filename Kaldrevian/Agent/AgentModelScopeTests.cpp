#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/tests/SignedInAccount.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Crypto.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

// The account reports of an account signed in at the account fixture: the
// credential it issued is in the keychain.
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
    }
};

TEST_F(AgentModelScopeTest, TheReportsFollowEveryAccountChange) {
    auto model = makeModel();
    ASSERT_FALSE(reportedAccounts.empty()); // at launch
    drain();
    const auto atLaunch = reportedAccounts.size();
    for (const auto& account : reportedAccounts) EXPECT_EQ(account, model->cloud);

    model->cloud->requiresReauthentication = true;
    drain();
    EXPECT_GT(reportedAccounts.size(), atLaunch);
    EXPECT_EQ(reportedAccounts.back(), model->cloud);
    EXPECT_TRUE(reportedAccounts.back()->requiresReauthentication.get());
}

// The product's reports: the installed version goes to the account service
// once per scope and is remembered under the reporter's key.
TEST(HostAccountReportsTest, TheSystemReportsTellTheInstalledVersionOnce) {
    Platform::ScopedVirtualClock clock;
    ::Testing::ServiceOrigin origin;
    ::Testing::SignedInAccount signedIn{origin, clock.shared()};
    Value strings = Value::object();
    strings.set("CFBundleShortVersionString", std::string("3.1.0"));
    strings.set("CFBundleVersion", std::string("310"));
    Platform::InfoPlist bundle{strings};
    auto versionPosts = [&] {
        size_t n = 0;
        for (const auto& r : origin.account().requests())
            if (r.method == "POST" && r.path == "/v1/device-version") ++n;
        return n;
    };
    const char* storedKey = "host.acknowledgedInstalledVersion";
    {
        auto reports = HostAccountReports::system(&bundle, &signedIn.defaults);
        reports.update(signedIn.account);
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return signedIn.defaults.value(storedKey).has_value(); },
                                                         Platform::seconds(20)));
        EXPECT_EQ(versionPosts(), 1u);
        reports.update(signedIn.account);
        Platform::MainActor::loop().drain();
        EXPECT_EQ(versionPosts(), 1u);
    }
    // A restart with the same scope reports nothing.
    auto reports = HostAccountReports::system(&bundle, &signedIn.defaults);
    reports.update(signedIn.account);
    Platform::MainActor::loop().drain();
    EXPECT_EQ(versionPosts(), 1u);
    const auto stored = signedIn.defaults.value(storedKey);
    ASSERT_TRUE(stored && stored->isArray());
    ASSERT_EQ(stored->asArray().size(), 7u);
    EXPECT_EQ(stored->asArray()[3].asString(), "3.1.0");
    EXPECT_EQ(stored->asArray()[4].asString(), "310");
    reports.update(nullptr);
    Platform::MainActor::loop().discardAll();
}

} // namespace
} // namespace Kaldrevian
