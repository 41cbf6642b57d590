#include "Kaldrevian/Displays/MacLocalWakeService.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {

void MacLocalWakeService::start(Platform::ByteView) {
    static std::atomic<bool> said{false};
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "LocalWake");
    if (!said.exchange(true))
        log.notice("local_wake_unsupported", {Platform::Log::pub("state", std::string(capability))});
}

void MacLocalWakeService::stop() {
    listener.reset();
    registration.reset();
    name.reset();
}

} // namespace Kaldrevian
