// Proving that capture works with a short test capture, remembered in the
// user defaults; the permission requests (X11 has neither a screen-recording
// permission nor a trust prompt, so they only record the request); the
// reopening of the program; and the one-step switch to unattended access.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/Process/Relauncher.h"

#include <cstdlib>

namespace Kaldrevian {

using Platform::Log;

namespace {
const Platform::Log& permissionLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "Permissions");
    return log;
}

Platform::Task<void> runSetupProbe() {
    auto probe = ScreenCaptureSetupProbe::create();
    co_await probe->run();
}
} // namespace

// The agent window calls this as its restart-state refresh.
void AgentModel::updatePermissionRestartReadiness() {
    const bool current = permissionSetup.isCurrentLaunch();
    permissionRestartRequired = current;
    permissionSetupReadyToRestart = current && (permissionSetup.screenVisited || screenAllowed.get()) &&
                                    (permissionSetup.accessibilityVisited || accessibilityAllowed.get());
}

void AgentModel::resumePendingCaptureVerification() {
    if (checkingScreenPermission.get()) return;
    if (captureSetupProof.isPending()) verifyScreenCapture();
    else if (permissionSettingsPending && !screenCaptureVerified.get()) verifyScreenCapture();
    else {
        permissionSettingsPending = false;
        refreshPermissions();
    }
    startCodeConnectionIfPossible();
}

void AgentModel::verifyScreenCapture() {
    // 1, 2.
    if (checkingScreenPermission.get()) return;
    if (captureActive.get()) {
        refreshPermissions();
        screenCaptureCheckNotice = screenCaptureVerified.get()
                                       ? std::nullopt
                                       : std::optional<std::string>(Platform::localized("화면 전송을 마친 뒤 캡처를 확인하세요."));
        return;
    }
    // 3.
    const bool activity = busy.get() || session || manual.get() || cloudPipe || savedConnection->pending.get() ||
                          accountConnection->pending.get() || assistanceConnection->pending.get() ||
                          assistanceStarting.get() || assistanceViewer->presented.get() || preparingUpdate;
    if (activity) {
        screenCaptureCheckNotice = Platform::localized("연결 또는 작업을 마친 뒤 캡처를 확인하세요.");
        return;
    }
    // 4-7.
    const bool expectPermission =
        screenPermissionRequested.get() || screenAllowed.get() || captureSetupProof.isPending();
    checkingScreenPermission = true;
    if (expectPermission) {
        setScreenCaptureVerified(false);
        captureSetupProof.markPending();
    }
    permissionSettingsPending = false;
    screenCaptureCheckNotice = std::nullopt;
    // 8.
    permissionRefreshTask = Platform::spawn([](std::weak_ptr<AgentModel> weak, bool expect) -> Platform::Task<void> {
        if (!weak.lock()) co_return;
        std::exception_ptr failure;
        bool cancelled = false;
        try {
            co_await Platform::sleep(Platform::milliseconds(650));
        } catch (...) {
            failure = std::current_exception();
        }
        auto m = weak.lock();
        if (!m) co_return;
        if (!failure) {
            m->refreshPermissions();
            if (!expect) {
                m->setScreenCaptureVerified(false);
                m->captureSetupProof.invalidate();
                m->finishCaptureVerification();
                co_return;
            }
            if (m->captureLockState() != 0) {
                m->captureSetupProof.clear();
                m->setScreenCaptureVerified(false);
                m->screenCaptureCheckNotice = Platform::localized("Mac 잠금을 해제한 뒤 캡처를 확인하세요.");
                m->finishCaptureVerification();
                co_return;
            }
            auto probe = m->captureProbe ? m->captureProbe() : runSetupProbe();
            m.reset();
            try {
                co_await std::move(probe);
            } catch (...) {
                failure = std::current_exception();
            }
            cancelled = co_await Platform::isCancelled();
            m = weak.lock();
            if (!m) co_return;
            if (!failure && !cancelled) {
                m->screenAllowed = true;
                m->setScreenCaptureVerified(true);
                m->captureSetupProof.markVerified();
                m->screenPermissionNeedsRestart = false;
                m->finishCaptureVerification();
                co_return;
            }
        }
        // 6.
        m->setScreenCaptureVerified(false);
        m->captureSetupProof.clear();
        m->screenPermissionNeedsRestart = !m->environment.screenCapturePreflight();
        std::optional<std::string> notice;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const Platform::CancellationError&) {
                notice.reset();
            } catch (const Platform::Error& e) {
                notice = e.localizedDescription();
            } catch (const std::exception& e) {
                notice = std::string(e.what());
            }
        }
        m->screenCaptureCheckNotice = notice;
        m->finishCaptureVerification();
    }(weak_from_this(), expectPermission));
}

void AgentModel::finishCaptureVerification() {
    checkingScreenPermission = false;
    permissionRefreshTask.reset();
    updatePermissionRestartReadiness();
    if (screenCaptureVerified.get()) {
        runHostRecovery();
        startCodeConnectionIfPossible();
    }
}

void AgentModel::requestScreenRecordingPermission() {
    if (checkingScreenPermission.get()) return;
    if (!screenAllowed.get()) {
        permissionSetup.markScreenVisited();
        updatePermissionRestartReadiness();
    }
    screenPermissionNeedsRestart = false;
    screenPermissionRequested = true;
    captureSetupProof.markPending();
    setScreenCaptureVerified(false);
    screenCaptureCheckNotice = std::nullopt;
    permissionSettingsPending = true;
    // The X server grants capture to every client: there is nothing to ask.
    permissionLog().notice("screen_capture_access_requested", {Log::pub("prompt", std::string("unsupported here"))});
    refreshPermissions();
}

void AgentModel::requestAccessibilityPermission() {
    if (!accessibilityAllowed.get()) {
        permissionSetup.markAccessibilityVisited();
        updatePermissionRestartReadiness();
    }
    permissionSettingsPending = true;
    permissionLog().notice("accessibility_trust_requested", {Log::pub("prompt", std::string("unsupported here"))});
    openSecuritySettings("Privacy_Accessibility");
    refreshPermissions();
}

void AgentModel::relaunchApp() {
    if (hasActiveConnection() || checkingScreenPermission.get() || permissionRestartInProgress.get()) return;
    permissionRestartInProgress = true;
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        auto preparing = m->prepareForUpdate();
        m.reset();
        const bool prepared = co_await std::move(preparing);
        m = weak.lock();
        if (!m) co_return;
        if (!prepared) {
            m->permissionRestartInProgress = false;
            co_return;
        }
        m->permissionRestartNotice = Platform::localized("앱을 다시 열고 있어요…");
        const bool started = m->relauncher ? m->relauncher() : Platform::Process::Relauncher::relaunch();
        if (started) {
            if (m->terminate) m->terminate();
            else std::exit(0);
            co_return;
        }
        m->permissionRestartInProgress = false;
        m->permissionRestartNotice = Platform::localized("다시 열기를 준비하지 못했어요. 잠시 후 다시 시도해 주세요.");
        m->resumeAfterUpdate();
    }(weak_from_this()));
}

void AgentModel::enableUnattendedAccess() {
    if (busy.get() || checkingScreenPermission.get() || permissionRestartRequired.get() || !screenAllowed.get() ||
        !screenCaptureVerified.get() || !accessibilityAllowed.get() || !cloud->isSignedIn())
        return;
    setAllowControl(true);
    setUnattended(true);
    if (!sharing.get()) startSharing(false);
}

} // namespace Kaldrevian
