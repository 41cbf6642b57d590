#pragma once
// The unlock texts' offer and request records, and the sealed password: the
// key derived from the X25519 agreement and the opening of the AES-256-GCM
// box, authenticated over the receiver's own encoding of the header.
#include "Kaldrevian/Protocol/CommandRecords.h"

#include <string>
#include <string_view>

namespace Kaldrevian {

namespace UnlockCommand {

// The host's offer: its key, its unlock receiver's key-agreement key and epoch.
struct Offer {
    std::int64_t version = 1;
    Bytes hostKey;
    Bytes receiverKey;
    UUID epoch;
    static auto wireFields() {
        using O = Offer;
        return std::tuple{Wire::field("version", &O::version), Wire::field("hostKey", &O::hostKey),
                          Wire::field("receiverKey", &O::receiverKey), Wire::field("epoch", &O::epoch)};
    }
    ZORVIK_WIRE_RECORD(Offer)
};

// A requester's signed header and the password sealed to it.
struct Request {
    Header header;
    Bytes ciphertext;
    static auto wireFields() {
        using R = Request;
        return std::tuple{Wire::field("header", &R::header), Wire::field("ciphertext", &R::ciphertext)};
    }
    ZORVIK_WIRE_RECORD(Request)
};

inline constexpr std::string_view offerTag = "ZUO1:";
inline constexpr std::string_view requestTag = "ZUR1:";

} // namespace UnlockCommand

// HKDF-SHA256 of the shared secret, salt hostKey ‖ receiverKey, info
// "Kaldrevian.UnlockOnly.v1", 32 bytes.
Bytes deriveUnlockKey(ByteView shared, ByteView hostKey, ByteView receiverKey);

// The password of a sealed box (nonce 12 ‖ ciphertext ‖ tag 16) whose
// additional data is commandJSON(header). Throws
// Platform::Crypto::ParameterSizeError (fewer than 28 bytes),
// Platform::Crypto::AuthenticationError (tag), TransportError invalidPacket
// (not UTF-8, or not an unlock password). The caller owns and wipes the result.
std::string openUnlockCiphertext(ByteView ciphertext, ByteView key, const UnlockCommand::Header& header);

} // namespace Kaldrevian
