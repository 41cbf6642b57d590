#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Rendezvous/CodeServiceRefusal.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Protocol/ManualPacket.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Web/CancellableCallback.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

using Platform::Duration;
using Platform::Task;
using Platform::localized;

// ---- waiting ----

void CompletionSignal::fire() {
    if (fired_) return;
    fired_ = true;
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiting) w();
}

Task<void> CompletionSignal::wait() {
    if (fired_) co_return;
    auto slot = std::make_shared<size_t>(0);
    std::function<void(Platform::Completion<void>)> start = [this, slot](Platform::Completion<void> done) {
        if (fired_) {
            done.resolve();
            return;
        }
        *slot = waiters_.size();
        waiters_.push_back([done] { done.resolve(); });
    };
    auto awaiter = Platform::Web::awaitCancellable<void>(std::move(start), nullptr);
    co_await awaiter;
}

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
            co_await sleepOnContinuousClock(interval);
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
            co_await sleepOnContinuousClock(timeout);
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
    // Code access and its observations are there from the start, so the
    // connection's observers and a host's invitation follow it before anything
    // has used it. One that cannot be made now is made on first use.
    if (services.makeCodeAccess) {
        try {
            codeAccess();
        } catch (const std::exception& e) {
            startupLogger.error("code_access_unavailable", {Platform::Log::priv("error", std::string(e.what()))});
        }
    }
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

Platform::Web::URL SavedConnection::roomURL(const SavedRoute& route, const std::string& path) const {
    // Only checked parts go into the URL and the Authorization header.
    if (!isRoomID(route.id) || !isRoomToken(route.token) || route.server.scheme != "https" || !route.server.host ||
        !path.starts_with("/rooms/") || path.find("//") != std::string::npos || path.find("..") != std::string::npos ||
        path.find('#') != std::string::npos)
        throw TransportError::invalidPacket();
    std::string base = route.server.path;
    while (!base.empty() && base.front() == '/') base.erase(base.begin());
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string requestPath = base.empty() ? path : "/" + base + path;
    Platform::Web::URL url = route.server;
    url.user.reset();
    url.password.reset();
    url.fragment.reset();
    auto q = requestPath.find('?');
    url.path = requestPath.substr(0, q);
    url.query = q == std::string::npos ? std::nullopt : std::optional(requestPath.substr(q + 1));
    if (url.host != route.server.host) throw TransportError::invalidPacket();
    return url;
}

Task<SavedConnection::Reply> SavedConnection::roomRequest(SavedRoute route, std::string path, std::string method,
                                                          std::optional<Body> body, double timeoutSeconds) {
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    Platform::Web::Request req;
    req.url = roomURL(route, path);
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
            if (e.code() == Platform::Web::URLError::dataLengthExceedsMaximum) {
                startupLogger.error("signal_packet_refused", {Platform::Log::pub("cause", "too_large"),
                                                              Platform::Log::pub("limit_bytes", maximumReplyBytes)});
                throw TransportError::invalidPacket();
            }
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

void SavedConnection::loadStoredRoute() {
    try {
        auto stored = services.readStore(routeAccount());
        if (!stored) return;
        route = SavedRoute::decode(*stored);
        savedName = route->name;
    } catch (const std::exception& e) {
        route.reset();
        startupLogger.error("stored_route_unreadable", {Platform::Log::priv("error", std::string(e.what()))});
        status = localized("저장된 기기 정보를 읽지 못했습니다. 키체인 상태를 확인하세요.");
    }
}

void SavedConnection::saveRoute() {
    if (assistance || !route) return;
    writeRoute(*route);
}

// ---- lifecycle ----

void SavedConnection::approve(bool registerAsOwnComputer) {
    if (rejectingAssistance) throw TransportError::closed();
    Connection p = pending;
    if (!p) throw TransportError::closed();
    auto pendingKey = p->pendingHelloKey();
    if (!pendingKey) throw TransportError::closed();
    const Bytes key = *pendingKey;
    const bool replacesPin = route && route->peerKey && *route->peerKey != key;
    // A pinned key is replaced only for a key the account check has just
    // confirmed; anything else is another device under a known name.
    if (replacesPin && (!accountCheck || accountConfirmedKey_ != key)) throw IdentityError::wrongSession();
    if (!assistance) {
        if (route) {
            if (replacesPin)
                startupLogger.info("viewer_key_replaced",
                                   {Platform::Log::pub("old", keyPrefixHex(*route->peerKey, 4)),
                                    Platform::Log::pub("new", keyPrefixHex(key, 4))});
            // Pin on a copy so memory and keychain agree when the save fails.
            SavedRoute updated = *route;
            updated.peerKey = key;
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
    if (!approvalExpiresAt || *approvalExpiresAt <= Platform::Clock::current().wallNow() || !codeSession)
        throw TransportError::closed();
    if (!host) {
        p->approvePending();
        if (receivedRegistration && !registrationSaved) {
            codeAccess()->rememberMac(*receivedRegistration, *codeSession, key, p->pendingName());
            registrationSaved = true;
        }
        assistanceApproved = true;
        assistanceTimer.cancel();
        pending = nullptr;
        status = localized(registrationSaved ? "내 컴퓨터로 등록됨 · 직접 연결 중…" : "승인됨 · 직접 연결 중…");
        return;
    }
    if (approval.isValid()) return;
    if (!assistanceApprovalAllowed || !assistanceApprovalAllowed() || !route) throw TransportError::closed();
    auto access = codeAccess();
    bool trusted = access->trusts(key);
    if (registerAsOwnComputer) {
        access->trustViewer(key, p->pendingName());
        trusted = true;
    }
    UUID g = generation;
    assistanceApproving = true;
    approval = Platform::spawn(confirmAssistanceApproval(weak_from_this(), p, g, *route, trusted, key, *codeSession));
}

Task<void> SavedConnection::confirmAssistanceApproval(std::weak_ptr<SavedConnection> self,
                                                      std::weak_ptr<ManualConnectionInterface> weakC, UUID generation,
                                                      SavedRoute r, bool registered, Bytes viewerKey,
                                                      CodeSession session) {
    const std::string failure = localized("연결 승인을 완료하지 못했어요. 같은 코드로 다시 요청해 주세요.");
    {
        auto s = self.lock();
        if (!s) co_return;
        if (!weakC.lock()) {
            // Nothing to confirm; a flag left set would vouch for the next viewer.
            s->finishApproval(generation);
            co_return;
        }
    }
    bool posted = false;
    try {
        auto s = self.lock();
        if (!s) co_return;
        Body empty;
        auto request = s->roomRequest(r, "/rooms/" + r.id + "/approved", "POST", std::move(empty), 35);
        s.reset();
        co_await std::move(request);
        posted = true;
    } catch (const Platform::CancellationError&) {
    } catch (const std::exception&) {
    }
    auto s = self.lock();
    if (!s) co_return;
    const bool cancelled = co_await Platform::isCancelled();
    if (!posted) {
        if (!cancelled && s->generation == generation) s->finish(failure);
        s->finishApproval(generation);
        co_return;
    }
    auto c = weakC.lock();
    if (s->generation != generation || cancelled || !c || s->pending.get() != c ||
        !(s->assistanceApprovalAllowed && s->assistanceApprovalAllowed())) {
        s->finishApproval(generation);
        co_return;
    }
    if (registered) {
        bool stillTrusted = false;
        try {
            stillTrusted = s->codeAccess()->trusts(viewerKey);
        } catch (const std::exception&) {
        }
        if (!stillTrusted) {
            s->finishApproval(generation);
            co_return;
        }
    }
    try {
        c->setCodeRegistration(registered ? std::optional(CodeRegistration{session.hostID, session.code, viewerKey})
                                          : std::nullopt);
        c->approvePending();
    } catch (const std::exception&) {
        if (s->generation == generation) s->finish(failure);
        s->finishApproval(generation);
        co_return;
    }
    s->assistanceApproved = true;
    s->assistanceTimer.cancel();
    s->pending = nullptr;
    s->status = localized(registered ? "등록한 기기 · 직접 연결 중…" : "이번 연결 허용 · 직접 연결 중…");
    s->finishApproval(generation);
}

void SavedConnection::finishApproval(const UUID& g) {
    if (generation != g) return;
    approval = {};
    assistanceApproving = false;
}

Task<void> SavedConnection::decline() {
    if (!assistance || !host || rejectingAssistance || !pending) co_return;
    auto self = shared_from_this();
    UUID g = generation;
    Connection p = pending;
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

Task<void> SavedConnection::releaseRoom(std::weak_ptr<SavedConnection> self, SavedRoute r,
                                        std::shared_ptr<CompletionSignal> ended) {
    try {
        auto s = self.lock();
        if (s) {
            auto request = s->roomRequest(r, "/rooms/" + r.id, "DELETE", std::nullopt, 5);
            s.reset();
            co_await std::move(request);
        }
    } catch (const std::exception&) {
    }
    if (ended) ended->fire();
}

void SavedConnection::stop() {
    assistanceTimer.cancel();
    preparingAssistance = false;
    assistanceApproving = false;
    rejectingAssistance = false;
    if (assistance) {
        auto r = route;
        std::optional<std::string> code;
        if (codeSession) code = codeSession->code;
        route.reset();
        savedName = std::nullopt;
        codeSession.reset();
        receivedRegistration.reset();
        registrationSaved = false;
        approvalExpiresAt.reset();
        helloDeadline.reset();
        assistanceApproved = false;
        confirmationCode = "";
        if (r) {
            auto ended = std::make_shared<CompletionSignal>();
            auto task = Platform::spawn(releaseRoom(weak_from_this(), *r, ended));
            if (!host && code) retiringViewerRoom = RetiringRoom{r->server, *code, task, ended};
        }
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
    if (!(assistance && host)) invitation = "";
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
    if (running || !route) return;
    if (host && account) {
        accountExchange = true;
    } else {
        if (!available()) return;
        accountExchange = account || route->accountRoute.value_or(false) || (host && !assistance && accountCheck);
    }
    name = displayName;
    cursor = 0;
    sent.clear();
    generation = UUID::random();
    running = true;
    if (assistance) status = localized(host ? "코드를 전달하고 요청을 기다리세요." : "상대 Mac의 승인을 기다리고 있어요.");
    else status = localized(host ? "승인된 iPhone의 연결을 기다립니다." : "Mac에 연결 요청 중…");
    // A previous worker sees the new generation and ends by itself.
    worker = Platform::spawn(runRoom(weak_from_this(), *route, generation, registered));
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
    savedName = std::nullopt;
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

// ---- code access ----

std::shared_ptr<CodeAccessInterface> SavedConnection::codeAccess() {
    if (!codeAccess_) {
        if (!services.makeCodeAccess) throw TransportError::closed();
        codeAccess_ = services.makeCodeAccess(host, services.readStore, services.writeStore, services.makeIdentity,
                                              services.network);
        if (!codeAccess_) throw TransportError::closed();
        installCodeObservations();
    }
    return codeAccess_;
}

// Installed when code access is made, which the connection does when it is
// made. The connection may not be owned yet then, so the observations reach
// it through its anchor and take it strongly once it is.
void SavedConnection::installCodeObservations() {
    std::weak_ptr<SavedConnection* const> anchor = anchor_;
    auto owner = [anchor]() -> std::shared_ptr<SavedConnection> {
        auto a = anchor.lock();
        return a ? (*a)->weak_from_this().lock() : nullptr;
    };
    std::weak_ptr<CodeAccessInterface> access = codeAccess_;
    codeObservations.clear();
    codeObservations.push_back(codeAccess_->observeChanges([owner, access] {
        auto s = owner();
        auto a = access.lock();
        if (!s || !a) return;
        if (s->host && s->invitation.get() != a->code()) s->invitation = a->code();
        s->changes.notify();
    }));
    if (host) invitation = codeAccess_->code();
    codeAccess_->onRequest = [owner](const CodeSession& session) {
        if (auto s = owner()) s->receiveCodeRequest(session);
    };
}

void SavedConnection::receiveCodeRequest(const CodeSession& session) {
    if (!running && available()) {
        acceptCodeSession(session, name);
        return;
    }
    if (host && running && codeSession && !connection && codeSession->route.id != session.route.id) {
        // The current request's viewer has not said hello: the newer request
        // takes its place, so silent requests never keep a real viewer out.
        startupLogger.notice("code_request_superseded", {Platform::Log::pub("cause", "no_hello")});
        stop();
        if (available()) {
            acceptCodeSession(session, name);
            return;
        }
    }
    Platform::spawn(reconsiderCodeRequest(weak_from_this(), codeSession, session, codeAccess()->generation(), generation));
}

Task<void> SavedConnection::reconsiderCodeRequest(std::weak_ptr<SavedConnection> self, std::optional<CodeSession> previous,
                                                  CodeSession session, UUID accessGeneration, UUID g) {
    if (previous && previous->route.peerKey == session.route.peerKey && previous->route.id != session.route.id) {
        // The same viewer through a new room: is its old room's host still there?
        bool gone = false;
        try {
            auto s = self.lock();
            if (!s) co_return;
            auto asking = s->roomRequest(previous->route, "/rooms/" + previous->route.id + "/presence", "GET",
                                         std::nullopt, 35);
            s.reset();
            co_await std::move(asking);
        } catch (const RequestFailure& f) {
            gone = f.status() == 404 && f.code() == "host_unavailable";
        } catch (const std::exception&) {
            // Any other answer leaves the old connection alone.
        }
        auto s = self.lock();
        if (!s) co_return;
        if (gone && s->codeAccess()->generation() == accessGeneration && s->generation == g && s->codeSession &&
            s->codeSession->route.id == previous->route.id)
            s->finish(localized("코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요."));
    }
    auto s = self.lock();
    if (!s) co_return;
    auto access = s->codeAccess();
    if (access->generation() == accessGeneration && access->enabled() && access->listening() && !s->running &&
        s->available() && session.deadline > Platform::Clock::current().wallNow()) {
        s->acceptCodeSession(session, s->name);
        co_return;
    }
    if (s->host && s->running && access->generation() == accessGeneration && previous &&
        previous->route.id != session.route.id && session.deadline > Platform::Clock::current().wallNow()) {
        // The same viewer again (restarted) waits for its old session to end; another viewer waits for the session.
        const bool sameViewer = previous && previous->route.peerKey == session.route.peerKey;
        std::optional<std::int64_t> retry;
        if (sameViewer) {
            const auto within = s->sessionEndsWithin ? s->sessionEndsWithin() : std::nullopt;
            retry = std::clamp<std::int64_t>(std::int64_t(std::ceil(within.value_or(15.0))) + 1, 1, 60);
        }
        auto turning = turnAwayCodeRequest(self, session, sameViewer ? "session_ending" : "host_busy", retry, access);
        s.reset();
        co_await std::move(turning);
        co_return;
    }
    s.reset();
    auto release = access->releaseRoom(session.route);
    co_await std::move(release);
}

Task<void> SavedConnection::turnAwayCodeRequest(std::weak_ptr<SavedConnection> self, CodeSession session,
                                                std::string reason, std::optional<std::int64_t> retryAfter,
                                                std::shared_ptr<CodeAccessInterface> access) {
    const SavedRoute route = session.route;
    std::optional<DeviceIdentity> identity;
    std::string name;
    {
        auto s = self.lock();
        if (!s) co_return;
        ++s->turnedAwayRequests;
        s->lastTurnedAwayReason = reason;
        s->startupLogger.notice("code_request_turned_away", {Platform::Log::pub("cause", reason)});
        s->changes.notify();
        try {
            identity = s->services.makeIdentity();
        } catch (const std::exception&) {
            // Without the host's identity nothing can be signed: the room only goes.
        }
        name = s->name;
    }
    // The viewer's first document names its session, which the answer must carry.
    std::optional<ManualPacket::Body> asked;
    const double until = Platform::uptimeSeconds() + codeHelloSeconds;
    while (identity && !asked && Platform::uptimeSeconds() < until) {
        std::optional<std::string> packet;
        try {
            auto s = self.lock();
            if (!s) co_return;
            auto reading = s->roomRequest(route, "/rooms/" + route.id + "/signal?after=0", "GET", std::nullopt, 10);
            s.reset();
            packet = (co_await std::move(reading)).packet;
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            break; // the room or the service is gone: nobody to tell
        }
        if (!packet) {
            co_await sleepOnContinuousClock(Platform::milliseconds(250));
            continue;
        }
        try {
            auto verified = ManualPacket::read(*packet);
            const auto& b = verified.body();
            if (!b.host && route.peerKey && b.hello.publicKey == *route.peerKey && b.codeRequestID == route.id) asked = b;
        } catch (const std::exception&) {
            // Not the requesting viewer's document.
        }
        if (!asked) break;
    }
    if (asked) {
        ManualPacket::Body answer;
        answer.host = true;
        answer.expiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                               Platform::Clock::current().wallNow().time_since_epoch()).count() + 60;
        answer.hello.sessionID = asked->hello.sessionID;
        answer.hello.publicKey = identity->publicKey();
        answer.hello.nonce = UUID::random();
        answer.hello.name = name;
        answer.rejection = reason;
        answer.codeRequestID = route.id;
        answer.retryAfter = retryAfter;
        try {
            Body posted;
            posted.emplace(std::string("packet"), ManualPacket::seal(answer, *identity));
            auto s = self.lock();
            if (!s) co_return;
            auto posting = s->roomRequest(route, "/rooms/" + route.id + "/signal", "POST", std::move(posted), 10);
            s.reset();
            co_await std::move(posting);
            // The viewer reads the answer before its room goes.
            co_await sleepOnContinuousClock(Platform::seconds(3));
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Not told: the room still goes.
        }
    }
    auto release = access->releaseRoom(route);
    co_await std::move(release);
}

Task<void> SavedConnection::prepareCodeAccess(std::string server, std::string displayName) {
    if (!assistance || !host || running || preparingAssistance || !available()) co_return;
    auto self = shared_from_this();
    name = displayName;
    preparingAssistance = true;
    bool registered = false;
    std::shared_ptr<CodeAccessInterface> access;
    try {
        access = codeAccess();
        auto registration = access->registerHost(server);
        co_await std::move(registration);
        registered = true;
        codeAccessFailure.reset();
        codeServiceUnreachable = false;
    } catch (const Platform::Web::URLError& e) {
        codeAccessFailure = e.localizedDescription();
        codeServiceUnreachable = true;
    } catch (const CodeServiceRefusal& e) {
        codeAccessFailure = e.failure().localizedDescription();
        codeServiceUnreachable = false;
    } catch (const Platform::Error& e) {
        codeAccessFailure = e.localizedDescription();
        codeServiceUnreachable = false;
    } catch (const std::exception& e) {
        codeServiceUnreachable = false;
        codeAccessFailure = std::string(e.what());
    }
    if (registered) status = access->status();
    else status = localized("코드 연결을 준비하지 못했어요. 네트워크와 Mac 앱 업데이트를 확인해 주세요.");
    preparingAssistance = false;
}

Task<void> SavedConnection::connectWithCode(std::string server, std::string code, std::string displayName,
                                            std::optional<CodeMac> mac) {
    if (!assistance || host || running || preparingAssistance) co_return;
    auto self = shared_from_this();
    const std::string failure = localized("Mac에 연결하지 못했어요. 코드와 Mac의 코드 연결 상태를 확인해 주세요.");
    stop();
    const UUID g = generation;
    preparingAssistance = true;
    status = localized(mac ? "등록한 Mac에 연결 중…" : "연결 코드 확인 중…");
    bool failed = false;

    if (retiringViewerRoom) {
        std::optional<Platform::Web::URL> url;
        try {
            url = validatedServerURL(server);
        } catch (const std::exception&) {
            failed = true;
        }
        if (!failed && *url == retiringViewerRoom->server && retiringViewerRoom->code == normalizedConnectionCode(code)) {
            auto ended = retiringViewerRoom->ended;
            bool interrupted = false;
            try {
                if (ended) co_await ended->wait();
            } catch (const Platform::CancellationError&) {
                interrupted = true;
            }
            if (interrupted || generation != g || co_await Platform::isCancelled()) {
                if (generation == g) preparingAssistance = false;
                co_return;
            }
        }
    }

    std::optional<CodeSession> session;
    std::shared_ptr<CodeAccessInterface> access;
    codeAccessFailure.reset();
    codeServiceUnreachable = false;
    hostRefusal.reset();
    retryAfterSeconds.reset();
    if (!failed) {
        try {
            access = codeAccess();
            auto connecting = access->connect(server, code, mac);
            session = co_await std::move(connecting);
        } catch (const Platform::Web::URLError& e) {
            failed = true;
            codeAccessFailure = e.localizedDescription();
            codeServiceUnreachable = true;
        } catch (const CodeServiceRefusal& e) {
            failed = true;
            codeAccessFailure = e.failure().localizedDescription();
        } catch (const Platform::Error& e) {
            failed = true;
            codeAccessFailure = e.localizedDescription();
        } catch (const std::exception& e) {
            failed = true;
            codeAccessFailure = std::string(e.what());
        }
    }
    if (!failed) {
        if (generation != g || co_await Platform::isCancelled()) {
            auto release = access->releaseRoom(session->route);
            co_await std::move(release);
            if (generation == g) preparingAssistance = false;
            co_return;
        }
        if (session->platform == "windows") {
            bool handedOver = false;
            if (onWindowsCodeRequest) {
                try {
                    DeviceIdentity identity = access->identity();
                    onWindowsCodeRequest(*session, identity);
                    handedOver = true;
                } catch (const std::exception&) {
                }
            }
            if (handedOver) {
                // The Windows client owns the session and its room now.
                if (generation == g) preparingAssistance = false;
                co_return;
            }
            auto release = access->releaseRoom(session->route);
            co_await std::move(release);
            failed = true;
        }
    }
    if (failed) {
        if (generation == g) finish(failure);
        if (generation == g) preparingAssistance = false;
        co_return;
    }
    preparingAssistance = false;
    acceptCodeSession(*session, displayName);
}

void SavedConnection::acceptCodeSession(const CodeSession& session, const std::string& displayName) {
    route = session.route;
    codeSession = session;
    approvalExpiresAt = session.deadline;
    if (host) helloDeadline = Platform::Clock::current().uptime() + Platform::seconds(codeHelloSeconds);
    startRoom(displayName, false, false);
    if (running) startAssistanceTimer();
    else finish(localized("이 기기가 다른 연결을 사용 중이에요. 연결을 마친 뒤 다시 시도해 주세요."));
}

void SavedConnection::startAssistanceTimer() {
    std::weak_ptr<SavedConnection> self = weak_from_this();
    assistanceTimer = Platform::MainActor::every(Platform::seconds(1), [self] {
        if (auto s = self.lock()) s->checkApprovalExpiry();
    });
}

void SavedConnection::checkApprovalExpiry() {
    if (!running || assistanceApproved || !approvalExpiresAt) return;
    const bool silent = host && helloDeadline && !connection && Platform::Clock::current().uptime() >= *helloDeadline;
    if (!silent && *approvalExpiresAt > Platform::Clock::current().wallNow()) return;
    if (silent) startupLogger.notice("code_request_silent", {Platform::Log::pub("seconds", codeHelloSeconds)});
    finish(localized("연결 요청 시간이 지났어요. 같은 코드로 다시 요청해 주세요."));
}

void SavedConnection::forgetCodeMac(const CodeMac& mac) {
    try {
        codeAccess()->forgetMac(mac);
    } catch (const std::exception&) {
        status = localized("목록을 저장하지 못했어요. 다시 시도해 주세요.");
    }
}

void SavedConnection::forgetTrustedViewer(const CodeTrustedDevice& device) {
    try {
        codeAccess()->untrustViewer(device.key);
    } catch (const std::exception&) {
        status = localized("기기 등록을 해제하지 못했어요. 다시 시도해 주세요.");
        return;
    }
    if (codeSession && codeSession->route.peerKey == device.key)
        finish(localized("기기 등록을 해제하고 연결을 종료했어요."));
}

bool SavedConnection::pendingViewerIsUntrusted() {
    if (!assistance || !host || assistanceApproving || !pending) return false;
    auto key = pending->pendingHelloKey();
    if (!key) return false;
    try {
        return !codeAccess()->trusts(*key);
    } catch (const std::exception&) {
        return true; // nothing can vouch for the viewer
    }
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
    // A code route names the other side's key, and a viewer never takes another host's: bodies must be
    // signed with it. A host's pinned route key may still be replaced through the account check.
    c->setExpectedPeerKey((assistance || !host) && route ? route->peerKey : std::nullopt);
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
            co_await sleepOnContinuousClock(wait);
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
    if (signalSocket) signalSocket->cancel(Platform::Web::closeGoingAway);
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
        co_await sleepOnContinuousClock(d);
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
    confirmationCode = "";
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
