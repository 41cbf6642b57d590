#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Platform/Core/Log.h"
#include <atomic>
#include <string>

namespace Kaldrevian {
namespace {
const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "Curtain");
    return l;
}
} // namespace

std::set<std::uint32_t> MonitorCurtain::cover(const std::vector<Frame>&) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log().notice("curtain_unsupported", {Platform::Log::pub("state", std::string(capability))});
    return {};
}

void MonitorCurtain::reveal() { revealed = true; }
void MonitorCurtain::uncover() { revealed = false; }

ScreenLockSource standInScreenLockSource() {
    return [] {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            log().notice("screen_lock_state_not_observed", {Platform::Log::pub("state", std::string("unsupported here"))});
        return 0;
    };
}

int screenLockState(const ScreenLockSource& source) {
    if (!source) return 2;
    int state = source();
    return state == 0 || state == 1 ? state : 2;
}

} // namespace Kaldrevian
