#pragma once
// The account's bridge into the Windows client: for one account connection
// to a Windows PC, the record of closures through which the client signs,
// calls the account service under "/v1/windows/", opens its signal socket,
// ends its session and reports diagnostics. It pins the user and device
// signed in when it was made; once the owner retires it or the account
// changes, every closure refuses. Main actor.
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "WindowsRemoteClient/Signalling/AccountAccess.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {
class CloudAccount;
}

namespace WindowsRemoteClient {

// The client's whole record behind the viewer's narrow one, so that the
// controller gets it back from what the viewer hands it.
struct WindowsClientAccessRecord : Kaldrevian::WindowsClientAccess {
    explicit WindowsClientAccessRecord(WindowsAccountAccess a) : access(std::move(a)) {}
    WindowsAccountAccess access;
};

class AccountBridge : public std::enable_shared_from_this<AccountBridge> {
public:
    // The remote of every flow the bridge records, from its start on.
    static constexpr const char* flowTarget = "Windows";
    static constexpr std::int64_t elapsedLimitMs = 86'400'000;

    // Only for a signed-in account with a credential and an identity.
    static std::shared_ptr<AccountBridge> make(const std::shared_ptr<Kaldrevian::CloudAccount>& account);
    // The viewer's value, what WindowsClientMakers::slot().makeBridge makes:
    // its access maker calls makeViewerAccess, and the bridge retires once the
    // owner has dropped every copy of it.
    static std::optional<Kaldrevian::WindowsAccountBridge> seam(const std::shared_ptr<Kaldrevian::CloudAccount>& account);

    ~AccountBridge();
    AccountBridge(const AccountBridge&) = delete;
    AccountBridge& operator=(const AccountBridge&) = delete;

    bool live() const { return live_; }
    // live becomes false for good; the key copy is wiped.
    void retire();
    // The account still exists and is signed in as the pinned user and device.
    bool isValid() const;
    // CancellationError unless live, valid and the account has an identity.
    WindowsAccountAccess makeAccess();
    Kaldrevian::WindowsAccountAccess makeViewerAccess();

    // The path rebuilt from its percent-decoded segments when it lies under
    // "/v1/windows/" and no segment is empty, "." or "..", or holds a
    // backslash, a control character, "?" or "#"; none otherwise.
    static std::optional<std::string> checkedPath(std::string_view path);
    // GET, POST, PUT, PATCH and DELETE.
    static bool isSentMethod(std::string_view method);
    // The failure event's "elapsedMs" for that many seconds since the flow began:
    // truncated, 0 to 86,400,000.
    static std::int64_t failureElapsedMs(double seconds);

    // Tests: the bridge's copy of the device key as it is now (gone once wiped).
    const Platform::Bytes& keyCopyForTesting() const { return key_; }

private:
    struct Flows;
    AccountBridge() = default;
    std::shared_ptr<Kaldrevian::CloudAccount> guarded() const;
    void wipeKey() const;
    Platform::Bytes sign(ByteView bytes) const;

    static Platform::Task<Bytes> request(std::weak_ptr<AccountBridge> weak, std::string path, std::string method,
                                         std::optional<Bytes> body);
    static Platform::Task<Platform::Web::Request> signalRequest(std::weak_ptr<AccountBridge> weak, UUID session);
    static Platform::Task<void> endSession(std::shared_ptr<AccountBridge> bridge, UUID session);
    static void diagnostic(const std::weak_ptr<AccountBridge>& weak, const std::shared_ptr<Flows>& flows,
                           WindowsConnectionDiagnostic event);

    std::weak_ptr<Kaldrevian::CloudAccount> account_;
    std::string user_, device_;
    bool live_ = true;
    mutable Platform::Bytes key_; // raw private key, wiped when the bridge retires or the account changes
};

} // namespace WindowsRemoteClient
