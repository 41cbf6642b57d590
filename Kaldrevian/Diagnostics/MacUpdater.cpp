#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {

namespace {
void sayUnsupportedOnce() {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    Platform::Log("com.telvorani.kaldrevian", "Updater").notice("update_check", {Platform::Log::pub("state", "unsupported here")});
}
} // namespace

void UpdateInstallationGate::install() { sayUnsupportedOnce(); }

std::optional<std::string> MacUpdater::displayedNotice() const {
    if (installation.notice.get()) return installation.notice.get();
    return notice.get();
}

void MacUpdater::checkForUpdates() { sayUnsupportedOnce(); }

void MacUpdater::probeForUpdate(MacUpdateProbe) {
    // Never configured here, so every probe is skipped.
    if (!configured.get()) return;
    sayUnsupportedOnce();
}

} // namespace Kaldrevian
