/*
 * Runs the lease with the power daemon as a small state machine on the main actor. Power,
 * registration, remote access and the user's switch feed the activation check, which sends a
 * begin; a timer renews the lease, and a lost condition ends it. One request at a time counts:
 * send gives it a fresh id, and its outcome comes back through handleReply or, on a timeout, a
 * lost connection or an unknown word, through daemonUnavailable. While the earlier sleep setting
 * is not confirmed as restored, no begin is sent, and delayed recover requests keep asking for it.
 */
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Kaldrevian/Displays/ClosedDisplayApproval.h"
#include "Kaldrevian/Displays/PowerDaemonClient.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/BackgroundItems.h"
#include "Platform/Session/PowerSource.h"


namespace Kaldrevian {

using Platform::Log;
using Platform::Session::BackgroundItemStatus;

namespace {
const Log& log() {
    static const Log l("com.telvorani.kaldrevian.agent", "ClosedDisplay");
    return l;
}

// This text and the next accompany an end request. They show while it is in flight, and an "off"
// reply to it clears them.
constexpr const char* powerLostNotice = "외부 전원이 끊겨 덮개 연결 유지를 해제하고 있어요.";
constexpr const char* remoteOffNotice = "원격 접속을 꺼서 덮개 연결 유지를 해제하고 있어요.";
constexpr const char* stoppedNotice = "연결 유지가 중단되어 기능을 해제했어요. 다시 켜 주세요.";
constexpr const char* powerRequiredNotice = "외부 전원이 연결되어 있지 않아 기능을 해제했어요.";
constexpr const char* conflictNotice = "다른 앱이나 설정이 잠자기를 제어하고 있어요. 기존 설정은 변경하지 않았어요.";
constexpr const char* restorePendingNotice = "기존 잠자기 설정 복구를 재시도하고 있어요. 아직 해제를 확인하지 못했어요.";
constexpr const char* failedNotice = "잠자기 설정 변경을 확인하지 못했어요. 다시 시도해 주세요.";
constexpr const char* unavailableApprovalNotice =
    "잠자기 제어 도우미의 시스템 승인이 필요해요. 아래 버튼으로 승인 설정을 확인해 주세요. 기존 잠자기 설정 복구 여부는 "
    "아직 확인하지 못했어요.";
constexpr const char* unavailableInstalledNotice =
    "잠자기 도우미에 연결하지 못해 기존 설정 복구를 확인 중이에요. 잠시 후에도 계속되면 다시 확인해 주세요.";
constexpr const char* unavailableNotRegisteredNotice =
    "잠자기 제어 도우미가 등록되어 있지 않아요. 아래 ‘백그라운드 기능 승인’을 눌러 준비해 주세요. 기존 잠자기 설정 복구 "
    "여부는 아직 확인하지 못했어요.";
constexpr const char* approvalNotice =
    "덮개 유지용 도우미의 관리자 승인이 필요해요. 로그인 항목 및 확장 프로그램에서 Zorvik을 허용해 주세요.";
constexpr const char* registrationFailedNotice =
    "덮개 유지용 도우미를 등록하지 못했어요. 다시 시도해 주세요. 덮개를 연 상태의 원격 접속은 계속 사용할 수 있어요.";

// The values depend on each other. A renew sent at 3 s and left unanswered makes the tick at 6 s
// skip its own renew, and times out at 8 s. The 6 s an update waits outlast the 5 s timeout, so a
// silent daemon is settled as unavailable before that wait runs out.
constexpr Platform::Duration renewPeriod = Platform::seconds(3);
constexpr Platform::Duration requestTimeout = Platform::seconds(5);
constexpr Platform::Duration updateWait = Platform::seconds(6);
constexpr Platform::Duration updateWaitStep = Platform::seconds(0.1);
} // namespace

const char* MacClosedDisplayController::name(Operation operation) {
    switch (operation) {
    case Operation::begin: return "begin";
    case Operation::renew: return "renew";
    case Operation::end: return "end";
    case Operation::recover: return "recover";
    }
    return "unknown";
}

// A near miss such as "On" or "on " becomes unknown, which handleReply treats like an unreachable
// daemon: it drops the connection and schedules a recovery.
MacClosedDisplayController::LeaseStatus MacClosedDisplayController::leaseStatus(const std::string& word) {
    if (word == "on") return LeaseStatus::on;
    if (word == "off") return LeaseStatus::off;
    if (word == "powerRequired") return LeaseStatus::powerRequired;
    if (word == "conflict") return LeaseStatus::conflict;
    if (word == "restorePending") return LeaseStatus::restorePending;
    if (word == "failed") return LeaseStatus::failed;
    if (word == "expired") return LeaseStatus::expired;
    return LeaseStatus::unknown;
}

// Two steps, because start takes weak_from_this, which yields nothing until a shared_ptr owns the
// object. The constructor therefore registers no callbacks.
std::shared_ptr<MacClosedDisplayController> MacClosedDisplayController::create(Services services) {
    std::shared_ptr<MacClosedDisplayController> controller(new MacClosedDisplayController(std::move(services)));
    controller->start();
    return controller;
}

MacClosedDisplayController::MacClosedDisplayController(Services services) : services_(std::move(services)) {
    // 1.
    if (!services_.defaults) services_.defaults = &Platform::UserDefaults::standard();
    if (services_.daemonSocket.empty()) services_.daemonSocket = PowerDaemonConnection::defaultSocket;
    // A missing value and one that is not a Boolean both count as on; only a stored false starts
    // the controller switched off.
    enabled = services_.defaults->boolean(enabledKey).value_or(true);
}

MacClosedDisplayController::~MacClosedDisplayController() {
    recoveryTask_.cancel();
    // Closing the connection ends the daemon's session and its lease.
    if (connection_) connection_->invalidate();
}

// The first refresh sends no begin, since remote access is still off at this point. The callbacks
// registered after it hold weak pointers, so neither the timer nor an observer keeps the
// controller alive.
void MacClosedDisplayController::start() {
    // 2 holds the declared initial values. 3.
    refresh();
    std::weak_ptr<MacClosedDisplayController> weak = weak_from_this();
    // 4.
    power_ = Platform::Session::PowerSourceObservation::start(
        [weak](std::optional<bool>) {
            if (auto self = weak.lock()) self->evaluatePower();
        },
        services_.systemBus);
    // 5.
    timer_ = Platform::MainActor::every(renewPeriod, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Power is checked before the renew, so a loss noticed on this tick puts an end in flight
        // and the renew below is skipped. The tick also catches a power change that was not
        // announced.
        self->evaluatePower();
        if (self->active.get() && !self->operationInFlight_) self->send(Operation::renew);
    });
    // 6.
    if (services_.observeActivation)
        activationObserver_ = services_.observeActivation([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
}

long MacClosedDisplayController::serviceStatus() const {
    return long(Platform::Session::backgroundItemStatus({unit, services_.systemBus}));
}

// The operation is a plain member, not a published one, so observers must be told by hand when
// showsProgress keeps its value. That is the case for a renew or a recover, which show no
// progress.
void MacClosedDisplayController::setInFlight(std::optional<Operation> operation) {
    operationInFlight_ = operation;
    const bool progress = operation == Operation::begin || operation == Operation::end;
    if (showsProgress.get() != progress) showsProgress = progress;
    else changes.notify();
}

// Reads the registration again and lets evaluatePower act on it. A unit that has just become
// installed, or has ceased to be, clears activation_ and so allows one new automatic begin.
void MacClosedDisplayController::refresh() {
    const bool wasInstalled = installed.get();
    const long status = serviceStatus();
    installed = status == long(BackgroundItemStatus::enabled);
    approvalRequired = status == long(BackgroundItemStatus::requiresApproval);
    if (installed.get() || approvalRequired.get()) registrationFailure = std::nullopt;
    if (installed.get() != wasInstalled) activation_ = {};
    evaluatePower();
}

void MacClosedDisplayController::evaluatePower() {
    const bool now = Platform::Session::isOnExternalPower(services_.systemBus);
    if (now != powered.get()) {
        powered = now;
        activation_ = {};
    }
    // Stopping comes before the activation check. A begin still in flight is ended too, because
    // the daemon may already have granted it.
    if (!powered.get() && (active.get() || operationInFlight_)) stop(std::string(powerLostNotice));
    activateIfNeeded();
}

// Leaves the user's switch out, so callers test enabled themselves. An unconfirmed restoration
// blocks a begin: the earlier sleep setting has to be settled before a new lease may change it.
bool MacClosedDisplayController::canActivate() const {
    return powered.get() && remoteAccess_ && installed.get() && !operationInFlight_ && !preparingUpdate.get() &&
           !restorationUnconfirmed.get();
}

// Sends at most one automatic begin per change of conditions. The attempted flag stays set after a
// refusal, so the 3 s timer does not repeat a begin the daemon has just turned down.
void MacClosedDisplayController::activateIfNeeded() {
    if (!enabled.get() || !canActivate() || active.get() || activation_.attempted) return;
    activation_.attempted = true;
    notice = std::nullopt;
    send(Operation::begin);
}

void MacClosedDisplayController::setRemoteAccess(bool on) {
    // Only a real change clears the attempt. Passing true twice does not earn a second begin after
    // a refused one.
    if (on != remoteAccess_) activation_ = {};
    remoteAccess_ = on;
    if (!on && (active.get() || operationInFlight_)) stop(std::string(remoteOffNotice));
    activateIfNeeded();
}

void MacClosedDisplayController::setEnabled(bool on) {
    enabled = on;
    services_.defaults->set(enabledKey, Platform::Json::Value(on));
    activation_ = {};
    if (on) {
        refresh();
        return;
    }
    // While the restoration is unconfirmed the notice about it stays, unless stop has a request to
    // send and replaces it. Switching off does not cancel a scheduled recovery either, since the
    // old setting still has to come back.
    if (!restorationUnconfirmed.get()) notice = std::nullopt;
    stop(std::nullopt);
}

// Ends whatever lease may exist. An end or recover in flight already asks for that, so the call
// changes nothing then, not even the notice. A begin or renew in flight is superseded: send
// changes the id, and its late answer is dropped.
void MacClosedDisplayController::stop(std::optional<std::string> text) {
    if (operationInFlight_ == Operation::end || operationInFlight_ == Operation::recover) return;
    if (!active.get() && !operationInFlight_ && !connection_) return;
    notice = std::move(text);
    send(Operation::end);
}

// Starts a request and makes it the only one whose answer counts. The connection is opened on
// first use and kept for the renews that follow, until resetConnection drops it.
void MacClosedDisplayController::send(Operation operation) {
    // 1, 2.
    const auto id = Platform::UUID::random();
    requestID_ = id;
    timeout_.cancel();
    // 3, 4.
    setInFlight(operation);
    // From here until the answer the sleep setting may or may not have been changed. A renew
    // changes nothing about that, so it leaves the flag alone.
    if (operation != Operation::renew) restorationUnconfirmed = true;
    std::weak_ptr<MacClosedDisplayController> weak = weak_from_this();
    // 5.
    if (!connection_) {
        // The callback has to name its connection before open has returned it, hence the holder
        // that is filled afterwards. It holds a weak pointer, so the callback does not keep its
        // own connection alive.
        auto opened = std::make_shared<std::weak_ptr<PowerDaemonConnection>>();
        connection_ = PowerDaemonConnection::open(services_.daemonSocket, [weak, opened] {
            auto self = weak.lock();
            auto connection = opened->lock();
            // Only the current connection counts; one that resetConnection closed is not.
            if (self && connection && self->connection_ == connection) self->daemonUnavailable();
        });
        *opened = connection_;
    }
    // 6.
    timeout_ = Platform::MainActor::after(requestTimeout, [weak, id, operation] {
        auto self = weak.lock();
        if (!self || self->requestID_ != id) return;
        log().error("Power helper request timed out;", {Log::pub("operation", std::string(name(operation)))});
        self->daemonUnavailable();
    });
    // 7, 8: end also serves recover.
    const char* word = operation == Operation::recover ? "end" : name(operation);
    connection_->request(word, [weak, id, operation](const std::string& reply) {
        if (auto self = weak.lock()) self->handleReply(reply, id, operation);
    });
}

// Turns the daemon's word into state, notice and next step. Every word but "on" closes the
// connection, so the next request opens a new one.
void MacClosedDisplayController::handleReply(const std::string& word, const Platform::UUID& id, Operation operation) {
    // A timeout, a newer request or a reset has replaced the id meanwhile. Acting on the old
    // answer could mark a lease as active that has since been ended.
    if (requestID_ != id) return;
    timeout_.cancel();
    setInFlight(std::nullopt);
    const auto status = leaseStatus(word);
    if (status == LeaseStatus::on) {
        // The conditions may have changed while the request was under way. Power is asked for
        // directly, because powered still holds the old value until the change is announced or the
        // timer looks.
        if (!enabled.get() || preparingUpdate.get() || !Platform::Session::isOnExternalPower(services_.systemBus) ||
            !remoteAccess_) {
            // The daemon holds the lease now: give it back at once.
            active = true;
            stop(std::nullopt);
            return;
        }
        // Only a successful renew gives back the extra begin that follows a recovery. An "on" to
        // the begin itself does not, so a lease that fails before its first renew cannot loop
        // between begin and recover.
        if (operation == Operation::renew) activation_.retried = false;
        active = true;
        restorationUnconfirmed = false;
        return;
    }
    if (status == LeaseStatus::unknown) {
        daemonUnavailable();
        return;
    }
    active = false;
    const bool afterEnd = operation == Operation::end || operation == Operation::recover;
    // A conflict depends on what was asked. As the answer to a begin or renew it leaves nothing to
    // restore, but as the answer to an end it means the restoration was not confirmed.
    restorationUnconfirmed = status == LeaseStatus::restorePending || status == LeaseStatus::failed ||
                             (status == LeaseStatus::conflict && afterEnd);
    if (!restorationUnconfirmed.get()) {
        cancelRecovery();
        // The next trouble starts again with the shortest delay, 2 s.
        recoveryAttempt_ = 0;
    }
    switch (status) {
    case LeaseStatus::off:
        if (operation == Operation::renew) notice = std::string(stoppedNotice);
        else if (afterEnd) notice = std::nullopt;
        // Must come before refresh below, which may send a new begin. Resetting afterwards would
        // replace that begin's id and close its connection.
        resetConnection();
        if (operation == Operation::end) activation_ = {};
        // Turns a spent first attempt into one last try. {true, false} becomes {false, true}, the
        // begin makes it {true, true}, and another "off" to a recover then no longer matches.
        if (operation == Operation::recover && activation_ == Activation{true, false}) activation_ = {false, true};
        if (afterEnd) {
            refresh();
            // A begin sent by refresh is in flight now and makes canActivate false. Getting past
            // this test means that all conditions hold but the attempt is spent, so the user is
            // told to switch the feature on again.
            if (enabled.get() && canActivate() && !active.get()) notice = std::string(stoppedNotice);
        }
        break;
    case LeaseStatus::powerRequired:
        notice = std::string(powerRequiredNotice);
        resetConnection();
        break;
    case LeaseStatus::conflict:
        notice = std::string(conflictNotice);
        resetConnection();
        if (afterEnd) scheduleRecovery();
        break;
    case LeaseStatus::restorePending:
        notice = std::string(restorePendingNotice);
        resetConnection();
        scheduleRecovery();
        break;
    case LeaseStatus::failed:
        notice = std::string(failedNotice);
        resetConnection();
        scheduleRecovery();
        break;
    case LeaseStatus::expired:
        notice = std::string(stoppedNotice);
        // No recovery follows and activation_ stays spent. A new begin waits for a change in
        // power, registration or remote access, or for the user.
        resetConnection();
        break;
    case LeaseStatus::on:
    case LeaseStatus::unknown: break;
    }
}

// Handles a request without a usable answer. The lease counts as gone and the old setting as
// unconfirmed, even after a renew, for which send had left that flag alone.
void MacClosedDisplayController::daemonUnavailable() {
    // 1.
    active = false;
    setInFlight(std::nullopt);
    restorationUnconfirmed = true;
    // 2.
    const long status = serviceStatus();
    installed = status == long(BackgroundItemStatus::enabled);
    approvalRequired = status == long(BackgroundItemStatus::requiresApproval);
    // 3.
    log().error("Power helper unavailable;", {Log::pub("registration", status)});
    // 4.
    if (approvalRequired.get()) notice = std::string(unavailableApprovalNotice);
    else if (installed.get()) notice = std::string(unavailableInstalledNotice);
    else notice = std::string(unavailableNotRegisteredNotice);
    // 5.
    resetConnection();
    scheduleRecovery();
}

// Makes everything that belongs to the current request stale: a new id for its answer, no timeout,
// nothing in flight.
void MacClosedDisplayController::resetConnection() {
    requestID_ = Platform::UUID::random();
    timeout_.cancel();
    setInFlight(std::nullopt);
    // The member is emptied before invalidate runs, so a closing callback finds that its
    // connection is no longer the current one and does not report the daemon as unavailable.
    if (auto connection = std::move(connection_)) connection->invalidate();
}

void MacClosedDisplayController::cancelRecovery() {
    recoveryTask_.cancel();
    // scheduleRecovery takes a valid handle for a pending recovery, so the handle is emptied as
    // well.
    recoveryTask_ = {};
}

// Plans one delayed recover request if none is pending. Attempts 0, 1 and 2 wait 2, 5 and 12 s; at
// 3 the guard returns before the table is indexed, and only a confirmed restoration or
// retryRestore starts the count again.
void MacClosedDisplayController::scheduleRecovery() {
    if (!restorationUnconfirmed.get() || !installed.get() || active.get() || operationInFlight_ || preparingUpdate.get() ||
        recoveryTask_.isValid() || recoveryAttempt_ > 2)
        return;
    const auto delay = Platform::seconds(recoveryDelays[recoveryAttempt_]);
    // Counted when scheduled, not when sent. If preparing an update cancels the 2 s wait, the next
    // one lasts 5 s.
    recoveryAttempt_ += 1;
    std::weak_ptr<MacClosedDisplayController> weak = weak_from_this();
    // A coroutine lambda without captures: its parameters are copied into the coroutine frame,
    // while captures would perish with the lambda object before the sleep ends. The weak pointer
    // lets the controller go during the sleep.
    auto task = [](std::weak_ptr<MacClosedDisplayController> weak, Platform::Duration delay) -> Platform::Task<void> {
        co_await Platform::sleepOnContinuousClock(delay);
        auto self = weak.lock();
        if (!self) co_return;
        // Emptied before the send, or the handle of this finished wait would keep a failed recover
        // from scheduling the next one.
        self->recoveryTask_ = {};
        if (self->restorationUnconfirmed.get() && self->installed.get() && !self->active.get() &&
            !self->operationInFlight_ && !self->preparingUpdate.get())
            self->send(Operation::recover);
    };
    recoveryTask_ = Platform::spawn(task(weak, delay));
}

// The log line is written once per controller, but the callback is told the command on every call.
void MacClosedDisplayController::openApprovalSettings() {
    if (!approvalSettingsSaid_) {
        approvalSettingsSaid_ = true;
        log().notice("open_approval_settings", {Log::pub("state", std::string("unsupported here"))});
    }
    if (onApprovalSettings) onApprovalSettings(approvalCommand);
}

void openClosedDisplayApprovalSettings(MacClosedDisplayController& controller) {
    // The view's own way there: said once per process.
    static bool said = false;
    if (!said) {
        said = true;
        log().notice("open_approval_settings", {Log::pub("state", std::string("unsupported here"))});
    }
    if (controller.onApprovalSettings) controller.onApprovalSettings(MacClosedDisplayController::approvalCommand);
}

// Registers the unit, then sorts the outcome into approval needed, installed or failed. The notice
// follows the flags that refresh has just read, while registrationFailure follows the
// registration's own result.
void MacClosedDisplayController::registerDaemon(bool openSettings) {
    // 1.
    const auto registration = Platform::Session::registerBackgroundItem({unit, services_.systemBus}, registrationName);
    // 2.
    refresh();
    // 3.
    const bool good = registration.status == BackgroundItemStatus::enabled ||
                      registration.status == BackgroundItemStatus::requiresApproval;
    if (good) registrationFailure = std::nullopt;
    else
        registrationFailure =
            registration.diagnostic.value_or("macOS 상태 " + std::to_string(long(registration.status)));
    // 4.
    if (approvalRequired.get()) {
        notice = std::string(approvalNotice);
        if (openSettings) openApprovalSettings();
        return;
    }
    // 5.
    if (installed.get()) {
        // The refresh above may already have sent a begin, or a restoration may still be open. In
        // both cases the notice belongs to that and is kept.
        if (!restorationUnconfirmed.get() && !operationInFlight_) notice = std::nullopt;
        return;
    }
    // 6.
    notice = std::string(registrationFailedNotice);
}

// The user's way out once the automatic attempts are used up. It sends an end, not a recover, so
// an "off" clears activation_ and the lease is asked for again if every condition holds.
void MacClosedDisplayController::retryRestore() {
    if (!restorationUnconfirmed.get() || operationInFlight_ || active.get() || preparingUpdate.get()) return;
    refresh();
    if (!installed.get()) {
        openApprovalSettings();
        return;
    }
    cancelRecovery();
    recoveryAttempt_ = 0;
    activation_ = {};
    send(Operation::end);
}

// Gives true only when no request is in flight, no lease is active and the old setting is
// confirmed. preparingUpdate then stays set and blocks new begins and recoveries. On failure or
// cancellation it is cleared and normal work resumes.
Platform::Task<bool> MacClosedDisplayController::prepareForUpdate() {
    return [](std::weak_ptr<MacClosedDisplayController> weak) -> Platform::Task<bool> {
        // Waits while a request is in flight, at most 6 s; false when the controller is gone.
        auto waitWhileInFlight = [](std::weak_ptr<MacClosedDisplayController> weak) -> Platform::Task<bool> {
            const auto mark = Platform::Clock::current().uptime() + updateWait;
            for (;;) {
                {
                    auto self = weak.lock();
                    if (!self) co_return false;
                    if (!self->operationInFlight_ || Platform::Clock::current().uptime() >= mark) co_return true;
                }
                co_await Platform::sleepOnContinuousClock(updateWaitStep);
            }
        };
        auto self = weak.lock();
        if (!self) co_return false;
        // 1, 2.
        self->preparingUpdate = true;
        self->cancelRecovery();
        if (self->active.get() || self->operationInFlight_) self->stop(std::nullopt);
        // The strong pointer is given up before each wait, so the controller may be destroyed
        // meanwhile; locking it again afterwards shows whether it was.
        self.reset();
        bool cancelled = false, alive = true, confirmed = false;
        // 3.
        try {
            alive = co_await waitWhileInFlight(weak);
        } catch (const Platform::CancellationError&) {
            // Only noted here, so that the code below can still clear preparingUpdate and resume
            // recovery.
            cancelled = true;
        }
        self = weak.lock();
        if (!self) co_return false;
        // 4, 5.
        if (alive && !cancelled && !self->operationInFlight_ && !self->active.get()) {
            // The first end failed or none was needed, yet the old setting is still open. One more
            // end is tried, with a wait of its own, which makes about 12 s at most for both.
            if (self->restorationUnconfirmed.get()) {
                self->send(Operation::end);
                self.reset();
                try {
                    alive = co_await waitWhileInFlight(weak);
                } catch (const Platform::CancellationError&) {
                    cancelled = true;
                }
                self = weak.lock();
                if (!self) co_return false;
            }
            // 6.
            confirmed = alive && !cancelled && !self->operationInFlight_ && !self->active.get() &&
                        !self->restorationUnconfirmed.get();
        }
        if (confirmed) co_return true;
        // 7.
        self->preparingUpdate = false;
        self->scheduleRecovery();
        self->refresh();
        co_return false;
    }(weak_from_this());
}

} // namespace Kaldrevian
