#include "Kaldrevian/Account/CloudAccount.h"

#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian {

namespace {
const Platform::Log& cloudAccountLog() {
    static const Platform::Log l("Quorrelix", "account");
    return l;
}
} // namespace

std::optional<std::string> CloudAccount::acceptedBaseURL(const Platform::Json::Value* value) {
    if (!value || !value->isString()) return std::nullopt;
    const std::string& text = value->asString();
    auto url = Platform::Web::URL::parse(text);
    if (!url) return std::nullopt;
    // The parser lower-cases the scheme; the rule is on the text as written.
    if (text.rfind("https:", 0) != 0) return std::nullopt;
    if (!url->host || url->host->empty()) return std::nullopt;
    if (url->user || url->password) return std::nullopt;
    if (!url->path.empty() && url->path != "/") return std::nullopt;
    return text;
}

CloudAccount::CloudAccount(bool deferIdentity, Services services) {
    keychain_ = services.keychain ? services.keychain : &KeychainSessionStore::shared();
    defaults_ = services.defaults ? services.defaults : &Platform::UserDefaults::standard();
    deviceCache = CloudDeviceCache{defaults_};
    clearAccountData = std::move(services.clearAccountData);
    urlOpener_ = std::move(services.urlOpener);
    httpSession = services.http ? services.http
                                : std::shared_ptr<Platform::Web::HTTPSClient>(&Platform::Web::HTTPSClient::shared(),
                                                                              [](Platform::Web::HTTPSClient*) {});
    if (services.credentialWriter) {
        credentialWriter = std::move(services.credentialWriter);
    } else {
        auto* store = keychain_;
        credentialWriter = [store](const Bytes& data, const std::string& account) { store->write(data, account); };
    }
    auto* store = keychain_;
    loadIdentity_ = services.loadIdentity ? std::move(services.loadIdentity)
                                          : std::function<DeviceIdentity()>([store] { return DeviceIdentity::load(*store); });

    if (!deferIdentity) {
        try {
            identity = loadIdentity_();
        } catch (const std::exception&) {
            // Counted as not configured until restoreCredential loads it.
            identity.reset();
        }
    }

    const auto& plist = services.infoPlist ? *services.infoPlist : Platform::InfoPlist::main();
    if (auto text = acceptedBaseURL(plist.value(plistKey))) {
        baseURLText_ = *text;
        baseURL = Platform::Web::URL::parse(*text);
        // A sign-out whose keychain removal failed restores nothing.
        if (!retryPendingRemoval()) {
            try {
                if (auto data = keychain().read(credentialAccount())) credential = CloudCredential::decode(*data);
            } catch (const std::exception& e) {
                credentialRestorePending = true;
                notice = std::string(restoreFailedNotice);
                cloudAccountLog().error("credential_restore_failed", {Platform::Log::pub("reason", e.what())});
            }
        }
    }
    loadCachedDevices();
}

KeychainSessionStore& CloudAccount::keychain() const { return *keychain_; }

void CloudAccount::loadCachedDevices() {
    if (!baseURL || !credential.get()) return;
    devices = deviceCache ? deviceCache->load(baseURLText_, *credential.get()) : std::vector<CloudDevice>{};
    devicesCheckedAt = std::nullopt;
}

void CloudAccount::saveCredentialIfNeeded() {
    if (!credentialNeedsSaving || !credential.get() || !baseURL) return;
    Bytes data = credential.get()->encode();
    credentialWriter(data, credentialAccount());
    // The new item replaced the one a failed sign-out left behind.
    recordPendingRemoval(credentialAccount(), false);
    credentialNeedsSaving = false;
    credentialStorageNotice = std::nullopt;
}

void CloudAccount::adoptCredential(CloudCredential newCredential) {
    const auto& current = credential.get();
    if (current && current->userId == newCredential.userId && current->deviceId == newCredential.deviceId) {
        credential = std::move(newCredential);
    } else {
        isOperator = false;
        devices = std::vector<CloudDevice>{};
        devicesCheckedAt = std::nullopt;
        pairings = std::vector<CloudPairing>{};
        sessions = std::vector<CloudSessionRecord>{};
        credential = std::move(newCredential);
        loadCachedDevices();
    }
    credentialNeedsSaving = true;
    credentialRestorePending = false;
    requiresReauthentication = false;
    notice = std::nullopt;
    try {
        saveCredentialIfNeeded();
    } catch (const std::exception& e) {
        credentialStorageNotice = std::string(storageFailedNotice);
        cloudAccountLog().error("credential_save_failed", {Platform::Log::pub("reason", e.what())});
    }
}

} // namespace Kaldrevian
