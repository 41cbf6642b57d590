// Quick-unlock passwords in a real Secret Service (gnome-keyring's daemon on a
// private bus, its home in a scratch folder), the flags in a scratch defaults
// file, and the sheet's logic over both.
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/SecretService.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Platform::Keychain::errSecItemNotFound;
using Platform::Keychain::errSecSuccess;
using Platform::Bytes;

const std::string kMac = "mac-7f3a";
const char* kService = "Kaldrevian.QuickUnlock";
const char* kSaved = "이 기기에 저장했어요.";
const char* kSaveFailed = "암호를 저장하지 못했어요. 이 기기의 잠금 해제와 저장 공간을 확인하세요.";

class QuickUnlockTest : public ::testing::Test {
protected:
    Testing::TempDir tmp;
    std::unique_ptr<Testing::SecretService> keyring;
    std::unique_ptr<Platform::Secrets::Store> secrets;
    std::unique_ptr<Platform::Keychain::Store> fileKeychain;
    std::unique_ptr<Platform::UserDefaults> defaults;
    QuickUnlockStores stores;

    void SetUp() override {
        std::string why;
        keyring = Testing::SecretService::start(&why);
        if (!keyring) GTEST_SKIP() << "no Secret Service to test against: " << why;
        useBus(keyring->address());
    }
    void useBus(const std::string& address) {
        secrets = std::make_unique<Platform::Secrets::Store>(address);
        fileKeychain = std::make_unique<Platform::Keychain::Store>(tmp / "keychain");
        defaults = std::make_unique<Platform::UserDefaults>(tmp / "defaults.json");
        stores = {secrets.get(), fileKeychain.get(), defaults.get()};
    }
    std::optional<bool> flag(const std::string& id = kMac) { return defaults->boolean("quickUnlockAuto." + id); }
    int items(const std::string& id = kMac) { return keyring->itemsWith({{"service", kService}, {"account", id}}); }
    // Throws what the call throws; the keychain status of an IdentityError, else nothing.
    template <class F> std::optional<std::int32_t> keychainStatus(F&& f) {
        try {
            f();
        } catch (const IdentityError& e) {
            EXPECT_EQ(e.kind(), IdentityError::Kind::keychain);
            return e.status();
        }
        ADD_FAILURE() << "no keychain error";
        return std::nullopt;
    }
    // Any file under the folder whose bytes hold the text, as it is or in base64.
    static std::optional<fs::path> fileHolding(const fs::path& folder, const std::string& text) {
        const std::string encoded = Platform::base64Encode(Platform::toBytes(text));
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.find(text) != std::string::npos || bytes.find(encoded) != std::string::npos) return e.path();
        }
        return std::nullopt;
    }
};

TEST_F(QuickUnlockTest, SaveReadUpdateAndRemove) {
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::nullopt);
    QuickUnlockSettings::savePassword("첫 암호 pw", kMac, true, stores, "Studio Mac");
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>("첫 암호 pw"));
    EXPECT_EQ(flag(), std::optional<bool>(true));
    EXPECT_EQ(QuickUnlockSettings::storedPassword("mac-other", stores), std::nullopt);

    // An update keeps the one item and writes the flag again.
    QuickUnlockSettings::savePassword("second", kMac, false, stores, "Studio Mac");
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>("second"));
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(flag(), std::optional<bool>(false));

    QuickUnlockSettings::removePassword(kMac, stores);
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::nullopt);
    EXPECT_EQ(items(), 0);
    EXPECT_EQ(flag(), std::nullopt);
    // Removing what is not there succeeds, and still takes the flag away.
    defaults->set("quickUnlockAuto." + kMac, true);
    QuickUnlockSettings::removePassword(kMac, stores);
    EXPECT_EQ(flag(), std::nullopt);
    EXPECT_EQ(QuickUnlockSettings::keychainQuery(kMac), (Platform::Secrets::Query{"Kaldrevian.QuickUnlock", kMac}));
}

TEST_F(QuickUnlockTest, ThePasswordRuleAndTheMacID) {
    QuickUnlockSettings::savePassword(std::string(256, 'a'), kMac, true, stores);
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>(std::string(256, 'a')));
    struct Case {
        const char* what;
        std::string password, id;
    };
    const Case refused[] = {
        {"257 bytes", std::string(257, 'a'), kMac},
        {"a line feed", "pass\nword", kMac},
        {"a carriage return", "pass\rword", kMac},
        {"a NUL", std::string("pass\0word", 9), kMac},
        {"empty", "", kMac},
        {"an empty Mac id", "password", ""},
        {"not UTF-8", "\xff\xfe", kMac},
    };
    for (const auto& c : refused) {
        try {
            QuickUnlockSettings::savePassword(c.password, c.id, false, stores);
            ADD_FAILURE() << c.what << " was saved";
        } catch (const QuickUnlockError& e) {
            EXPECT_EQ(e, QuickUnlockError::invalidPassword()) << c.what;
            EXPECT_EQ(e.localizedDescription(),
                      "Mac 로그인 암호를 확인하세요. 빈 암호·너무 긴 암호·줄바꿈은 사용할 수 없어요.");
        }
    }
    // Nothing of the refused saves was written.
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>(std::string(256, 'a')));
    EXPECT_EQ(flag(), std::optional<bool>(true));
    EXPECT_EQ(items(""), 0);
}

TEST_F(QuickUnlockTest, ASecretThatIsNotUTF8IsAKeychainFailureWithStatusZero) {
    ASSERT_EQ(secrets->add({kService, kMac}, Bytes{0xc3, 0x28, 0xff}, "written by the test"), errSecSuccess);
    EXPECT_EQ(keychainStatus([&] { QuickUnlockSettings::storedPassword(kMac, stores); }), std::optional<std::int32_t>(0));
}

TEST_F(QuickUnlockTest, ALockedKeyringIsAKeychainFailure) {
    QuickUnlockSettings::savePassword("pw", kMac, true, stores);
    ASSERT_TRUE(keyring->lockDefaultCollection());
    EXPECT_EQ(keychainStatus([&] { QuickUnlockSettings::storedPassword(kMac, stores); }),
              std::optional<std::int32_t>(-25308));
    EXPECT_EQ(keychainStatus([&] { QuickUnlockSettings::savePassword("new", kMac, false, stores); }),
              std::optional<std::int32_t>(-25308));
    EXPECT_EQ(keychainStatus([&] { QuickUnlockSettings::removePassword(kMac, stores); }),
              std::optional<std::int32_t>(-25308));
    EXPECT_EQ(flag(), std::optional<bool>(true)); // neither the failed save nor the failed removal touched it
}

TEST_F(QuickUnlockTest, NoPlainCopyIsKeptAndAFileKeychainPasswordMovesOnFirstRead) {
    const std::string password = "Zq-quick-unlock-7731";
    QuickUnlockSettings::savePassword(password, kMac, true, stores, "Studio Mac");
    EXPECT_EQ(fileHolding(keyring->home(), password), std::nullopt);
    EXPECT_EQ(fileHolding(tmp.path(), password), std::nullopt);

    // Where an earlier version kept one in the clear.
    const std::string old = "Zq-older-plain-5518";
    Platform::Keychain::Item item;
    item.service = kService;
    item.account = "mac-old";
    item.data = Platform::toBytes(old);
    ASSERT_EQ(fileKeychain->add(item), errSecSuccess);
    ASSERT_TRUE(fileHolding(tmp / "keychain", old));
    EXPECT_EQ(QuickUnlockSettings::storedPassword("mac-old", stores), std::optional<std::string>(old));
    Platform::Keychain::Item left;
    EXPECT_EQ(fileKeychain->copyMatching(kService, "mac-old", left), errSecItemNotFound);
    EXPECT_EQ(fileHolding(tmp.path(), old), std::nullopt);
    EXPECT_EQ(items("mac-old"), 1);
    EXPECT_EQ(QuickUnlockSettings::storedPassword("mac-old", stores), std::optional<std::string>(old));
    EXPECT_EQ(fileHolding(keyring->home(), old), std::nullopt);
}

TEST(QuickUnlockWithoutSecretService, SaveAndReadFailWithNotAvailable) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) GTEST_SKIP() << why;
    Testing::TempDir tmp;
    Platform::Secrets::Store secrets(bus->address());
    Platform::Keychain::Store file(tmp / "keychain");
    Platform::UserDefaults defaults(tmp / "defaults.json");
    const QuickUnlockStores stores{&secrets, &file, &defaults};
    auto status = [](auto&& f) -> std::optional<std::int32_t> {
        try {
            f();
        } catch (const IdentityError& e) {
            return e.status();
        }
        return std::nullopt;
    };
    EXPECT_EQ(status([&] { QuickUnlockSettings::savePassword("pw", kMac, true, stores); }),
              std::optional<std::int32_t>(-25291));
    EXPECT_EQ(status([&] { QuickUnlockSettings::storedPassword(kMac, stores); }), std::optional<std::int32_t>(-25291));
    EXPECT_EQ(defaults.boolean("quickUnlockAuto." + kMac), std::nullopt);
    // A plain copy is not read while it cannot move.
    Platform::Keychain::Item item;
    item.service = kService;
    item.account = kMac;
    item.data = Platform::toBytes("old");
    ASSERT_EQ(file.add(item), errSecSuccess);
    EXPECT_EQ(status([&] { QuickUnlockSettings::storedPassword(kMac, stores); }), std::optional<std::int32_t>(-25291));

    // The sheet shows its own text.
    QuickUnlockSettings sheet(kMac, "Studio Mac", {}, stores);
    sheet.onAppear();
    EXPECT_FALSE(sheet.saved);
    sheet.password = std::string("typed");
    sheet.save();
    EXPECT_EQ(sheet.message.get(), std::optional<std::string>(kSaveFailed));
    EXPECT_EQ(sheet.password.get(), "typed");
    EXPECT_FALSE(sheet.submitting);
    EXPECT_FALSE(sheet.closed);
}

// ---- the sheet ----

class QuickUnlockSheetTest : public QuickUnlockTest {
protected:
    int unlocks = 0, dismissals = 0;
    std::unique_ptr<QuickUnlockSettings> sheet(bool withUnlock) {
        auto s = std::make_unique<QuickUnlockSettings>(kMac, "Studio Mac",
                                                       withUnlock ? std::function<void()>([this] { ++unlocks; })
                                                                  : std::function<void()>(),
                                                       stores);
        s->dismiss = [this] { ++dismissals; };
        s->onAppear();
        return s;
    }
};

TEST_F(QuickUnlockSheetTest, NothingStored) {
    auto s = sheet(false);
    EXPECT_TRUE(s->automatic);
    EXPECT_FALSE(s->saved);
    EXPECT_EQ(s->passwordPlaceholder(), "Mac 로그인 암호");
    EXPECT_EQ(s->saveTitle(), "저장");
    EXPECT_FALSE(s->canSave());
    s->save(); // nothing to save: nothing happens
    EXPECT_FALSE(s->message.get());
    EXPECT_FALSE(s->submitting);
    s->password = std::string("p");
    EXPECT_TRUE(s->canSave());
    s->save();
    EXPECT_EQ(s->message.get(), std::optional<std::string>(kSaved));
    EXPECT_TRUE(s->saved);
    EXPECT_EQ(s->password.get(), "");
    EXPECT_TRUE(s->submitting); // the sheet is gone
    EXPECT_FALSE(s->canSave());
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(unlocks, 0);
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>("p"));
    EXPECT_EQ(flag(), std::optional<bool>(true));
}

TEST_F(QuickUnlockSheetTest, StoredWithAndWithoutItsFlag) {
    QuickUnlockSettings::savePassword("pw", kMac, true, stores);
    auto on = sheet(true);
    EXPECT_TRUE(on->saved);
    EXPECT_TRUE(on->automatic);
    EXPECT_EQ(on->passwordPlaceholder(), "새 암호로 변경");
    EXPECT_EQ(on->saveTitle(), "저장하고 잠금 해제");
    EXPECT_TRUE(on->canSave()); // a stored password can be saved again with an empty field
    // A flag removed by hand reads as off.
    defaults->remove("quickUnlockAuto." + kMac);
    EXPECT_FALSE(sheet(false)->automatic);
}

TEST_F(QuickUnlockSheetTest, AnEmptyFieldRewritesTheStoredPasswordWithTheSwitchAndUnlocks) {
    QuickUnlockSettings::savePassword("kept pw", kMac, true, stores);
    auto s = sheet(true);
    s->automatic = false;
    s->save();
    EXPECT_EQ(s->message.get(), std::optional<std::string>(kSaved));
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>("kept pw"));
    EXPECT_EQ(flag(), std::optional<bool>(false));
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(dismissals, 1);
    s->save(); // the save is over; a second one does not start
    EXPECT_EQ(unlocks, 1);
}

TEST_F(QuickUnlockSheetTest, AFailedSaveKeepsTheTypedTextAndWritesNothing) {
    QuickUnlockSettings::savePassword("before", kMac, true, stores);
    for (const std::string& bad : {std::string(257, 'x'), std::string("two\nlines")}) {
        auto s = sheet(true);
        s->automatic = false;
        s->password = bad;
        s->save();
        EXPECT_EQ(s->message.get(), std::optional<std::string>(kSaveFailed));
        EXPECT_EQ(s->password.get(), bad);
        EXPECT_FALSE(s->submitting);
        EXPECT_TRUE(s->canSave());
        EXPECT_FALSE(s->closed);
    }
    EXPECT_EQ(unlocks, 0);
    EXPECT_EQ(dismissals, 0);
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>("before"));
    EXPECT_EQ(flag(), std::optional<bool>(true));
}

TEST_F(QuickUnlockSheetTest, DeleteAndItsFailure) {
    // Deleting with nothing stored succeeds.
    auto empty = sheet(false);
    empty->deletePassword();
    EXPECT_EQ(empty->message.get(), std::optional<std::string>("저장된 암호를 삭제했어요."));

    QuickUnlockSettings::savePassword("pw", kMac, true, stores);
    auto s = sheet(false);
    s->password = std::string("half typed");
    s->deletePassword();
    EXPECT_EQ(s->message.get(), std::optional<std::string>("저장된 암호를 삭제했어요."));
    EXPECT_FALSE(s->saved);
    EXPECT_FALSE(s->automatic);
    EXPECT_EQ(s->password.get(), "");
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::nullopt);
    EXPECT_EQ(flag(), std::nullopt);

    QuickUnlockSettings::savePassword("pw", kMac, true, stores);
    auto failing = sheet(false);
    ASSERT_TRUE(failing->saved);
    ASSERT_TRUE(keyring->lockDefaultCollection());
    failing->password = std::string("typed");
    failing->deletePassword();
    EXPECT_EQ(failing->message.get(), std::optional<std::string>("저장된 암호를 삭제하지 못했어요."));
    EXPECT_TRUE(failing->saved);
    EXPECT_TRUE(failing->automatic);
    EXPECT_EQ(failing->password.get(), "typed");
    EXPECT_EQ(flag(), std::optional<bool>(true));
    EXPECT_EQ(items(), 1);
}

TEST_F(QuickUnlockSheetTest, CancelWritesNothing) {
    auto s = sheet(true);
    s->password = std::string("typed");
    s->automatic = false;
    s->cancel();
    EXPECT_EQ(s->password.get(), "");
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(unlocks, 0);
    EXPECT_EQ(items(), 0);
    EXPECT_EQ(flag(), std::nullopt);
    EXPECT_FALSE(s->message.get());
}

} // namespace
} // namespace Kaldrevian
