#include "Kaldrevian/Rendezvous/RendezvousRecords.h"

#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/UUID.h"

#include <algorithm>
#include <cctype>

namespace Kaldrevian {

namespace {
bool isLowerHex(std::string_view s, size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
} // namespace

bool isRoomID(std::string_view text) { return isLowerHex(text, 32); }
bool isRoomToken(std::string_view text) { return isLowerHex(text, 64); }

Platform::Web::URL validatedServerURL(std::string_view text) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    // The scheme is compared as written, so "HTTPS:" does not pass.
    if (!text.starts_with("https:")) throw TransportError::invalidPacket();
    auto url = Platform::Web::URL::parse(text);
    if (!url || !url->host || url->host->empty()) throw TransportError::invalidPacket();
    if (url->user || url->password || url->query || url->fragment) throw TransportError::invalidPacket();
    if (!(url->path.empty() || url->path == "/" || url->path == "/direct")) throw TransportError::invalidPacket();
    return *url;
}

// ---- SavedRoute ----

namespace {
Platform::Json::Value routeJSON(const SavedRoute& r) {
    Wire::ObjectWriter w;
    w.put("server", r.server.absoluteString());
    w.put("id", r.id);
    w.put("token", r.token);
    w.put("viewerToken", r.viewerToken);
    w.put("peerKey", r.peerKey);
    w.put("name", r.name);
    w.put("accountRoute", r.accountRoute);
    return w.take();
}
} // namespace

Bytes SavedRoute::encode() const { return Platform::Json::writeBytes(routeJSON(*this)); }
Bytes SavedRoute::storedJSON() const { return Platform::Json::writeBytes(routeJSON(*this), {.sortedKeys = true}); }

SavedRoute SavedRoute::decode(ByteView json) {
    Platform::Json::Value v;
    try {
        v = Platform::Json::parse(json);
    } catch (const Platform::Json::ParseError& e) {
        throw Wire::DecodingError(e.what());
    }
    if (!v.isObject()) throw Wire::DecodingError("typeMismatch: expected object");
    Wire::ObjectReader rd(v);
    SavedRoute r;
    auto server = rd.required<std::string>("server");
    r.id = rd.required<std::string>("id");
    r.token = rd.required<std::string>("token");
    r.viewerToken = rd.optional<std::string>("viewerToken");
    r.peerKey = rd.optional<Bytes>("peerKey");
    r.name = rd.required<std::string>("name");
    r.accountRoute = rd.optional<bool>("accountRoute");
    // Routes come from the keychain and the code service too: check what
    // will go into request paths, headers and the pinned key.
    try {
        r.server = validatedServerURL(server);
    } catch (const TransportError&) {
        throw Wire::DecodingError("server.dataCorrupted: not a rooms server URL");
    }
    if (!isRoomID(r.id)) throw Wire::DecodingError("id.dataCorrupted: not a room id");
    if (!isRoomToken(r.token)) throw Wire::DecodingError("token.dataCorrupted: not a room token");
    if (r.viewerToken && !isRoomToken(*r.viewerToken)) throw Wire::DecodingError("viewerToken.dataCorrupted: not a room token");
    if (r.peerKey && r.peerKey->size() != 32) throw Wire::DecodingError("peerKey.dataCorrupted: not a 32-byte key");
    return r;
}

// ---- errors ----

RequestFailure::RequestFailure(int status, std::string code)
    : Error("HTTP " + std::to_string(status) + " \xC2\xB7 " + code), status_(status), code_(std::move(code)) {}

std::string RequestFailure::localizedDescription() const {
    return "HTTP " + std::to_string(status_) + " \xC2\xB7 " + code_;
}

RequestFailure RequestFailure::fromResponse(int status, ByteView body) {
    std::string candidate = "request_failed";
    try {
        auto v = Platform::Json::parse(body);
        if (v.isObject())
            if (const auto* e = v.find("error"); e && e->isString()) candidate = e->asString();
    } catch (const std::exception&) {
    }
    bool ok = !candidate.empty() && candidate.size() <= 64 &&
              std::all_of(candidate.begin(), candidate.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return RequestFailure(status, ok ? candidate : "request_failed");
}

SignalSocketError::SignalSocketError(Kind kind)
    : Error(kind == Kind::replaced ? "signal socket replaced" : "room ended"), kind_(kind) {}

// ---- presence ----

std::optional<std::string> HostPresenceProbe::reply(std::string_view nonce) {
    if (nonce.size() != 36) return std::nullopt;
    auto uuid = UUID::parse(nonce);
    if (!uuid) return std::nullopt;
    std::string text = uuid->uuidString();
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    try {
        return Platform::toString(Reply{"presence-reply", text}.encode());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- challenges ----

size_t ChallengeKeyHash::operator()(const ChallengeKey& k) const noexcept {
    size_t h = std::hash<UUID>{}(k.session);
    for (auto b : k.viewerKey) h = h * 131 + b;
    return h * 131 + std::hash<UUID>{}(k.viewerNonce);
}

void pruneExpiredChallenges(ChallengeTable& table, Platform::Duration now) {
    std::erase_if(table, [&](const auto& entry) { return !(entry.second.deadline > now); });
}

void removeViewerChallenges(ChallengeTable& table, ByteView viewerKey) {
    std::erase_if(table, [&](const auto& entry) {
        return std::equal(entry.first.viewerKey.begin(), entry.first.viewerKey.end(), viewerKey.begin(), viewerKey.end());
    });
}

std::optional<Challenge> issueChallenge(ChallengeTable& table, const ChallengeKey& key, Platform::Duration now) {
    if (auto it = table.find(key); it != table.end()) return it->second;
    if (table.size() >= maximumChallenges) return std::nullopt;
    Challenge c{UUID::random(), now + challengeLifetime};
    table.emplace(key, c);
    return c;
}

std::string CodeTrustedDevice::id() const { return Platform::base64Encode(key); }

} // namespace Kaldrevian
