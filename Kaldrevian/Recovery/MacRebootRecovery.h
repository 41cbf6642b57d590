#pragma once
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Platform/Core/Task.h"

namespace Platform { class InfoPlist; }

namespace Kaldrevian {

// The reboot-recovery client. The reboot daemon comes with the helper
// programs; until then a refresh has nothing to ask ("unsupported here").
class MacRebootRecovery {
public:
    static constexpr const char* capability = "unsupported here";
    virtual ~MacRebootRecovery() = default;
    int refreshes = 0;
    Platform::Task<void> refreshStatus();
    // The profile a viewer recovers this Mac with after a reboot; throws
    // while reboot recovery is not set up and running here (always, until
    // the reboot daemon exists).
    virtual RebootRecoveryProfile recoveryProfile(const DeviceIdentity& identity);
};

// The Boolean "ZorvikRebootRecoveryEnabled" of the property list; false when
// absent or not a Boolean. Null: the main property list.
bool isRebootRecoveryEnabled(const Platform::InfoPlist* plist = nullptr);

} // namespace Kaldrevian
