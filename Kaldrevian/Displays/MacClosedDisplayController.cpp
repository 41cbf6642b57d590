#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include <atomic>

namespace Kaldrevian {
namespace {
const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "ClosedDisplay");
    return l;
}
void sayUnsupportedOnce() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        log().notice("closed_display_unsupported", {Platform::Log::pub("state", std::string(MacClosedDisplayController::capability))});
}
} // namespace

MacClosedDisplayController::MacClosedDisplayController(Platform::UserDefaults* defaults)
    : defaults_(defaults ? defaults : &Platform::UserDefaults::standard()) {
    if (auto stored = defaults_->boolean(enabledKey)) enabled = *stored;
}

void MacClosedDisplayController::setEnabled(bool on) {
    enabled = on;
    defaults_->set(enabledKey, Platform::Json::Value(on));
    if (on) sayUnsupportedOnce();
}

void MacClosedDisplayController::setRemoteAccess(bool on) {
    remoteAccess = on;
    if (enabled.get()) sayUnsupportedOnce();
}

Platform::Task<bool> MacClosedDisplayController::prepareForUpdate() {
    preparingUpdate = true;
    co_return true;
}

void MacClosedDisplayController::scheduleRecovery() {}
void MacClosedDisplayController::refresh() {}

} // namespace Kaldrevian
