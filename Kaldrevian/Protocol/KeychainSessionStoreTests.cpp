#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>
#include <map>

using namespace Kaldrevian;
using Platform::toBytes;
namespace KC = Platform::Keychain;

namespace {
// Counts the calls that reach the keychain and can be told to fail.
struct FakeKeychain {
    std::map<std::string, Bytes> items;
    int reads = 0, writes = 0, removes = 0;
    std::optional<std::int32_t> failNext;

    void maybeFail() {
        if (failNext) {
            auto s = *failNext;
            failNext.reset();
            throw IdentityError::keychain(s);
        }
    }
    KeychainSessionStore store() {
        return KeychainSessionStore(
            [this](const std::string& a) -> std::optional<Bytes> {
                ++reads;
                maybeFail();
                auto it = items.find(a);
                if (it == items.end()) return std::nullopt;
                return it->second;
            },
            [this](const Bytes& d, const std::string& a) {
                ++writes;
                maybeFail();
                items[a] = d;
            },
            [this](const std::string& a) {
                ++removes;
                maybeFail();
                items.erase(a);
            });
    }
};
} // namespace

TEST(KeychainSessionStore, ReadsEachAccountOnce) {
    FakeKeychain kc;
    kc.items["a"] = toBytes("1");
    auto store = kc.store();
    EXPECT_EQ(store.read("a"), toBytes("1"));
    EXPECT_EQ(store.read("a"), toBytes("1"));
    EXPECT_FALSE(store.read("missing"));
    EXPECT_FALSE(store.read("missing"));
    EXPECT_EQ(kc.reads, 2);
}

TEST(KeychainSessionStore, SkipsUnchangedWritesAndCachesRemoval) {
    FakeKeychain kc;
    auto store = kc.store();
    store.write(toBytes("v"), "a");
    store.write(toBytes("v"), "a");
    EXPECT_EQ(kc.writes, 1);
    store.write(toBytes("w"), "a");
    EXPECT_EQ(kc.writes, 2);
    store.remove("never-existed");
    EXPECT_FALSE(store.read("never-existed"));
    EXPECT_EQ(kc.reads, 0);
}

TEST(KeychainSessionStore, RemembersAnAuthorisationRefusal) {
    for (std::int32_t status : {KC::errSecUserCanceled, KC::errSecAuthFailed}) {
        FakeKeychain kc;
        kc.items["cached"] = toBytes("c");
        auto store = kc.store();
        ASSERT_EQ(store.read("cached"), toBytes("c"));
        kc.failNext = status;
        try {
            store.read("other");
            FAIL() << "expected a keychain error";
        } catch (const IdentityError& e) {
            EXPECT_EQ(e, IdentityError::keychain(status));
        }
        int readsBefore = kc.reads;
        EXPECT_THROW(store.read("third"), IdentityError);
        EXPECT_THROW(store.write(toBytes("new"), "cached"), IdentityError);
        EXPECT_THROW(store.remove("cached"), IdentityError);
        EXPECT_EQ(kc.reads, readsBefore);
        EXPECT_EQ(kc.writes + kc.removes, 0);
        EXPECT_EQ(store.read("cached"), toBytes("c"));  // cached values still answer
        EXPECT_NO_THROW(store.write(toBytes("c"), "cached")); // an unchanged write is skipped
    }
}

TEST(KeychainSessionStore, OtherKeychainErrorsAreNotRemembered) {
    FakeKeychain kc;
    auto store = kc.store();
    kc.failNext = KC::errSecInteractionNotAllowed;
    EXPECT_THROW(store.read("a"), IdentityError);
    EXPECT_FALSE(store.read("a"));
    EXPECT_EQ(kc.reads, 2);
    kc.failNext = KC::errSecIO;
    EXPECT_THROW(store.write(toBytes("x"), "b"), IdentityError);
    EXPECT_FALSE(store.read("b")); // the failed write left no cache entry
}

TEST(KeychainSessionStore, LabelsByExactNameThenPrefix) {
    struct Case { const char* account; const char* label; };
    const Case cases[] = {
        {"device-signing-key", "Zorvik · 기기 인증 키"},
        {"host-preferences", "Zorvik · Mac 공유 설정"},
        {"approved-viewers", "Zorvik · 승인된 기기"},
        {"cloud-viewer-grants", "Zorvik · 승인된 기기"},
        {"direct-host-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-account-host-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-viewer-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-mac-account-viewer-route-v1", "Zorvik · 보호된 정보"},
        {"cloud-credential-https://api.example/", "Zorvik · 로그인 정보"},
        {"code-access-host-v1", "Zorvik · 보호된 정보"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeychainSessionStore::label(c.account), c.label) << c.account;
}

TEST(DeviceIdentity, CreatedOnceThenReadFromTheStore) {
    Testing::TempDir tmp;
    KC::Store keychain(tmp / "kc");
    {
        KeychainSessionStore store(keychain);
        auto first = DeviceIdentity::load(store);
        auto again = DeviceIdentity::load(store);
        EXPECT_EQ(first, again);
        EXPECT_EQ(first.publicKey().size(), 32u);
        KC::Item item;
        ASSERT_EQ(keychain.copyMatching("Quorrelix", "device-signing-key", item), KC::errSecSuccess);
        EXPECT_EQ(item.data.size(), 32u);
        EXPECT_EQ(item.label, "Zorvik · 기기 인증 키");
        EXPECT_EQ(item.accessibility, KC::kAccessibleAfterFirstUnlockThisDeviceOnly);
        // A new process (a new store) reads the same key back.
        KeychainSessionStore later(keychain);
        EXPECT_EQ(DeviceIdentity::load(later), first);
        auto sig = first.sign(Platform::view("body"));
        EXPECT_TRUE(Platform::Crypto::ed25519Verify(first.publicKey(), Platform::view("body"), sig));
    }
    EXPECT_NE(DeviceIdentity::load(true), DeviceIdentity::load(true));
}

TEST(DeviceIdentity, ABadStoredKeyFailsAndStaysUntouched) {
    FakeKeychain kc;
    kc.items["device-signing-key"] = Bytes(31, 9);
    auto store = kc.store();
    EXPECT_THROW(DeviceIdentity::load(store), Platform::Crypto::CryptoError);
    EXPECT_EQ(kc.items["device-signing-key"], Bytes(31, 9));
    EXPECT_EQ(kc.writes, 0);
}

TEST(DeviceIdentity, AFailedFirstWriteReturnsNoIdentity) {
    FakeKeychain kc;
    auto store = kc.store();
    ASSERT_FALSE(store.read("device-signing-key"));
    kc.failNext = KC::errSecIO;
    EXPECT_THROW(DeviceIdentity::load(store), IdentityError);
    auto later = DeviceIdentity::load(store); // tries again with a new key
    EXPECT_EQ(kc.items["device-signing-key"], later.key.rawRepresentation());
}

TEST(IdentityError, TextsAreTheSystemsOwn) {
    EXPECT_EQ(IdentityError::keychain(-25308).localizedDescription(),
              "키체인에 접근하지 못했습니다. 앱을 다시 열어 접근을 허용하세요. 기존 로그인 정보는 보존되어 있습니다.");
    EXPECT_EQ(IdentityError::invalidSignature().localizedDescription(), "기기 서명을 확인하지 못했습니다.");
    EXPECT_EQ(IdentityError::wrongSession().localizedDescription(), "연결 정보가 현재 세션과 다릅니다.");
}
