// Code access: construction, the stored records, and the host role.
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/UnicodeText.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::localized;
using Platform::Task;

namespace {
const char* const createdText = "Apple 로그인 없이 코드로 연결할 수 있어요.";
const char* const storeFailureText = "저장된 코드 기기를 읽지 못했어요. 키체인 상태를 확인해 주세요.";
const char* const waitingText = "코드 연결 대기 중";
const char* const retryingText = "코드 연결 대기를 다시 준비하고 있어요.";
} // namespace

std::shared_ptr<CodeAccess> CodeAccess::make(bool host, Read read, Write write, MakeIdentity identity, Network network,
                                             Transport transport) {
    return std::make_shared<CodeAccess>(host, std::move(read), std::move(write), std::move(identity),
                                        std::move(network), std::move(transport));
}

CodeAccess::CodeAccess(bool host, Read read, Write write, MakeIdentity identity, Network network, Transport transport)
    : host(host), read_(std::move(read)), write_(std::move(write)), identity_(std::move(identity)),
      network_(std::move(network)), transport_(std::move(transport)) {
    publishedStatus = localized(createdText);
    loadStore();
}

CodeAccess::~CodeAccess() {
    worker_.cancel();
    if (watchdog_) watchdog_->reset();
    if (socket_) socket_->cancel(Platform::Web::closeGoingAway);
}

void CodeAccess::storeUnavailableNow() {
    storeUnavailable_ = true;
    record_.reset();
    macs = std::vector<CodeMac>{};
    publishedStatus = localized(storeFailureText);
}

void CodeAccess::loadStore() {
    try {
        if (!read_) throw TransportError::closed();
        auto stored = read_(host ? hostAccount : macsAccount);
        if (!stored) return;
        if (host) {
            Host h = Host::decode(*stored);
            const Bytes own = identity_().publicKey();
            if (!isRoomID(h.id) || !isRoomToken(h.token) || h.key != own ||
                !(h.code.empty() || isValidConnectionCode(h.code)) || h.devices.size() > maximumEntries)
                throw TransportError::invalidPacket();
            record_ = h;
            publishedCode = h.code;
            publishedEnabled = h.enabled;
            devices = h.devices;
        } else {
            auto list = Wire::decode<std::vector<CodeMac>>(*stored);
            macs = list;
            const bool trusted = list.size() <= maximumEntries && std::all_of(list.begin(), list.end(), [](const CodeMac& m) {
                                     return isRoomID(m.hostID) && m.key.size() == 32 && isValidConnectionCode(m.code);
                                 });
            if (!trusted) throw TransportError::invalidPacket();
        }
    } catch (const std::exception&) {
        // Logged without the item's contents: it holds the host token.
        log_.error("code_access_store_unavailable", {Platform::Log::pub("account", host ? hostAccount : macsAccount)});
        storeUnavailableNow();
    }
}

std::string CodeAccess::randomHex(size_t n) {
    // A fresh 256-bit random key; its first n bytes.
    Bytes key = Platform::Crypto::randomBytes(32);
    if (n > key.size()) {
        Bytes more = Platform::Crypto::randomBytes(n - key.size());
        key.insert(key.end(), more.begin(), more.end());
    }
    key.resize(n);
    return Platform::hexString(key);
}

// ---- host record ----

void CodeAccess::storeHost(const Host& h) {
    if (storeUnavailable_) throw TransportError::invalidPacket();
    if (!write_) throw TransportError::closed();
    write_(h.encode(), host ? hostAccount : macsAccount);
    record_ = h;
    publishedCode = h.code;
    publishedEnabled = h.enabled;
    devices = h.devices;
}

void CodeAccess::stopListening() {
    generation_ = UUID::random();
    worker_.cancel();
    worker_ = {};
    if (watchdog_) watchdog_->reset();
    watchdog_.reset();
    if (auto s = std::move(socket_)) s->cancel(Platform::Web::closeGoingAway);
    socket_.reset();
    handled_.clear();
    publishedListening = false;
}

void CodeAccess::setEnabled(bool on) {
    if (storeUnavailable_) throw TransportError::closed();
    if (!record_) return;
    Host h = *record_;
    h.enabled = on;
    storeHost(h);
    if (!on) stopListening();
}

bool CodeAccess::trusts(const Bytes& viewerKey) const {
    if (!host || storeUnavailable_) return false;
    const auto& list = devices.get();
    return std::any_of(list.begin(), list.end(), [&](const CodeTrustedDevice& d) { return d.key == viewerKey; });
}

void CodeAccess::trustViewer(const Bytes& viewerKey, const std::string& name) {
    if (!host || viewerKey.size() != 32 || !record_) throw TransportError::closed();
    Host h = *record_;
    std::erase_if(h.devices, [&](const CodeTrustedDevice& d) { return d.key == viewerKey; });
    if (h.devices.size() >= maximumEntries) throw TransportError::invalidPacket();
    h.devices.push_back({viewerKey, Platform::UnicodeText::prefixCharacters(name, maximumNameCharacters)});
    storeHost(h);
}

void CodeAccess::untrustViewer(const Bytes& viewerKey) {
    if (storeUnavailable_) throw TransportError::closed();
    if (!record_) return;
    Host h = *record_;
    std::erase_if(h.devices, [&](const CodeTrustedDevice& d) { return d.key == viewerKey; });
    storeHost(h);
}

void CodeAccess::removeAllTrustedDevices() {
    if (storeUnavailable_) throw TransportError::closed();
    if (!record_) return;
    Host h = *record_;
    h.devices.clear();
    storeHost(h);
}

// ---- registration ----

Task<void> CodeAccess::registerHost(std::string server) {
    if (!host || storeUnavailable_) throw TransportError::closed();
    auto self = shared_from_this();
    stopListening();
    const UUID g = generation_;
    const Platform::Web::URL url = validatedServerURL(server);
    replacedCodeReason.reset();
    auto fresh = [&] {
        Host h;
        h.server = url.absoluteString();
        h.id = randomHex(16);
        h.token = randomHex(32);
        h.key = identity_().publicKey();
        storeHost(h);
    };
    // A code saved with another service, or one the service no longer gives
    // this host (it was reset), reaches no viewer: the saved record is dropped
    // and the host registers afresh, once.
    auto replace = [&](std::string reason) {
        log_.notice("code_access_record_replaced", {Platform::Log::pub("reason", reason)});
        replacedCodeReason = std::move(reason);
        fresh();
    };
    if (record_ && record_->server != url.absoluteString())
        replace("the saved code was registered with another code service (" + record_->server + ")");
    if (!record_) fresh();
    for (int pass = 0; pass < 2; ++pass) {
        if (!record_ || record_->server != url.absoluteString()) throw TransportError::invalidPacket();
        const Host h = *record_;
        Body body{{"hostKey", Platform::base64Encode(h.key)}};
        auto sending = request(url, "/code-hosts/" + h.id, "PUT", h.token, std::move(body));
        Reply reply = co_await std::move(sending);
        if (generation_ != g || co_await Platform::isCancelled()) co_return;
        if (reply.purpose != "permanent-code" || !reply.code || !isValidConnectionCode(*reply.code))
            throw TransportError::invalidPacket();
        if (!record_->code.empty() && record_->code != *reply.code) {
            if (pass > 0) throw TransportError::invalidPacket();
            replace("the code service no longer knows the saved code");
            continue;
        }
        Host registered = *record_;
        registered.code = *reply.code;
        registered.enabled = true;
        storeHost(registered);
        log_.info("code_access_registered", {Platform::Log::priv("code", registered.code)});
        startListening(registered);
        co_return;
    }
    throw TransportError::invalidPacket();
}

// ---- waiting for requests ----

void CodeAccess::startListening(const Host& h) {
    publishedListening = true;
    publishedStatus = localized(waitingText);
    worker_ = Platform::spawn(listen(weak_from_this(), generation_, h));
}

void CodeAccess::closeSocket(const std::shared_ptr<SignalSocketWatchdog>& dog,
                             const std::shared_ptr<Platform::Web::WebSocket>& socket) {
    if (dog) dog->reset();
    if (socket) socket->cancel(Platform::Web::closeGoingAway);
    if (socket && socket_ == socket) socket_.reset();
}

void CodeAccess::pingTimedOut(const UUID& g, const std::shared_ptr<Platform::Web::WebSocket>& socket) {
    if (generation_ != g || !socket || socket_ != socket) return;
    log_.notice("code_request_socket_ping_timeout");
    socket->cancel(Platform::Web::closeGoingAway);
}

Task<void> CodeAccess::listen(std::weak_ptr<CodeAccess> weak, UUID g, Host h) {
    const std::string path = "/code-hosts/" + h.id + "/requests";
    int failures = 0;
    // Ends when cancelled, when the object is gone or when waiting stopped.
    auto current = [&weak, &g]() -> std::shared_ptr<CodeAccess> {
        auto s = weak.lock();
        if (!s || s->generation_ != g) return nullptr;
        return s;
    };
    for (long pass = 0; pass < 100'000'000; ++pass) {
        if (co_await Platform::isCancelled() || !current()) co_return;
        bool cancelled = false, forgotten = false;
        std::optional<Platform::Web::URL> server;
        try {
            server = validatedServerURL(h.server);
        } catch (const std::exception&) {
        }
        auto s = current();
        if (server && s->network_) {
            // The owner's transport: the polling form.
            bool polled = false;
            try {
                auto asking = s->request(*server, path, "GET", h.token, std::nullopt);
                s.reset();
                Reply reply = co_await std::move(asking);
                s = current();
                if (!s) co_return;
                s->handleRequests(reply, h);
                polled = true;
            } catch (const Platform::CancellationError&) {
                cancelled = true;
            } catch (const std::exception&) {
            }
            s.reset();
            if (cancelled) co_return;
            if (polled) {
                failures = 0;
                try {
                    co_await sleepOnContinuousClock(Platform::seconds(0.1));
                } catch (const Platform::CancellationError&) {
                    cancelled = true;
                }
                if (cancelled) co_return;
                continue;
            }
        } else if (server) {
            Platform::Web::WebSocketRequest req;
            try {
                req.url = requestURL(*server, path);
            } catch (const std::exception&) {
                server.reset();
            }
            if (server) {
                req.url.scheme = "wss";
                req.timeout = Platform::seconds(60);
                req.maximumMessageBytes = maxBodyBytes;
                req.headers.emplace_back("Authorization", "Bearer " + h.token);
                auto socket = Platform::Web::WebSocket::connect(std::move(req), s->transport_.socketTrust);
                s->socket_ = socket;
                auto dog = std::make_shared<SignalSocketWatchdog>();
                dog->reset();
                s->watchdog_ = dog;
                std::weak_ptr<Platform::Web::WebSocket> weakSocket = socket;
                auto probe = [weakSocket](std::function<void(bool)> completion) {
                    if (auto open = weakSocket.lock()) open->ping(std::move(completion));
                    else completion(false);
                };
                auto timedOut = [weak, g, weakSocket] {
                    if (auto owner = weak.lock()) owner->pingTimedOut(g, weakSocket.lock());
                };
                dog->worker = Platform::spawn(
                    SignalSocketWatchdog::run(dog, Platform::seconds(20), Platform::seconds(8), probe, timedOut));
                s.reset();
                while (true) {
                    Platform::Web::WebSocketMessage message;
                    bool received = false;
                    try {
                        auto receiving = socket->receive();
                        message = co_await std::move(receiving);
                        received = true;
                    } catch (const Platform::CancellationError&) {
                        cancelled = true;
                    } catch (const std::exception&) {
                    }
                    auto owner = weak.lock();
                    if (!owner) {
                        dog->reset();
                        socket->cancel(Platform::Web::closeGoingAway);
                        co_return;
                    }
                    if (cancelled || owner->generation_ != g || owner->socket_ != socket) {
                        owner->closeSocket(dog, socket);
                        co_return;
                    }
                    std::optional<Reply> reply;
                    if (received && !message.binary && message.data.size() <= maxBodyBytes) {
                        try {
                            reply = Reply::decode(message.data);
                        } catch (const std::exception&) {
                        }
                    }
                    if (!reply) {
                        owner->log_.notice("code_request_socket_closed",
                                           {Platform::Log::pub("cause", received ? "unusable_message" : "receive_failed")});
                        const auto status = socket->upgradeStatus();
                        forgotten = !received && status && (*status == 403 || *status == 404);
                        owner->closeSocket(dog, socket);
                        break;
                    }
                    owner->handleRequests(*reply, h);
                    if (owner->generation_ != g) {
                        owner->closeSocket(dog, socket);
                        co_return;
                    }
                    owner->publishedStatus = localized(waitingText);
                    failures = 0;
                }
            }
        }
        // A failed pass: wait longer each time, up to 30 s.
        if (co_await Platform::isCancelled()) co_return;
        s = current();
        if (!s) co_return;
        // The service no longer knows this host (it lost its state): waiting on
        // would reach no viewer, so the host registers again, once.
        if (forgotten) {
            s->log_.notice("code_host_unknown_to_service", {Platform::Log::pub("server", h.server)});
            s->registerAgain(h.server);
            co_return;
        }
        ++failures;
        s->publishedStatus = localized(retryingText);
        s.reset();
        try {
            co_await sleepOnContinuousClock(Platform::seconds(std::min(2 * failures, 30)));
        } catch (const Platform::CancellationError&) {
            cancelled = true;
        }
        if (cancelled) co_return;
    }
}

void CodeAccess::registerAgain(std::string server) {
    // Posted: registering stops this listener, whose task is the caller.
    std::weak_ptr<CodeAccess> weak = weak_from_this();
    Platform::MainActor::post([weak, server = std::move(server)] {
        auto self = weak.lock();
        if (!self) return;
        Platform::spawn([](std::weak_ptr<CodeAccess> weak, std::string server) -> Task<void> {
            auto self = weak.lock();
            if (!self) co_return;
            try {
                auto registering = self->registerHost(server);
                co_await std::move(registering);
            } catch (const Platform::CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                // Not listening now: the owner starts the code connection again as after any failed start.
                self->log_.notice("code_reregistration_failed", {Platform::Log::pub("error", e.what())});
                self->stopListening();
            }
        }(weak, server));
    });
}

void CodeAccess::handleRequests(const Reply& reply, const Host& h) {
    if (!reply.requests) return;
    std::set<std::string> listed;
    for (const auto& e : *reply.requests) listed.insert(e.id);
    std::erase_if(handled_, [&](const std::string& id) { return !listed.contains(id); });
    const UUID g = generation_;
    const std::int64_t now = nowSeconds();
    // Of a longer list only the newest valid requests are taken, oldest first:
    // requests that anyone with the code can make never hide the rest.
    std::vector<Incoming> entries;
    for (const auto& e : *reply.requests)
        if (acceptableEntry(e, h.id, now)) entries.push_back(e);
    if (entries.size() > maximumRequestsTaken) {
        log_.notice("code_requests_trimmed", {Platform::Log::pub("listed", entries.size()),
                                              Platform::Log::pub("taken", maximumRequestsTaken)});
        // Newest: the latest expiry, and of equal ones the later listed.
        std::reverse(entries.begin(), entries.end());
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Incoming& a, const Incoming& b) { return a.expiresAt > b.expiresAt; });
        entries.resize(maximumRequestsTaken);
        std::reverse(entries.begin(), entries.end());
    }
    std::optional<Platform::Web::URL> server;
    try {
        server = validatedServerURL(h.server);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& e : entries) {
        if (handled_.contains(e.id)) continue;
        handled_.insert(e.id);
        auto deliver = onRequest;
        if (!deliver) continue;
        Session session;
        session.route = SavedRoute{*server, e.id, e.token, std::nullopt, e.viewerKey, localized("연결 요청"), std::nullopt};
        session.hostID = h.id;
        session.code = h.code;
        session.deadline = std::chrono::system_clock::time_point(std::chrono::seconds(e.expiresAt));
        deliver(session);
        // The owner may have stopped waiting from its callback.
        if (generation_ != g) return;
    }
}

} // namespace Kaldrevian
