#pragma once
#include "Kaldrevian/Account/AccountDirectory.h"
#include "Kaldrevian/Account/CloudAPIError.h"
#include "Kaldrevian/Account/CloudDeviceCache.h"
#include "Kaldrevian/Account/CloudRecords.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/SharedTask.h"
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
class AccountDirectoryFeed;

// What the owner hands in; every empty member means the process-wide one.
struct CloudAccountServices {
    KeychainSessionStore* keychain = nullptr;
    Platform::UserDefaults* defaults = nullptr;
    const Platform::InfoPlist* infoPlist = nullptr;
    // Carries every request; its trust also opens the account's web sockets.
    std::shared_ptr<Platform::Web::HTTPSClient> http;
    std::function<void(const Bytes& data, const std::string& account)> credentialWriter;
    std::function<DeviceIdentity()> loadIdentity;
    // Forgets the diagnostics' account data at sign-out (installed by their owner).
    std::function<void()> clearAccountData;
    // The desktop's URL opener (Platform::Process::defaultURLOpener when empty).
    std::string urlOpener;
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
    std::shared_ptr<AccountDirectoryFeed> directoryFeed;
    Platform::Published<Platform::UUID> directoryGeneration{changes, Platform::UUID::random()};
    Platform::Published<std::uint64_t> directoryRevision{changes, 0};
    std::optional<std::int64_t> directoryExpiresAt;
    Time directoryRetryAt = distantPast();
    std::exception_ptr directoryLastFailure;
    Platform::Published<std::vector<CloudPairing>> pairings{changes};
    Platform::Published<std::vector<CloudSessionRecord>> sessions{changes};
    std::optional<Platform::SharedTask<std::optional<bool>>> refreshing;
    Platform::UUID refreshID = Platform::UUID::random();
    std::set<Platform::UUID> refreshWaiters;
    std::optional<Platform::SharedTask<void>> renewingAccess;
    std::optional<Platform::TaskHandle> browserPolling;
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
    // Called at sign-out; diagnostics install theirs when they exist.
    std::function<void()> clearAccountData;

    // The configured base URL exactly as written (names the keychain item and
    // the cache entry); empty without a base URL.
    const std::string& baseURLText() const { return baseURLText_; }
    std::string credentialAccount() const { return credentialAccountPrefix + baseURLText_; }

    void loadCachedDevices();
    // Throws the writer's failure; the next call tries again.
    void saveCredentialIfNeeded();
    void adoptCredential(CloudCredential newCredential);

    // ---- request core ----
    bool isConfigured() const { return baseURL && identity; }
    // The account service's base URL is configured and the device identity loaded.
    bool canSignIn() const { return isConfigured(); }
    // Builds; sends nothing. Throws CloudAPIError for a refused path or a
    // missing credential or key.
    Platform::Web::Request makeRequest(const std::string& path, const std::string& method,
                                       std::optional<Platform::Json::Value> body, bool authorized, bool signedRequest);
    // Sends and maps the reply: the body of a success, else CloudAPIError.
    Platform::Task<Bytes> perform(Platform::Web::Request request);
    void resetAuthorization();
    // Stops the live directory: the feed, its watchers and its flags.
    void stopDirectory();

    static constexpr size_t maximumReplyBytes = 1'048'576;
    static constexpr size_t maximumHealthBytes = 65'536;
    // Seconds to hold back after a capacity refusal, from Retry-After.
    static std::optional<double> capacityRetryAfter(const std::optional<std::string>& header);

    // ---- access-token refresh ----
    Platform::Task<void> refreshIfNeeded();

    // ---- authorised requests ----
    bool isSignedIn() const;
    void restoreCredential();
    Platform::Task<void> request(std::string path, std::string method,
                                 std::optional<Platform::Json::Value> body = std::nullopt);
    // Reply is a record (read with the reply decoder) or std::optional of one
    // (absent for a JSON null body).
    template <class Reply>
    Platform::Task<Reply> requestDecoded(std::string path, std::string method,
                                         std::optional<Platform::Json::Value> body = std::nullopt) {
        Bytes reply = co_await authorisedExchange(std::move(path), std::move(method), std::move(body));
        if constexpr (Wire::detail::IsOptional<Reply>::value) {
            auto v = Platform::Json::parse(reply);
            if (v.isNull()) co_return std::nullopt;
            co_return Wire::decodeValue<typename Reply::value_type>(Wire::convertingSnakeCaseKeys(v));
        } else {
            co_return decodeReply<Reply>(reply);
        }
    }

    // ---- curtain relay (CloudAccountCurtain.h) ----
    struct Route;
    struct OfferReply;
    struct ResultReply;
    struct RelayContext;
    // Covers (enabled) or uncovers the Mac's screens through its room, without
    // a session; returns once the Mac confirmed. Throws CloudAPIError whose
    // description is the user text, IdentityError wrongSession, TransportError
    // invalidPacket, or the errors of opening a signed text.
    Platform::Task<void> relayCurtain(CloudDevice device, bool enabled);
    // One request to the Mac's room, on the account service's origin only; the reply's body at status 200.
    Platform::Task<Bytes> roomRequest(const RelayContext& context, std::string component, std::string method,
                                      std::optional<Platform::Json::Value> body = std::nullopt);
    // The same account and identity as when the operation began, and not cancelled.
    Platform::Task<void> ensureSameAccount(const RelayContext& context);

    // ---- health probe and login challenge ----
    Platform::Task<void> checkServer();

    // ---- sign-out and snapshot refresh ----
    void signOut();
    // This device's unattended flag as the service lists it, or nothing.
    Platform::Task<std::optional<bool>> refreshSnapshot(std::optional<bool> unattended = std::nullopt);

    // ---- live directory ----
    // Runs while the live list lasts for this watcher: false when the service
    // does not offer it, true when it ended normally; fails with cancellation,
    // the feed's failure, or at once during a hold-off. Callers name the
    // callback before co_await: g++ 12 destroys a lambda temporary in a
    // co_await expression twice.
    Platform::Task<bool> watchDirectory(std::function<void()> onSnapshot);
    void releaseDirectoryDemand(Platform::UUID id);
    DevicePresence presence(const CloudDevice& device, Time now) const;

    // ---- browser sign-in ----
    Platform::Task<void> prepareBrowserLogin();
    // The authorisation URL to open, or nothing (the reason is in notice).
    Platform::Task<std::optional<std::string>> startBrowserLogin();
    void cancelBrowserLogin();
    // Opens an authorisation URL in the desktop's browser, only when it still
    // passes the sign-in's URL checks; throws when refused or not started.
    void openAuthorizationURL(const std::string& url) const;
    // First 12 hexadecimal digits of SHA-256 of the raw public key, upper case.
    static std::string expectedVerificationCode(Platform::ByteView publicKey);
    // The URL checks of the returned session (scheme, host, port, no user,
    // path, no fragment), against the base URL.
    static bool isAcceptableAuthorizationURL(const Platform::Web::URL& url, const Platform::Web::URL& base);
    static bool isValidBrowserLoginSession(const BrowserLoginSession& session, const Platform::Web::URL& base,
                                           Platform::ByteView publicKey, std::int64_t now);

    // A keychain removal that failed at sign-out, retried before any restore.
    static constexpr const char* pendingRemovalKey = "cloud.credential.pendingRemoval.v1";
    bool credentialRemovalPending() const;

    // The accepted base URL text, or nothing (the property-list rules).
    static std::optional<std::string> acceptedBaseURL(const Platform::Json::Value* value);

    // Texts.
    static constexpr const char* restoreFailedNotice =
        "저장된 로그인 정보를 열지 못했습니다. 키체인 접근을 허용한 뒤 앱을 다시 여세요.";
    static constexpr const char* storageFailedNotice =
        "로그인은 유지 중입니다. 저장된 로그인 정보는 기기 잠금 해제 후 다시 저장합니다.";

    static constexpr const char* restorePendingNotice = "기기 잠금 해제 후 저장된 로그인을 자동으로 다시 확인합니다.";
    static constexpr const char* browserLoginInvalidText = "브라우저 로그인 응답을 검증하지 못했습니다.";
    static constexpr const char* browserLoginWaitingNotice =
        "서버 연결을 기다리고 있습니다. 브라우저 로그인이 완료되면 다시 확인합니다.";
    static constexpr const char* browserLoginCancelledNotice = "브라우저 로그인을 취소했습니다.";
    static constexpr const char* hostNameFallback = "Mac";

protected:
    KeychainSessionStore& keychain() const;
    Platform::Task<void> renewAccess(Platform::UUID epoch);
    Platform::Task<Bytes> authorisedExchange(std::string path, std::string method,
                                             std::optional<Platform::Json::Value> body);
    void checkFailed(std::exception_ptr failure, Platform::UUID epoch, bool cancelled);

    Platform::Task<std::optional<bool>> snapshotRun(std::optional<bool> unattended, Platform::UUID generation);
    Platform::Task<std::optional<bool>> snapshotRequest(std::optional<bool> unattended, Platform::UUID epoch,
                                                        Platform::UUID generation);
    void releaseRefreshWaiter(Platform::UUID waiter, Platform::UUID generation, bool cancel);

    static Platform::Task<void> pollBrowserLogin(std::weak_ptr<CloudAccount> account, BrowserLoginSession session,
                                                 Platform::UUID epoch);
    Platform::Task<Status> browserLoginStatus(const BrowserLoginSession& session);
    Platform::Task<CloudCredential> completeBrowserLogin(const BrowserLoginSession& session);
    Platform::Task<void> endBrowserLogin(std::exception_ptr failure, Platform::UUID epoch);
    Platform::Task<void> sendBrowserLoginCancel(std::string sessionID);

    std::shared_ptr<AccountDirectoryFeed> makeDirectoryFeed(Platform::UUID epoch);
    static Platform::Task<bool> directorySupported(std::weak_ptr<CloudAccount> weak, Platform::UUID epoch);
    static Platform::Task<std::shared_ptr<AccountDirectorySocket>> connectDirectory(std::weak_ptr<CloudAccount> weak,
                                                                                    Platform::UUID epoch);
    void applyDirectorySnapshot(Platform::UUID epoch, const AccountDirectorySnapshot& snapshot);
    void directoryDisconnected(Platform::UUID epoch);
    void watchFailed(const std::exception_ptr& failure);

    // Pending keychain removals: retried first; true while this account's stays.
    bool retryPendingRemoval();
    void recordPendingRemoval(const std::string& account, bool pending);

    std::string baseURLText_;
    KeychainSessionStore* keychain_ = nullptr;
    std::function<DeviceIdentity()> loadIdentity_;
    Platform::UserDefaults* defaults_ = nullptr;
    std::string urlOpener_;
};

} // namespace Kaldrevian
