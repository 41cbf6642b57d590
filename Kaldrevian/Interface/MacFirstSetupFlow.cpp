/*
 * Runs the first-setup flow: works out the current step from the saved record and live facts,
 * follows changes in them and carries out the user's actions. The step is computed anew each time
 * and not stored as progress; the last values kept here serve only to notice a difference. A
 * change in an observed object leads to changed(), whose handlers write the record and call
 * syncPrerequisites, which may start host recovery. appeared() has to run first, as it takes the
 * starting values and begins observing. Actions write to the record and then start a check or sync
 * again.
 */
#include "Kaldrevian/Interface/MacFirstSetupFlow.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Kaldrevian/Interface/MacFolderAccessCheck.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace Kaldrevian::Interface {

namespace fs = std::filesystem;

namespace {

const Platform::Log& macFirstSetupFlowLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "FirstSetup");
    return l;
}

// The first line of a sysfs attribute; none with the errno in *error.
std::optional<std::string> attribute(const fs::path& file, int* error) {
    // A stream gives no reason for a failed open, so errno is used, which is why callers set it to
    // zero first. If it is still zero, the reason becomes EIO.
    std::ifstream in(file);
    if (!in) {
        *error = errno ? errno : EIO;
        return std::nullopt;
    }
    std::string line;
    // Only a failed open gives none; an empty file gives an empty string.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

} // namespace

fs::path powerSupplyFolder() {
    const char* folder = std::getenv("ZORVIK_POWER_SUPPLY_DIR");
    // A variable that is set but empty counts as not set.
    return folder && *folder ? fs::path(folder) : fs::path("/sys/class/power_supply");
}

// Doubt counts as a battery. A supply of type "Mains" is passed over, and so is a "Battery" with
// scope "Device", such as a wireless mouse; a "Battery" without a scope gives true. A readable
// folder with no match gives false.
bool hasInternalBattery(const fs::path& powerSupplies) {
    std::error_code ec;
    fs::directory_iterator entries(powerSupplies, ec);
    if (ec) return true; // unreadable power information counts as a laptop
    for (const auto& entry : entries) {
        int error = 0;
        errno = 0;
        auto type = attribute(entry.path() / "type", &error);
        if (!type) return true;
        if (*type != "Battery") continue;
        // Cleared again, so that an error from an earlier call is not taken for this open's.
        errno = 0;
        auto scope = attribute(entry.path() / "scope", &error);
        if (!scope && error != ENOENT) return true;
        if (!scope || *scope != "Device") return true; // no scope: the system's own battery
    }
    return false;
}

FileActionsRule::Status FileActionsRule::choose(const std::vector<MacFirstSetupState::FolderCheck>& results,
                                                bool checking) {
    using F = MacFirstSetupState::FolderCheck;
    // A running check outranks the results of an earlier one.
    if (checking) return Status::checking;
    // One denied folder decides the status, whatever the others gave.
    for (auto r : results)
        if (r == F::denied) return Status::denied;
    if (results.empty()) return Status::allow;
    // The second argument is where recordFileCheck passes fileSharingConfigured(). With true in
    // its place the folders' results alone decide, so what is left to do is to choose a folder.
    if (MacFirstSetupState::filesVerified(results, true)) return Status::chooseFolder;
    return Status::unknown;
}

// Gives the Korean source text without passing it through localized. The return after the switch
// serves values outside the enum.
const char* MacFirstSetupFlow::title(Step step) {
    switch (step) {
    case Step::welcome: return "다른 기기에서 이 Mac을 사용할 준비를 해요";
    case Step::screen: return "Mac 화면과 소리를 공유해 주세요";
    case Step::accessibility: return "키보드와 마우스 조작을 허용해 주세요";
    case Step::files: return "이 Mac의 파일 접근을 준비해 주세요";
    case Step::background: return "자동 실행과 연결 대기를 준비해요";
    case Step::restart: return "권한 적용을 위해 앱을 다시 열어요";
    case Step::capture: return "화면 공유를 확인해요";
    case Step::login: return "같은 Apple 계정으로 로그인해 주세요";
    case Step::connecting: return "원격 연결을 준비하고 있어요";
    case Step::complete: return "이 Mac을 사용할 준비가 끝났어요";
    }
    return "";
}

const char* MacFirstSetupFlow::description(Step step) {
    switch (step) {
    case Step::welcome: return "안내에 따라 Mac 권한을 허용하고 같은 Apple 계정으로 로그인하면 돼요.";
    case Step::screen: return "시스템 설정에서 Zorvik의 화면 및 시스템 오디오 기록을 켜 주세요.";
    case Step::accessibility: return "시스템 설정의 손쉬운 사용에서 Zorvik을 허용해 주세요.";
    case Step::files:
        return "다른 기기에서 이 컴퓨터의 파일을 보려면 Zorvik이 바탕화면, 문서, 다운로드 폴더를 열 수 있어야 해요. "
               "‘파일 접근 허용’을 누르면 바로 확인하고, 모두 열리면 자동으로 다음 단계로 넘어가요.";
    case Step::background: return "Mac 로그인 시 자동 실행을 준비하고, 노트북은 덮개를 닫고 사용할 백그라운드 기능도 승인해요.";
    case Step::restart: return "다시 열면 허용한 권한과 화면 캡처를 확인해요.";
    case Step::capture: return "실제로 Mac 화면을 읽을 수 있는지 확인해요.";
    case Step::login: return "다른 기기에서도 같은 계정으로 로그인하면 연결할 수 있어요.";
    case Step::connecting: return "연결 대기 상태가 확인되면 자동으로 완료돼요.";
    case Step::complete: return "내 컴퓨터 목록에서 다른 기기를 선택할 수 있어요.";
    }
    return "";
}

std::shared_ptr<MacFirstSetupFlow> MacFirstSetupFlow::create(Services services) {
    // The flow must be owned by a shared_ptr, because observe() relies on weak_from_this.
    return std::shared_ptr<MacFirstSetupFlow>(new MacFirstSetupFlow(std::move(services)));
}

MacFirstSetupFlow::MacFirstSetupFlow(Services services)
    : model_(std::move(services.model)), loginItem_(std::move(services.loginItem)),
      files_(services.files ? std::move(services.files) : MacFolderAccessCheck::create()) {
    // Read once: the power supplies of a computer do not change while the flow shows.
    const bool battery = services.hasInternalBattery ? services.hasInternalBattery() : hasInternalBattery();
    battery_ = [battery] { return battery; };
    if (loginItem_) loginItemStatus = loginItem_->status();
}

// Observers go before any other member is destroyed.
MacFirstSetupFlow::~MacFirstSetupFlow() { observations_.clear(); }

bool MacFirstSetupFlow::internalBattery() const { return battery_(); }

bool MacFirstSetupFlow::backgroundReady() const {
    // Without a battery the login item alone decides. With one, an enabled login item and a helper
    // that is not installed still give false.
    return loginItemStatus.get() == Status::enabled && (!internalBattery() || model_->closedDisplay->installed.get());
}

MacFirstSetupState::Facts MacFirstSetupFlow::facts() const {
    // Read afresh on each call, so the step follows the live state. The model's cloud and
    // closedDisplay are used without a null check and must be set.
    MacFirstSetupState::Facts f;
    f.screenAllowed = model_->screenAllowed.get();
    f.accessibilityAllowed = model_->accessibilityAllowed.get();
    // This is the verdict of a check recorded by this flow object, not the fileVerified kept in
    // the saved record.
    f.fileChecksRevalidated = fileChecksRevalidated.get();
    f.backgroundReady = backgroundReady();
    f.restartRequired = model_->permissionRestartRequired.get();
    f.captureVerified = model_->screenCaptureVerified.get();
    f.signedIn = model_->cloud->isSignedIn();
    f.acceptsAccountConnections = model_->acceptsAccountConnections();
    return f;
}

MacFirstSetupFlow::Step MacFirstSetupFlow::currentStep() const {
    return MacFirstSetupState::currentStep(model_->firstSetup(), facts());
}

std::vector<std::string> MacFirstSetupFlow::backgroundFailures() const {
    std::vector<std::string> lines;
    if (loginRegistrationFailure.get()) lines.push_back(Platform::localized("자동 실행: ") + *loginRegistrationFailure.get());
    // A helper's failure is listed only with a battery, the same condition under which
    // backgroundReady needs the helper.
    if (internalBattery() && model_->closedDisplay->registrationFailure.get())
        lines.push_back(Platform::localized("덮개 유지용 도우미: ") + *model_->closedDisplay->registrationFailure.get());
    return lines;
}

// ---- observers

void MacFirstSetupFlow::observe() {
    // Dropping the old ones first keeps a second call from handling each change twice.
    observations_.clear();
    // The handlers hold the flow weakly; a strong pointer would let the flow keep itself alive
    // through its own observers.
    std::weak_ptr<MacFirstSetupFlow> weak = weak_from_this();
    auto changedHandler = [weak] {
        if (auto f = weak.lock()) f->changed();
    };
    observations_.push_back(model_->changes.observe(changedHandler));
    observations_.push_back(model_->cloud->changes.observe(changedHandler));
    observations_.push_back(model_->accountConnection->changes.observe(changedHandler));
    observations_.push_back(model_->closedDisplay->changes.observe(changedHandler));
    observations_.push_back(files_->changes.observe(changedHandler));
    // The flow watches its own values too, because some of them, such as loginItemStatus, go into
    // facts() and can move the step.
    observations_.push_back(changes.observe(changedHandler));
}

void MacFirstSetupFlow::noteLoginPassage(Step from, Step to) {
    if (to == Step::login) loginShown_ = true;
    // Past the sign-in without showing it: the computer was signed in already, which the flow says.
    const bool past = to == Step::connecting || to == Step::complete;
    // Going from background straight to connecting sets the flag. Going from login to connecting
    // does not, since login was shown, and neither does connecting to complete, as the passage was
    // over already.
    if (past && !loginShown_ && from != Step::connecting && from != Step::complete && !loginSkipped.get()) {
        loginSkipped = true;
        macFirstSetupFlowLog().notice("first_setup_login_skipped", {Platform::Log::pub("reason", std::string("signed in already"))});
    }
}

void MacFirstSetupFlow::appeared() {
    // The change observers take their first values here; none fires for them.
    lastStep_ = currentStep();
    if (lastStep_ == Step::login) loginShown_ = true;
    // Shown for the first time past the sign-in (a relaunch during the flow, for one): signed in already.
    if ((lastStep_ == Step::connecting || lastStep_ == Step::complete) && !loginShown_ && model_->cloud->isSignedIn())
        loginSkipped = true;
    // These starting values are taken before the refresh below, so what the refresh changes shows
    // up as a difference.
    lastSignedIn_ = model_->cloud->isSignedIn();
    lastRunning_ = model_->accountConnection->running.get();
    lastChecking_ = files_->checking.get();
    // A second appearance takes new starting values and refreshes, but does not observe again.
    if (!observing_) {
        observing_ = true;
        observe();
    }
    macFirstSetupFlowLog().info("first_setup_shown", {Platform::Log::pub("step", std::string(MacFirstSetupState::name(lastStep_)))});
    refresh();
}

void MacFirstSetupFlow::sceneBecameActive() { refresh(); }
void MacFirstSetupFlow::applicationBecameActive() { refresh(); }

void MacFirstSetupFlow::changed() {
    // Writes made by a handler come back here through the observers. The nested call returns at
    // once and the outer loop picks up the difference in its next round.
    if (inChange_ || !observing_) return;
    inChange_ = true;
    // A handler's writes change the values again: look until nothing moved (bounded).
    for (int round = 0; round < 16; ++round) {
        const bool checking = files_->checking.get();
        if (checking != lastChecking_) {
            const bool was = lastChecking_;
            // The new value is stored before its handler runs, so one change is handled once; the
            // same holds for the other three comparisons.
            lastChecking_ = checking;
            // File results go first because they can move the step. When a check ends and its
            // verdict moves the step, round one records the verdict, round two handles the step,
            // and the loop ends once a round finds no difference.
            recordFileCheck(was, checking);
            continue;
        }
        const Step step = currentStep();
        if (step != lastStep_) {
            const Step from = lastStep_;
            lastStep_ = step;
            noteLoginPassage(from, step);
            macFirstSetupFlowLog().info("first_setup_step", {Platform::Log::pub("from", std::string(MacFirstSetupState::name(from))),
                                            Platform::Log::pub("to", std::string(MacFirstSetupState::name(step)))});
            stepChanged(from, step);
            continue;
        }
        const bool signedIn = model_->cloud->isSignedIn();
        if (signedIn != lastSignedIn_) {
            lastSignedIn_ = signedIn;
            // Signing in or out can matter without a new step, since host recovery also depends on
            // it.
            syncPrerequisites();
            continue;
        }
        const bool running = model_->accountConnection->running.get();
        if (running != lastRunning_) {
            lastRunning_ = running;
            syncPrerequisites();
            continue;
        }
        break;
    }
    inChange_ = false;
}

// ---- background work

void MacFirstSetupFlow::write(const std::function<void(MacFirstSetupState&)>& change) {
    // Changes a copy and hands it back whole, so fields altered in one callback reach the model
    // together.
    MacFirstSetupState record = model_->firstSetup();
    change(record);
    model_->setFirstSetup(record);
}

void MacFirstSetupFlow::setDefaultHandled() {
    auto* defaults = model_->environment.defaults;
    if (!defaults) return;
    // A failed write is logged and goes no further, so the action that called this still finishes.
    try {
        defaults->set("host.loginItemDefaultHandled", Platform::Json::Value(true));
    } catch (const std::exception& e) {
        macFirstSetupFlowLog().error("defaults_write_failed", {Platform::Log::pub("what", std::string("host.loginItemDefaultHandled")),
                                              Platform::Log::pub("reason", std::string(e.what()))});
    }
}

void MacFirstSetupFlow::refresh() {
    // The login item and the helper are read first and the sync comes last, so it judges the step
    // on refreshed facts.
    refreshLoginItemStatus();
    model_->resumePendingCaptureVerification();
    startFileCheckIfNeeded();
    syncPrerequisites();
}

void MacFirstSetupFlow::refreshLoginItemStatus() {
    if (loginItem_) loginItemStatus = loginItem_->status();
    model_->closedDisplay->refresh();
    // A registered item makes an earlier failure text obsolete; with any other status the text
    // stays.
    if (loginItemStatus.get() == Status::enabled || loginItemStatus.get() == Status::requiresApproval)
        loginRegistrationFailure = std::nullopt;
}

void MacFirstSetupFlow::startFileCheckIfNeeded() {
    const auto& r = model_->firstSetup();
    // Nothing is checked before the flow has started, after it has ended or once the user has put
    // files off.
    if (!r.active || !r.started || r.completed || r.fileDeferred) return;
    if (!model_->screenAllowed.get() || !model_->accessibilityAllowed.get()) return;
    // The first check waits for the user's request. Afterwards, a saved request or an earlier
    // success lets it run again by itself, for example after a relaunch.
    if (!r.fileVerified && !r.fileAccessRequested) return;
    if (files_->checking.get()) return;
    if (waitingForFileCheck.get()) return;
    if (model_->permissionRestartInProgress.get()) return;
    // Set before the call, so that a result arriving during check() already counts as the one
    // waited for.
    waitingForFileCheck = true;
    files_->check();
}

void MacFirstSetupFlow::recordFileCheck(bool, bool checking) {
    // Only the check the flow waited for, once it has finished.
    if (!waitingForFileCheck.get() || checking) return;
    // Cleared first, so the changes caused by the writes below cannot record the same check again.
    waitingForFileCheck = false;
    std::vector<MacFirstSetupState::FolderCheck> checks;
    for (const auto& result : files_->results.get()) checks.push_back(folderCheck(result.access));
    const bool verdict = MacFirstSetupState::filesVerified(checks, model_->fileSharingConfigured());
    fileChecksRevalidated = verdict;
    // A negative verdict is written as well, so a saved success does not survive the loss of
    // access.
    write([verdict](MacFirstSetupState& s) { s.fileVerified = verdict; });
    syncPrerequisites();
}

void MacFirstSetupFlow::stepChanged(Step from, Step to) {
    // On entering the files step a check starts only if the guards allow it; without an earlier
    // request or success the step waits for the user.
    if (from != Step::files && to == Step::files) startFileCheckIfNeeded();
    syncPrerequisites();
}

void MacFirstSetupFlow::syncPrerequisites() {
    if (!model_->firstSetup().active) return;
    const Step step = currentStep();
    // The last three steps are reached only with the earlier ones settled. If the step falls back,
    // for instance after a permission is withdrawn, the flag is written as false again.
    const bool ready = step == Step::login || step == Step::connecting || step == Step::complete;
    // Written only on a difference, since a write can set off the observers and lead back here.
    if (model_->firstSetup().prerequisitesReady != ready) write([ready](MacFirstSetupState& s) { s.prerequisitesReady = ready; });
    const auto& again = model_->firstSetup();
    // Runs on each sync that meets the condition, not just on a change, so runHostRecovery has to
    // bear repeated calls; each activation of the application causes one.
    if (ready && model_->cloud->isSignedIn() && again.active && again.prerequisitesReady) model_->runHostRecovery();
}

// ---- actions

void MacFirstSetupFlow::begin() {
    write([](MacFirstSetupState& s) { s.started = true; });
}

void MacFirstSetupFlow::allowScreen() {
    model_->requestScreenRecordingPermission();
    openSecuritySettings("Privacy_ScreenCapture");
}

void MacFirstSetupFlow::allowAccessibility() { model_->requestAccessibilityPermission(); }
void MacFirstSetupFlow::restart() { model_->relaunchApp(); }
void MacFirstSetupFlow::verifyCapture() { model_->verifyScreenCapture(); }

void MacFirstSetupFlow::deferFiles() {
    // A check still running when the user puts files off is then ignored by recordFileCheck.
    waitingForFileCheck = false;
    write([](MacFirstSetupState& s) { s.fileDeferred = true; });
    syncPrerequisites();
}

void MacFirstSetupFlow::openFullDiskAccess() {
    // This desktop has no privacy pane to send the user to: folder access is
    // the folders' owner and mode, so the request is the check itself, at once.
    write([](MacFirstSetupState& s) { s.fileAccessRequested = true; });
    // Must follow the write: without the request or an earlier success the check would not start.
    startFileCheckIfNeeded();
}

void MacFirstSetupFlow::chooseFolder() {
    // The verdict also depends on fileSharingConfigured(), so a new check follows the choice.
    model_->chooseReceivedFilesFolder();
    startFileCheckIfNeeded();
}

void MacFirstSetupFlow::deferBackground() {
    // Putting the step off also counts as having dealt with the login item's default.
    setDefaultHandled();
    write([](MacFirstSetupState& s) { s.backgroundDeferred = true; });
    syncPrerequisites();
}

void MacFirstSetupFlow::retryBackground() {
    // 1, 2.
    if (internalBattery()) model_->closedDisplay->registerDaemon(false);
    // Without a login item there is no attempt to make, and the diagnostic set below takes the
    // place of a result.
    Platform::Session::BackgroundRegistration registration;
    if (loginItem_) registration = Platform::Session::registerBackgroundItem(*loginItem_, "main-app");
    else registration.diagnostic = "macOS 상태 3";
    // 3, 4.
    refreshLoginItemStatus();
    // The attempt's own result is applied after the refresh, because the refresh may clear the
    // failure text. A diagnostic is shown if there is one, otherwise the status number.
    if (registration.status == Status::enabled || registration.status == Status::requiresApproval)
        loginRegistrationFailure = std::nullopt;
    else
        loginRegistrationFailure = registration.diagnostic ? *registration.diagnostic
                                                           : Platform::localized("macOS 상태 ") +
                                                                 std::to_string(long(registration.status));
    // 5.
    setDefaultHandled();
    // 6: this desktop's login item needs no approval; the power helper's is an administrator's.
    if (loginItemStatus.get() == Status::requiresApproval || (internalBattery() && model_->closedDisplay->approvalRequired.get()))
        macFirstSetupFlowLog().notice("open_login_items_settings", {Platform::Log::pub("state", std::string("unsupported here"))});
    // 7.
    syncPrerequisites();
}

void MacFirstSetupFlow::retryConnection() {
    const auto& r = model_->firstSetup();
    // Does not ask for a signed-in account, unlike syncPrerequisites; the flow only has to be
    // active with its prerequisites met.
    if (r.active && r.prerequisitesReady) model_->runHostRecovery();
}

void MacFirstSetupFlow::finish() {
    // One record, one save: two saves could leave "active and completed" behind.
    write([](MacFirstSetupState& s) {
        s.completed = true;
        // From here on syncPrerequisites and startFileCheckIfNeeded return at once, so later
        // changes no longer start work through them.
        s.active = false;
    });
}

} // namespace Kaldrevian::Interface
