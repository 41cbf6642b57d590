// Retry and recovery of the account route's signal socket.
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"

#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Web/WebSocket.h"

#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
double windowsCloudSessionRecoveryNow() { return Platform::wallSecondsSince1970(); }
std::int64_t windowsCloudSessionRecoveryWholeNow() { return std::int64_t(std::floor(windowsCloudSessionRecoveryNow())); }
} // namespace

bool WindowsCloudSession::ownerConsents() const { return onCanRecoverSignal && onCanRecoverSignal(); }

bool WindowsCloudSession::upgradeOK(const std::shared_ptr<Platform::Web::WebSocket>& socket) const {
    if (!socket) return true;
    auto status = socket->upgradeStatus();
    return !status || *status == 101;
}

double WindowsCloudSession::judge(const std::exception_ptr& error, Attempt& attempt, bool cancelled) {
    if (closed_ || !access_.valid() || cancelled) std::rethrow_exception(error);
    const auto failure = startupSendFailure_ ? startupSendFailure_ : error;
    const bool upgraded = upgradeOK(socket_);
    if (windowsCloudSessionRecoveryWholeNow() >= authorizationExpiresAt_) std::rethrow_exception(failure);
    const double t = windowsCloudSessionRecoveryNow();
    if (!receivedHello_) {
        const double deadline = attempt.helloDeadline.value_or(t + 20);
        if (!(attempt.count < 2 && t < deadline && upgraded && isTransientNetworkError(failure)))
            std::rethrow_exception(failure);
        const double delay = attempt.count == 0 ? 1 : 2;
        if (!(t + delay < deadline)) std::rethrow_exception(failure);
        return delay;
    }
    const double uptime = Platform::uptimeSeconds();
    if (signalOpenedAt_ && *signalOpenedAt_ <= uptime && uptime - *signalOpenedAt_ >= 30) attempt.count = 0;
    signalOpenedAt_.reset();
    const double recoveryDeadline = recoveryExpiresAt_.value_or(t + 20);
    const int closeCode = recoveryCloseCode_ ? *recoveryCloseCode_ : socket_ ? socket_->closeCode().value_or(0) : 0;
    if (!onCanRecoverSignal || sender_ || !onCanRecoverSignal() || !pending_.empty()) std::rethrow_exception(failure);
    if (!(attempt.count <= 1 && t < recoveryDeadline && upgraded)) std::rethrow_exception(failure);
    if (!(closeCode == 1006 || closeCode == 0) || !isTransientNetworkError(failure)) std::rethrow_exception(failure);
    const double delay = attempt.count == 0 ? 1 : 2;
    if (!(t + delay < recoveryDeadline)) std::rethrow_exception(failure);
    recoveringSignal_ = true;
    recoveryExpiresAt_ = recoveryDeadline;
    if (!recoveryTimeout_) startRecoveryTimer(recoveryDeadline);
    if (maintenance_) maintenance_->cancel();
    maintenance_.reset();
    return delay;
}

Platform::Task<void> WindowsCloudSession::retryStep(const std::exception_ptr& failure, double delay, Attempt& attempt) {
    ++attempt.count;
    logFailure(failure, receivedHello_ ? "established_retry" : "startup_retry");
    report(WindowsConnectionDiagnostic::reconnecting);
    if (maintenance_) maintenance_->cancel();
    maintenance_.reset();
    if (socket_) socket_->cancel(Platform::Web::closeGoingAway);
    socket_.reset();
    if (!receivedHello_) {
        if (sender_) {
            auto running = *sender_;
            running.cancel();
            co_await waitFor(running.finished);
        }
        sender_.reset();
        pending_.clear();
    }
    startupSendFailure_ = nullptr;
    recoveryCloseCode_.reset();
    status("연결이 잠시 끊겨 다시 연결하고 있어요…");
    co_await Platform::sleepOnContinuousClock(Platform::seconds(delay));
    guard(co_await Platform::isCancelled());
    if (receivedHello_ && !ownerConsents()) throw Platform::CancellationError();
}

Platform::Task<void> WindowsCloudSession::checkBeforeReconnection() {
    if (!recoveryExpiresAt_ || windowsCloudSessionRecoveryNow() >= *recoveryExpiresAt_) throw WindowsAccountError::expired();
    const double deadline = *recoveryExpiresAt_;
    guard(co_await Platform::isCancelled());
    auto request = access_.request;
    auto call = request(windowsSessionPath(id_), "GET", std::nullopt);
    auto reply = co_await std::move(call);
    guard(co_await Platform::isCancelled());
    auto session = decode<WindowsAccountSession>(ByteView(reply));
    validate(session, co_await Platform::isCancelled());
    if (!(windowsCloudSessionRecoveryNow() < deadline && session.state == "accepted" && ownerConsents() && !sender_ && pending_.empty()))
        throw WindowsAccountError::disconnected();
    authorizationExpiresAt_ = session.expiresAt;
}

void WindowsCloudSession::checkRecoverySetUp(const Attempt& attempt) const {
    if (receivedHello_ && attempt.count != 0 && !(recoveryExpiresAt_ && windowsCloudSessionRecoveryNow() < *recoveryExpiresAt_))
        throw Platform::CancellationError();
    if (recoveringSignal_ && (!onCanRecoverSignal || !onCanRecoverSignal() || sender_ || !pending_.empty()))
        throw Platform::CancellationError();
}

void WindowsCloudSession::socketOpened(const std::shared_ptr<Platform::Web::WebSocket>& socket) {
    if (closed_ || socket != socket_) return;
    if (!recoveringSignal_) {
        signalOpenedAt_ = Platform::uptimeSeconds();
        return;
    }
    if (access_.valid() && recoveryExpiresAt_ && windowsCloudSessionRecoveryNow() < *recoveryExpiresAt_ && windowsCloudSessionRecoveryWholeNow() < authorizationExpiresAt_ &&
        ownerConsents() && !sender_ && pending_.empty()) {
        recoveringSignal_ = false;
        recoveryExpiresAt_.reset();
        signalOpenedAt_ = Platform::uptimeSeconds();
        if (recoveryTimeout_) recoveryTimeout_->cancel();
        recoveryTimeout_.reset();
        status("연결됨");
        return;
    }
    markFailed();
    if (onFailure) onFailure(WindowsAccountError::disconnected().localizedDescription());
    stop();
}

void WindowsCloudSession::recoveryExpired() {
    if (closed_ || !recoveringSignal_) return;
    failureContext_ = stageFailureText(
        std::make_exception_ptr(Platform::Web::URLError(Platform::Web::URLError::timedOut, "recovery timed out")),
        "recovery");
    markFailed();
    if (onFailure) onFailure(WindowsAccountError::disconnected().localizedDescription());
    stop();
}

void WindowsCloudSession::startRecoveryTimer(double deadline) {
    auto body = [](std::weak_ptr<WindowsCloudSession> weak, double left) -> Platform::Task<void> {
        try {
            co_await Platform::sleepOnContinuousClock(Platform::seconds(left));
        } catch (const Platform::CancellationError&) {
            co_return; // the recovery ended first
        }
        if (auto self = weak.lock()) self->recoveryExpired();
    };
    recoveryTimeout_ = spawnTracked(body(weak_from_this(), std::max(0.0, deadline - windowsCloudSessionRecoveryNow())));
}

} // namespace WindowsRemoteClient
