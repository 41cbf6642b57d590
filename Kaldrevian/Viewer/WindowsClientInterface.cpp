/*
 * Reaches the Windows client through one process-wide slot of maker functions. A controller or an
 * account bridge is built by calling its maker. When a needed maker is empty, the caller gets null
 * or nullopt and a single notice is logged. A bridge hands out account access on demand, and that
 * access carries the closure that lists devices. The scale choice stands apart and only writes
 * settings.
 */
#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"

#include <atomic>

namespace Kaldrevian {

namespace {
// Said once per process: the Windows client is not part of this build.
void noteNoWindowsClient() {
    static std::atomic<bool> said{false};
    // exchange sets the flag and returns its old value in one step, so of several threads arriving
    // together just one logs.
    if (said.exchange(true)) return;
    Platform::Log("com.telvorani.kaldrevian.agent", "MacViewerConnection")
        .notice("windows_client", {Platform::Log::pub("status", "unsupported here")});
}
} // namespace

WindowsClientMakers& WindowsClientMakers::slot() {
    static WindowsClientMakers makers;
    return makers;
}

// The access is taken by value so that the coroutine owns the closure while it is suspended in the
// await.
Platform::Task<std::vector<WindowsAccountDevice>> listWindowsAccountDevices(WindowsAccountAccess access) {
    if (!access.devices) throw Platform::Error("no Windows device list");
    co_return co_await access.devices();
}

// With "150" requested and "125" confirmed nothing is stored. Without a request, a confirmed
// preset updates the scale but leaves the original-size flag alone. Choosing the original size
// sets only the flag, so the last scale stays stored.
void WindowsDesktopScaleChoice::save(const std::optional<WindowsDesktopScaleChoice>& requested, Platform::UserDefaults& defaults,
                                     const std::string& scaleKey, const std::string& originalSizeKey,
                                     const std::optional<WindowsDesktopScaleChoice>& confirmed) {
    if (!confirmed) return;
    if (!requested) {
        if (confirmed->preset) defaults.set(scaleKey, Platform::Json::Value(*confirmed->preset));
        return;
    }
    if (requested->preset) {
        if (confirmed->preset != requested->preset) return;
        defaults.set(scaleKey, Platform::Json::Value(*confirmed->preset));
        defaults.set(originalSizeKey, Platform::Json::Value(false));
        return;
    }
    if (!confirmed->preset) defaults.set(originalSizeKey, Platform::Json::Value(true));
}

std::shared_ptr<WindowsConnectionController>
WindowsConnectionController::make(std::function<void(const std::string&)> localFailure) {
    auto& maker = WindowsClientMakers::slot().makeController;
    if (!maker) {
        noteNoWindowsClient();
        return nullptr;
    }
    return maker(std::move(localFailure));
}

std::optional<WindowsAccountBridge> WindowsAccountBridge::init(const std::shared_ptr<CloudAccount>& account) {
    if (!account || !account->isSignedIn() || !account->identity) return std::nullopt;
    // Both makers or neither: a bridge without a controller would start nothing.
    const auto& makers = WindowsClientMakers::slot();
    const auto& maker = makers.makeBridge;
    if (!maker || !makers.makeController) {
        noteNoWindowsClient();
        return std::nullopt;
    }
    return maker(account);
}

WindowsAccountAccess WindowsAccountBridge::makeAccess() const {
    // Tested first, so a bridge that is no longer live ends in cancellation and not in an error.
    if (!live) throw Platform::CancellationError();
    if (!accessMaker) throw Platform::Error("no Windows account access");
    return accessMaker();
}

} // namespace Kaldrevian
