#pragma once
// Reboot recovery on the host: the reboot helper (the systemd unit
// zorvik-reboot-helper.service) registered and asked to take over the login
// screen's PAM stack or give it back, the application started at login, a
// router port towards this computer's SSH server, the external address and
// port kept in the user defaults, and the profile the owner's phone recovers
// the computer with. Main actor only.
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Kaldrevian/Recovery/RebootRecoveryRouter.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class InfoPlist;
class UserDefaults;
} // namespace Platform

namespace Kaldrevian {

// The Boolean "ZorvikRebootRecoveryEnabled" of the property list; false when
// absent or not a Boolean. Null: the main property list.
bool isRebootRecoveryEnabled(const Platform::InfoPlist* plist = nullptr);

// What the controller reaches; every empty member is the system's own.
struct RebootRecoveryServices {
    Platform::UserDefaults* defaults = nullptr;      // the standard defaults
    const Platform::InfoPlist* infoPlist = nullptr;  // the main property list
    std::optional<std::string> systemBus;            // systemd's bus; none: the system bus
    std::filesystem::path daemonSocket;              // empty: /run/zorvik/reboot-helper.sock
    std::filesystem::path sshFolder;                 // empty: /etc/ssh
    std::filesystem::path autostartFolder;           // empty: $XDG_CONFIG_HOME/autostart
    std::optional<std::filesystem::path> executable; // none: /proc/self/exe
    // The installed application (<prefix>/libexec/zorvik/zorvik of the
    // install record); none: read from the record, which may have none.
    std::function<std::optional<std::filesystem::path>()> installedApplication;
    std::optional<std::vector<std::string>> arguments; // none: this process's command line
    std::optional<std::string> userName;               // none: the effective user's login name
    std::shared_ptr<RouterNetwork> router;             // null: the system's network
};

// The two confirmations before a step that changes this computer, shown by
// the settings panel and by zorvik recovery.
struct RebootRecoveryConfirmation {
    const char* title;
    const char* action;
    const char* message;
    static const RebootRecoveryConfirmation setup;
    static const RebootRecoveryConfirmation router;
};

// The status of a registered item, with the numbers of the system's own.
enum class RebootServiceStatus : long { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Resolves one daemon call exactly once: the reply, the call's failure and
// the time-out race; the first resumes the caller, the rest do nothing.
class RebootXPCCompletion {
public:
    explicit RebootXPCCompletion(Platform::Completion<std::string> continuation) : continuation(std::move(continuation)) {}
    void finish(const std::string& word);
    void fail();

private:
    std::mutex lock;
    std::optional<Platform::Completion<std::string>> continuation;
};

class MacRebootRecovery : public RouterMappingKeeper, public std::enable_shared_from_this<MacRebootRecovery> {
public:
    static constexpr const char* configurationKey = "rebootRecovery.configuration";
    static constexpr const char* endpointKey = "rebootRecovery.endpoint";
    static constexpr const char* portKey = "rebootRecovery.port";
    static constexpr const char* mappingKey = "rebootRecovery.mapping";
    static constexpr const char* unit = "zorvik-reboot-helper.service";
    static constexpr double daemonTimeout = 10.0;

    enum class DaemonCall { status, configureOn, configureOff };

    // The notices an operation ends with.
    struct Notices {
        static const char* const wrongFolder;
        static const char* const approveService;
        static const char* const setupReady;
        static const char* const reapproveToRestore;
        static const char* const restoreUnconfirmed;
        static const char* const checkAgain;
        static const char* const turnedOff;
        static const char* const addressReady;
    };

    static std::shared_ptr<MacRebootRecovery> create(RebootRecoveryServices services = {});
    MacRebootRecovery(const MacRebootRecovery&) = delete;
    MacRebootRecovery& operator=(const MacRebootRecovery&) = delete;
    ~MacRebootRecovery() override;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> enabled{changes, false};
    Platform::Published<bool> busy{changes, false};
    Platform::Published<bool> approvalRequired{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};
    Platform::Published<std::string> endpoint{changes};
    Platform::Published<std::int64_t> port{changes, 22};
    Platform::UUID configurationID;
    bool setupRequested = false;
    // The daemon unit's ActiveState at the last refresh; none when unknown.
    std::optional<std::string> serviceActiveState;

    Platform::Task<void> refreshStatus();
    Platform::Task<void> enable();
    Platform::Task<void> disable();
    Platform::Task<void> prepareRouter();
    // Throws RebootRecoveryFailure setup and writes nothing when refused.
    void saveEndpoint();
    // Throws RebootRecoveryFailure setup unless recovery is on and the
    // profile passes its own check.
    RebootRecoveryProfile makeProfile(const Platform::Crypto::Ed25519PrivateKey& signingKey);
    std::optional<RebootRouterMapping> storedMapping() const;
    void storeMapping(const std::optional<RebootRouterMapping>& mapping);
    // "<type> <base64>" of /etc/ssh/ssh_host_<type>_key.pub, comment dropped; none when unusable.
    std::optional<std::string> readSSHHostKey(const std::string& type) const;
    // The reply word; throws RebootRecoveryFailure setup on a failed call or after 10 s.
    Platform::Task<std::string> callDaemon(DaemonCall kind);

    // The daemon unit and the application's login item.
    RebootServiceStatus serviceStatus() const;
    RebootServiceStatus loginItemStatus() const;
    std::filesystem::path loginItemPath() const;
    // What the application's login item runs: the installed application with "app"; none without an install record.
    std::optional<std::string> loginItemCommand() const;
    bool gateOpen() const;

    void keepRouterMapping(const RebootRouterMapping& mapping) override { storeMapping(mapping); }

private:
    explicit MacRebootRecovery(RebootRecoveryServices services);
    Platform::UserDefaults& defaults() const;
    bool hasArgument(const std::string& argument) const;
    bool runsFromInstalledPlace() const;
    // Throws RebootRecoveryFailure setup on a failed write.
    void registerLoginItem();
    Platform::Task<void> enableFailed(std::string description);

    RebootRecoveryServices services_;
};

} // namespace Kaldrevian
