#pragma once
// The records of the signed curtain and unlock command texts and their
// writing rules. A text is a five-character tag followed by the Base64 of a
// signed envelope {body, signature} whose body is a record's JSON.
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {

namespace CurtainCommand {

enum class Result { covered, uncovered, denied, failed, expired, locked };
constexpr auto wireRawValues(Result) {
    using R = Result;
    return std::array<std::pair<R, std::string_view>, 6>{{{R::covered, "covered"}, {R::uncovered, "uncovered"},
        {R::denied, "denied"}, {R::failed, "failed"}, {R::expired, "expired"}, {R::locked, "locked"}}};
}

// The host's offer: its key and the epoch its receiver accepts.
struct Offer {
    std::int64_t version = 1;
    Bytes hostKey;
    UUID epoch;
    static auto wireFields() {
        using O = Offer;
        return std::tuple{Wire::field("version", &O::version), Wire::field("hostKey", &O::hostKey),
                          Wire::field("epoch", &O::epoch)};
    }
    ZORVIK_WIRE_RECORD(Offer)
};

// A viewer's signed request to cover (enabled) or uncover the host's screens.
struct Request {
    std::int64_t version = 1;
    UUID id;
    std::string room;
    Bytes hostKey;
    Bytes viewerKey;
    UUID epoch;
    std::int64_t expiresAt = 0; // whole Unix seconds
    bool enabled = false;
    static auto wireFields() {
        using R = Request;
        return std::tuple{Wire::field("version", &R::version), Wire::field("id", &R::id), Wire::field("room", &R::room),
                          Wire::field("hostKey", &R::hostKey), Wire::field("viewerKey", &R::viewerKey),
                          Wire::field("epoch", &R::epoch), Wire::field("expiresAt", &R::expiresAt),
                          Wire::field("enabled", &R::enabled)};
    }
    ZORVIK_WIRE_RECORD(Request)
};

// The host's answer to one request.
struct Status {
    UUID id;
    Bytes hostKey;
    Bytes viewerKey;
    Result result = Result::denied;
    std::optional<std::string> reason;
    static auto wireFields() {
        using S = Status;
        return std::tuple{Wire::field("id", &S::id), Wire::field("hostKey", &S::hostKey),
                          Wire::field("viewerKey", &S::viewerKey), Wire::field("result", &S::result),
                          Wire::field("reason", &S::reason)};
    }
    ZORVIK_WIRE_RECORD(Status)
};

inline constexpr std::string_view offerTag = "ZCO1:";
inline constexpr std::string_view requestTag = "ZCR1:";
inline constexpr std::string_view statusTag = "ZCS1:";

} // namespace CurtainCommand

namespace UnlockCommand {

enum class Result { accepted, unlocked, alreadyUnlocked, denied, failed, expired };
constexpr auto wireRawValues(Result) {
    using R = Result;
    return std::array<std::pair<R, std::string_view>, 6>{{{R::accepted, "accepted"}, {R::unlocked, "unlocked"},
        {R::alreadyUnlocked, "alreadyUnlocked"}, {R::denied, "denied"}, {R::failed, "failed"}, {R::expired, "expired"}}};
}

// The signed header of an encrypted unlock request.
struct Header {
    std::int64_t version = 1;
    UUID id;
    std::string room;
    Bytes hostKey;
    Bytes viewerKey;
    UUID epoch;
    std::int64_t expiresAt = 0; // whole Unix seconds
    Bytes ephemeralKey;
    static auto wireFields() {
        using H = Header;
        return std::tuple{Wire::field("version", &H::version), Wire::field("id", &H::id), Wire::field("room", &H::room),
                          Wire::field("hostKey", &H::hostKey), Wire::field("viewerKey", &H::viewerKey),
                          Wire::field("epoch", &H::epoch), Wire::field("expiresAt", &H::expiresAt),
                          Wire::field("ephemeralKey", &H::ephemeralKey)};
    }
    ZORVIK_WIRE_RECORD(Header)
};

struct Status {
    UUID id;
    Bytes hostKey;
    Bytes viewerKey;
    Result result = Result::denied;
    static auto wireFields() {
        using S = Status;
        return std::tuple{Wire::field("id", &S::id), Wire::field("hostKey", &S::hostKey),
                          Wire::field("viewerKey", &S::viewerKey), Wire::field("result", &S::result)};
    }
    ZORVIK_WIRE_RECORD(Status)
};

// The envelope of every command text, curtain texts included.
struct Signed {
    Bytes body;
    Bytes signature;
    static auto wireFields() {
        return std::tuple{Wire::field("body", &Signed::body), Wire::field("signature", &Signed::signature)};
    }
    ZORVIK_WIRE_RECORD(Signed)
};

inline constexpr std::string_view statusTag = "ZUS1:";

} // namespace UnlockCommand

// The command texts' JSON: sorted keys, compact, "/" written as "\/".
template <class T> Bytes commandJSON(const T& record) {
    return Wire::encode(record, {.sortedKeys = true, .escapedSlashes = true});
}

// The tag followed by the Base64 of the signed envelope of the record's JSON.
// Throws when the record cannot be encoded.
std::string signedCommandText(ByteView body, const DeviceIdentity& identity, std::string_view tag);
template <class T> std::string makeSignedText(const T& record, const DeviceIdentity& identity, std::string_view tag) {
    return signedCommandText(commandJSON(record), identity, tag);
}

// The limits of every command text.
namespace SignedTextLimits {
inline constexpr size_t text = 8000, envelope = 6000, body = 4000, signature = 64, publicKey = 32;
}

// The envelope of a text checked up to its signature, the body as received
// (never re-encoded). Throws TransportError invalidPacket (key, length, tag,
// Base64, envelope size), the JSON reader's DecodingError (envelope), or
// IdentityError invalidSignature (body or signature size, signature).
UnlockCommand::Signed openSignedEnvelope(std::string_view text, std::string_view tag, ByteView publicKey);
// The text's record; a body that does not decode passes the reader's error on.
template <class T> T openSignedText(std::string_view text, std::string_view tag, ByteView publicKey) {
    const auto envelope = openSignedEnvelope(text, tag, publicKey);
    return Wire::decode<T>(ByteView(envelope.body));
}

} // namespace Kaldrevian
