/*
 * Describes signalling messages as plain structs whose wireFields tuples pair each JSON key with a
 * member, so the shared Wire code can work from one list. A SignalMessage holds either a hello or
 * a SignedSignal. The signed form carries the encoded bytes of a SignalBody and a signature over
 * them, and that body carries a kind string and further payload bytes. Reading thus goes from the
 * outside in: take the alternative with asHello or asSigned, then decode the body, then the
 * payload.
 */
#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"

// The signalling envelope between two devices and its records.
namespace Kaldrevian {

struct SignedSignal {
    // Kept as bytes, not as a decoded SignalBody, because the signature covers these exact bytes:
    // encoding a decoded body again could change the text and the signature would no longer match.
    Bytes body;      // the exact JSON bytes of one SignalBody
    Bytes signature; // Ed25519 over body
    static auto wireFields() {
        return std::tuple{Wire::field("body", &SignedSignal::body), Wire::field("signature", &SignedSignal::signature)};
    }
    ZORVIK_WIRE_RECORD(SignedSignal)
};

// What every hello carries, the Mac host's and the Windows PC's alike; each
// side's hello adds its own keys around these.
struct SignalHelloCommon {
    UUID sessionID;
    Bytes publicKey;
    UUID nonce;
    std::string name;
    // Optional, so a hello without the key stays distinct from one that says false; capability()
    // treats both as false.
    std::optional<bool> supportsLockedSession;
    std::optional<bool> supportsFileSessions;
    std::optional<bool> supportsSessionModes;
    std::optional<bool> supportsCurtain;
    std::optional<bool> supportsEmbeddedCursor;
    std::optional<bool> filesOnly;
    // Has its own body and signature, independent of the other hello fields.
    std::optional<SignedSignal> initialDisplayFit;

    // SignalHello splices this tuple in among its own fields. The pointers are to members of this
    // base, and they work on a derived hello as well.
    static auto wireFields() {
        using H = SignalHelloCommon;
        using Wire::field;
        return std::tuple{
            field("sessionID", &H::sessionID),
            field("publicKey", &H::publicKey),
            field("nonce", &H::nonce),
            field("name", &H::name),
            field("supportsLockedSession", &H::supportsLockedSession),
            field("supportsFileSessions", &H::supportsFileSessions),
            field("supportsSessionModes", &H::supportsSessionModes),
            field("supportsCurtain", &H::supportsCurtain),
            field("supportsEmbeddedCursor", &H::supportsEmbeddedCursor),
            field("filesOnly", &H::filesOnly),
            field("initialDisplayFit", &H::initialDisplayFit),
        };
    }
    // A defaulted comparison of a derived hello compares its base part too, so the base needs an
    // equality of its own.
    bool operator==(const SignalHelloCommon&) const = default;
};

struct SignalHello : SignalHelloCommon {
    std::optional<std::int64_t> supportsFixedVideoVersion;
    std::optional<std::int64_t> supportsBitrateAutoOnlyVersion;
    std::optional<std::int64_t> supportsChromaVersion;
    // The JSON key differs from the member name here, in the next field and in
    // initialZorvikStream; wireFields holds the wire spelling, so renaming a member leaves the
    // JSON as it is.
    std::optional<bool> supportsZorvikStreamTransports;
    std::optional<bool> supportsZorvikStreamDirectOnly;
    std::optional<bool> supportsVideoTuning;
    std::optional<bool> supportsGameMode;
    std::optional<bool> supportsStutterTest;
    std::optional<bool> supportsDisplayPacingTest;
    std::optional<bool> supportsPacedBacklogTest;
    std::optional<std::int64_t> supportsS2Version;
    std::optional<std::int64_t> supportsVideoBitrateRangeVersion;
    std::optional<std::int64_t> supportsS2DeadlineVersion;
    std::optional<std::int64_t> supportsS2WideAreaVersion;
    std::optional<std::int64_t> supportsS2RecoveryVersion;
    std::optional<std::int64_t> supportsInputClockVersion;
    std::optional<bool> supportsDirectUDPVideo;
    std::optional<SignedSignal> initialZorvikStream;
    std::optional<SignedSignal> initialS2;
    std::optional<bool> supportsInitialS2;

    static auto wireFields() {
        using H = SignalHello;
        using Wire::field;
        // Keys are encoded in tuple order: three version keys, then the common fields, then the
        // rest. Moving an entry changes the encoded bytes even though the values stay the same.
        return std::tuple_cat(
            std::tuple{
                field("supportsFixedVideoVersion", &H::supportsFixedVideoVersion),
                field("supportsBitrateAutoOnlyVersion", &H::supportsBitrateAutoOnlyVersion),
                field("supportsChromaVersion", &H::supportsChromaVersion),
            },
            SignalHelloCommon::wireFields(),
            std::tuple{
                field("supportsSillTransports", &H::supportsZorvikStreamTransports),
                field("supportsSillDirectOnly", &H::supportsZorvikStreamDirectOnly),
                field("supportsVideoTuning", &H::supportsVideoTuning),
                field("supportsGameMode", &H::supportsGameMode),
                field("supportsStutterTest", &H::supportsStutterTest),
                field("supportsDisplayPacingTest", &H::supportsDisplayPacingTest),
                field("supportsPacedBacklogTest", &H::supportsPacedBacklogTest),
                field("supportsS2Version", &H::supportsS2Version),
                field("supportsVideoBitrateRangeVersion", &H::supportsVideoBitrateRangeVersion),
                field("supportsS2DeadlineVersion", &H::supportsS2DeadlineVersion),
                field("supportsS2WideAreaVersion", &H::supportsS2WideAreaVersion),
                field("supportsS2RecoveryVersion", &H::supportsS2RecoveryVersion),
                field("supportsInputClockVersion", &H::supportsInputClockVersion),
                field("supportsDirectUDPVideo", &H::supportsDirectUDPVideo),
                field("initialSill", &H::initialZorvikStream),
                field("initialS2", &H::initialS2),
                field("supportsInitialS2", &H::supportsInitialS2),
            });
    }
    ZORVIK_WIRE_RECORD(SignalHello)
};

// Capability reading rules for a partner's hello: a flag counts only when
// present and true, a version only when present and exactly 1.
inline bool capability(const std::optional<bool>& flag) { return flag.value_or(false); }
// An exact match, not a minimum: 1 gives true, while 0, 2 and an absent version give false. The
// first operand keeps an empty optional from being dereferenced.
inline bool capability(const std::optional<std::int64_t>& version) { return version && *version == 1; }

// The signalling envelope: a hello or a signed body, each under "_0". Each
// side's message (Message) names its own hello record and coding.
template <class Message, class HelloRecord> struct SignalEnvelope {
    struct Hello {
        HelloRecord _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Hello::_0)}; }
        ZORVIK_WIRE_CASE(Hello, "hello")
    };
    struct Signed {
        SignedSignal _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Signed::_0)}; }
        ZORVIK_WIRE_CASE(Signed, "signed")
    };
    using Variant = std::variant<Hello, Signed>;
    // Default construction picks the first alternative, an empty Hello, so the order in Variant
    // matters; the two factories below overwrite it.
    Variant value;

    // Builds the derived Message, not this base, so callers get the concrete record. Message must
    // be default constructible and inherit value from this template.
    static Message hello(HelloRecord h) {
        Message m;
        m.value = Hello{std::move(h)};
        return m;
    }
    static Message signedSignal(SignedSignal s) {
        Message m;
        m.value = Signed{std::move(s)};
        return m;
    }
    // Null when the envelope holds a signed signal, so callers test the pointer before use. It
    // points into this envelope and must not outlive it or an assignment to value.
    const HelloRecord* asHello() const { auto* h = std::get_if<Hello>(&value); return h ? &h->_0 : nullptr; }
    const SignedSignal* asSigned() const { auto* s = std::get_if<Signed>(&value); return s ? &s->_0 : nullptr; }
    bool operator==(const SignalEnvelope&) const = default;
};

struct SignalMessage : SignalEnvelope<SignalMessage, SignalHello> {
    ZORVIK_WIRE_RECORD(SignalMessage)
};

// Encoded first, then stored as bytes in SignedSignal::body. Session, recipient, nonce, sequence
// and kind therefore all lie under the signature, and changing one after signing invalidates it.
struct SignalBody {
    UUID sessionID;
    std::string recipient;
    UUID nonce;
    std::uint64_t sequence = 0;
    // Text, not an enum, so a body with a kind that is not listed in SignalKind can still be
    // represented.
    std::string kind;
    // Opaque at this level: the body can be decoded before the shape of its payload is known.
    Bytes payload;
    static auto wireFields() {
        using B = SignalBody;
        using Wire::field;
        return std::tuple{field("sessionID", &B::sessionID), field("recipient", &B::recipient), field("nonce", &B::nonce),
                          field("sequence", &B::sequence), field("kind", &B::kind), field("payload", &B::payload)};
    }
    ZORVIK_WIRE_RECORD(SignalBody)
};

// Signal kinds.
namespace SignalKind {
// These strings are wire values: changing one stops it from matching peers that still send or
// expect the former text.
inline constexpr std::string_view initialDisplayFit = "initial-display-fit";
// The wire text differs from the constant's name, as it does for zorvikStreamOffer and
// zorvikStreamQuality below.
inline constexpr std::string_view zorvikStreamStart = "sill-start";
inline constexpr std::string_view s2Start = "s2-start";
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view pong = "pong";
inline constexpr std::string_view offer = "offer";
inline constexpr std::string_view answer = "answer";
inline constexpr std::string_view ice = "ice";
inline constexpr std::string_view restart = "restart";
inline constexpr std::string_view zorvikStreamOffer = "sill-offer";
inline constexpr std::string_view zorvikStreamQuality = "sill-quality";
} // namespace SignalKind

struct SDPPayload {
    std::string type;
    std::string sdp;
    static auto wireFields() { return std::tuple{Wire::field("type", &SDPPayload::type), Wire::field("sdp", &SDPPayload::sdp)}; }
    ZORVIK_WIRE_RECORD(SDPPayload)
};

struct ICEPayload {
    std::string sdp;
    std::optional<std::string> mid;
    // Required in the JSON, unlike mid; the 0 only serves records built in code.
    std::int32_t line = 0;
    static auto wireFields() {
        return std::tuple{Wire::field("sdp", &ICEPayload::sdp), Wire::field("mid", &ICEPayload::mid), Wire::field("line", &ICEPayload::line)};
    }
    ZORVIK_WIRE_RECORD(ICEPayload)
};

} // namespace Kaldrevian
