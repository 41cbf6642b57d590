#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Input/OwnerGamepadUpdater.h"
#include "Kaldrevian/Curtain/LockScreenTyping.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Input/RemoteGamepadExecutor.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Rendezvous/CloudSignalPipe.h"
#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/ThreadPriority.h"
#include <algorithm>
#include <unistd.h>

namespace Kaldrevian {

using Platform::Log;

namespace {

// Each observer and closure holds the model weakly and does nothing once it is gone.
// Construction never throws: a failing write of the defaults is logged and
// the value in memory stands.
template <class F> void absorb(const Log& log, const char* what, F f) {
    try {
        f();
    } catch (const std::exception& e) {
        log.error("defaults_write_failed", {Log::pub("what", std::string(what)), Log::pub("reason", std::string(e.what()))});
    }
}

template <class F> auto weakly(const std::shared_ptr<AgentModel>& model, F f) {
    return [weak = std::weak_ptr<AgentModel>(model), f = std::move(f)](auto&&... args) {
        if (auto m = weak.lock()) f(*m, std::forward<decltype(args)>(args)...);
    };
}
} // namespace

AgentModel::AgentModel(Environment env) : environment(std::move(env)) { environment.complete(); }

AgentModel::~AgentModel() {
    // The recovery tasks hold the model only weakly: a retry asleep for up to
    // a minute would outlive it, and the process's end or a test's would find
    // it still waiting. Cancelled, each ends at its next turn of the main actor.
    if (hostRecoveryTask) hostRecoveryTask->cancel();
    if (backgroundRecoveryTask) backgroundRecoveryTask->cancel();
    if (frameRecoveryCheck) frameRecoveryCheck->cancel();
    if (wakeReconciliation) wakeReconciliation->cancel();
}

Platform::UserDefaults& AgentModel::defaults() const { return *environment.defaults; }
KeychainSessionStore& AgentModel::keychain() const { return *environment.keychain; }

bool AgentModel::hasArgument(std::string_view argument) const {
    const auto& args = *environment.arguments;
    return std::find(args.begin(), args.end(), argument) != args.end();
}

std::shared_ptr<AgentModel> AgentModel::make(Environment env) {
    std::shared_ptr<AgentModel> model(new AgentModel(std::move(env)));
    model->construct();
    model->constructBody();
    // B19: the launch task runs when the main actor is next free.
    startTask([weak = std::weak_ptr<AgentModel>(model)]() -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        auto launching = m->launch();
        co_await std::move(launching);
    });
    return model;
}

SavedConnection::Services AgentModel::connectionServices() const {
    SavedConnection::Services s;
    auto* store = environment.keychain;
    s.readStore = [store](const std::string& a) { return store->read(a); };
    s.writeStore = [store](const Bytes& d, const std::string& a) { store->write(d, a); };
    s.removeStore = [store](const std::string& a) { store->remove(a); };
    s.makeIdentity = [store] { return DeviceIdentity::load(*store); };
    s.network = environment.connectionNetwork;
    s.client = environment.connectionClient;
    return s;
}

std::shared_ptr<SavedConnection> AgentModel::makeConnection(bool assistance, std::optional<std::string> storage) {
    auto s = connectionServices();
    s.makeCodeAccess = environment.makeCodeAccess;
    s.makeConnection = environment.makeDocumentConnection;
    return std::make_shared<SavedConnection>(true, assistance, std::move(storage), std::move(s));
}

void AgentModel::construct() {
    // 1.
    s1ReportStore = std::make_unique<S1ReportStore>(environment.s1ReportFolder, [](int fd) { return ::fsync(fd); });
    // 2.
    captureSetupProof = MacCaptureSetupProof{&defaults()};
    const std::string launchID = UUID::random().uuidString();
    permissionSetup.defaults = &defaults();
    permissionSetup.launchID = launchID;
    absorb(connectionStartupLogger, "permission_setup",
           [&] { permissionSetup = MacPermissionSetupProgress(defaults(), launchID); });
    ownerGamepadUpdater = OwnerGamepadUpdater::make();
    // 3, 4.
    closedDisplay = MacClosedDisplayController::create({&defaults(), environment.powerDaemonSocket, environment.powerSystemBus, {}});
    monitorContinuity = std::make_shared<MonitorContinuityController>(
        environment.bundle / "Contents/Helpers/KaldrevianDisplayHelper",
        MonitorContinuityController::systemSources(environment.displayBackend, environment.powerAndLid,
                                                   environment.observePower));
    // 5-8 hold their declared initial values. 7:
    desktopDisplayFit = std::make_shared<DesktopDisplayFit>(environment.displayBackend,
                                                            environment.bundle / "Contents/Helpers/KaldrevianDisplayHelper");
    if (environment.displayFitJournalFolder) {
        // A host that ended inside a fitted session gives that display its mode back first.
        desktopDisplayFit->journal = std::make_shared<DisplayModeJournal>(*environment.displayFitJournalFolder);
        if (environment.displayBackend) desktopDisplayFit->journal->recover(*environment.displayBackend);
    }
    // 9.
    curtain = environment.makeCurtain();
    lockScreenTyping = environment.makeLockScreenTyping();
    applyViewerDisplayFit = runDisplayFit;
    // 10.
    audioOutputIsolation = environment.makeAudioOutputCoordinator(environment.audioRoutingFolder);
    // 11.
    {
        auto v = defaults().boolean("host.allowLocalNetworkWake");
        allowLocalNetworkWake_ = v.value_or(true);
    }
    // 12 (empty), 13.
    {
        RebootRecoveryServices services;
        services.defaults = environment.defaults;
        services.infoPlist = environment.infoPlist;
        services.systemBus = environment.powerSystemBus;
        services.arguments = environment.arguments;
        rebootRecovery = MacRebootRecovery::create(std::move(services));
    }
    // 14.
    firstSetup_ = MacFirstSetupState::load(defaults());
    maintainMonitorContinuity_ = defaults().boolean("host.monitorContinuity").value_or(true);
    fileHeartbeatAt = Platform::uptimeSeconds();
    // 15.
    assistanceConnection = makeConnection(true, std::nullopt);
    assistanceConnection->status = std::string("코드를 만들면 상대 기기의 연결을 받을 수 있어요.");
    // 16. The viewer asks other computers by code at the same code service as this host's code.
    {
        auto s = connectionServices();
        s.makeCodeAccess = environment.makeCodeAccess;
        assistanceViewer = std::make_shared<MacAssistanceViewer>(std::move(s));
    }
    // 18, 19.
    savedConnection = makeConnection(false, std::nullopt);
    savedConnection->loadStoredRoute();
    accountConnection = makeConnection(false, std::string("direct-account-host-route-v1"));
    accountConnection->loadStoredRoute();
    // 21.
    queue = std::make_shared<Platform::DispatchQueue>("Quorrelix.capture");
    // The watched display's samples are user-interactive from the first (another display's queue is not).
    queue->async([] { Platform::runAsUserInteractive(); });
    capture = CaptureManager::create(queue);
    // 23: readiness is the model's.
    {
        auto services = environment.inputServices();
        std::weak_ptr<AgentModel> weak = weak_from_this();
        services.sessionCanPost = [weak] {
            auto m = weak.lock();
            return m && m->inputReady();
        };
        input = RemoteInputExecutor::make(nullptr, std::move(services));
    }
    // 24.
    frames = std::make_unique<CaptureForwarder>();
    // 25.
    hostCursorSampler = std::make_unique<HostCursorSampler>();
    hostRecovery = MacHostRecoveryIntent{};
    userMainDisplayID = environment.userMainDisplayID();
}

void AgentModel::constructBody() {
    // B1.
    MacFirstSetupState setup = firstSetup_.get();
    if (setup.active) {
        setup.prerequisitesReady = false;
        absorb(connectionStartupLogger, "first_setup", [&] { MacFirstSetupState::save(defaults(), setup); });
    }
    // B2.
    try {
        const bool keyPresent = keychain().read(DeviceIdentity::account).has_value();
        const bool preferencesPresent = keychain().read(Preferences::account).has_value();
        identityExistedBeforeAccount = keyPresent;
        if (!preferencesPresent && keyPresent && !setup.active && !setup.completed && !hasArgument("--ui-preview")) {
            setup.active = true;
            setup.completed = false;
            absorb(connectionStartupLogger, "first_setup", [&] { MacFirstSetupState::save(defaults(), setup); });
        }
    } catch (const std::exception&) {
        identityExistedBeforeAccount.reset();
    }
    // B3.
    auto cloudServices = environment.cloud;
    // Signing out forgets what the diagnostics keep for the account.
    if (!cloudServices.clearAccountData) cloudServices.clearAccountData = [] { OperationalDiagnostics::shared().clearAccountData(); };
    cloud = std::make_shared<CloudAccount>(!identityExistedBeforeAccount.has_value(), cloudServices);
    // B4.
    setFirstSetup(setup);
    // B5.
    audioOutputIsolation->onNoticeChanged = weakly(shared_from_this(), [](AgentModel& m) { m.sendSessionReady(); });
    // B6.
    if (!hasArgument("--ui-preview")) audioOutputIsolation->scheduleRecovery();
    // B7.
    auto& diagnostics = OperationalDiagnostics::shared();
    diagnostics.account = cloud;
    diagnostics.refreshOwner();
    diagnostics.startUploadWorker();
    // B8.
    environment.reports.update(cloud);
    // B9.
    setScreenCaptureVerified(captureSetupProof.isVerified());
    refreshPermissions();
    configureAssistance();
    restoreStoredState();
    {
        auto intent = hostRecovery.get();
        intent.requested = startSharingOnLaunch_;
        hostRecovery = intent;
    }
    // B10.
    {
        const auto stored = defaults().boolean("media.wholeMacRead");
        const bool value = stored ? *stored : (isNewHostInstallation.get() ? true : firstSetup().active);
        setAllowMacFileRead(value);
        if ((isNewHostInstallation.get() || firstSetup().active) && !defaults().value("media.wholeMacRead"))
            absorb(connectionStartupLogger, "media.wholeMacRead",
                   [&] { defaults().set("media.wholeMacRead", Platform::Json::Value(allowMacFileRead_)); });
        restoreFilePreferences();
        setCurtainOnConnect(defaults().boolean("host.curtainOnConnect").value_or(false));
    }
    // B11.
    {
        auto self = shared_from_this();
        curtain->onLocalDismiss = weakly(self, [](AgentModel& m) { m.setCurtain(false, 0, true); });
        curtain->onScreensChanged = weakly(self, [](AgentModel& m) {
            if (m.curtainDesired) m.setCurtain(true, 0, true);
        });
    }
    // B12.
    preferencesReady = true;
    Platform::spawn([](std::weak_ptr<MacRebootRecovery> weak) -> Platform::Task<void> {
        if (auto r = weak.lock()) co_await r->refreshStatus();
    }(rebootRecovery));
    // B13, B14.
    installPartClosures();
    // B15: every change after the first combined value.
    {
        struct Seen {
            std::optional<CloudCredential> credential;
            bool reauthentication = false;
        };
        auto seen = std::make_shared<Seen>(Seen{cloud->credential.get(), cloud->requiresReauthentication.get()});
        std::weak_ptr<AgentModel> weak = weak_from_this();
        std::weak_ptr<CloudAccount> weakCloud = cloud;
        accountRecoveryObservation = cloud->changes.observe([weak, weakCloud, seen] {
            auto c = weakCloud.lock();
            if (!c) return;
            if (c->credential.get() == seen->credential && c->requiresReauthentication.get() == seen->reauthentication)
                return;
            seen->credential = c->credential.get();
            seen->reauthentication = c->requiresReauthentication.get();
            Platform::spawn(onAccountChange(weak));
        });
    }
    // B16.
    hostNetworkMonitor = std::make_unique<MacHostNetworkMonitor>(
        weakly(shared_from_this(), [](AgentModel& m) { m.onHostNetworkRestored(); }), environment.networkPath);
    // B17.
    finderIsFrontmost = environment.isFileManager(environment.frontmostApplication());
    // B18.
    registerObservers();
}

void AgentModel::installPartClosures() {
    auto self = shared_from_this();
    localWakeService.onNotice = weakly(self, [](AgentModel& m, const std::optional<std::string>& text) {
        m.localNetworkWakeNotice = text;
    });
    std::weak_ptr<MonitorContinuityController> continuity = monitorContinuity;
    desktopDisplayFit->ownedStandbyDisplayID = [continuity]() -> std::optional<std::uint32_t> {
        auto c = continuity.lock();
        if (!c) return std::nullopt;
        return c->runningStandbyDisplayID();
    };
    desktopDisplayFit->offerStandbyMode = [continuity](std::uint32_t id, VirtualDesktopSize target,
                                                       VirtualDesktopSize keep) -> Platform::Task<bool> {
        co_await Platform::yield();
        auto c = continuity.lock();
        if (!c) co_return false;
        auto offer = c->offerStandbyMode(id, target.width, target.height, keep.width, keep.height);
        const bool answer = co_await std::move(offer);
        co_return answer;
    };
    std::weak_ptr<AgentModel> weak = self;
    monitorContinuity->isUsingStandby = [weak](std::uint32_t id) {
        auto m = weak.lock();
        return m && m->isUsingStandby(id);
    };
    monitorContinuity->onDisplayChange = weakly(self, [](AgentModel& m) { m.displayConfigurationChanged(); });
}

bool AgentModel::isUsingStandby(std::uint32_t id) const {
    // No session exists before the session paths are built.
    if (!session) return false;
    if (displayChanging || preferredCaptureDisplayID == std::optional<std::uint32_t>(id)) return true;
    if (!geometry) return false;
    return desktopDisplayFit->mirror.physicalDisplayID(geometry->displayID) == id;
}

void AgentModel::registerObservers() {
    auto self = shared_from_this();
    auto& notices = *environment.notices;
    // Each notice starts a main-actor task that holds the model weakly.
    auto observer = [&](const char* name, void (AgentModel::*handler)()) {
        std::weak_ptr<AgentModel> weak = self;
        workspaceObservers.push_back(notices.observe(name, [weak, handler] {
            Platform::spawn([](std::weak_ptr<AgentModel> w, void (AgentModel::*h)()) -> Platform::Task<void> {
                if (auto m = w.lock()) ((*m).*h)();
                co_return;
            }(weak, handler));
        }));
    };
    observer(Platform::Notices::applicationDidActivate, &AgentModel::onApplicationActivated);
    observer(Platform::Notices::willSleep, &AgentModel::handleWillSleep);
    observer(Platform::Notices::didWake, &AgentModel::handleDidWake);
    observer(Platform::Notices::screensDidSleep, &AgentModel::handleScreensDidSleep);
    observer(Platform::Notices::screensDidWake, &AgentModel::handleScreensDidWake);
    observer(Platform::Notices::screenParametersChanged, &AgentModel::handleScreenParametersChanged);
    noticeSources = environment.startNoticeSources(notices);
}

void AgentModel::onApplicationActivated() {
    const bool was = finderIsFrontmost;
    finderIsFrontmost = environment.isFileManager(environment.frontmostApplication());
    if (finderIsFrontmost == was || !captureActive.get() || !session) return;
    sendSessionReady();
}

void AgentModel::handleScreenParametersChanged() { displayConfigurationChanged(); }

void AgentModel::setFirstSetup(const MacFirstSetupState& state) {
    // Stored before it is published: the observers' work (the main window's next content) came first otherwise,
    // and a process ended meanwhile lost the record.
    absorb(connectionStartupLogger, "first_setup", [&] { MacFirstSetupState::save(defaults(), state); });
    firstSetup_ = state;
}

int AgentModel::screenLockState() const { return Kaldrevian::screenLockState(environment.lockState); }

int AgentModel::captureLockState() const {
    const int state = screenLockState();
    return state == 2 && environment.captureWithoutLoginSession ? 0 : state;
}

bool AgentModel::inputReady() const { return captureLockState() == 0 && environment.inputPostingAvailable(); }

bool AgentModel::codeAccessEnabled() const {
    if (!environment.makeCodeAccess) return false;
    return assistanceConnection->codeAccess()->enabled();
}

bool AgentModel::codeAccessListening() const {
    if (!environment.makeCodeAccess) return false;
    return assistanceConnection->codeAccess()->listening();
}

} // namespace Kaldrevian
