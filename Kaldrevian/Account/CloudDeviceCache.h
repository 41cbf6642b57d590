#pragma once
#include "Kaldrevian/Account/CloudRecords.h"
#include <string>
#include <vector>

namespace Platform { class UserDefaults; }

namespace Kaldrevian {

// The last known device list of an account, one user-defaults entry per base
// URL, user and device. Only what identifies a device is kept, never its
// presence, so the stored bytes change only when a device does.
struct CloudDeviceCache {
    Platform::UserDefaults* defaults = nullptr;

    static constexpr size_t maximumDevices = 256;
    static constexpr size_t maximumNameCharacters = 160;
    static constexpr size_t maximumBytes = 524'288;

    // baseURL: the base URL's absolute text.
    static std::string key(const std::string& baseURL, const CloudCredential& credential);
    std::vector<CloudDevice> load(const std::string& baseURL, const CloudCredential& credential) const;
    void save(const std::vector<CloudDevice>& devices, const std::string& baseURL,
              const CloudCredential& credential) const;
    void remove(const std::string& baseURL, const CloudCredential& credential) const;
};

} // namespace Kaldrevian
