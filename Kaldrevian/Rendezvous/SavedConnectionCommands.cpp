// Curtain and unlock through the room on a host: the two offers published
// after registration, the deliveries that arrive with room replies, the
// workers that run one command each through the account check and the
// owner's handler, and the signed result put once into the room.
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include <cmath>

namespace Kaldrevian {

using Platform::Log;
using Platform::Task;

namespace {

constexpr double kRequestTimeout = 35;

std::int64_t nowUnixSeconds() { return std::int64_t(std::floor(Platform::wallSecondsSince1970())); }

bool workerRunning(const Platform::TaskHandle& worker) { return worker.isValid() && !worker.isDone(); }

// One of the concurrent offers; its failure is ignored, as the offers are optional.
Task<void> offerChild(Task<void> offer, std::shared_ptr<CompletionSignal> done) {
    try {
        co_await std::move(offer);
    } catch (const std::exception&) {
        // No offer this time (refused by the receiver, identity or network).
    }
    done->fire();
}

// Still running with the same generation (the caller checks cancellation).
bool stillCurrent(const std::weak_ptr<SavedConnection>& self, const UUID& g) {
    auto s = self.lock();
    return s && s->running && s->generation == g;
}

} // namespace

// ---- offers ----

Task<void> SavedConnection::runOptionalHomeActions(std::weak_ptr<SavedConnection> self, UUID id, UUID g, SavedRoute r) {
    {
        auto s = self.lock();
        if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
    }
    const double started = Platform::uptimeSeconds();
    auto unlockDone = std::make_shared<CompletionSignal>();
    auto curtainDone = std::make_shared<CompletionSignal>();
    auto unlockOffer = Platform::spawn(offerChild(publishUnlockOffer(self, r), unlockDone));
    auto curtainOffer = Platform::spawn(offerChild(publishCurtainOffer(self, r), curtainDone));
    try {
        auto first = unlockDone->wait();
        co_await std::move(first);
        auto second = curtainDone->wait();
        co_await std::move(second);
    } catch (const Platform::CancellationError&) {
        // The children end with their parent.
        unlockOffer.cancel();
        curtainOffer.cancel();
        throw;
    }
    auto s = self.lock();
    if (!s) co_return;
    if (s->generation == g && !(co_await Platform::isCancelled())) {
        const auto ms = std::int64_t((Platform::uptimeSeconds() - started) * 1000);
        s->startupLogger.notice("optional_home_actions_finished", {Log::pub("duration_ms", ms)});
    }
    if (s->capabilityAdvertisementID == id) s->capabilityAdvertisement = {};
}

Task<void> SavedConnection::publishUnlockOffer(std::weak_ptr<SavedConnection> self, SavedRoute r) {
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    auto s = self.lock();
    if (!s || !s->host || !s->onUnlockCommand) co_return;
    const std::string offer = s->unlockReceiver->makeOffer(s->services.makeIdentity());
    auto request = s->roomRequest(r, "/rooms/" + r.id + "/unlock-offer", "PUT", Body{{"offer", offer}}, kRequestTimeout);
    s.reset();
    co_await std::move(request);
}

Task<void> SavedConnection::publishCurtainOffer(std::weak_ptr<SavedConnection> self, SavedRoute r) {
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    auto s = self.lock();
    if (!s || !s->host || s->assistance || !s->onCurtainCommand) co_return;
    const std::string offer = s->curtainReceiver->makeOffer(s->services.makeIdentity());
    auto request = s->roomRequest(r, "/rooms/" + r.id + "/curtain-offer", "PUT", Body{{"offer", offer}}, kRequestTimeout);
    s.reset();
    co_await std::move(request);
}

// ---- deliveries ----

void SavedConnection::acceptCurtainDelivery(const UnlockDelivery& delivery, const SavedRoute& r) {
    const std::int64_t now = nowUnixSeconds();
    if (!host || assistance || !running || !unattended() || !onCurtainCommand || !accountCheck ||
        workerRunning(curtainWorker) || !(now < delivery.expiresAt))
        return;
    std::optional<DeviceIdentity> identity;
    std::optional<CurtainCommand::Request> request;
    try {
        identity = services.makeIdentity();
        request = curtainReceiver->verify(delivery.packet, r.id, *identity, now);
    } catch (const std::exception&) {
        return; // refused deliveries get no answer
    }
    if (request->expiresAt != delivery.expiresAt) return;
    curtainWorker = Platform::spawn(runCurtainCommand(weak_from_this(), generation, std::move(*request),
                                                      std::move(*identity), r));
}

void SavedConnection::acceptUnlockDelivery(const UnlockDelivery& delivery, const SavedRoute& r) {
    const std::int64_t now = nowUnixSeconds();
    if (!host || !running || !unattended() || !onUnlockCommand || !accountCheck || workerRunning(unlockWorker) ||
        !(now < delivery.expiresAt))
        return;
    std::optional<DeviceIdentity> identity;
    std::optional<UnlockCommandReceiver::Opened> opened;
    try {
        identity = services.makeIdentity();
        opened.emplace(unlockReceiver->open(delivery.packet, r.id, *identity, now));
    } catch (const std::exception&) {
        return; // refused deliveries get no answer
    }
    if (opened->header.expiresAt != delivery.expiresAt) return; // the password is cleared with `opened`
    unlockWorker = Platform::spawn(runUnlockCommand(weak_from_this(), generation, std::move(opened->header),
                                                    std::move(opened->password), std::move(*identity), r));
}

// ---- workers ----

Task<void> SavedConnection::runCurtainCommand(std::weak_ptr<SavedConnection> self, UUID g,
                                              CurtainCommand::Request request, DeviceIdentity identity, SavedRoute r) {
    std::function<Task<bool>(Bytes)> check;
    {
        auto s = self.lock();
        if (!s) co_return;
        check = s->accountCheck;
    }
    bool allowed = false;
    if (check) {
        auto checking = check(request.viewerKey);
        allowed = co_await std::move(checking);
    }
    bool send = stillCurrent(self, g) && !(co_await Platform::isCancelled());
    CurtainCommand::Result result = CurtainCommand::Result::denied;
    if (send) {
        auto s = self.lock();
        if (allowed && s->unattended()) {
            if (nowUnixSeconds() >= request.expiresAt) {
                result = CurtainCommand::Result::expired;
            } else if (auto handler = s->onCurtainCommand) {
                s.reset();
                auto handling = handler(request.enabled, request.viewerKey, request.expiresAt);
                result = co_await std::move(handling);
                send = stillCurrent(self, g) && !(co_await Platform::isCancelled());
            }
        }
    }
    if (send) {
        CurtainCommand::Status status{request.id, identity.publicKey(), request.viewerKey, result, std::nullopt};
        if (result == CurtainCommand::Result::locked) {
            status.result = CurtainCommand::Result::failed;
            status.reason = "screen_locked";
        }
        std::optional<std::string> text;
        try {
            text = makeSignedText(status, identity, CurtainCommand::statusTag);
        } catch (const std::exception&) {
            // Nothing is sent for a result that cannot be signed.
        }
        if (text && stillCurrent(self, g) && !(co_await Platform::isCancelled())) {
            auto putting = putCommandResult(self, r, "/rooms/" + r.id + "/curtain-result", request.id, std::move(*text));
            co_await std::move(putting);
        }
    }
    if (auto s = self.lock(); s && s->generation == g) s->curtainWorker = {};
}

Task<void> SavedConnection::runUnlockCommand(std::weak_ptr<SavedConnection> self, UUID g, UnlockCommand::Header header,
                                             SecretText password, DeviceIdentity identity, SavedRoute r) {
    std::function<Task<bool>(Bytes)> check;
    {
        auto s = self.lock();
        if (!s) co_return;
        check = s->accountCheck;
    }
    bool allowed = false;
    if (check) {
        auto checking = check(header.viewerKey);
        allowed = co_await std::move(checking);
    }
    bool send = stillCurrent(self, g) && !(co_await Platform::isCancelled());
    UnlockCommand::Result result = UnlockCommand::Result::denied;
    if (send) {
        auto s = self.lock();
        if (allowed && s->unattended()) {
            if (nowUnixSeconds() >= header.expiresAt) {
                result = UnlockCommand::Result::expired;
            } else if (auto handler = s->onUnlockCommand) {
                s.reset();
                auto handling = handler(password.text(), header.viewerKey);
                result = co_await std::move(handling);
                send = stillCurrent(self, g) && !(co_await Platform::isCancelled());
            }
        }
    }
    // The password goes no further than the handler.
    password.clear();
    if (send) {
        UnlockCommand::Status status{header.id, identity.publicKey(), header.viewerKey, result};
        std::optional<std::string> text;
        try {
            text = makeSignedText(status, identity, UnlockCommand::statusTag);
        } catch (const std::exception&) {
            // Nothing is sent for a result that cannot be signed.
        }
        if (text && stillCurrent(self, g) && !(co_await Platform::isCancelled())) {
            auto putting = putCommandResult(self, r, "/rooms/" + r.id + "/unlock-result", header.id, std::move(*text));
            co_await std::move(putting);
        }
    }
    if (auto s = self.lock(); s && s->generation == g) s->unlockWorker = {};
}

Task<void> SavedConnection::putCommandResult(std::weak_ptr<SavedConnection> self, SavedRoute r, std::string path, UUID id,
                                             std::string text) {
    auto s = self.lock();
    if (!s) co_return;
    try {
        auto request = s->roomRequest(r, path, "PUT", Body{{"id", id.uuidString()}, {"result", std::move(text)}},
                                      kRequestTimeout);
        s.reset();
        co_await std::move(request);
    } catch (const std::exception&) {
        // One attempt only: the viewer reports a missing result itself.
    }
}

} // namespace Kaldrevian
