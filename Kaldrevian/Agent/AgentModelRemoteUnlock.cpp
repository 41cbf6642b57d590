// Unlocking the locked Mac for the session's viewer: whether it may, the
// password typed once and then watched for 5 s, the live lock-screen
// keyboard, and the notices the viewer sees in the pre-video status. The
// password is the viewer's secret: the model keeps one buffer of it only for
// the typing, zeroes that buffer afterwards, and no log line carries it.
// Also the viewer's S1 report entries, stored and acknowledged.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Curtain/LockScreenTyping.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/UnlockPassword.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"

#include <cmath>
#include <string.h>

namespace Kaldrevian {

namespace {
using Result = LoginWindowTypingResult;

std::string resultNotice(Result r) {
    switch (r) {
    case Result::submitted: return "Mac에 암호 입력을 요청했습니다. 잠금 해제 결과를 확인하고 있어요.";
    case Result::invalidPassword: return "입력한 Mac 암호의 형식을 확인해 주세요.";
    case Result::permissionDenied: return "Mac의 원격 제어 권한 또는 연결 상태를 확인해 주세요.";
    case Result::sessionUnavailable:
        return "현재 Mac 로그인 세션에 접근할 수 없습니다. 재시동 후 첫 로그인은 Mac에서 진행해 주세요.";
    case Result::alreadyUnlocked: return "Mac 잠금이 이미 해제됐습니다. 화면 연결을 준비하고 있어요.";
    case Result::fieldUnavailable:
        return "암호 입력창을 찾지 못했어요. ‘직접 입력’을 사용해 주세요.";
    case Result::inputInterrupted: return "입력 중 Mac 화면이 바뀌어 멈췄어요. 잠금 화면을 확인하고 다시 시도하세요.";
    case Result::keyboardLayoutUnsupported:
        return "현재 입력 언어로 입력할 수 없는 문자가 있어 멈췄어요. Mac의 키보드 언어를 확인해 주세요.";
    }
    return {};
}

constexpr double attemptSpacing = 30;
constexpr int verificationPolls = 20;

// Seconds still to wait before the next attempt, rounded up; 0 when none.
long long secondsToWait(double lastAttempt) {
    const double wait = attemptSpacing - (Platform::uptimeSeconds() - lastAttempt);
    return wait > 0 ? (long long)std::ceil(wait) : 0;
}

void zero(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
} // namespace

// ---- may the viewer unlock ----

bool AgentModel::remoteUnlockAllowed() const {
    if (assistanceActive.get() || !session || endingSessionID) return false;
    if (auto peer = currentPeer(); peer && peer->recoveringConnection()) return false;
    if (!sharing.get() || !screenAllowed.get() || !screenCaptureVerified.get() || !allowControl_) return false;
    if (!accessibilityAllowed.get()) return false;
    if (screenLockState() != 1) return false;
    return grantAllows(&SessionCapabilities::control);
}

bool AgentModel::canStartLiveLockInput(const NativePeer* peer) const {
    return session && isCurrentPeer(peer) && !endingSessionID && !liveLockInputActive && remoteUnlockAllowed();
}

// ---- the password ----

void AgentModel::handleUnlockRequest(const std::string& password, const std::shared_ptr<NativePeer>& peer) {
    auto refuse = [this](std::string notice) {
        remoteUnlockNotice = std::move(notice);
        sendPreVideoStatus();
    };
    // C 1-4.
    if (liveLockInputActive) return refuse("직접 입력 중입니다. 자동 입력을 사용하려면 키보드를 닫아 주세요.");
    if (!remoteUnlockAllowed() || !isValidUnlockPassword(password))
        return refuse("잠금 해제 권한과 Mac 연결 상태, 입력한 암호의 형식을 확인해 주세요.");
    if (remoteUnlockRunning) return refuse("앞선 잠금 해제 요청을 처리하고 있어요. 결과가 나온 뒤 다시 시도해 주세요.");
    if (const auto wait = secondsToWait(lastUnlockAttempt); wait > 0)
        return refuse("앞선 암호 입력 후 대기 중입니다. " + std::to_string(wait) + "초 뒤 다시 시도해 주세요.");
    // C 5.
    remoteUnlockRunning = true;
    remoteUnlockNotice.reset();
    sendPreVideoStatus();
    startTask([weak = weak_from_this(), weakPeer = std::weak_ptr<NativePeer>(peer),
               secret = std::make_shared<std::string>(password)]() -> Platform::Task<void> {
        return unlockWithPassword(weak, weakPeer, secret);
    });
}

Platform::Task<void> AgentModel::unlockWithPassword(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                                    std::shared_ptr<std::string> password) {
    // D 1.
    auto m = weak.lock();
    if (!m) {
        zero(*password);
        co_return;
    }
    if (!weakPeer.lock()) {
        zero(*password);
        m->remoteUnlockRunning = false;
        co_return;
    }
    // D 2. The typing asks the model between its steps and stamps when it begins.
    LockScreenTyping::Gates gates;
    gates.mayContinue = [weak, weakPeer] {
        auto model = weak.lock();
        auto peer = weakPeer.lock();
        return model && peer && model->canStartLiveLockInput(peer.get());
    };
    gates.beganTyping = [weak] {
        if (auto model = weak.lock()) model->lastUnlockAttempt = Platform::uptimeSeconds();
    };
    auto typing = m->lockScreenTyping;
    m.reset();
    auto typed = typing->typeLoginWindowPassword(password, std::move(gates));
    const Result result = co_await std::move(typed);
    zero(*password);
    m = weak.lock();
    if (!m) co_return;
    auto peer = weakPeer.lock();
    auto finish = [&] {
        m->remoteUnlockRunning = false;
        if (peer && m->isCurrentPeer(peer.get())) m->sendPreVideoStatus();
    };
    // D 3-5.
    if (!peer || !m->isCurrentPeer(peer.get())) {
        m->remoteUnlockRunning = false;
        co_return;
    }
    if (m->liveLockInputActive) {
        finish();
        co_return;
    }
    m->remoteUnlockNotice = resultNotice(result);
    m->sendPreVideoStatus();
    // D 6.
    if (result == Result::alreadyUnlocked) m->checkLockState();
    if (result != Result::submitted) {
        finish();
        co_return;
    }
    // E. Watch the lock for 20 polls of 0.25 s.
    peer.reset();
    m.reset();
    for (int count = 0;; ++count) {
        try {
            co_await Platform::sleepOnContinuousClock(Platform::milliseconds(250));
        } catch (const Platform::CancellationError&) {
            // A cancelled sleep counts as a finished one.
        }
        m = weak.lock();
        if (!m) co_return;
        peer = weakPeer.lock();
        if (!peer || !m->isCurrentPeer(peer.get()) || m->endingSessionID || m->liveLockInputActive) break;
        if (m->screenLockState() != 1) {
            m->checkLockState();
            break;
        }
        if (count == verificationPolls - 1) {
            m->remoteUnlockNotice =
                std::string("잠금 해제가 확인되지 않았습니다. 저장된 암호를 확인하거나 Mac에서 직접 잠금을 풀어 주세요.");
            m->sendPreVideoStatus();
            break;
        }
        peer.reset();
        m.reset();
    }
    finish();
}

// ---- the live keyboard ----

void AgentModel::handleLiveLockInput(const LiveLockInput& live, const std::shared_ptr<NativePeer>&) {
    // F 1-3.
    if (!live.isValid() || !session || live.sessionID != session->sessionID) return;
    if (live.sequence <= liveLockInputSequence) return;
    liveLockInputSequence = live.sequence;
    using Key = LiveLockInputKey;
    // F 4, 5.
    if (live.key == Key::end) {
        liveLockInputActive = false;
        return;
    }
    if (!remoteUnlockAllowed()) return;
    // F 6.
    if (live.key == Key::begin) {
        const bool ok = lockScreenTyping->canBeginLiveLockInput([this] { return remoteUnlockAllowed(); });
        liveLockInputActive = ok;
        remoteUnlockNotice = ok ? std::string("키보드 입력을 Mac 잠금 화면에 바로 전달합니다.")
                                : std::string("현재 화면이 Mac 로그인 화면인지 확인하지 못해 입력을 멈췄습니다. Mac의 잠금 "
                                              "화면을 확인해 주세요.");
        sendPreVideoStatus();
        return;
    }
    // F 7, 8.
    if (!liveLockInputActive) return;
    if (live.key == Key::enter) {
        if (const auto wait = secondsToWait(lastUnlockAttempt); wait > 0) {
            remoteUnlockNotice = "앞선 로그인 시도 후 대기 중입니다. " + std::to_string(wait) + "초 뒤 엔터를 눌러 주세요.";
            sendPreVideoStatus();
            return;
        }
        lastUnlockAttempt = Platform::uptimeSeconds();
    }
    // F 9.
    if (!lockScreenTyping->typeLiveLockKey(live.key, live.text, [this] { return remoteUnlockAllowed(); })) {
        liveLockInputActive = false;
        remoteUnlockNotice = std::string("Mac의 입력 대상 또는 키보드 배열을 확인하지 못해 전달을 멈췄습니다. 잠금 화면과 입력 "
                                         "언어를 확인한 뒤 키보드를 다시 열어 주세요.");
        sendPreVideoStatus();
    }
}

// ---- S1 reports ----

void AgentModel::receiveReportEntry(const S1ReportEntry& entry, const std::shared_ptr<NativePeer>& peer) {
    // A 1, 2.
    if (!session || entry.sessionID != session->sessionID) return;
    if (!geometry || entry.epoch != geometry->epoch) return;
    // A 3.
    s1ReportStore->receive(entry, [weak = weak_from_this(), weakPeer = std::weak_ptr<NativePeer>(peer), entry](bool saved) {
        acknowledgeReportEntry(saved, weak, weakPeer, entry);
    });
}

void AgentModel::acknowledgeReportEntry(bool saved, std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                        const S1ReportEntry& entry) {
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer || !m->isCurrentPeer(peer.get())) return;
    if (entry.sessionID != m->session->sessionID) return;
    if (!m->geometry || entry.epoch != m->geometry->epoch) return;
    peer->sendControl(ControlMessage{ControlMessage::S1ReportAck{S1ReportAck::answering(entry, saved)}}, "control-reliable");
}

} // namespace Kaldrevian
