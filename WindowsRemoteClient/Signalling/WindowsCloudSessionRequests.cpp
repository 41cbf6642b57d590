// The account route's REST calls, the send queue and the upkeep loop.
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"

#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"
#include "WindowsRemoteClient/Signalling/SignalTexts.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"
#include "Platform/Web/WebSocket.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace {
double windowsCloudSessionRequestsNow() { return Platform::wallSecondsSince1970(); }
std::int64_t windowsCloudSessionRequestsWholeNow() { return std::int64_t(std::floor(windowsCloudSessionRequestsNow())); }
std::exception_ptr disconnected() { return std::make_exception_ptr(WindowsAccountError::disconnected()); }
} // namespace

// ---- REST ----

Platform::Task<WindowsAccountSession> WindowsCloudSession::createSession() { return sessionRequest(true); }
Platform::Task<WindowsAccountSession> WindowsCloudSession::fetchSession() { return sessionRequest(false); }

Platform::Task<WindowsAccountSession> WindowsCloudSession::sessionRequest(bool create) {
    guard(co_await Platform::isCancelled());
    std::optional<Bytes> body;
    if (create) body = WindowsAccountAccess::jsonBody({{"hostId", device_.id}, {"requestId", lowerCaseText(id_)}});
    auto request = access_.request;
    // Made before it is awaited: g++ 12 mishandles temporaries inside co_await.
    auto call = request(create ? std::string("/v1/windows/sessions") : windowsSessionPath(id_), create ? "POST" : "GET",
                        std::move(body));
    auto reply = co_await std::move(call);
    guard(co_await Platform::isCancelled());
    co_return decode<WindowsAccountSession>(ByteView(reply));
}

void WindowsCloudSession::validate(const WindowsAccountSession& session, bool cancelled) const {
    guard(cancelled);
    if (session.id != id_ || session.hostKey != device_.publicKey || windowsCloudSessionRequestsWholeNow() >= session.expiresAt)
        throw WindowsAccountError::invalidResponse();
}

// ---- sending ----

void WindowsCloudSession::send(const SignalMessage& message) {
    if (closed_ || !access_.valid()) return;
    if (recoveringSignal_) {
        // Nothing is queued across a reconnection.
        markFailed();
        if (onFailure) onFailure(WindowsAccountError::disconnected().localizedDescription());
        stop();
        return;
    }
    if (message.asHello()) hello_ = message;
    std::exception_ptr refused;
    try {
        pending_.push_back(SignalTexts::encodeForQueue(message, pending_.size()));
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        fail(refused, "prepare_send");
        stop();
        return;
    }
    if (!sender_) {
        const auto generation = ++senderGeneration_;
        sender_ = spawnTracked(runSender(weak_from_this(), generation));
    }
}

Platform::Task<void> WindowsCloudSession::runSender(std::weak_ptr<WindowsCloudSession> weak, std::uint64_t generation) {
    auto self = weak.lock();
    auto done = [&] {
        if (self && self->senderGeneration_ == generation) self->sender_.reset();
    };
    while (true) {
        if (!self || self->closed_ || self->pending_.empty()) {
            done();
            co_return;
        }
        std::exception_ptr error;
        if (self->socket_ && self->access_.valid()) {
            auto text = std::move(self->pending_.front());
            self->pending_.pop_front();
            auto socket = self->socket_;
            self.reset();
            try {
                auto sending = socket->send(std::move(text));
                co_await std::move(sending);
            } catch (...) {
                error = std::current_exception();
            }
            self = weak.lock();
            if (!error) continue;
        } else {
            error = disconnected();
        }
        if (!self) co_return;
        if (self->closed_ || co_await Platform::isCancelled()) {
            done();
            co_return;
        }
        if (self->receivedHello_) {
            done();
            self->fail(error, "send");
            self->stop();
            co_return;
        }
        const double window = self->firstHelloAt_ + 20;
        if (self->upgradeOK(self->socket_) && windowsCloudSessionRequestsNow() < window && isTransientNetworkError(error) && windowsCloudSessionRequestsNow() + 1 < window) {
            // Before the PC's hello: the socket goes, and its failure judgement decides.
            self->logFailure(error, "send");
            self->startupSendFailure_ = error;
            if (self->socket_) self->socket_->cancel(Platform::Web::closeGoingAway);
            done();
            co_return;
        }
        done();
        self->fail(error, "send");
        self->stop();
        co_return;
    }
}

// ---- upkeep ----

void WindowsCloudSession::startMaintenance() { maintenance_ = spawnTracked(maintain(weak_from_this())); }

Platform::Task<void> WindowsCloudSession::maintain(std::weak_ptr<WindowsCloudSession> weak) {
    std::string stage = "renew";
    std::shared_ptr<Platform::Web::WebSocket> probed;
    while (true) {
        {
            auto s = weak.lock();
            if (!s || s->closed_) co_return;
        }
        std::exception_ptr error;
        try {
            co_await Platform::sleepOnContinuousClock(Platform::seconds(1));
        } catch (...) {
            error = std::current_exception();
        }
        auto self = weak.lock();
        if (!self) co_return;
        const bool cancelled = co_await Platform::isCancelled();
        if (!error && (self->closed_ || cancelled || !self->access_.valid()))
            error = std::make_exception_ptr(Platform::CancellationError());
        if (error) {
            self->maintenanceErrorStep(error, stage, probed, cancelled);
            co_return;
        }
        auto& policy = *self->maintenancePolicy_;
        if (policy.backgrounded) continue;
        if (!self->receivedHello_) {
            if (windowsCloudSessionRequestsNow() - self->firstHelloAt_ >= 20) {
                self->maintenanceErrorStep(disconnected(), stage, probed, false);
                co_return;
            }
            if (self->hello_) self->send(*self->hello_);
            if (self->closed_) co_return;
        }
        if (policy.backgrounded || windowsCloudSessionRequestsNow() < policy.renewAt) continue;
        if (!self->socket_) {
            self->maintenanceErrorStep(disconnected(), stage, probed, false);
            co_return;
        }
        auto socket = self->socket_;
        auto keep = self->maintenancePolicy_;
        const std::optional<double> expiry = double(self->authorizationExpiresAt_);
        std::weak_ptr<const WindowsSignalOwner> owner = self;
        self.reset();
        std::function<Platform::Task<void>()> operation = [weak, socket, &stage, &probed]() {
            return renewAndProbe(weak, socket, stage, probed);
        };
        bool succeeded = false;
        try {
            auto attempt = keep->attempt(expiry, owner, operation);
            succeeded = co_await std::move(attempt);
        } catch (...) {
            error = std::current_exception();
        }
        self = weak.lock();
        if (!self) co_return;
        if (error) {
            self->maintenanceErrorStep(error, stage, probed, co_await Platform::isCancelled());
            co_return;
        }
        if (!succeeded)
            self->log_.notice("maintenance_probe_deferred",
                              {Platform::Log::pub("stage", stage),
                               Platform::Log::pub("background", self->maintenancePolicy_->backgrounded)});
    }
}

Platform::Task<void> WindowsCloudSession::renewAndProbe(std::weak_ptr<WindowsCloudSession> weak,
                                                        std::shared_ptr<Platform::Web::WebSocket> socket,
                                                        std::string& stage,
                                                        std::shared_ptr<Platform::Web::WebSocket>& probed) {
    stage = "renew";
    auto self = weak.lock();
    if (!self) throw Platform::CancellationError();
    auto access = self->access_;
    const std::string path = windowsSessionPath(self->id_) + "/renew";
    self.reset();
    auto renewal = access.fetch<Renewed>(path, "POST", std::map<std::string, std::string>{});
    auto renewed = co_await std::move(renewal);
    self = weak.lock();
    if (!self || self->closed_ || co_await Platform::isCancelled() || !self->socket_ || self->socket_ != socket)
        throw Platform::CancellationError();
    if (windowsCloudSessionRequestsWholeNow() >= renewed.expiresAt) throw WindowsAccountError::expired();
    self->authorizationExpiresAt_ = renewed.expiresAt;
    self->maintenancePolicy_->renewAt = windowsCloudSessionRequestsNow() + WindowsSignalMaintenance::renewalSeconds;
    if (self->maintenancePolicy_->backgrounded || !self->socket_) co_return;
    stage = "ping";
    probed = self->socket_;
    auto target = self->socket_;
    self.reset();
    auto ping = sendPing(target);
    co_await std::move(ping);
}

void WindowsCloudSession::maintenanceErrorStep(const std::exception_ptr& error, const std::string& stage,
                                               const std::shared_ptr<Platform::Web::WebSocket>& probed,
                                               bool cancelled) {
    if (closed_ || cancelled) return;
    const auto failed = stage == "ping" ? probed : socket_;
    const int closeCode = failed ? failed->closeCode().value_or(0) : 0;
    if (failed && failed == socket_ && receivedHello_ && windowsCloudSessionRequestsWholeNow() < authorizationExpiresAt_ && ownerConsents() &&
        !sender_ && pending_.empty() && upgradeOK(failed) && (closeCode == 1006 || closeCode == 0) &&
        isTransientNetworkError(error)) {
        logFailure(error, stage == "ping" ? "ping_recover" : "renew_recover");
        startupSendFailure_ = error;
        recoveryCloseCode_ = closeCode;
        socket_->cancel(Platform::Web::closeGoingAway);
        return;
    }
    fail(error, stage);
    stop();
}

} // namespace WindowsRemoteClient
