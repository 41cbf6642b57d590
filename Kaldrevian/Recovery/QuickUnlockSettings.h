#pragma once
// The Mac login passwords a user keeps on this viewing device for quick
// unlock: one Secret Service item per Mac (never a file of ours), and the
// switch of its automatic use in the user defaults. The class is also the
// sheet in which the user saves, replaces or deletes one Mac's password; it
// holds the sheet's whole logic, Qt-free, and the view only binds to it.
#include "Platform/Core/Error.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/SecretStore.h"
#include <functional>
#include <optional>
#include <string>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

class QuickUnlockError : public Platform::Error {
public:
    enum class Kind { invalidPassword };
    static QuickUnlockError invalidPassword() { return QuickUnlockError(Kind::invalidPassword); }
    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;
    bool operator==(const QuickUnlockError& o) const { return kind_ == o.kind_; }

private:
    explicit QuickUnlockError(Kind k) : Platform::Error("QuickUnlockError.invalidPassword"), kind_(k) {}
    Kind kind_;
};

// Where the passwords and flags live; each empty one is the standard one.
struct QuickUnlockStores {
    Platform::Secrets::Store* secrets = nullptr;
    // Where earlier versions kept these passwords in the clear: read once, moved, deleted.
    Platform::Keychain::Store* fileKeychain = nullptr;
    Platform::UserDefaults* defaults = nullptr;

    Platform::Secrets::Store& secretStore() const;
    Platform::Keychain::Store& fileStore() const;
    Platform::UserDefaults& userDefaults() const;
};

class QuickUnlockSettings {
public:
    using Stores = QuickUnlockStores;
    static constexpr const char* service = "Kaldrevian.QuickUnlock";
    static constexpr const char* automaticPrefix = "quickUnlockAuto.";

    // ---- the password store ----
    // The password stored for the Mac; nothing when none is. Throws
    // IdentityError::keychain with the status on any other failure, and with
    // status 0 when the item holds no secret or one that is not UTF-8.
    static std::optional<std::string> storedPassword(const std::string& macID, const Stores& stores = {});
    // Throws QuickUnlockError::invalidPassword, or IdentityError::keychain.
    // A new item is labelled with the Mac's name; an existing one gets only the new secret.
    static void savePassword(const std::string& password, const std::string& macID, bool automatic,
                             const Stores& stores = {}, const std::string& macName = {});
    // A missing item counts as removed. Throws IdentityError::keychain, the flag left in place.
    static void removePassword(const std::string& macID, const Stores& stores = {});
    static Platform::Secrets::Query keychainQuery(const std::string& macID);
    // The automatic-unlock flag; false when absent.
    static bool storedAutomatic(const std::string& macID, const Platform::UserDefaults& defaults);

    // ---- the sheet ----
    QuickUnlockSettings(std::string macID, std::string macName, std::function<void()> onSaveAndUnlock = {},
                        Stores stores = {});
    QuickUnlockSettings(const QuickUnlockSettings&) = delete;
    QuickUnlockSettings& operator=(const QuickUnlockSettings&) = delete;
    ~QuickUnlockSettings();

    Platform::ChangeNotifier changes;
    const std::string macID;
    const std::string macName;
    const std::function<void()> onSaveAndUnlock;
    std::function<void()> dismiss; // closes the sheet; set by whoever shows it
    Platform::Published<std::string> password{changes};
    Platform::Published<bool> automatic{changes, false};
    Platform::Published<bool> saved{changes, false};
    Platform::Published<std::optional<std::string>> message{changes};
    Platform::Published<bool> submitting{changes, false};
    // After a successful save or a cancel.
    Platform::Published<bool> closed{changes, false};

    bool canSave() const;
    void onAppear();
    void save();
    void deletePassword();
    void cancel();

    // Texts of the view.
    std::string passwordPlaceholder() const;
    std::string saveTitle() const;

private:
    void clearPassword();
    void close();
    Stores stores_;
};

} // namespace Kaldrevian
