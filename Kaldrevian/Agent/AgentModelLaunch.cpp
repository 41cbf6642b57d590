#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian {

using Platform::Log;

namespace {
constexpr const char* restorePendingStatus = "저장된 연결 설정을 기다리고 있어요. 기존 로그인과 권한은 유지됩니다.";

std::int32_t keychainStatus(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const IdentityError& error) {
        return error.kind() == IdentityError::Kind::keychain ? error.status() : 0;
    } catch (...) {
        return 0;
    }
}
} // namespace

Platform::Task<void> AgentModel::launch() {
    const bool codeEnabled = codeAccessEnabled();
    const bool locked = screenLockState() == 1;
    connectionStartupLogger.notice("host_boot", {Log::pub("start_on_launch", startSharingOnLaunch_),
                                                 Log::pub("unattended", unattended_),
                                                 Log::pub("preferences_pending", hostCredentialsPending),
                                                 Log::pub("signed_in", cloud->isSignedIn()),
                                                 Log::pub("screen", screenAllowed.get()),
                                                 Log::pub("code_enabled", codeEnabled), Log::pub("locked", locked)});
    if (startSharingOnLaunch_) runHostRecovery();
    if (codeEnabled && !locked) startCodeConnectionIfPossible();
    co_return;
}

void AgentModel::refreshAccountAtStart() {
    if (!cloud || !cloud->isSignedIn()) return;
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        auto refreshing = m->refreshAccountState();
        m.reset();
        std::string failure;
        try {
            co_await std::move(refreshing);
        } catch (const Platform::CancellationError&) {
            co_return;
        } catch (const Platform::Error& e) {
            failure = e.localizedDescription();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        m = weak.lock();
        if (!m) co_return;
        // Not shown: the owner's own refresh says it when asked for.
        if (!failure.empty()) m->connectionStartupLogger.notice("host_start_account_refresh_failed", {Log::pub("error", failure)});
        else m->startAccountPublication();
    }(weak_from_this()));
}

void AgentModel::runHostRecovery() {
    auto blocked = [this] {
        const auto& r = hostRecovery.get();
        return !r.requested || (r.sleeping && !r.backgroundNetworkAvailable);
    };
    auto setupHolds = [this] { return firstSetup().active && !firstSetup().prerequisitesReady; };
    // 1-3.
    if (blocked()) return;
    if (preparingUpdate || checkingScreenPermission.get()) return;
    if (setupHolds()) return;
    // 4.
    if (hostRecoveryTask) hostRecoveryTask->cancel();
    hostRecoveryTask.reset();
    if (!busy.get()) {
        // 6-9.
        restoreStoredState();
        if (setupHolds()) return;
        cloud->restoreCredential();
        if (!hostRecovery.get().sleeping) refreshPermissions();
        // 10.
        connectionStartupLogger.notice(
            "host_recovery",
            {Log::pub("preferences_pending", hostCredentialsPending), Log::pub("identity", identity.has_value()),
             Log::pub("signed_in", cloud->isSignedIn()), Log::pub("unattended", unattended_),
             Log::pub("screen", screenAllowed.get()), Log::pub("restart_required", permissionRestartRequired.get()),
             Log::pub("sharing", sharing.get())});
        if (!hostCredentialsPending) {
            // 12.
            if (blocked()) return;
            if (!screenCaptureVerified.get()) {
                status = std::string("홈에서 화면 캡처 확인을 마쳐 주세요.");
                return;
            }
            // 13.
            bool skipToRetry = false;
            if (!hostRecovery.get().sleeping && resumeAfterWake && codeAccessEnabled() && !cloud->isSignedIn()) {
                if (screenAllowed.get() && accessibilityAllowed.get() && !permissionRestartRequired.get()) {
                    Platform::spawn(resumeCodeConnection(weak_from_this()));
                    return;
                }
                skipToRetry = true;
            }
            if (!skipToRetry) {
                // 14.
                if (!cloud->isSignedIn()) return;
                if (hostAccountPublished.get() && accountConnection->running.get()) return;
                if (identity && screenAllowed.get() && !permissionRestartRequired.get()) {
                    if (sharing.get()) startAccountPublication();
                    else startSharing(false);
                }
            }
        }
    }
    // 15.
    scheduleHostRecovery();
}

void AgentModel::scheduleHostRecovery() {
    const auto& r = hostRecovery.get();
    if (!r.requested) return;
    if (r.sleeping && !r.backgroundNetworkAvailable) return;
    if (preparingUpdate || hostRecoveryTask) return;
    constexpr int last = int(std::size(hostRecoveryDelays)) - 1;
    const double delay = hostRecoveryDelays[std::min(std::max(hostRecoveryAttempt, 0), last)];
    hostRecoveryAttempt += 1;
    hostRecoveryTask = Platform::spawn([](std::weak_ptr<AgentModel> weak, double seconds) -> Platform::Task<void> {
        // A cancelled sleep throws CancellationError, which ends the task silently.
        co_await sleepOnContinuousClock(Platform::seconds(seconds));
        // Named first: g++ 12 miscompiles a co_await inside an if condition here.
        const bool cancelled = co_await Platform::isCancelled();
        if (cancelled) co_return;
        auto m = weak.lock();
        if (!m) co_return;
        m->hostRecoveryTask.reset();
        m->runHostRecovery();
    }(weak_from_this(), delay));
}

Platform::Task<void> AgentModel::resumeCodeConnection(std::weak_ptr<AgentModel> weak) {
    if (auto m = weak.lock()) {
        auto start = m->startCodeConnection();
        m.reset();
        co_await std::move(start);
    }
    auto m = weak.lock();
    if (!m) co_return;
    if (m->codeAccessListening()) m->resumeAfterWake = false;
    else m->scheduleHostRecovery();
}

void AgentModel::startCodeConnectionIfPossible() {
    if (hostRecovery.get().sleeping || !codeAccessEnabled() || codeAccessListening() || !canStartCodeConnection()) return;
    if (!screenAllowed.get() || !screenCaptureVerified.get() || !accessibilityAllowed.get() ||
        permissionRestartRequired.get())
        return;
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        auto start = m->startCodeConnection();
        m.reset();
        co_await std::move(start);
    }(weak_from_this()));
}

void AgentModel::restoreStoredState() {
    if (!hostCredentialsPending) return;
    std::optional<DeviceIdentity> loaded;
    std::map<std::string, SessionCapabilities> grants;
    std::map<std::string, std::string> approved;
    Preferences preferences;
    bool newInstallation = false;
    MacFirstSetupState setup = firstSetup();
    try {
        // 1.
        const bool keyAbsent = identityExistedBeforeAccount ? !*identityExistedBeforeAccount
                                                            : !keychain().read(DeviceIdentity::account).has_value();
        // 2.
        if (auto data = keychain().read("cloud-viewer-grants"))
            grants = Wire::decodeValue<std::map<std::string, SessionCapabilities>>(Platform::Json::parse(*data));
        if (auto data = keychain().read("approved-viewers"))
            approved = Wire::decodeValue<std::map<std::string, std::string>>(Platform::Json::parse(*data));
        auto stored = keychain().read(Preferences::account);
        // 3, 4.
        if (stored) {
            preferences = Preferences::decode(*stored);
        } else if ((setup.active || keyAbsent) && !setup.completed) {
            // A preview run stores the defaults but starts no first-run flow.
            if (!setup.active && !hasArgument("--ui-preview")) {
                setup.active = true;
                setFirstSetup(setup);
            }
            preferences = Preferences{true, true, true, false, true, true, std::nullopt};
            storePreferences(preferences);
            newInstallation = true;
        } else {
            preferences = Preferences{false, false, true, false, true, false, std::nullopt};
        }
        // 5.
        loaded = DeviceIdentity::load(keychain());
    } catch (const std::exception&) {
        status = std::string(restorePendingStatus);
        connectionStartupLogger.notice("host_restore_pending",
                                       {Log::pub("keychain_status", keychainStatus(std::current_exception()))});
        return;
    }
    // 6: the setters must not persist what is being restored.
    const bool wasReady = preferencesReady;
    preferencesReady = false;
    identity = loaded;
    cloudGrants = std::move(grants);
    approvedKeys = std::move(approved);
    setAllowControl(preferences.control);
    setAllowClipboard(preferences.clipboard);
    unattended_ = preferences.unattended;
    changes.notify();
    setStartSharingOnLaunch(preferences.startSharing);
    setKeepMacAwake(preferences.keepAwake);
    setIdleCaptureMinutes(normalizedIdleCaptureMinutes(preferences.idleCaptureMinutes));
    preferencesReady = wasReady;
    // 7.
    hostCredentialsPending = false;
    isNewHostInstallation = newInstallation;
    // 8.
    if (!newInstallation && !firstSetup().active && !defaults().value(MacClosedDisplayController::enabledKey)) {
        try {
            closedDisplay->setEnabled(false);
        } catch (const std::exception& e) {
            connectionStartupLogger.error("defaults_write_failed", {Log::pub("what", std::string("host.closedDisplayEnabled")),
                                                                    Log::pub("reason", std::string(e.what()))});
        }
    }
    // 9.
    if (wasReady) {
        auto intent = hostRecovery.get();
        intent.requested = startSharingOnLaunch_;
        hostRecovery = intent;
        if (newInstallation && !defaults().value("media.wholeMacRead")) setAllowMacFileRead(true);
        restoreFilePreferences();
    }
}

void AgentModel::refreshPermissions() {
    // 1, 2.
    bool screen = environment.screenCapturePreflight();
    if (!screen) screen = captureActive.get();
    const bool accessibility = environment.inputPostingAvailable();
    // 3.
    if (permissionsInitialized) {
        if (!screenAllowed.get() && screen) permissionSetup.markScreenVisited();
        if (!accessibilityAllowed.get() && accessibility) permissionSetup.markAccessibilityVisited();
    }
    // 4.
    screenAllowed = screen;
    if (!screen && !checkingScreenPermission.get()) {
        setScreenCaptureVerified(false);
        captureSetupProof.invalidate(); // an owed check stays owed
    }
    // 5.
    accessibilityAllowed = accessibility;
    permissionsInitialized = true;
    updatePermissionRestartReadiness();
}

void AgentModel::configureAssistance() {
    std::weak_ptr<AgentModel> weak = weak_from_this();
    auto forward = [weak] {
        if (auto m = weak.lock()) m->changes.notify();
    };
    assistanceObservations = {assistanceConnection->changes.observe(forward), assistanceViewer->changes.observe(forward)};
    assistanceConnection->available = [weak] {
        auto m = weak.lock();
        return m && m->assistanceAvailable();
    };
    assistanceConnection->assistanceApprovalAllowed = [weak] {
        auto m = weak.lock();
        return m && m->assistanceApprovalAllowed();
    };
    assistanceConnection->onConnection = [weak](Connection c) {
        auto m = weak.lock();
        if (!m || !c) return;
        m->manual = c;
        m->assistanceManual = c;
        m->installManualClosures(c, false);
    };
    assistanceConnection->sessionEndsWithin = [weak]() -> std::optional<double> {
        auto m = weak.lock();
        return m ? m->sessionEndsWithin() : std::nullopt;
    };
    assistanceConnection->onDisconnect = [weak] {
        if (auto m = weak.lock()) m->endSession("연결 종료", std::nullopt);
    };
    assistanceConnection->onAssistanceEnded = [weak](const std::string& text) {
        auto m = weak.lock();
        if (m && !m->manual.get() && !m->session) m->endAssistance(text);
    };
    assistanceViewer->canConnect = [weak] {
        auto m = weak.lock();
        return m && m->canConnectAsViewer();
    };
}

Platform::Task<void> AgentModel::onAccountChange(std::weak_ptr<AgentModel> weak) {
    auto m = weak.lock();
    if (!m) co_return;
    m->assistanceViewer->bindAccount(m->cloud);
    m->environment.reports.update(m->cloud);
    m->startAccountPublication();
    m->runHostRecovery();
    m->updateLocalNetworkWake();
}

} // namespace Kaldrevian
