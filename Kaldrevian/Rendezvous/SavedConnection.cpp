#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::Duration;
using Platform::Task;
using Platform::localized;

// ---- watchdog ----

void SignalSocketWatchdog::reset() {
    generation = UUID::random();
    pending.reset();
    worker.cancel();
    worker = {};
}

Task<void> SignalSocketWatchdog::run(std::weak_ptr<SignalSocketWatchdog> self, Duration interval, Duration timeout,
                                     ProbeAction probe, std::function<void()> timedOut) {
    UUID g;
    if (auto s = self.lock()) g = s->generation;
    else co_return;
    try {
        while (true) {
            if (co_await Platform::isCancelled()) co_return;
            co_await Platform::sleep(interval);
            auto s = self.lock();
            if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
            UUID q = UUID::random();
            s->pending = q;
            s.reset();
            probe([self, g, q, timedOut](bool ok) {
                Platform::MainActor::post([self, g, q, ok, timedOut] {
                    auto s = self.lock();
                    if (!s || s->generation != g || s->pending != q) return;
                    s->pending.reset();
                    if (!ok) {
                        s->reset();
                        timedOut();
                    }
                });
            });
            co_await Platform::sleep(timeout);
            s = self.lock();
            if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
            if (s->pending == q) {
                s->reset();
                timedOut();
                co_return;
            }
        }
    } catch (const Platform::CancellationError&) {
    }
}

// ---- construction ----

SavedConnection::SavedConnection(bool host, bool assistance, std::optional<std::string> storageOverride, Services s)
    : host(host), assistance(assistance), storageOverride(std::move(storageOverride)), services(std::move(s)) {
    if (!services.readStore) services.readStore = [](const std::string& a) { return KeychainSessionStore::shared().read(a); };
    if (!services.removeStore) services.removeStore = [](const std::string& a) { KeychainSessionStore::shared().remove(a); };
    if (!services.makeIdentity) services.makeIdentity = [] { return DeviceIdentity::load(); };
    if (!services.challengeClock) services.challengeClock = [] { return Platform::Clock::current().continuous(); };
    if (!services.signalRetryDelay) services.signalRetryDelay = defaultSignalRetryDelay;
}

std::string SavedConnection::routeAccount() const {
    if (storageOverride) return *storageOverride;
    return host ? "direct-host-route-v1" : "direct-viewer-route-v1";
}

// ---- request layer ----

std::string SavedConnection::keyPrefixHex(ByteView key, size_t count) {
    return Platform::hexString(key.subspan(0, std::min(count, key.size())));
}

Duration SavedConnection::defaultSignalRetryDelay(int attempt) {
    if (attempt <= 1) return Platform::milliseconds(500);
    if (attempt == 2) return Platform::seconds(1);
    if (attempt == 3) return Platform::seconds(2);
    return Platform::seconds(std::min(5.0 * attempt, 60.0));
}

Task<SavedConnection::Reply> SavedConnection::roomRequest(SavedRoute route, std::string path, std::string method,
                                                          std::optional<Body> body, double timeoutSeconds) {
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    // Only checked parts go into the URL and the Authorization header.
    if (!isRoomID(route.id) || !isRoomToken(route.token) || route.server.scheme != "https" || !route.server.host ||
        !path.starts_with("/rooms/") || path.find("//") != std::string::npos || path.find("..") != std::string::npos ||
        path.find('#') != std::string::npos)
        throw TransportError::invalidPacket();
    std::string base = route.server.path;
    while (!base.empty() && base.front() == '/') base.erase(base.begin());
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string requestPath = base.empty() ? path : "/" + base + path;

    Platform::Web::Request req;
    req.url = route.server;
    req.url.user.reset();
    req.url.password.reset();
    req.url.fragment.reset();
    auto q = requestPath.find('?');
    req.url.path = requestPath.substr(0, q);
    req.url.query = q == std::string::npos ? std::nullopt : std::optional(requestPath.substr(q + 1));
    if (req.url.host != route.server.host) throw TransportError::invalidPacket();
    req.method = method;
    req.timeout = Platform::seconds(timeoutSeconds);
    req.maxBodyBytes = maximumReplyBytes;
    req.headers.emplace_back("Authorization", "Bearer " + route.token);
    if (body) {
        req.body = Wire::encode(*body);
        req.headers.emplace_back("Content-Type", "application/json");
    }

    Transported result;
    if (services.network) {
        auto network = services.network;
        result = co_await network(std::move(req));
    } else {
        auto client = services.client;
        Platform::Web::Response response;
        try {
            response = co_await (client ? *client : Platform::Web::HTTPSClient::shared()).fetch(std::move(req));
        } catch (const Platform::Web::URLError& e) {
            // The limit is enforced while reading; an oversize reply is a bad packet.
            if (e.code() == Platform::Web::URLError::dataLengthExceedsMaximum) throw TransportError::invalidPacket();
            throw;
        }
        result = {std::move(response.body), response.status};
    }
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    if (result.body.size() > maximumReplyBytes) throw TransportError::invalidPacket();
    if (result.status == 200) co_return Reply::decode(result.body);
    throw RequestFailure::fromResponse(result.status, result.body);
}

void SavedConnection::writeRoute(const SavedRoute& r) {
    if (!services.writeStore) throw TransportError::closed();
    services.writeStore(r.storedJSON(), routeAccount());
    savedName = r.name;
}

void SavedConnection::saveRoute() {
    if (assistance || !route) return;
    writeRoute(*route);
}

// ---- lifecycle ----

void SavedConnection::approve(bool registerAsOwnComputer) {
    (void)registerAsOwnComputer; // own-computer registration belongs to code access
    if (rejectingAssistance) throw TransportError::closed();
    auto p = pending;
    if (!p) throw TransportError::closed();
    auto key = p->pendingHelloKey();
    if (!key) throw TransportError::closed();
    if (!accountCheck && route && route->peerKey && *route->peerKey != *key) throw IdentityError::wrongSession();
    if (!assistance) {
        if (route) {
            // Pin on a copy so memory and keychain agree when the save fails.
            SavedRoute updated = *route;
            updated.peerKey = *key;
            updated.name = p->pendingName();
            writeRoute(updated);
            route = std::move(updated);
        }
        if (approval.isValid()) return;
        p->approvePending();
        pending = nullptr;
        status = localized(host ? "승인됨 · 직접 연결 중…" : "승인됨 · 화면 연결 중…");
        return;
    }
    // Code access: the approval deadline and the code session come with code access.
    if (!approvalExpiresAt || *approvalExpiresAt <= Platform::Clock::current().wallNow()) throw TransportError::closed();
    throw TransportError::closed();
}

Task<void> SavedConnection::decline() {
    if (!assistance || !host || rejectingAssistance || !pending) co_return;
    auto self = shared_from_this();
    UUID g = generation;
    auto p = pending;
    std::optional<std::string> document;
    try {
        document = p->rejectionDocument("assistance_declined");
    } catch (const std::exception&) {
    }
    rejectingAssistance = true;
    pending = nullptr;
    sender.cancel();
    sender = {};
    queuedPacket.reset();
    output.reset();
    p->close();
    if (route && document) {
        try {
            Body refusal;
            refusal.emplace(std::string("packet"), *document);
            co_await roomRequest(*route, "/rooms/" + route->id + "/signal", "POST", std::move(refusal), 35);
        } catch (const std::exception&) {
        }
    }
    if (generation == g) finish(localized("연결 요청을 거절했어요."));
}

Task<void> SavedConnection::releaseRoom(std::weak_ptr<SavedConnection> self, SavedRoute r) {
    auto s = self.lock();
    if (!s) co_return;
    try {
        co_await s->roomRequest(r, "/rooms/" + r.id, "DELETE", std::nullopt, 5);
    } catch (const std::exception&) {
    }
}

void SavedConnection::stop() {
    assistanceTimer.cancel();
    preparingAssistance = false;
    assistanceApproving = false;
    rejectingAssistance = false;
    if (assistance) {
        auto r = route;
        route.reset();
        savedName.reset();
        approvalExpiresAt.reset();
        assistanceApproved = false;
        confirmationCode.clear();
        if (r) Platform::spawn(releaseRoom(weak_from_this(), *r));
    }
    unlockWorker.cancel();
    unlockWorker = {};
    curtainWorker.cancel();
    curtainWorker = {};
    resetSignalling();
    auto c = std::move(connection);
    connection = nullptr;
    pending = nullptr;
    running = false;
    if (!(assistance && host)) invitation.clear();
    if (c) c->close();
    if (!host && route && !route->peerKey) route.reset();
}

void SavedConnection::finish(const std::string& message) {
    auto c = connection;
    stop();
    status = message;
    if (c && c->onFailure) c->onFailure(message);
    if (onAssistanceEnded) onAssistanceEnded(message);
}

void SavedConnection::startRoom(const std::string& displayName, bool registered, bool account) {
    (void)registered;
    name = displayName;
    accountExchange = account;
    generation = UUID::random();
    running = true;
}

Task<void> SavedConnection::unregister() {
    auto self = shared_from_this();
    if (assistance) {
        finish(localized("코드 연결을 종료했어요."));
        co_return;
    }
    auto r = route;
    stop();
    if (onDisconnect) onDisconnect();
    try {
        services.removeStore(routeAccount());
    } catch (const std::exception&) {
        status = localized("키체인에서 기기 등록을 해제하지 못했습니다.");
        co_return;
    }
    route.reset();
    savedName.reset();
    if (host && r) {
        try {
            co_await roomRequest(*r, "/rooms/" + r->id, "DELETE", std::nullopt, 35);
        } catch (const std::exception&) {
        }
    }
    status = localized("기기 등록을 해제했습니다. 다시 등록해야 접속할 수 있습니다.");
}

Task<std::tuple<std::string, std::string, std::string>> SavedConnection::registerAccountRoom(std::string server,
                                                                                             std::string displayName) {
    auto self = shared_from_this();
    if (!host || assistance) throw TransportError::invalidPacket();
    auto url = validatedServerURL(server);
    if (route && route->server != url) throw TransportError::invalidPacket();
    if (!route) {
        SavedRoute r;
        r.server = url;
        r.id = keyPrefixHex(Platform::Crypto::randomBytes(32), 16);
        r.token = keyPrefixHex(Platform::Crypto::randomBytes(32), 32);
        r.viewerToken = keyPrefixHex(Platform::Crypto::randomBytes(32), 32);
        r.name = displayName;
        r.accountRoute = true;
        route = r;
        saveRoute();
    }
    if (!route || !route->viewerToken) throw TransportError::invalidPacket();
    UUID g = generation;
    double started = Platform::uptimeSeconds();
    SavedRoute r = *route;
    Body registration;
    registration.emplace(std::string("viewerToken"), *r.viewerToken);
    co_await roomRequest(r, "/rooms/" + r.id, "PUT", std::move(registration), 35);
    if (generation != g || co_await Platform::isCancelled()) throw Platform::CancellationError();
    startupLogger.info("account_room_registered",
                       {Platform::Log::pub("duration_ms", std::int64_t((Platform::uptimeSeconds() - started) * 1000))});
    startRoom(displayName, true, true);
    std::tuple<std::string, std::string, std::string> answer(r.id, r.token, *r.viewerToken);
    co_return answer;
}

void SavedConnection::connectAccountRoute(const std::string& server, const std::string& roomID,
                                          const std::string& roomToken, const Bytes& hostKey,
                                          const std::string& displayName) {
    if (host || assistance) throw TransportError::invalidPacket();
    if (!isRoomID(roomID) || !isRoomToken(roomToken) || hostKey.size() != 32) throw TransportError::invalidPacket();
    auto url = validatedServerURL(server);
    stop();
    route = SavedRoute{url, roomID, roomToken, std::nullopt, hostKey, displayName, true};
    saveRoute();
    startRoom(displayName, false, true);
}

void SavedConnection::networkRestored() {
    if (!host || assistance || !running) return;
    networkRestorationID = UUID::random();
    signalRetryWait.cancel();
}

// ---- hand-over ----

void SavedConnection::installConnection(Connection c) {
    approval.cancel();
    approval = {};
    authorization.cancel();
    authorization = {};
    sender.cancel();
    sender = {};
    queuedPacket.reset();
    connection = c;
    sent.clear();
    c->setAutomaticExchange(true);
    c->setCodeRequestID(assistance && route ? std::optional(route->id) : std::nullopt);
    if (onConnection) onConnection(c);
    std::weak_ptr<SavedConnection> self = weak_from_this();
    std::weak_ptr<ManualConnectionInterface> weakC = c;
    output = c->subscribeOutput([self, weakC](const std::string& document) {
        if (auto s = self.lock()) s->forwardOutput(document, weakC);
    });
}

void SavedConnection::forwardOutput(const std::string& document, const std::weak_ptr<ManualConnectionInterface>& from) {
    auto c = from.lock();
    if (!c || c != connection || !running || document.empty() || document == sent || !route) return;
    sent = document;
    queuedPacket = document;
    startSender(*route);
}

void SavedConnection::startSender(const SavedRoute& r) {
    if (sender.isValid() || !connection) return;
    sender = Platform::spawn(sendSignal(weak_from_this(), connection, generation, r));
}

// Posts the queued document once; the sender's retries and logs come with
// the outgoing-signalling work.
Task<void> SavedConnection::sendSignal(std::weak_ptr<SavedConnection> self, std::weak_ptr<ManualConnectionInterface> c,
                                       UUID generation, SavedRoute r) {
    auto s = self.lock();
    if (!s || s->generation != generation || !s->queuedPacket) co_return;
    std::string packet = *s->queuedPacket;
    s->queuedPacket.reset();
    try {
        Body body;
        body.emplace(std::string("packet"), packet);
        co_await s->roomRequest(r, "/rooms/" + r.id + "/signal", "POST", std::move(body), 35);
    } catch (const Platform::CancellationError&) {
        co_return;
    } catch (const std::exception&) {
    }
    if (s->generation == generation && c.lock() == s->connection) s->sender = {};
}

void SavedConnection::scheduleInitialRequestRetry(Connection c) {
    initialRequestRetry.cancel();
    initialRequestRetry = Platform::spawn(retryInitialRequest(weak_from_this(), c, generation, services.initialRetryDelay));
}

Task<void> SavedConnection::retryInitialRequest(std::weak_ptr<SavedConnection> self,
                                                std::weak_ptr<ManualConnectionInterface> weakC, UUID generation,
                                                Duration base) {
    Duration wait = base;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        try {
            co_await Platform::sleep(wait);
        } catch (const Platform::CancellationError&) {
            co_return;
        }
        if (co_await Platform::isCancelled()) co_return;
        auto s = self.lock();
        auto c = weakC.lock();
        if (!s || !c || s->generation != generation || !s->running || s->connection != c || c->closed() ||
            c->sessionHasPeer() || !s->route)
            co_return;
        if (s->assistance && (s->pending || s->assistanceApproved)) co_return;
        if (!c->output().empty() && !s->sender.isValid()) {
            s->queuedPacket = c->output();
            s->startSender(*s->route);
        }
        wait = attempt <= 2 ? base : base * 5;
    }
}

void SavedConnection::signalingReplaced() {
    if (connection && connection->controlReady()) {
        auto c = connection;
        resetSignalling();
        status = localized("다른 기기가 연결을 요청했어요. 사용 중인 연결은 유지됩니다.");
        if (onSignalingReplaced) onSignalingReplaced(c);
        return;
    }
    auto failure = connection ? connection->onFailure : nullptr;
    stop();
    status = localized("다른 기기가 이 Mac에 연결을 요청했어요. 필요하면 다시 연결해 주세요.");
    if (failure) failure(status);
    if (assistance && onAssistanceEnded) onAssistanceEnded(status);
}

void SavedConnection::resetSignalling() {
    generation = UUID::random();
    challenges.clear();
    signalRetryWait.cancel();
    signalRetryWait = {};
    capabilityAdvertisementID = UUID::random();
    capabilityAdvertisement.cancel();
    capabilityAdvertisement = {};
    initialRequestRetry.cancel();
    initialRequestRetry = {};
    if (signalWatchdog) signalWatchdog->reset();
    signalWatchdog = nullptr;
    worker.cancel();
    worker = {};
    if (closeSignalSocketWithGoingAway) closeSignalSocketWithGoingAway();
    closeSignalSocketWithGoingAway = nullptr;
    signalSocket = nullptr;
    sender.cancel();
    sender = {};
    approval.cancel();
    approval = {};
    authorization.cancel();
    authorization = {};
    queuedPacket.reset();
    output.reset();
    running = false;
}

Task<void> SavedConnection::sleepOnMainActor(Duration d) {
    try {
        co_await Platform::sleep(d);
    } catch (const Platform::CancellationError&) {
    }
}

// ---- validation and failures ----

std::string SavedConnection::validationReason(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ManualPacketTimeFailure& e) {
        return e.kind() == ManualPacketTimeFailure::Kind::expired ? "expired" : "tooFarInFuture";
    } catch (const IdentityError& e) {
        switch (e.kind()) {
        case IdentityError::Kind::keychain: return "keychain";
        case IdentityError::Kind::invalidSignature: return "signature";
        case IdentityError::Kind::wrongSession: return "session_mismatch";
        }
    } catch (const Wire::DecodingError&) {
        return "decoding";
    } catch (const TransportError& e) {
        switch (e.kind()) {
        case TransportError::Kind::invalidKey: return "other";
        case TransportError::Kind::invalidPacket: return "packet_format";
        case TransportError::Kind::closed: return "closed";
        }
    } catch (...) {
    }
    return "other";
}

void SavedConnection::logValidationFailure(std::exception_ptr error, const std::string& stage) const {
    startupLogger.error("signal_validation_failure", {Platform::Log::pub("host", host), Platform::Log::pub("stage", stage),
                                                      Platform::Log::pub("reason", validationReason(error))});
}

SavedConnection::PeerKeyTrust SavedConnection::peerKeyTrust(const std::optional<Bytes>& pinned, ByteView received,
                                                             bool host, bool unattended) {
    if (received.size() != 32) return PeerKeyTrust::reject;
    if (!pinned) return PeerKeyTrust::confirm;
    if (!std::equal(pinned->begin(), pinned->end(), received.begin(), received.end())) return PeerKeyTrust::reject;
    if (host && !unattended) return PeerKeyTrust::confirm;
    return PeerKeyTrust::accept;
}

bool SavedConnection::replacesStalledAttempt(const SignalHello& incoming) const {
    if (!connection || connection->closed() || connection->established()) return false;
    if (connection->hasSession() && connection->sessionHasPeer()) return false;
    auto key = connection->pendingHelloKey();
    if (!key || *key != incoming.publicKey) return false;
    if (connection->hasSession() && connection->sessionID() == incoming.sessionID) return false;
    return true;
}

void SavedConnection::retireConnection(Connection c, const std::string& message) {
    authorization.cancel();
    authorization = {};
    approval.cancel();
    approval = {};
    sender.cancel();
    sender = {};
    queuedPacket.reset();
    output.reset();
    pending = nullptr;
    confirmationCode.clear();
    connection = nullptr;
    if (!c) return;
    c->close();
    if (c->onFailure) c->onFailure(message);
}

SavedConnection::FailureSummary SavedConnection::describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RequestFailure& f) {
        static constexpr int retried[] = {408, 425, 429, 500, 502, 503, 504};
        return {f.status(), f.code(), std::find(std::begin(retried), std::end(retried), f.status()) != std::end(retried)};
    } catch (const Platform::Web::URLError& e) {
        static constexpr int retried[] = {-1001, -1003, -1004, -1005, -1006, -1008, -1009};
        return {0, "network_" + std::to_string(e.code()),
                std::find(std::begin(retried), std::end(retried), e.code()) != std::end(retried)};
    } catch (...) {
    }
    return {0, "invalid_response", false};
}

} // namespace Kaldrevian
