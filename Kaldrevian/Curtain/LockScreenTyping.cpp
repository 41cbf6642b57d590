#include "Kaldrevian/Curtain/LockScreenTyping.h"
#include "Platform/Core/Log.h"

#include <atomic>

namespace Kaldrevian {

namespace {
void sayUnsupported() {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    Platform::Log("com.telvorani.kaldrevian.agent", "RemoteUnlock")
        .notice("lock_screen_typing_unsupported", {Platform::Log::pub("capability", std::string(LockScreenTyping::capability))});
}
} // namespace

Platform::Task<LoginWindowTypingResult> LockScreenTyping::typeLoginWindowPassword(std::shared_ptr<const std::string>, Gates) {
    sayUnsupported();
    co_return LoginWindowTypingResult::sessionUnavailable;
}

bool LockScreenTyping::typeLiveLockKey(LiveLockInputKey, const std::optional<std::string>&) {
    sayUnsupported();
    return false;
}

bool LockScreenTyping::canBeginLiveLockInput() {
    sayUnsupported();
    return false;
}

} // namespace Kaldrevian
