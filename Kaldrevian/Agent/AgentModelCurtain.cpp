// The host's curtain: the one entry every cover and lift request goes
// through, its operation serialised with the capture operations, the lock
// refusal, the watch timer and the status report to the viewer.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Platform/Core/Clock.h"

#include <cmath>

namespace Kaldrevian {

namespace {
constexpr const char* permissionChangedNotice = "Mac의 원격 접근 허용 상태가 바뀌었어요.";
constexpr const char* expiredNotice = "화면 가리기 요청 시간이 지났어요. 다시 시도해 주세요.";
constexpr const char* failedNotice = "Mac 화면을 가리지 못했어요. 다시 시도해 주세요.";
constexpr const char* lockedNotice = "Mac 잠금화면은 가릴 수 없어요. 잠금을 해제한 뒤 화면 가리기를 다시 켜 주세요.";
constexpr const char* unknownNotice = "Mac 로그인 상태를 확인하지 못해 화면을 가리지 않았어요. 로그인 후 다시 시도해 주세요.";

// Deadlines are compared in whole seconds, so a deadline of 100 is still open at 99.9 (floor 99)
// and has passed at 100.0.
double wholeSecondsNow() { return std::floor(Platform::wallSecondsSince1970()); }

// Clearing the capture's excluded windows; a failure is ignored.
Platform::Task<void> clearExcludedWindows(std::shared_ptr<CaptureManager> capture) {
    try {
        co_await capture->updateExcludedWindows({});
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Nothing is covered any more; a stale exclusion only hides nothing.
    }
}
} // namespace

// Runs synchronously up to queuing the operation, so pending and desired are already set when it
// returns. The old notice is dropped here, and any notice present when the operation finishes is
// therefore its own.
void AgentModel::setCurtain(bool enabled, double expiresAt, bool trusted) {
    // 1-4.
    const UUID generation = UUID::random();
    curtainGeneration = generation;
    curtainDesired = enabled;
    stopWindowCaptures();
    curtainPending = true;
    curtainNotice = std::nullopt;
    // The current tail of the capture chain goes in as the predecessor and is replaced by this
    // operation further down. Storing the new tail first would make the operation wait for itself.
    curtainBlockedByLock = false;
    // 5-7. The previous curtain operation is superseded by the generation, not cancelled.
    auto operation = Platform::SharedTask<void>::start(
        curtainOperationTask(captureOperation, weak_from_this(), generation, expiresAt, trusted, enabled));
    // The handle ends once the operation has.
    curtainOperation = Platform::spawn([](Platform::SharedTask<void> op) -> Platform::Task<void> {
        try {
            co_await op.value();
        } catch (const std::exception&) {
            // The operation reports its own outcome in the curtain state.
        }
    }(operation));
    captureOperation = operation;
}

// Holds only a weak reference while it waits for its predecessor, then a strong one to the end. A
// superseded operation leaves curtainPending alone, because the newer one clears it.
Platform::Task<void> AgentModel::curtainOperationTask(std::optional<Platform::SharedTask<void>> previous,
                                                      std::weak_ptr<AgentModel> weak, UUID generation, double expiresAt,
                                                      bool trusted, bool enabled) {
    // 1.
    if (previous) {
        try {
            co_await previous->value();
        } catch (const std::exception&) {
            // The previous operation's failure is its own.
        }
    }
    // 2.
    auto m = weak.lock();
    if (!m || m->curtainGeneration != generation) co_return;
    // Both lambdas read live state on each call, since permission and time are tested again after
    // the awaits below.
    auto permitted = [&m] {
        return m->sharing.get() && m->cloud->isSignedIn() && m->allowControl_ && !m->assistanceActive.get();
    };
    auto expired = [expiresAt] { return wholeSecondsNow() >= expiresAt; };
    // 3.
    if (!trusted) {
        // Applies to lifts as well as covers. A refusal leaves the curtain as it is and sends the
        // viewer no status.
        if (!permitted()) {
            m->curtainNotice = std::string(permissionChangedNotice);
            m->finishCurtainOperation(generation);
            co_return;
        }
        if (expired()) {
            m->curtainNotice = std::string(expiredNotice);
            m->finishCurtainOperation(generation);
            co_return;
        }
    }
    // 4.
    if (!enabled) {
        m->curtainSessionTimer.cancel();
        m->curtain->uncover();
        // Must be cleared before the status is sent, which reads this flag.
        m->curtainActive = false;
        co_await clearExcludedWindows(m->capture);
        m->sendCurtainStatus(std::nullopt);
        m->finishCurtainOperation(generation);
        co_return;
    }
    // 5.
    if (m->refuseCurtainWhenLocked()) {
        // The refusal has already uncovered and reported. Only the awaited part, clearing the
        // exclusions, is left to do here.
        co_await clearExcludedWindows(m->capture);
        m->finishCurtainOperation(generation);
        co_return;
    }
    // 6, 7. Placed transparent, excluded from the picture, and only then made black.
    bool failed = false;
    try {
        const auto displays = co_await CaptureManager::fetchDisplays();
        std::vector<MonitorCurtain::Frame> frames;
        for (const auto& d : displays) frames.push_back({d.frame.x, d.frame.y, d.frame.width, d.frame.height});
        const auto windows = m->curtain->cover(frames);
        // An empty set means no cover window was made, so the request fails instead of revealing
        // nothing and reporting success.
        if (windows.empty()) failed = true;
        else co_await m->capture->updateExcludedWindows(windows);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        failed = true;
    }
    // 8.
    if (!failed) {
        // A newer request may have arrived during the awaits. It is queued behind this operation
        // and decides the outcome, so nothing is revealed here.
        if (m->curtainGeneration != generation) co_return;
        // A relayed request whose deadline or permission lapsed while the windows were prepared
        // takes the failure path, which removes them and gives the general failure notice.
        if (!trusted && (expired() || !permitted())) {
            failed = true;
        } else if (m->refuseCurtainWhenLocked()) {
            co_await clearExcludedWindows(m->capture);
            m->finishCurtainOperation(generation);
            co_return;
        } else {
            m->curtain->reveal();
            m->curtainActive = true;
            m->curtainSessionTimer = Platform::MainActor::every(Platform::milliseconds(500), [weak] {
                if (auto model = weak.lock()) model->curtainSessionTimerFired();
            });
            m->sendCurtainStatus(std::nullopt);
            m->finishCurtainOperation(generation);
            co_return;
        }
    }
    // 9.
    if (m->curtainGeneration == generation) {
        m->curtainSessionTimer.cancel();
        m->curtain->uncover();
        m->curtainActive = false;
        co_await clearExcludedWindows(m->capture);
        m->curtainNotice = std::string(failedNotice);
        m->sendCurtainStatus(m->curtainNotice.get());
    }
    m->finishCurtainOperation(generation);
}

// Returns true when the curtain was refused, having already lifted it and told the viewer. State 0
// permits it, 1 is locked, and any other value counts as unknown and also refuses, but without
// setting curtainBlockedByLock.
bool AgentModel::refuseCurtainWhenLocked() {
    const int state = screenLockState();
    if (state == 0) return false;
    curtainBlockedByLock = state == 1;
    curtainSessionTimer.cancel();
    curtain->uncover();
    curtainActive = false;
    curtainNotice = std::string(state == 1 ? lockedNotice : unknownNotice);
    sendCurtainStatus(curtainNotice.get());
    return true;
}

void AgentModel::finishCurtainOperation(UUID generation) {
    if (curtainGeneration != generation) return;
    curtainPending = false;
    // A notice means the request was not carried out, so the wish falls back to the actual state.
    // A refused lift under an active curtain sets desired back to true.
    if (curtainNotice.get()) curtainDesired = curtainActive.get();
}

void AgentModel::curtainSessionTimerFired() {
    // Asks for a cover on purpose: the operation meets the lock refusal, which lifts the curtain
    // and stops this timer. The pending test keeps later ticks from queuing more requests
    // meanwhile.
    if (curtainActive.get() && !curtainPending.get() && screenLockState() != 0) setCurtain(true, 0, true);
}

void AgentModel::sendCurtainStatus(std::optional<std::string> notice) {
    // The support flag is optional, so both an absent value and false end here.
    if (!session || !session->remote() || session->remote()->supportsCurtain != true) return;
    auto peer = std::dynamic_pointer_cast<NativePeer>(session->peer());
    if (!peer) return;
    ControlMessage message{ControlMessage::CurtainStatus{CurtainStatus{session->sessionID, curtainActive.get(), std::move(notice)}}};
    peer->sendControl(message, "control-reliable");
}

} // namespace Kaldrevian
