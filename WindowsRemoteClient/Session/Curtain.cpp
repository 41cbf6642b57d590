/*
 * Tracks one requested change of the curtain until the PC confirms it, refuses it or stays silent.
 * begin stores and sends the request; a ready record, a status or the time-out settles it, each
 * through cancelPending. `active` follows what the PC reports, never the request itself.
 */
#include "WindowsRemoteClient/Session/Curtain.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

using Platform::localized;

WindowsCurtain::~WindowsCurtain() { timeout_.cancel(); }

bool WindowsCurtain::begin(bool wanted, const UUID& sessionID, const Send& send) {
    // Tests whether a request exists, not its value, so a pending "down" blocks as well.
    if (requested.get() || wanted == active.get()) return false;
    notice = std::nullopt;
    pendingSession_ = sessionID;
    requested = wanted;
    // The request is already stored here, so a refused send has to take it back.
    if (!send || !send(ControlMessage{ControlMessage::Curtain{CurtainRequest{sessionID, wanted}}})) {
        cancelPending();
        notice = localized("PC에 요청을 보내지 못했어요. 다시 시도해 주세요.");
        return false;
    }
    timeout_.cancel();
    timeout_ = Platform::spawn(expire(self_, sessionID, wanted));
    return true;
}

void WindowsCurtain::cancelPending() {
    timeout_.cancel();
    timeout_ = {};
    pendingSession_.reset();
    requested = std::nullopt;
}

void WindowsCurtain::applyReady(const SessionReady& ready) {
    if (WindowsCurtainState::available(ready)) {
        active = ready.curtainActive.value_or(false);
        // With nothing pending, the empty optional equals neither true nor false, so nothing is
        // cancelled.
        if (requested.get() == active.get()) cancelPending();
        return;
    }
    cancelPending();
    active = false;
    notice = std::nullopt;
}

void WindowsCurtain::applyStatus(const CurtainStatus& status, const UUID& sessionID, bool offered) {
    // Judged on a copy, so a rejected status publishes no change.
    WindowsCurtainState rule{active.get(), requested.get(), notice.get()};
    if (!rule.apply(status, sessionID, offered)) return;
    if (rule.waitingFor) {
        active = rule.shownActive; // the PC is not in the wanted state yet
        return;
    }
    cancelPending();
    active = rule.shownActive;
    notice = rule.notice;
}

Platform::Task<void> WindowsCurtain::expire(std::weak_ptr<WindowsCurtain*> curtain, UUID sessionID, bool wanted) {
    co_await Platform::sleepOnContinuousClock(Platform::seconds(6));
    auto self = curtain.lock();
    if (!self) co_return;
    WindowsCurtain& c = **self;
    // A newer request for another session or state is left alone.
    if (c.pendingSession_ != sessionID || c.requested.get() != wanted) co_return;
    c.cancelPending();
    c.notice = localized("PC의 응답을 아직 받지 못했어요. 화면 가림 상태를 확인해 주세요.");
}

} // namespace WindowsRemoteClient
