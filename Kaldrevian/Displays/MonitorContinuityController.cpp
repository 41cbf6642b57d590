#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {
namespace {
void sayUnsupportedOnce() {
    static std::atomic<bool> said{false};
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "MonitorContinuity");
    if (!said.exchange(true))
        log.notice("standby_display_unsupported", {Platform::Log::pub("state", std::string(MonitorContinuityController::capability))});
}
} // namespace

MonitorContinuityController::MonitorContinuityController(std::filesystem::path h) : helper(std::move(h)) {}

void MonitorContinuityController::setEnabled(bool on) {
    enabled = on;
    if (on) sayUnsupportedOnce();
}

// No operation is started: there is no standby display to refresh.
void MonitorContinuityController::requestRefresh() { refreshPending = enabled; }

void MonitorContinuityController::resumeAfterSleep() {
    suspended = false;
    policy = Policy{};
    generation = Platform::UUID::random();
    attempts = 0;
    requestRefresh();
}

Platform::Task<bool> MonitorContinuityController::offerStandby(bool, std::uint32_t, int, int) {
    sayUnsupportedOnce();
    co_return false;
}

} // namespace Kaldrevian
