#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Kaldrevian/Input/MacRemoteInputSourceSelector.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/X11/ActiveWindow.h"
#include "Platform/XInput/XTestInjector.h"

namespace Kaldrevian {

using Platform::Session::LockStateService;
using Platform::Session::ScreenLockState;
using Platform::XInput::XTestInjector;

// Virtual-machine viewers, by the WM_CLASS class their windows carry: QEMU's
// own window (GTK, program name "qemu"), virt-viewer and remote-viewer.
const std::vector<std::string>& RemoteInputExecutor::guestWindowClasses() {
    static const std::vector<std::string> classes = {"Qemu", "Virt-viewer", "Remote-viewer"};
    return classes;
}

std::optional<std::int32_t> RemoteInputExecutor::guestProcess(const std::optional<Platform::X11::ActiveWindow>& active) {
    if (!active || !active->windowClass || !active->pid) return std::nullopt;
    for (const auto& c : guestWindowClasses())
        if (*active->windowClass == c) return active->pid;
    return std::nullopt;
}

RemoteInputExecutor::Services RemoteInputExecutor::defaultServices() {
    return defaultServices(std::shared_ptr<XTestInjector>(XTestInjector::make()), LockStateService::shared());
}

RemoteInputExecutor::Services RemoteInputExecutor::defaultServices(std::shared_ptr<XTestInjector> injector,
                                                                   std::shared_ptr<LockStateService> lockState,
                                                                   const std::string& displayName) {
    Services s;
    auto selector = std::make_shared<MacRemoteInputSourceSelector>(MacRemoteInputSourceSelector::desktopSystem(displayName));
    s.toggleInputSource = [selector] { return selector->toggle(); };
    s.inputSourceSnapshot = [selector]() -> std::optional<Services::InputSource> {
        auto snap = selector->snapshot();
        if (!snap) return std::nullopt;
        return Services::InputSource{snap->id, snap->name, snap->language};
    };
    s.deliver = [injector](const Event& e) { return injector && injector->post(e); };
    // One X server serves every process here, so a process target is the same server.
    s.deliverToProcess = [injector](const Event& e, std::int32_t) { if (injector) injector->post(e); };
    // Asked on every key press: watched, so it costs no round trip while the focus stays.
    auto activeWindow = std::make_shared<Platform::X11::ActiveWindowWatch>(
        displayName.empty() ? std::nullopt : std::optional<std::string>(displayName));
    s.frontmostGuestProcess = [activeWindow] { return guestProcess(activeWindow->current()); };
    // The keys held on the host itself: XTEST presses change the server's key
    // state too, so the injector's own are left out.
    s.hardwareKeyDown = [injector](std::uint16_t key) { return injector && injector->isKeyHeldElsewhere(key); };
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
