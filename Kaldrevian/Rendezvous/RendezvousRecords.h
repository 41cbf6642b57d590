#pragma once
// Records the rooms client exchanges with the rooms service or keeps in the
// keychain, and the small rules that belong to them.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Clock.h"
#include "Platform/Web/URL.h"
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace Kaldrevian {

// The server check of every route: trimmed, https, a host, no user,
// password, query or fragment, and a path that is empty, "/" or "/direct".
// Throws TransportError invalidPacket.
Platform::Web::URL validatedServerURL(std::string_view text);

// Room id: 32 lower-case hex; tokens: 64 lower-case hex.
bool isRoomID(std::string_view text);
bool isRoomToken(std::string_view text);

// The route to one room. Every decode checks the parts that end up in a
// request (server, id, tokens, key), whatever the source of the JSON.
struct SavedRoute {
    Platform::Web::URL server;
    std::string id;
    std::string token;
    std::optional<std::string> viewerToken;
    std::optional<Bytes> peerKey;
    std::string name;
    std::optional<bool> accountRoute;

    // Keychain form: keys sorted.
    Bytes storedJSON() const;
    Bytes encode() const;
    static SavedRoute decode(ByteView json);
    bool operator==(const SavedRoute&) const = default;
};

// One command the relay delivers without a session (unlock or curtain).
struct UnlockDelivery {
    UUID id;
    std::int64_t expiresAt = 0;
    std::string packet;
    static auto wireFields() {
        using Wire::field;
        return std::tuple{field("id", &UnlockDelivery::id), field("expiresAt", &UnlockDelivery::expiresAt),
                          field("packet", &UnlockDelivery::packet)};
    }
    ZORVIK_WIRE_RECORD(UnlockDelivery)
};

// The body of every successful rooms reply and every signal-socket text frame.
struct RoomsReply {
    std::optional<std::string> id;
    std::optional<std::string> token;
    std::optional<std::string> code;
    std::optional<std::int64_t> cursor;
    std::optional<std::string> packet;
    std::optional<std::int64_t> expiresAt;
    std::optional<UnlockDelivery> unlockRequest;
    std::optional<UnlockDelivery> curtainRequest;
    std::optional<std::string> purpose;
    std::optional<std::string> hostKey;
    std::optional<std::int64_t> codeExpiresAt;
    std::optional<std::int64_t> presenceHeartbeat;
    std::optional<std::string> presenceProbe;
    static auto wireFields() {
        using R = RoomsReply;
        using Wire::field;
        return std::tuple{field("id", &R::id), field("token", &R::token), field("code", &R::code),
                          field("cursor", &R::cursor), field("packet", &R::packet), field("expiresAt", &R::expiresAt),
                          field("unlockRequest", &R::unlockRequest), field("curtainRequest", &R::curtainRequest),
                          field("purpose", &R::purpose), field("hostKey", &R::hostKey),
                          field("codeExpiresAt", &R::codeExpiresAt), field("presenceHeartbeat", &R::presenceHeartbeat),
                          field("presenceProbe", &R::presenceProbe)};
    }
    ZORVIK_WIRE_RECORD(RoomsReply)
};

// A rooms request answered with another status than 200.
class RequestFailure : public Platform::Error {
public:
    RequestFailure(int status, std::string code);
    // The code of an error body: its "error" text when it matches ^[a-z_]{1,64}$, else "request_failed".
    static RequestFailure fromResponse(int status, ByteView body);
    int status() const { return status_; }
    const std::string& code() const { return code_; }
    std::string localizedDescription() const override; // "HTTP 404 · host_unavailable"

private:
    int status_;
    std::string code_;
};

// The ends of a signal socket that are not transport failures.
class SignalSocketError : public Platform::Error {
public:
    enum class Kind { replaced, roomEnded };
    explicit SignalSocketError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

namespace HostPresenceProbe {
struct Reply {
    std::string type = "presence-reply";
    std::string nonce;
    static auto wireFields() { return std::tuple{Wire::field("type", &Reply::type), Wire::field("nonce", &Reply::nonce)}; }
    ZORVIK_WIRE_RECORD(Reply)
};
// The text frame answering one probe, or nothing for an unusable nonce.
std::optional<std::string> reply(std::string_view nonce);
// The announcement sent when a reply carries presenceHeartbeat 1.
inline constexpr std::string_view announcement = "{\"type\":\"host-presence\",\"v\":1}";
} // namespace HostPresenceProbe

// Outstanding account challenges.
struct ChallengeKey {
    UUID session;
    Bytes viewerKey;
    UUID viewerNonce;
    bool operator==(const ChallengeKey&) const = default;
};
struct ChallengeKeyHash {
    size_t operator()(const ChallengeKey& k) const noexcept;
};
struct Challenge {
    UUID nonce;
    Platform::Duration deadline{}; // continuous-clock instant
    bool operator==(const Challenge&) const = default;
};
using ChallengeTable = std::unordered_map<ChallengeKey, Challenge, ChallengeKeyHash>;

inline constexpr size_t maximumChallenges = 32;
inline constexpr Platform::Duration challengeLifetime = Platform::seconds(60);

// Keeps exactly the entries whose deadline is later than now.
void pruneExpiredChallenges(ChallengeTable& table, Platform::Duration now);
// Drops every entry of that viewer key.
void removeViewerChallenges(ChallengeTable& table, ByteView viewerKey);
// The stored challenge of the key unchanged, else a new one while fewer than
// 32 are stored, else nothing.
std::optional<Challenge> issueChallenge(ChallengeTable& table, const ChallengeKey& key, Platform::Duration now);

} // namespace Kaldrevian
