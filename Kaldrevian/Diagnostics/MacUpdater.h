#pragma once
// The application's updater. No update feed or signing key is set up on this
// platform yet: the updater is never configured, and checking or installing
// logs once "update_check state=unsupported here" and does nothing else.
// Main actor.
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include <functional>
#include <optional>
#include <string>

namespace Kaldrevian {

enum class MacUpdateProbe { automatic, requested };

struct MacUpdateAvailability {
    std::optional<std::string> version; // present while an update is known
    std::optional<MacUpdateProbe> probe; // present while an update-information check runs
    bool operator==(const MacUpdateAvailability&) const = default;
};

// Decides whether a prepared update may be installed now. Its published
// fields notify the notifier it is made with (its updater's).
class UpdateInstallationGate {
public:
    explicit UpdateInstallationGate(Platform::ChangeNotifier& changes) : installing(changes), deferred(changes), notice(changes) {}
    Platform::Published<bool> installing;
    Platform::Published<bool> deferred;
    Platform::Published<std::optional<std::string>> notice;
    // Asked before installing; true defers the installation. Set by the application.
    std::function<bool()> blocked;
    // Awaited before the relaunch; false abandons the installation. Set by the application.
    std::function<Platform::Task<bool>()> prepare;
    void install();
};

class MacUpdater {
public:
    MacUpdater() = default;
    MacUpdater(const MacUpdater&) = delete;
    MacUpdater& operator=(const MacUpdater&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> configured{changes, false};
    Platform::Published<MacUpdateAvailability> availability{changes};
    Platform::Published<std::optional<std::string>> notice{changes};
    UpdateInstallationGate installation{changes};
    // Called when an update ends with an error. Set by the application.
    std::function<void()> recoverAfterFailure;

    // The installation gate's notice when set, else the updater's own.
    std::optional<std::string> displayedNotice() const;
    void checkForUpdates();
    // A background update-information check; skipped while unconfigured.
    void probeForUpdate(MacUpdateProbe kind);
};

} // namespace Kaldrevian
