#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <filesystem>

using namespace Kaldrevian;
using Platform::Json::Value;

namespace {

const char* restoreNotice = "저장된 로그인 정보를 열지 못했습니다. 키체인 접근을 허용한 뒤 앱을 다시 여세요.";
const char* storageNotice = "로그인은 유지 중입니다. 저장된 로그인 정보는 기기 잠금 해제 후 다시 저장합니다.";

Value plist(Value url) {
    Value v = Value::object();
    v.set("QuorrelixAPIURL", std::move(url));
    return v;
}

CloudCredential credentialFor(const std::string& user, const std::string& device = "device-1") {
    return CloudCredential{"access-" + user, device, user, 4'000'000'000, "refresh-" + user, 4'100'000'000};
}

CloudDevice device(const std::string& id) { return CloudDevice{id, "Mac " + id, "macos", "a2V5", {}, 0, {}}; }

class CloudAccountTest : public ::testing::Test {
protected:
    Testing::TempDir dir;
    Platform::Keychain::Store keychainFiles{dir / "keychain"};
    KeychainSessionStore keychain{keychainFiles};
    Platform::UserDefaults defaults{dir / "defaults.json"};
    Platform::InfoPlist info{plist("https://accounts.example:8443")};
    std::shared_ptr<Platform::Web::HTTPSClient> http = std::make_shared<Platform::Web::HTTPSClient>();

    CloudAccount::Services services(CloudAccount::CredentialWriter writer = {}) {
        CloudAccount::Services s;
        s.keychain = &keychain;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = http;
        s.credentialWriter = std::move(writer);
        return s;
    }
    std::shared_ptr<CloudAccount> make(CloudAccount::CredentialWriter writer = {}) {
        return std::make_shared<CloudAccount>(false, services(std::move(writer)));
    }
};

} // namespace

TEST_F(CloudAccountTest, PropertyListRules) {
    struct Case {
        Value value;
        bool accepted;
    } cases[] = {
        {"https://accounts.example", true},
        {"https://accounts.example/", true},
        {"https://accounts.example:8443", true},
        {"", false},
        {"/", false},
        {"/x", false},
        {"https://accounts.example/x", false},
        {"http://accounts.example", false},
        {"HTTPS://accounts.example", false},
        {"https://user@accounts.example", false},
        {"https://user:secret@accounts.example", false},
        {"https://", false},
        {Value(443), false},
        {Value(), false},
    };
    for (const auto& c : cases) {
        info = Platform::InfoPlist(plist(c.value));
        auto account = make();
        EXPECT_EQ(bool(account->baseURL), c.accepted) << Platform::Json::write(c.value);
        EXPECT_FALSE(account->notice.get()) << Platform::Json::write(c.value);
    }
    info = Platform::InfoPlist(Value::object());
    EXPECT_FALSE(make()->baseURL);

    // The configured text names the keychain account as written.
    info = Platform::InfoPlist(plist("https://accounts.example:8443"));
    EXPECT_EQ(make()->credentialAccount(), "cloud-credential-https://accounts.example:8443");
}

TEST_F(CloudAccountTest, ReadsTheMainPropertyList) {
    Platform::InfoPlist::overrideMain(plist("https://main.example"));
    CloudAccount::Services s = services();
    s.infoPlist = nullptr;
    auto account = std::make_shared<CloudAccount>(false, s);
    Platform::InfoPlist::overrideMain(Value::object());
    ASSERT_TRUE(account->baseURL);
    EXPECT_EQ(account->baseURLText(), "https://main.example");
}

TEST_F(CloudAccountTest, StartsWithoutStoredCredential) {
    auto account = make();
    EXPECT_FALSE(account->credential.get());
    EXPECT_FALSE(account->notice.get());
    EXPECT_FALSE(account->credentialRestorePending);
    EXPECT_TRUE(account->identity);
    EXPECT_TRUE(account->devices.get().empty());
}

TEST_F(CloudAccountTest, RestoresTheStoredCredentialAndCachedDevices) {
    auto c = credentialFor("user-1");
    keychain.write(c.encode(), "cloud-credential-https://accounts.example:8443");
    CloudDeviceCache{&defaults}.save({device("b"), device("a")}, "https://accounts.example:8443", c);
    auto account = make();
    ASSERT_TRUE(account->credential.get());
    EXPECT_EQ(*account->credential.get(), c);
    ASSERT_EQ(account->devices.get().size(), 2u);
    EXPECT_EQ(account->devices.get()[0].id, "a");
    EXPECT_FALSE(account->devicesCheckedAt.get());
    EXPECT_FALSE(account->notice.get());
}

TEST_F(CloudAccountTest, AnUnreadableCredentialShowsTheStartUpNotice) {
    keychain.write(Platform::toBytes("not a credential"), "cloud-credential-https://accounts.example:8443");
    auto account = make();
    EXPECT_FALSE(account->credential.get());
    EXPECT_EQ(account->notice.get(), restoreNotice);
    EXPECT_TRUE(account->credentialRestorePending);
}

TEST_F(CloudAccountTest, DeferredIdentityStaysEmpty) {
    auto account = std::make_shared<CloudAccount>(true, services());
    EXPECT_FALSE(account->identity);
    CloudAccount::Services failing = services();
    failing.loadIdentity = []() -> DeviceIdentity { throw Platform::Error("keychain locked"); };
    EXPECT_FALSE(std::make_shared<CloudAccount>(false, failing)->identity);
}

TEST_F(CloudAccountTest, AdoptingKeepsOrReplacesTheLists) {
    auto first = credentialFor("user-1");
    auto second = credentialFor("user-2");
    CloudDeviceCache{&defaults}.save({device("x")}, "https://accounts.example:8443", second);
    auto account = make();
    account->adoptCredential(first);
    account->devices = std::vector<CloudDevice>{device("a")};
    account->pairings = std::vector<CloudPairing>{CloudPairing{"p", "h", "v", "s", "k", "n", 1}};
    account->isOperator = true;
    account->notice = std::string("old");

    auto renewed = first;
    renewed.accessToken = "access-renewed";
    account->adoptCredential(renewed);
    EXPECT_EQ(account->credential.get()->accessToken, "access-renewed");
    EXPECT_EQ(account->devices.get().size(), 1u);
    EXPECT_EQ(account->pairings.get().size(), 1u);
    EXPECT_TRUE(account->isOperator.get());
    EXPECT_FALSE(account->notice.get());

    account->adoptCredential(second);
    ASSERT_EQ(account->devices.get().size(), 1u);
    EXPECT_EQ(account->devices.get()[0].id, "x");
    EXPECT_TRUE(account->pairings.get().empty());
    EXPECT_FALSE(account->isOperator.get());

    // Saved under the configured text, keys as written.
    auto stored = keychain.read("cloud-credential-https://accounts.example:8443");
    ASSERT_TRUE(stored);
    EXPECT_EQ(CloudCredential::decode(*stored), second);
}

TEST_F(CloudAccountTest, AFailingWriterKeepsTheDeviceSignedIn) {
    int failures = 1;
    std::vector<std::string> accounts;
    auto account = make([&](const Bytes&, const std::string& name) {
        accounts.push_back(name);
        if (failures-- > 0) throw Platform::Error("locked");
    });
    account->adoptCredential(credentialFor("user-1"));
    EXPECT_TRUE(account->credential.get());
    EXPECT_EQ(account->credentialStorageNotice.get(), storageNotice);
    EXPECT_TRUE(account->credentialNeedsSaving);
    account->saveCredentialIfNeeded();
    EXPECT_FALSE(account->credentialStorageNotice.get());
    EXPECT_FALSE(account->credentialNeedsSaving);
    EXPECT_EQ(accounts, (std::vector<std::string>{"cloud-credential-https://accounts.example:8443",
                                                  "cloud-credential-https://accounts.example:8443"}));
    account->saveCredentialIfNeeded(); // nothing left to save
    EXPECT_EQ(accounts.size(), 2u);
}

TEST_F(CloudAccountTest, PublishedChangesNotifyObservers) {
    auto account = make();
    int changes = 0;
    auto token = account->changes.observe([&] { ++changes; });
    account->adoptCredential(credentialFor("user-1"));
    EXPECT_GT(changes, 0);
}

TEST_F(CloudAccountTest, NothingReachesTheNetworkDuringStartUp) {
    Testing::ServiceOrigin origin;
    info = Platform::InfoPlist(plist(Value(origin.baseURL())));
    auto c = origin.account().issueCredential(Platform::Crypto::Ed25519PrivateKey::generate().publicKey(), "user-1");
    keychain.write(Platform::toBytes(c.json), "cloud-credential-" + origin.baseURL());
    http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    Platform::LogCapture logs;
    auto account = make();
    ASSERT_TRUE(account->credential.get());
    EXPECT_TRUE(origin.account().requests().empty());
    EXPECT_TRUE(origin.rooms().requests().empty());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(c.accessToken), std::string::npos);
        EXPECT_EQ(line.find(c.refreshToken), std::string::npos);
    }
}
