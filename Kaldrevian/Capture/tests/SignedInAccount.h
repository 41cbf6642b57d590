#pragma once
// Tests: a CloudAccount signed in at the account fixture, with its keychain,
// defaults and property list in a scratch folder.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

namespace Testing {

struct SignedInAccount {
    using CloudAccount = Kaldrevian::CloudAccount;
    using CloudCredential = Kaldrevian::CloudCredential;
    using KeychainSessionStore = Kaldrevian::KeychainSessionStore;
    using DeviceIdentity = Kaldrevian::DeviceIdentity;
    Testing::ServiceOrigin& origin;
    Testing::TempDir dir;
    Platform::Keychain::Store keychainFiles{dir / "keychain"};
    KeychainSessionStore keychain{keychainFiles};
    Platform::UserDefaults defaults{dir / "defaults.json"};
    Platform::InfoPlist info{plist(origin.baseURL())};
    DeviceIdentity identity{Platform::Crypto::Ed25519PrivateKey::generate()};
    std::shared_ptr<Platform::Web::HTTPSClient> http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    std::shared_ptr<CloudAccount> account = make();
    Testing::AccountFixture::Credential credential;

    // The fixture reads the test's clock from the first token on.
    SignedInAccount(Testing::ServiceOrigin& o, std::shared_ptr<Platform::Clock> clock) : origin(o) {
        origin.account().setClock(std::move(clock));
        credential = signIn();
    }

    static Platform::Json::Value plist(const std::string& url) {
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("QuorrelixAPIURL", url);
        return v;
    }
    std::shared_ptr<CloudAccount> make() {
        CloudAccount::Services s;
        s.keychain = &keychain;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = http;
        s.loadIdentity = [this] { return identity; };
        return std::make_shared<CloudAccount>(false, s);
    }
    Testing::AccountFixture::Credential signIn() {
        auto c = origin.account().issueCredential(identity.publicKey(), "user-1");
        account->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
        return c;
    }
    // A credential of another device of the same user.
    void switchToAnotherDevice() {
        auto other = origin.account().issueCredential(Platform::Crypto::Ed25519PrivateKey::generate().publicKey(), "user-1");
        account->adoptCredential(CloudCredential::decode(Platform::view(other.json)));
    }
};

} // namespace Testing
