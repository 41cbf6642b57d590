#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/XInput/XTestInjector.h"

namespace Kaldrevian {

using Platform::Session::LockStateService;
using Platform::Session::ScreenLockState;
using Platform::XInput::XTestInjector;

RemoteInputExecutor::Services RemoteInputExecutor::defaultServices() {
    return defaultServices(std::shared_ptr<XTestInjector>(XTestInjector::make()), LockStateService::shared());
}

RemoteInputExecutor::Services RemoteInputExecutor::defaultServices(std::shared_ptr<XTestInjector> injector,
                                                                   std::shared_ptr<LockStateService> lockState) {
    Services s;
    s.deliver = [injector](const Event& e) { return injector && injector->post(e); };
    // One X server serves every process here, so a process target is the same server.
    s.deliverToProcess = [injector](const Event& e, std::int32_t) { if (injector) injector->post(e); };
    s.frontmostUTMProcess = [] { return std::optional<std::int32_t>(); };
    s.hardwareKeyDown = [injector](std::uint16_t key) { return injector && injector->isKeyDown(key); };
    // Posting needs a reachable X server and an unlocked screen. Where logind
    // cannot tell, an active X screen saver counts as locked.
    s.sessionCanPost = [injector, lockState] {
        if (!injector || !injector->available()) return false;
        const auto state = lockState ? lockState->screenLockState() : ScreenLockState::notDetermined;
        if (state == ScreenLockState::locked) return false;
        if (state == ScreenLockState::notDetermined && injector->screenSaverActive()) return false;
        return true;
    };
    // Access to post at all: the X server with XTEST answers.
    s.inputAccess = [injector] { return injector && injector->available(); };
    s.cursorPosition = [injector]() -> std::optional<GlobalPoint> {
        if (!injector) return std::nullopt;
        auto p = injector->cursorPosition();
        if (!p) return std::nullopt;
        return GlobalPoint{p->first, p->second};
    };
    s.systemAccessibility = s.inputAccess;
    s.systemPostAccess = s.inputAccess;
    return s;
}

} // namespace Kaldrevian
