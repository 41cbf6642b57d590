#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include <atomic>
#include <string>

namespace Kaldrevian {

Platform::Task<void> MacRebootRecovery::refreshStatus() {
    ++refreshes;
    static std::atomic<bool> said{false};
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "RebootRecovery");
    if (!said.exchange(true)) log.notice("reboot_recovery_unsupported", {Platform::Log::pub("state", std::string(capability))});
    co_return;
}

RebootRecoveryProfile MacRebootRecovery::recoveryProfile(const DeviceIdentity&) {
    throw Platform::Error("reboot recovery not set up");
}

bool isRebootRecoveryEnabled(const Platform::InfoPlist* plist) {
    const auto& p = plist ? *plist : Platform::InfoPlist::main();
    return p.boolean("ZorvikRebootRecoveryEnabled").value_or(false);
}

} // namespace Kaldrevian
