#include "Kaldrevian/Recovery/QuickUnlockSettings.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian {

std::optional<std::string> QuickUnlockSettings::storedPassword(const std::string& deviceID,
                                                               const Platform::Keychain::Store& store) {
    Platform::Keychain::Item item;
    const auto status = store.copyMatching(service, deviceID, item);
    if (status == Platform::Keychain::errSecItemNotFound) return std::nullopt;
    if (status != Platform::Keychain::errSecSuccess) throw IdentityError::keychain(status);
    return std::string(item.data.begin(), item.data.end());
}

bool QuickUnlockSettings::automatic(const std::string& deviceID, const Platform::UserDefaults& defaults) {
    return defaults.boolean(std::string(automaticPrefix) + deviceID).value_or(false);
}

} // namespace Kaldrevian
