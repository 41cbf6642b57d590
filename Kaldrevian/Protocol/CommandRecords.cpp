#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"

namespace Kaldrevian {

std::string signedCommandText(ByteView body, const DeviceIdentity& identity, std::string_view tag) {
    UnlockCommand::Signed envelope{Bytes(body.begin(), body.end()), identity.sign(body)};
    return std::string(tag) + Platform::base64Encode(commandJSON(envelope));
}

UnlockCommand::Signed openSignedEnvelope(std::string_view text, std::string_view tag, ByteView publicKey) {
    namespace L = SignedTextLimits;
    // 1-3.
    if (publicKey.size() != L::publicKey) throw TransportError::invalidPacket();
    if (text.size() > L::text) throw TransportError::invalidPacket();
    if (text.substr(0, tag.size()) != tag) throw TransportError::invalidPacket();
    // 4, 5. Strict: standard alphabet, padded, nothing else.
    const auto decoded = Platform::base64Decode(text.substr(tag.size()));
    if (!decoded) throw TransportError::invalidPacket();
    if (decoded->size() > L::envelope) throw TransportError::invalidPacket();
    // 6.
    auto envelope = Wire::decode<UnlockCommand::Signed>(ByteView(*decoded));
    // 7-9. Over the body bytes as they came.
    if (envelope.body.size() > L::body || envelope.signature.size() != L::signature)
        throw IdentityError::invalidSignature();
    if (!Platform::Crypto::ed25519Verify(publicKey, envelope.body, envelope.signature))
        throw IdentityError::invalidSignature();
    return envelope;
}

} // namespace Kaldrevian
