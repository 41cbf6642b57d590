#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/XInput/XTestInjector.h"

namespace Kaldrevian {

RemoteInputExecutor::Services RemoteInputExecutor::defaultServices() {
    std::shared_ptr<Platform::XInput::XTestInjector> injector = Platform::XInput::XTestInjector::open();
    Services s;
    s.deliver = [injector](const Event& e) { if (injector) injector->post(e); };
    // One X server serves every process here, so a process target is the same server.
    s.deliverToProcess = [injector](const Event& e, std::int32_t) { if (injector) injector->post(e); };
    s.frontmostUTMProcess = [] { return std::optional<std::int32_t>(); };
    s.hardwareKeyDown = [injector](std::uint16_t key) { return injector && injector->isKeyDown(key); };
    s.sessionCanPost = [injector] { return bool(injector); };
    s.inputAccess = [injector] { return bool(injector); };
    s.cursorPosition = [injector]() -> std::optional<GlobalPoint> {
        if (!injector) return std::nullopt;
        auto p = injector->cursorPosition();
        if (!p) return std::nullopt;
        return GlobalPoint{p->first, p->second};
    };
    s.systemAccessibility = s.inputAccess;
    s.systemPostAccess = s.sessionCanPost;
    return s;
}

} // namespace Kaldrevian
