#pragma once
#include "Platform/Core/Published.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform { class UserDefaults; }
namespace Platform::Session { class PowerSourceObservation; }

namespace Kaldrevian {

class PowerDaemonConnection;

// What the closed-lid controller reaches.
struct ClosedDisplayServices {
    Platform::UserDefaults* defaults = nullptr; // null: the standard defaults
    std::filesystem::path daemonSocket;         // empty: /run/zorvik/power-helper.sock
    std::optional<std::string> systemBus;       // UPower and systemd; none: the system bus
    // Calls the function each time the application becomes active while the
    // token lives; empty: nothing is observed.
    std::function<std::shared_ptr<void>(std::function<void()>)> observeActivation;
};

// Keeps a closed-lid laptop that hosts remote access awake while it is
// charging: asks the power daemon (the systemd unit zorvik-power-helper)
// for a sleep lease, renews it every 3 s while every condition holds, ends it
// as soon as one fails, and keeps asking for the previous sleep setting to be
// restored, with a back-off, while that is not confirmed. Main actor only.
class MacClosedDisplayController : public std::enable_shared_from_this<MacClosedDisplayController> {
public:
    static constexpr const char* enabledKey = "host.closedDisplayEnabled";
    static constexpr const char* unit = "zorvik-power-helper.service";
    static constexpr const char* registrationName = "power-helper";
    // What an administrator runs where the system has no approval settings to open.
    static constexpr const char* approvalCommand = "as root: systemctl enable --now zorvik-power-helper.service";

    enum class Operation { begin, renew, end, recover };
    static const char* name(Operation operation);
    enum class LeaseStatus { on, off, powerRequired, conflict, restorePending, failed, expired, unknown };
    // The reply word, matched exactly.
    static LeaseStatus leaseStatus(const std::string& word);
    struct Activation {
        bool attempted = false;
        bool retried = false;
        bool operator==(const Activation&) const = default;
    };
    // Delays of the recover requests; there is no fourth.
    static constexpr double recoveryDelays[3] = {2, 5, 12};

    using Services = ClosedDisplayServices;
    static std::shared_ptr<MacClosedDisplayController> create(Services services = {});
    ~MacClosedDisplayController();
    MacClosedDisplayController(const MacClosedDisplayController&) = delete;
    MacClosedDisplayController& operator=(const MacClosedDisplayController&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> enabled{changes, true};
    Platform::Published<bool> powered{changes, false};
    Platform::Published<bool> active{changes, false};
    Platform::Published<bool> showsProgress{changes, false};
    Platform::Published<bool> restorationUnconfirmed{changes, false};
    Platform::Published<bool> approvalRequired{changes, false};
    Platform::Published<bool> installed{changes, false};
    Platform::Published<bool> preparingUpdate{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};
    Platform::Published<std::optional<std::string>> registrationFailure{changes};

    // Where the system's approval settings would open: told the command an
    // administrator runs instead.
    std::function<void(const std::string& command)> onApprovalSettings;

    std::optional<Operation> operationInFlight() const { return operationInFlight_; }
    bool remoteAccess() const { return remoteAccess_; }
    Activation activation() const { return activation_; }
    int recoveryAttempt() const { return recoveryAttempt_; }
    bool recoveryScheduled() const { return recoveryTask_.isValid(); }
    bool connected() const { return bool(connection_); }

    void refresh();
    void evaluatePower();
    bool canActivate() const;
    void activateIfNeeded();
    void setRemoteAccess(bool on);
    void setEnabled(bool on);
    // The Part's register(openSettings:).
    void registerDaemon(bool openSettings);
    void retryRestore();
    Platform::Task<bool> prepareForUpdate();
    void scheduleRecovery();

private:
    explicit MacClosedDisplayController(Services services);
    void start();
    long serviceStatus() const;
    void stop(std::optional<std::string> text);
    void send(Operation operation);
    void handleReply(const std::string& word, const Platform::UUID& id, Operation operation);
    void daemonUnavailable();
    void resetConnection();
    void cancelRecovery();
    void openApprovalSettings();
    void setInFlight(std::optional<Operation> operation);

    Services services_;
    std::shared_ptr<PowerDaemonConnection> connection_;
    std::unique_ptr<Platform::Session::PowerSourceObservation> power_;
    Platform::ScopedTimer timer_;
    Platform::UUID requestID_ = Platform::UUID::random();
    Platform::ScopedTimer timeout_;
    Platform::TaskHandle recoveryTask_;
    int recoveryAttempt_ = 0;
    std::optional<Operation> operationInFlight_;
    bool remoteAccess_ = false;
    bool approvalSettingsSaid_ = false; // the log says once that there is nothing to open
    Activation activation_;
    std::shared_ptr<void> activationObserver_;
};

} // namespace Kaldrevian
