#pragma once
// What the account's tests share: an account over its own keychain folder,
// defaults file and property list, talking to the account fixture over real
// TLS in virtual time; at the end no log line may carry a secret.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <cmath>

namespace Testing {

class AccountTestBase : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    Testing::ServiceOrigin origin;
    Testing::TempDir dir;
    Platform::Keychain::Store keychainFiles{dir / "keychain"};
    Kaldrevian::KeychainSessionStore keychain{keychainFiles};
    Platform::UserDefaults defaults{dir / "defaults.json"};
    Platform::InfoPlist info{plist(origin.baseURL())};
    Kaldrevian::DeviceIdentity identity{Platform::Crypto::Ed25519PrivateKey::generate()};
    std::shared_ptr<Platform::Web::HTTPSClient> http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    std::shared_ptr<Kaldrevian::CloudAccount> account;
    Platform::LogCapture logs;
    // Values a test adds that no log line may carry.
    std::vector<std::string> extraSecrets;

    static Platform::Json::Value plist(const std::string& url) {
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("QuorrelixAPIURL", url);
        return v;
    }
    void SetUp() override {
        origin.account().setClock(clock.shared());
        account = make();
    }
    void TearDown() override {
        // No log line carries a token or a proof.
        const auto lines = logs.lines();
        for (const auto& r : origin.account().requests()) {
            for (const char* h : {"Authorization", "X-Device-Proof"}) {
                auto v = r.header(h);
                if (!v) continue;
                const std::string secret = h == std::string("Authorization") ? v->substr(7) : *v;
                for (const auto& line : lines) {
                    EXPECT_EQ(line.find(secret), std::string::npos) << line;
                }
            }
        }
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("refreshToken"), std::string::npos) << line;
        }
        // Nor any issued access or refresh token, the credential as the
        // service sent it, or the credential as stored.
        std::vector<std::string> secrets = extraSecrets;
        for (const auto& c : origin.account().issuedCredentials()) {
            secrets.push_back(c.accessToken);
            secrets.push_back(c.refreshToken);
            secrets.push_back(c.json);
        }
        Platform::Keychain::Item stored;
        if (keychainFiles.copyMatching("Quorrelix", "cloud-credential-" + origin.baseURL(), stored) ==
            Platform::Keychain::errSecSuccess)
            secrets.push_back(Platform::toString(stored.data));
        for (const auto& secret : secrets) {
            if (secret.empty()) continue;
            for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        // Ends what still runs (polling, refreshes, the directory) so no task is left suspended.
        if (account) {
            account->signOut();
            Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(50));
        }
        Platform::MainActor::loop().discardAll();
    }
    std::shared_ptr<Kaldrevian::CloudAccount> make(
        Kaldrevian::CloudAccount::CredentialWriter writer = {},
        const std::function<void(Kaldrevian::CloudAccount::Services&)>& adjust = {}) {
        Kaldrevian::CloudAccount::Services s;
        s.keychain = &keychain;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = http;
        s.credentialWriter = std::move(writer);
        s.loadIdentity = [this] { return identity; };
        if (adjust) adjust(s);
        return std::make_shared<Kaldrevian::CloudAccount>(false, s);
    }
    Testing::AccountFixture::Credential signIn(Testing::CredentialLifetimes lifetimes = {}) {
        auto c = origin.account().issueCredential(identity.publicKey(), "user-1", lifetimes);
        account->adoptCredential(Kaldrevian::CloudCredential::decode(Platform::view(c.json)));
        return c;
    }
    std::int64_t now() const { return std::int64_t(std::trunc(Platform::wallSecondsSince1970())); }
    template <class T> T run(Platform::Task<T> t) { return Platform::runBlocking(std::move(t), Platform::seconds(20)); }
    std::vector<Testing::AccountFixture::Recorded> sent() { return origin.account().requests(); }
};

} // namespace Testing
