#pragma once
// The signed connection document: "ZSM1:" and the Base64 of
// {"body": <signed body bytes>, "signature": <Ed25519>}.
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/CodeRegistration.h"
#include "Platform/Core/Error.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// The expiry window of an incoming document was not met.
class ManualPacketTimeFailure : public Platform::Error {
public:
    enum class Kind { expired, tooFarInFuture };
    explicit ManualPacketTimeFailure(Kind k) : Error(k == Kind::expired ? "expired" : "tooFarInFuture"), kind_(k) {}
    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;

private:
    Kind kind_;
};

struct ManualPacket {
    using TimeFailure = ManualPacketTimeFailure;

    Bytes body;      // the body's JSON exactly as signed
    Bytes signature; // Ed25519 over body

    struct AccountProof {
        enum class Phase { request, challenge, bound };
        Phase phase = Phase::request;
        Bytes hostKey;
        UUID viewerNonce;
        std::optional<UUID> challenge;
        static auto wireFields() {
            using P = AccountProof;
            return std::tuple{Wire::field("phase", &P::phase), Wire::field("hostKey", &P::hostKey),
                              Wire::field("viewerNonce", &P::viewerNonce), Wire::field("challenge", &P::challenge)};
        }
        ZORVIK_WIRE_RECORD(AccountProof)
    };

    struct Body {
        std::int64_t version = 1;
        bool host = false;
        std::int64_t expiresAt = 0; // Unix seconds
        SignalHello hello;
        std::vector<SignedSignal> messages;
        std::optional<std::string> rejection;
        std::optional<CodeRegistration> codeRegistration;
        std::optional<std::string> codeRequestID;
        std::optional<AccountProof> accountProof;
        // With a rejection: seconds after which the host expects to be free again.
        std::optional<std::int64_t> retryAfter;
        static auto wireFields() {
            using B = Body;
            using Wire::field;
            return std::tuple{field("version", &B::version),         field("host", &B::host),
                              field("expiresAt", &B::expiresAt),     field("hello", &B::hello),
                              field("messages", &B::messages),       field("rejection", &B::rejection),
                              field("codeRegistration", &B::codeRegistration),
                              field("codeRequestID", &B::codeRequestID), field("accountProof", &B::accountProof),
                              field("retryAfter", &B::retryAfter)};
        }
        ZORVIK_WIRE_RECORD(Body)
    };

    // A body whose signature by its own hello's key was checked; only read makes one.
    class Verified {
    public:
        const Body& body() const { return body_; }

    private:
        friend struct ManualPacket;
        explicit Verified(Body b) : body_(std::move(b)) {}
        Body body_;
    };

    static constexpr std::string_view prefix = "ZSM1:";
    static constexpr size_t maximumTextBytes = 600'000;
    static constexpr size_t maximumPacketBytes = 440'000;
    static constexpr size_t maximumBodyBytes = 320'000;
    static constexpr size_t maximumMessages = 256;
    static constexpr size_t maximumNameCharacters = 80;
    static constexpr std::int64_t validitySeconds = 900;
    static constexpr std::int64_t maximumAheadSeconds = 930;

    // Checks in order; throws TransportError, Wire::DecodingError or IdentityError.
    static Verified read(std::string_view text);
    // Throws TransportError invalidPacket for a body over the limit.
    static std::string seal(const Body& body, const DeviceIdentity& identity);
    // now < expiresAt <= now + 930, else ManualPacketTimeFailure.
    static void checkWindow(std::int64_t expiresAt, std::int64_t now);
    // 64 lower-case hex digits of SHA-256 over one raw public key.
    static std::string keyFingerprint(ByteView key);
    // 20 upper-case hex digits of SHA-256 over the two keys in ascending
    // order; the same on both sides.
    static std::string pairFingerprint(ByteView localKey, ByteView remoteKey);

    static auto wireFields() {
        return std::tuple{Wire::field("body", &ManualPacket::body), Wire::field("signature", &ManualPacket::signature)};
    }
    ZORVIK_WIRE_RECORD(ManualPacket)
};

constexpr auto wireRawValues(ManualPacket::AccountProof::Phase) {
    using P = ManualPacket::AccountProof::Phase;
    return std::array<std::pair<P, std::string_view>, 3>{
        {{P::request, "request"}, {P::challenge, "challenge"}, {P::bound, "bound"}}};
}

} // namespace Kaldrevian
