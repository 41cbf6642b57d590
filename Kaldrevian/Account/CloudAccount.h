#pragma once
#include "Kaldrevian/Account/CloudDeviceCache.h"
#include "Kaldrevian/Account/CloudRecords.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/Web/HTTPSClient.h"
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Platform {
class InfoPlist;
class UserDefaults;
} // namespace Platform

namespace Kaldrevian {

class KeychainSessionStore;

// What the owner hands in; every empty member means the process-wide one.
struct CloudAccountServices {
    KeychainSessionStore* keychain = nullptr;
    Platform::UserDefaults* defaults = nullptr;
    const Platform::InfoPlist* infoPlist = nullptr;
    // Carries every request; its trust also opens the account's web sockets.
    std::shared_ptr<Platform::Web::HTTPSClient> http;
    std::function<void(const Bytes& data, const std::string& account)> credentialWriter;
    std::function<DeviceIdentity()> loadIdentity;
};

// The device's account with the account service. One instance lives on the
// main actor for the life of the application; views observe its published
// fields through `changes`.
class CloudAccount : public std::enable_shared_from_this<CloudAccount> {
public:
    using Readiness = CloudAccountReadiness;
    using Capabilities = CloudAccountCapabilities;
    using Status = CloudAccountStatus;
    using Snapshot = CloudAccountSnapshot;
    using Time = std::chrono::system_clock::time_point;
    using CredentialWriter = std::function<void(const Bytes& data, const std::string& account)>;

    static constexpr const char* credentialAccountPrefix = "cloud-credential-";
    static constexpr const char* plistKey = "QuorrelixAPIURL";
    static Time distantPast() { return Time{}; }

    using Services = CloudAccountServices;

    explicit CloudAccount(bool deferIdentity = false, Services services = {});
    CloudAccount(const CloudAccount&) = delete;
    CloudAccount& operator=(const CloudAccount&) = delete;

    Platform::ChangeNotifier changes;

    // Fields in declaration order.
    std::function<void()> onSignOut;
    Platform::Published<std::optional<CloudCredential>> credential{changes};
    Platform::Published<bool> requiresReauthentication{changes, false};
    Platform::Published<std::optional<LoginChallenge>> challenge{changes};
    Platform::Published<bool> browserLoginAvailable{changes, false};
    Platform::Published<std::optional<BrowserLoginSession>> browserLoginSession{changes};
    Platform::Published<bool> isOperator{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};
    Platform::Published<bool> busy{changes, false};
    Platform::Published<std::vector<CloudDevice>> devices{changes};
    Platform::Published<std::optional<Time>> devicesCheckedAt{changes};
    Platform::Published<bool> checkingDevices{changes, false};
    Platform::Published<bool> directoryConnected{changes, false};
    Platform::Published<bool> checkingDirectory{changes, false};
    std::set<Platform::UUID> directoryDemand;
    Platform::Published<Platform::UUID> directoryGeneration{changes, Platform::UUID::random()};
    Platform::Published<std::uint64_t> directoryRevision{changes, 0};
    std::optional<std::int64_t> directoryExpiresAt;
    Time directoryRetryAt = distantPast();
    std::exception_ptr directoryLastFailure;
    Platform::Published<std::vector<CloudPairing>> pairings{changes};
    Platform::Published<std::vector<CloudSessionRecord>> sessions{changes};
    Platform::UUID refreshID = Platform::UUID::random();
    std::set<Platform::UUID> refreshWaiters;
    bool preparingLogin = false;
    Time refreshDeferredUntil = distantPast();
    Platform::UUID authEpoch = Platform::UUID::random();
    std::optional<DeviceIdentity> identity;
    std::optional<Platform::Web::URL> baseURL;
    std::optional<CloudDeviceCache> deviceCache;
    std::shared_ptr<Platform::Web::HTTPSClient> httpSession;
    CredentialWriter credentialWriter;
    bool credentialNeedsSaving = false;
    bool credentialRestorePending = false;
    Platform::Published<std::optional<std::string>> credentialStorageNotice{changes};

    // The configured base URL exactly as written (names the keychain item and
    // the cache entry); empty without a base URL.
    const std::string& baseURLText() const { return baseURLText_; }
    std::string credentialAccount() const { return credentialAccountPrefix + baseURLText_; }

    void loadCachedDevices();
    // Throws the writer's failure; the next call tries again.
    void saveCredentialIfNeeded();
    void adoptCredential(CloudCredential newCredential);

    // The accepted base URL text, or nothing (the property-list rules).
    static std::optional<std::string> acceptedBaseURL(const Platform::Json::Value* value);

    // Texts.
    static constexpr const char* restoreFailedNotice =
        "저장된 로그인 정보를 열지 못했습니다. 키체인 접근을 허용한 뒤 앱을 다시 여세요.";
    static constexpr const char* storageFailedNotice =
        "로그인은 유지 중입니다. 저장된 로그인 정보는 기기 잠금 해제 후 다시 저장합니다.";

protected:
    KeychainSessionStore& keychain() const;

    std::string baseURLText_;
    KeychainSessionStore* keychain_ = nullptr;
    std::function<DeviceIdentity()> loadIdentity_;
};

} // namespace Kaldrevian
