#include "Kaldrevian/Recovery/QuickUnlockSettings.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/UnlockPassword.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"

#include <cstring>

namespace Kaldrevian {

using Platform::localized;
using Platform::Bytes;
namespace Keychain = Platform::Keychain;

std::string QuickUnlockError::localizedDescription() const {
    return localized("Mac 로그인 암호를 확인하세요. 빈 암호·너무 긴 암호·줄바꿈은 사용할 수 없어요.");
}

Platform::Secrets::Store& QuickUnlockStores::secretStore() const {
    return secrets ? *secrets : Platform::Secrets::Store::standard();
}
Keychain::Store& QuickUnlockStores::fileStore() const { return fileKeychain ? *fileKeychain : Keychain::Store::standard(); }
Platform::UserDefaults& QuickUnlockStores::userDefaults() const {
    return defaults ? *defaults : Platform::UserDefaults::standard();
}

namespace {

void wipe(std::string& s) { ::explicit_bzero(s.data(), s.size()); }
void wipe(Bytes& b) { ::explicit_bzero(b.data(), b.size()); }

std::string flagKey(const std::string& macID) { return std::string(QuickUnlockSettings::automaticPrefix) + macID; }

// The secret as the password text; keychain status 0 when there is none or it is not UTF-8.
std::string passwordText(std::optional<Bytes>& data) {
    if (!data) throw IdentityError::keychain(0);
    std::string text(data->begin(), data->end());
    wipe(*data);
    if (!Platform::UnicodeText::isValidUTF8(text)) {
        wipe(text);
        throw IdentityError::keychain(0);
    }
    return text;
}

std::string itemLabel(const std::string& macID, const std::string& macName) {
    return localized("Mac 잠금 해제 암호") + ": " + (macName.empty() ? macID : macName);
}

} // namespace

Platform::Secrets::Query QuickUnlockSettings::keychainQuery(const std::string& macID) { return {service, macID}; }

std::optional<std::string> QuickUnlockSettings::storedPassword(const std::string& macID, const Stores& stores) {
    auto& secrets = stores.secretStore();
    const auto query = keychainQuery(macID);
    std::optional<Bytes> data;
    const auto status = secrets.copy(query, data);
    if (status == Keychain::errSecSuccess) return passwordText(data);
    if (status != Keychain::errSecItemNotFound) throw IdentityError::keychain(status);
    // A password an earlier version kept in its file keychain moves into the
    // Secret Service now, and its file goes, so no plain copy stays.
    auto& file = stores.fileStore();
    Keychain::Item item;
    const auto fileStatus = file.copyMatching(service, macID, item);
    if (fileStatus == Keychain::errSecItemNotFound) return std::nullopt;
    if (fileStatus != Keychain::errSecSuccess) throw IdentityError::keychain(fileStatus);
    std::optional<Bytes> moved = std::move(item.data);
    auto password = passwordText(moved);
    const auto added = secrets.add(query, Platform::toBytes(password), itemLabel(macID, {}));
    if (added != Keychain::errSecSuccess) {
        wipe(password);
        throw IdentityError::keychain(added);
    }
    // Should the file stay, the next save or removal deletes it; the Secret Service's copy is the one read.
    file.remove(service, macID);
    return password;
}

void QuickUnlockSettings::savePassword(const std::string& password, const std::string& macID, bool automatic,
                                       const Stores& stores, const std::string& macName) {
    if (macID.empty() || !isValidUnlockPassword(password)) throw QuickUnlockError::invalidPassword();
    auto& secrets = stores.secretStore();
    const auto query = keychainQuery(macID);
    Bytes data = Platform::toBytes(password);
    auto status = secrets.update(query, data);
    if (status == Keychain::errSecItemNotFound) status = secrets.add(query, data, itemLabel(macID, macName));
    wipe(data);
    if (status != Keychain::errSecSuccess) throw IdentityError::keychain(status);
    // An older plain copy of this Mac's password is stale now.
    stores.fileStore().remove(service, macID);
    stores.userDefaults().set(flagKey(macID), automatic);
}

void QuickUnlockSettings::removePassword(const std::string& macID, const Stores& stores) {
    const auto status = stores.secretStore().remove(keychainQuery(macID));
    if (status != Keychain::errSecSuccess && status != Keychain::errSecItemNotFound) throw IdentityError::keychain(status);
    const auto fileStatus = stores.fileStore().remove(service, macID);
    if (fileStatus != Keychain::errSecSuccess && fileStatus != Keychain::errSecItemNotFound)
        throw IdentityError::keychain(fileStatus);
    stores.userDefaults().remove(flagKey(macID));
}

bool QuickUnlockSettings::storedAutomatic(const std::string& macID, const Platform::UserDefaults& defaults) {
    return defaults.boolean(flagKey(macID)).value_or(false);
}

// ---- the sheet ----

QuickUnlockSettings::QuickUnlockSettings(std::string id, std::string name, std::function<void()> unlock, Stores stores)
    : macID(std::move(id)), macName(std::move(name)), onSaveAndUnlock(std::move(unlock)), stores_(stores) {}

QuickUnlockSettings::~QuickUnlockSettings() {
    std::string& typed = const_cast<std::string&>(password.get());
    wipe(typed);
}

void QuickUnlockSettings::clearPassword() {
    std::string& typed = const_cast<std::string&>(password.get());
    wipe(typed);
    password = std::string();
}

void QuickUnlockSettings::close() {
    closed = true;
    if (dismiss) dismiss();
}

bool QuickUnlockSettings::canSave() const { return !submitting && (!password.get().empty() || saved); }

void QuickUnlockSettings::onAppear() {
    bool stored = false;
    try {
        auto found = storedPassword(macID, stores_);
        stored = found.has_value();
        if (found) wipe(*found);
    } catch (const Platform::Error&) {
        stored = false; // unreadable counts as nothing stored
    }
    saved = stored;
    // A first-time user finds the switch on.
    automatic = stored ? storedAutomatic(macID, stores_.userDefaults()) : true;
}

void QuickUnlockSettings::save() {
    if (submitting) return;
    if (password.get().empty() && !saved) return;
    submitting = true;
    bool ok = false;
    try {
        std::string chosen = password.get();
        if (chosen.empty()) {
            auto stored = storedPassword(macID, stores_);
            if (!stored) throw QuickUnlockError::invalidPassword();
            chosen = std::move(*stored);
        }
        try {
            savePassword(chosen, macID, automatic, stores_, macName);
        } catch (const Platform::Error&) {
            wipe(chosen);
            throw;
        }
        wipe(chosen);
        ok = true;
    } catch (const Platform::Error&) {
        ok = false; // the sheet shows its own text, never the error's
    }
    if (!ok) {
        submitting = false;
        message = localized("암호를 저장하지 못했어요. 이 기기의 잠금 해제와 저장 공간을 확인하세요.");
        return;
    }
    clearPassword();
    saved = true;
    message = localized("이 기기에 저장했어요.");
    if (onSaveAndUnlock) onSaveAndUnlock();
    close();
}

void QuickUnlockSettings::deletePassword() {
    try {
        removePassword(macID, stores_);
    } catch (const Platform::Error&) {
        message = localized("저장된 암호를 삭제하지 못했어요.");
        return;
    }
    clearPassword();
    automatic = false;
    saved = false;
    message = localized("저장된 암호를 삭제했어요.");
}

void QuickUnlockSettings::cancel() {
    clearPassword();
    close();
}

std::string QuickUnlockSettings::passwordPlaceholder() const {
    return localized(saved ? "새 암호로 변경" : "Mac 로그인 암호");
}

std::string QuickUnlockSettings::saveTitle() const { return localized(onSaveAndUnlock ? "저장하고 잠금 해제" : "저장"); }

} // namespace Kaldrevian
