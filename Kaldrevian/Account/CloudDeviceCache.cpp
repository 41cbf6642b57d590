#include "Kaldrevian/Account/CloudDeviceCache.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"

#include <map>

namespace Kaldrevian {

std::string CloudDeviceCache::key(const std::string& baseURL, const CloudCredential& credential) {
    const std::string text = baseURL + "\n" + credential.userId + "\n" + credential.deviceId;
    return "cloud.devices.v1." + Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(text)));
}

std::vector<CloudDevice> CloudDeviceCache::load(const std::string& baseURL, const CloudCredential& credential) const {
    if (!defaults) return {};
    auto data = defaults->data(key(baseURL, credential));
    if (!data || data->size() > maximumBytes) return {};
    std::vector<CloudDevice> stored;
    try {
        stored = Wire::decode<std::vector<CloudDevice>>(*data);
    } catch (const Wire::DecodingError&) {
        return {};
    }
    if (stored.empty() || stored.size() > maximumDevices) return {};
    for (auto& d : stored) {
        d.lastSeenAt.reset();
        d.unattended = 0;
        d.connectionStatus.reset();
    }
    return stored;
}

void CloudDeviceCache::save(const std::vector<CloudDevice>& devices, const std::string& baseURL,
                            const CloudCredential& credential) const {
    if (!defaults) return;
    std::map<std::string, CloudDevice> byID;
    for (const auto& d : devices) byID.insert_or_assign(d.id, d);
    std::vector<CloudDevice> kept;
    for (auto& [id, d] : byID) {
        if (kept.size() == maximumDevices) break;
        CloudDevice s;
        s.id = d.id;
        s.name = Platform::UnicodeText::prefixCharacters(d.name, maximumNameCharacters);
        s.platform = d.platform;
        s.publicKey = d.publicKey;
        kept.push_back(std::move(s));
    }
    Bytes data;
    try {
        data = Wire::encode(kept);
    } catch (const Wire::EncodingError&) {
        return;
    }
    if (data.size() > maximumBytes) return;
    const auto k = key(baseURL, credential);
    if (auto current = defaults->data(k); current && *current == data) return;
    defaults->setData(k, data);
}

void CloudDeviceCache::remove(const std::string& baseURL, const CloudCredential& credential) const {
    if (defaults) defaults->remove(key(baseURL, credential));
}

} // namespace Kaldrevian
