// The Secret Service store against gnome-keyring's daemon on a private bus,
// and against a bus with no Secret Service on it.
#include "Platform/Core/SecretStore.h"
#include "testing/DBusDaemon.h"
#include "testing/SecretService.h"
#include <gtest/gtest.h>


using namespace Platform;
using namespace Platform::Secrets;

namespace {

// Each test gets its own daemon and store, since GoogleTest builds a new fixture per test. Members
// are destroyed in reverse order, so the store goes before the keyring it talks to.
class SecretStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<Testing::SecretService> keyring;
    std::unique_ptr<Secrets::Store> store;
    void SetUp() override {
        std::string why;
        keyring = Testing::SecretService::start(&why);
        // The skip returns from SetUp with `store` still null; GoogleTest then leaves out the test
        // body, so nothing dereferences it.
        if (!keyring) GTEST_SKIP() << "no Secret Service to test against: " << why;
        store = std::make_unique<Secrets::Store>(keyring->address());
    }
    // Items with the two attributes, as the Secret Service itself answers a search.
    int itemsWith(const Query& q) { return keyring->itemsWith({{"service", q.service}, {"account", q.account}}); }
};

const Query mac{"Kaldrevian.QuickUnlock", "device-1"};

} // namespace

TEST_F(SecretStoreTest, AddCopyUpdateRemove) {
    std::optional<Bytes> out;
    EXPECT_EQ(store->copy(mac, out), Keychain::errSecItemNotFound);
    // Updating a missing item must not create it: the successful add below would otherwise meet a
    // duplicate.
    EXPECT_EQ(store->update(mac, toBytes("first")), Keychain::errSecItemNotFound);
    EXPECT_EQ(store->remove(mac), Keychain::errSecItemNotFound);

    ASSERT_EQ(store->add(mac, toBytes("first"), "Studio Mac"), Keychain::errSecSuccess);
    // The refused add must leave the old secret alone, which is why the copy below still expects
    // "first".
    EXPECT_EQ(store->add(mac, toBytes("again"), "Studio Mac"), Keychain::errSecDuplicateItem);
    ASSERT_EQ(store->copy(mac, out), Keychain::errSecSuccess);
    EXPECT_EQ(out, std::optional<Bytes>(toBytes("first")));
    // Another account or another service is another item.
    EXPECT_EQ(store->copy({"Kaldrevian.QuickUnlock", "device-2"}, out), Keychain::errSecItemNotFound);
    EXPECT_EQ(store->copy({"Quorrelix", "device-1"}, out), Keychain::errSecItemNotFound);

    ASSERT_EQ(store->update(mac, toBytes("second")), Keychain::errSecSuccess);
    ASSERT_EQ(store->copy(mac, out), Keychain::errSecSuccess);
    EXPECT_EQ(out, std::optional<Bytes>(toBytes("second")));
    // Asked of the service itself: the update replaced the secret in place and left no second item
    // behind.
    EXPECT_EQ(itemsWith(mac), 1);

    // Bytes come back as they were given.
    const Bytes raw{0xff, 0x00, 0xfe};
    // 0xff and 0xfe cannot occur in UTF-8 and 0x00 would end a C string, so a path that treats
    // secrets as text fails here.
    ASSERT_EQ(store->update(mac, raw), Keychain::errSecSuccess);
    ASSERT_EQ(store->copy(mac, out), Keychain::errSecSuccess);
    EXPECT_EQ(out, std::optional<Bytes>(raw));

    ASSERT_EQ(store->remove(mac), Keychain::errSecSuccess);
    EXPECT_EQ(store->copy(mac, out), Keychain::errSecItemNotFound);
    EXPECT_EQ(itemsWith(mac), 0);
}

TEST_F(SecretStoreTest, ALockedCollectionIsNeitherReadNorWrittenNorUnlocked) {
    // The item has to exist before the lock, because a locked collection refuses new ones.
    ASSERT_EQ(store->add(mac, toBytes("pw"), "Studio Mac"), Keychain::errSecSuccess);
    ASSERT_TRUE(keyring->lockDefaultCollection());
    std::optional<Bytes> out;
    EXPECT_EQ(store->copy(mac, out), Keychain::errSecInteractionNotAllowed);
    EXPECT_FALSE(out);
    EXPECT_EQ(store->update(mac, toBytes("new")), Keychain::errSecInteractionNotAllowed);
    // A different account, so that the answer cannot come from a clash with the existing item.
    EXPECT_EQ(store->add({"Kaldrevian.QuickUnlock", "device-2"}, toBytes("pw"), "Other Mac"),
              Keychain::errSecInteractionNotAllowed);
    EXPECT_EQ(store->remove(mac), Keychain::errSecInteractionNotAllowed);
    // Still locked afterwards: nothing above unlocked it.
    EXPECT_EQ(store->copy(mac, out), Keychain::errSecInteractionNotAllowed);
    // The refused remove left the item in place.
    EXPECT_EQ(itemsWith(mac), 1);
}

TEST_F(SecretStoreTest, AServiceThatGoesAwayIsReportedOnEveryCall) {
    ASSERT_EQ(store->add(mac, toBytes("pw"), "Studio Mac"), Keychain::errSecSuccess);
    // The add above succeeded, so the store already holds a connection when the service stops.
    keyring->stop();
    std::optional<Bytes> out;
    EXPECT_EQ(store->copy(mac, out), Keychain::errSecNotAvailable);
    // The second call checks that the first failure does not leave a state that answers
    // differently.
    EXPECT_EQ(store->copy(mac, out), Keychain::errSecNotAvailable);
}

TEST(SecretStoreWithoutService, EveryCallSaysNotAvailable) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) GTEST_SKIP() << why;
    // Two ways to have no service: a running bus where nobody offers it, and a socket path where
    // no bus listens. The address in each message tells which one failed.
    for (const std::string& address : {bus->address(), std::string("unix:path=/nonexistent/zorvik-bus")}) {
        Secrets::Store store(address);
        std::optional<Bytes> out;
        EXPECT_EQ(store.copy(mac, out), Keychain::errSecNotAvailable) << address;
        EXPECT_EQ(store.add(mac, toBytes("pw"), "Mac"), Keychain::errSecNotAvailable) << address;
        EXPECT_EQ(store.update(mac, toBytes("pw")), Keychain::errSecNotAvailable) << address;
        EXPECT_EQ(store.remove(mac), Keychain::errSecNotAvailable) << address;
    }
}
