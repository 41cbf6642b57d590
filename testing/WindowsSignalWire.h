#pragma once
// The scripted Windows PC's own reading and writing of the signalling wire,
// written from its contract and sharing no code with the client: the
// length-prefixed frames of the local-network route, the one-key envelope
// ({"hello":{"_0":...}} or {"signed":{"_0":{"body","signature"}}}), the hello
// and the signed body. A wire mistake of the client is then not the double's
// too. Only plain JSON, base64 and UUID texts come from the platform layer.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/UUID.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Testing::PCWire {

using Platform::Bytes;
using Platform::UUID;

// A message the contract does not allow; its text is what the PC logs.
struct WireError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The local-network route's frames: a 4-byte big-endian length N, 1...262,144,
// and N bytes of UTF-8 JSON.
inline constexpr std::uint32_t kFrameMaximum = 262'144;
Bytes frame(std::string_view json);
class FrameReader {
public:
    enum class Status { frame, needMore, invalidLength };
    void append(Platform::ByteView chunk);
    Status next(std::string& body);

private:
    Bytes buffer_;
};

// The keys of a hello the double reads or writes; everything else of a
// viewer's hello stays in `json`, as it came.
struct Hello {
    UUID sessionID;
    Bytes publicKey;
    UUID nonce;
    std::string name;
    std::optional<std::string> windowsVideoMode, windowsChromaPreference;
    std::optional<std::int64_t> windowsS2Version, windowsRealtimeHEVCSettingsVersion, windowsRealtimeKeyframeDeadlineVersion,
        windowsSessionModesVersion;
    std::optional<bool> supportsLockedSession, supportsFileSessions, supportsSessionModes, supportsCurtain;
    std::string json; // the object as read (reading), or as written (encode)

    // The object's text, present keys only.
    std::string encode() const;
    // Throws WireError: a required key missing, or a known key of the wrong type.
    static Hello read(std::string_view objectJSON);
};

struct Signed {
    Bytes body, signature;
};

// One envelope: exactly one of the two cases.
struct Envelope {
    std::optional<Hello> hello;
    std::optional<Signed> signedSignal;
    // Throws WireError, with "Invalid number of keys found, expected one." for none or both cases.
    static Envelope decode(std::string_view text);
    static std::string ofHello(std::string_view helloObjectJSON);
    static std::string ofSigned(const Signed& s);
};

// The pairing link the PC shows: "zorvik-windows://pair/" and the standard,
// padded base64 of {"version","platform","address","port","key","publicKey"}.
inline constexpr std::string_view kPairingPrefix = "zorvik-windows://pair/";
struct Pairing {
    std::int64_t version = 1;
    std::string platform = "windows";
    std::string address;  // a private or link-local IPv4 literal
    std::uint16_t port = 0;
    std::string key;      // 32 hexadecimal digits, as written
    Bytes publicKey;      // the PC's Ed25519 key, 32 bytes
    std::string link() const;
    // Throws WireError for anything the link rules refuse; white space around the link is allowed.
    static Pairing read(std::string_view link);
};

// The signed body, its keys written in the contract's order.
struct Body {
    UUID sessionID;
    std::string recipient;
    UUID nonce;
    std::uint64_t sequence = 0;
    std::string kind;
    Bytes payload;
    std::string encode() const;
    static Body decode(Platform::ByteView bytes); // throws WireError
};

} // namespace Testing::PCWire
