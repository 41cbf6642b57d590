#pragma once
// The Mac login password a user saved for one Mac, for the viewer's remote
// unlock, and the switch of its automatic use. Reboot recovery's settings
// sheet writes both; the viewer only reads them.
#include "Platform/Core/Keychain.h"
#include <optional>
#include <string>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

struct QuickUnlockSettings {
    static constexpr const char* service = "Kaldrevian.QuickUnlock";
    static constexpr const char* automaticPrefix = "quickUnlockAuto.";

    // The password stored for the Mac's device id; nothing when none is
    // stored. Throws IdentityError::keychain on any other keychain failure.
    static std::optional<std::string> storedPassword(const std::string& deviceID, const Platform::Keychain::Store& store);
    static bool automatic(const std::string& deviceID, const Platform::UserDefaults& defaults);
};

} // namespace Kaldrevian
