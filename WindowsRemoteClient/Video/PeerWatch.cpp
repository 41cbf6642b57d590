/*
 * Turns connection states and elapsed time into reports to the owner through hooks. A drop after
 * the first connection starts a one-shot recovery timer, which runs only while the viewer is
 * interactive and in the foreground. A drop before it leads to initialCheck, which no timer here
 * drives, so the owner must also call it regularly. After close, no hook is called.
 */
#include "WindowsRemoteClient/Video/PeerWatch.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

std::shared_ptr<WindowsPeerWatch> WindowsPeerWatch::make(double started, Hooks hooks) {
    return std::make_shared<WindowsPeerWatch>(Private{}, started, std::move(hooks));
}

WindowsPeerWatch::WindowsPeerWatch(Private, double started, Hooks hooks) : hooks_(std::move(hooks)), started_(started) {}

std::string WindowsPeerWatch::reasonText(InitialReason r) {
    switch (r) {
    case InitialReason::noDescription:
        return Platform::localized("120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.");
    case InitialReason::notApplied:
        return Platform::localized("상대 기기의 연결 정보는 받았지만 적용이 완료되지 않은 상태에서 120초가 지났어요.");
    case InitialReason::noDirectConnection:
        return Platform::localized("상대 연결 정보 적용 후에도 120초 안에 직접 연결이 성립하지 않았어요. 원인은 아직 확인되지 않았어요.");
    case InitialReason::noLocalDescription:
        return Platform::localized("상대 연결 정보는 적용했지만 내 연결 정보 전송 요청이 이뤄지지 않았어요.");
    }
    return {};
}

void WindowsPeerWatch::stateChanged(State s) {
    if (closed_) return;
    observed_ = s;
    if (s == State::connected) everConnected_ = true;
    // Before the first connection a drop is stored but not passed to the connection hook. Only the
    // 120 s check can report it.
    if (!everConnected_ && (s == State::disconnected || s == State::failed)) {
        transportState_ = s;
        initialCheck();
        return;
    }
    transportState_ = s;
    if (s == State::connected || s == State::failed || s == State::closed) {
        recoveryTimer_.cancel();
        recovering_ = false;
    } else if (s == State::disconnected) {
        recovering_ = true;
        startRecoveryTimer();
    }
    if (auto cb = hooks_.connection) cb(s);
}

void WindowsPeerWatch::startRecoveryTimer() {
    // A timer already running is left alone, so repeated disconnected states do not extend the
    // wait.
    if (closed_ || !recovering_ || backgrounded_ || !interactive_ || recoveryTimer_.isActive()) return;
    // The weak reference keeps a pending timer from holding the watch alive.
    std::weak_ptr<WindowsPeerWatch> weak = weak_from_this();
    recoveryTimer_ = Platform::MainActor::after(Platform::seconds(kRecoverySeconds), [weak] {
        if (auto self = weak.lock()) self->recoveryFired();
    });
}

void WindowsPeerWatch::recoveryFired() {
    if (closed_ || !recovering_ || backgrounded_ || !interactive_) return;
    // Clearing the timer lets a later return to the foreground start another full 8 s, as recovery
    // is still set.
    recoveryTimer_ = Platform::ScopedTimer();
    // Recovery stays set: the owner decides what the time-out means.
    if (auto cb = hooks_.recoveryTimedOut) cb();
}

void WindowsPeerWatch::setViewerInteractive(bool interactive) {
    if (closed_ || interactive == interactive_) return;
    interactive_ = interactive;
    // Only the timer stops. Recovery stays set, so becoming interactive again starts a whole new 8
    // s, not the remainder.
    if (!interactive) recoveryTimer_.cancel();
    else startRecoveryTimer();
}

void WindowsPeerWatch::setViewerBackgrounded(bool backgrounded) {
    if (closed_ || backgrounded == backgrounded_) return;
    backgrounded_ = backgrounded;
    if (backgrounded) recoveryTimer_.cancel();
    else startRecoveryTimer();
}

void WindowsPeerWatch::initialCheck() {
    if (closed_ || everConnected_ || initialExpired_) return;
    if (Platform::uptimeSeconds() - started_ < kInitialConnectionSeconds) return;
    // Set before the hooks run, so the expiry is reported once even if a hook leads back here.
    initialExpired_ = true;
    Negotiation n = hooks_.negotiation ? hooks_.negotiation() : Negotiation{};
    // The first failed step wins: one description received and applied with 0 local requests gives
    // noLocalDescription.
    InitialReason r = n.receivedDescriptions == 0  ? InitialReason::noDescription
                      : !n.remoteSet               ? InitialReason::notApplied
                      : n.localDescriptionRequests > 0 ? InitialReason::noDirectConnection
                                                       : InitialReason::noLocalDescription;
    if (auto cb = hooks_.initialExpired) cb(r);
}

void WindowsPeerWatch::close() {
    closed_ = true;
    recoveryTimer_.cancel();
    recovering_ = false;
}

} // namespace WindowsRemoteClient
