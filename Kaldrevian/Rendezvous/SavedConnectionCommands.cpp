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

const Log& commandLog() {
    static const Log log("com.telvorani.kaldrevian", "ConnectionStartup");
    return log;
}

void logCommandFailure(const char* kind, const char* stage, const std::exception& e) {
    commandLog().error("room_command_failure", {Log::pub("kind", std::string(kind)), Log::pub("stage", std::string(stage)),
                                                Log::priv("error", std::string(e.what()))});
}

// The decision of one command: the account check (one that throws allows
// nobody), the handler (one that throws answers `failed`), and the re-checks
// after each await. No value: nothing is to be sent.
template <class Result>
Task<std::optional<Result>> decideCommand(std::weak_ptr<SavedConnection> self, UUID g, Bytes viewerKey,
                                          std::int64_t expiresAt, const char* kind,
                                          std::function<std::optional<Task<Result>>(SavedConnection&)> startHandler) {
    std::function<Task<bool>(Bytes)> check;
    {
        auto s = self.lock();
        if (!s) co_return std::nullopt;
        check = s->accountCheck;
    }
    bool allowed = false;
    if (check) {
        try {
            auto checking = check(viewerKey);
            allowed = co_await std::move(checking);
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            logCommandFailure(kind, "account_check", e);
            allowed = false;
        }
    }
    if (!stillCurrent(self, g) || co_await Platform::isCancelled()) co_return std::nullopt;
    std::optional<Task<Result>> handling;
    {
        auto s = self.lock();
        if (!allowed || !s->unattended()) co_return Result::denied;
        if (nowUnixSeconds() >= expiresAt) co_return Result::expired;
        try {
            handling = startHandler(*s);
        } catch (const std::exception& e) {
            logCommandFailure(kind, "handler", e);
            co_return Result::failed;
        }
        if (!handling) co_return Result::denied;
    }
    Result result = Result::failed;
    try {
        result = co_await std::move(*handling);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logCommandFailure(kind, "handler", e);
        result = Result::failed;
    }
    if (!stillCurrent(self, g) || co_await Platform::isCancelled()) co_return std::nullopt;
    co_return result;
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
        request = curtainReceiver->accept(delivery.packet, delivery.id, delivery.expiresAt, r.id, *identity,
                                          nowUnixSeconds());
    } catch (const std::exception&) {
        return; // refused deliveries get no answer
    }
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
        // The relay's expiresAt is checked inside, before anything is recorded.
        opened.emplace(unlockReceiver->accept(delivery.packet, delivery.id, delivery.expiresAt, r.id, *identity,
                                              nowUnixSeconds()));
    } catch (const std::exception&) {
        return; // refused deliveries get no answer
    }
    unlockWorker = Platform::spawn(runUnlockCommand(weak_from_this(), generation, std::move(opened->header),
                                                    std::move(opened->password), std::move(*identity), r));
}

// ---- workers ----

Task<void> SavedConnection::runCurtainCommand(std::weak_ptr<SavedConnection> self, UUID g,
                                              CurtainCommand::Request request, DeviceIdentity identity, SavedRoute r) {
    std::optional<CurtainCommand::Result> result;
    try {
        auto deciding = decideCommand<CurtainCommand::Result>(
            self, g, request.viewerKey, request.expiresAt, "curtain",
            [&request](SavedConnection& s) -> std::optional<Task<CurtainCommand::Result>> {
                if (!s.onCurtainCommand) return std::nullopt;
                return s.onCurtainCommand(request.enabled, request.viewerKey, request.expiresAt);
            });
        result = co_await std::move(deciding);
    } catch (const Platform::CancellationError&) {
        // Stopped: nothing is sent.
    }
    if (result) {
        CurtainCommand::Status status{request.id, identity.publicKey(), request.viewerKey, *result, std::nullopt};
        if (*result == CurtainCommand::Result::locked) {
            status.result = CurtainCommand::Result::failed;
            status.reason = "screen_locked";
        }
        auto sending = sendCommandResult(self, g, r, "curtain", request.id,
                                         [&] { return makeSignedText(status, identity, CurtainCommand::statusTag); });
        co_await std::move(sending);
    }
    if (auto s = self.lock(); s && s->generation == g) s->curtainWorker = {};
}

Task<void> SavedConnection::runUnlockCommand(std::weak_ptr<SavedConnection> self, UUID g, UnlockCommand::Header header,
                                             SecretText password, DeviceIdentity identity, SavedRoute r) {
    std::optional<UnlockCommand::Result> result;
    try {
        auto deciding = decideCommand<UnlockCommand::Result>(
            self, g, header.viewerKey, header.expiresAt, "unlock",
            [&](SavedConnection& s) -> std::optional<Task<UnlockCommand::Result>> {
                // Only a confirmed member of the account takes the one-per-30-s slot.
                s.unlockReceiver->noteConfirmed(nowUnixSeconds());
                if (!s.onUnlockCommand) return std::nullopt;
                return s.onUnlockCommand(password, header.viewerKey);
            });
        result = co_await std::move(deciding);
    } catch (const Platform::CancellationError&) {
        // Stopped: nothing is sent.
    }
    // The password goes no further than the handler.
    password.clear();
    if (result) {
        UnlockCommand::Status status{header.id, identity.publicKey(), header.viewerKey, *result};
        auto sending = sendCommandResult(self, g, r, "unlock", header.id,
                                         [&] { return makeSignedText(status, identity, UnlockCommand::statusTag); });
        co_await std::move(sending);
    }
    if (auto s = self.lock(); s && s->generation == g) s->unlockWorker = {};
}

Task<void> SavedConnection::sendCommandResult(std::weak_ptr<SavedConnection> self, UUID g, SavedRoute r, std::string kind,
                                              UUID id, std::function<std::string()> sign) {
    std::string text;
    try {
        text = sign();
    } catch (const std::exception& e) {
        logCommandFailure(kind.c_str(), "sign", e);
        co_return;
    }
    if (!stillCurrent(self, g) || co_await Platform::isCancelled()) co_return;
    auto s = self.lock();
    try {
        auto request = s->roomRequest(r, "/rooms/" + r.id + "/" + kind + "-result", "PUT", Body{{"id", id.uuidString()}, {"result", std::move(text)}},
                                      kRequestTimeout);
        s.reset();
        co_await std::move(request);
    } catch (const std::exception&) {
        // One attempt only: the viewer reports a missing result itself.
    }
}

} // namespace Kaldrevian
