#pragma once
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"

namespace Platform { class UserDefaults; }

namespace Kaldrevian {

// Closed-lid remote access. Keeping a closed-lid machine awake needs the power
// helper, which does not exist here: the controller stores the owner's switch
// and says that the feature is unsupported here; it never changes the
// system's sleep settings.
class MacClosedDisplayController {
public:
    static constexpr const char* enabledKey = "host.closedDisplayEnabled";
    static constexpr const char* capability = "unsupported here";

    // Null defaults: the standard user defaults.
    explicit MacClosedDisplayController(Platform::UserDefaults* defaults = nullptr);

    Platform::ChangeNotifier changes;
    Platform::Published<bool> enabled{changes, false};
    Platform::Published<bool> preparingUpdate{changes, false};
    bool remoteAccess = false;

    void setEnabled(bool on);
    void setRemoteAccess(bool on);
    // Nothing to restore: the stand-in never changed the sleep settings.
    Platform::Task<bool> prepareForUpdate();
    void scheduleRecovery();
    void refresh();

private:
    Platform::UserDefaults* defaults_;
};

} // namespace Kaldrevian
