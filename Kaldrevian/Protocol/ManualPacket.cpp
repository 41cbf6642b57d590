#include "Kaldrevian/Protocol/ManualPacket.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/UnicodeText.h"

#include <algorithm>

namespace Kaldrevian {

std::string ManualPacketTimeFailure::localizedDescription() const {
    return Platform::localized("연결 정보 검증에 실패했습니다. 다시 연결하세요.");
}

namespace {
bool isLowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
} // namespace

ManualPacket::Verified ManualPacket::read(std::string_view text) {
    if (text.size() > maximumTextBytes || !text.starts_with(prefix)) throw TransportError::invalidPacket();
    auto decoded = Platform::base64Decode(text.substr(prefix.size()));
    if (!decoded) throw TransportError::invalidPacket();
    if (decoded->size() > maximumPacketBytes) throw TransportError::invalidPacket();
    ManualPacket packet = ManualPacket::decode(*decoded);
    if (packet.body.size() > maximumBodyBytes || packet.signature.size() != 64) throw TransportError::invalidPacket();
    Body b = Body::decode(packet.body);
    if (b.version != 1) throw TransportError::invalidPacket();
    if (b.hello.publicKey.size() != 32) throw TransportError::invalidPacket();
    if (Platform::UnicodeText::characterCount(b.hello.name) > maximumNameCharacters) throw TransportError::invalidPacket();
    if (b.messages.size() > maximumMessages) throw TransportError::invalidPacket();
    if (b.rejection && !(b.messages.empty() && b.host &&
                         (*b.rejection == "account_auth_failed" || *b.rejection == "assistance_declined" ||
                          *b.rejection == "host_busy" || *b.rejection == "session_ending")))
        throw TransportError::invalidPacket();
    // A time to ask again goes only with a host's refusal, and within an hour.
    if (b.retryAfter && !(b.rejection && *b.retryAfter >= 1 && *b.retryAfter <= 3600)) throw TransportError::invalidPacket();
    if (b.codeRequestID && !(b.codeRequestID->size() == 32 && isLowerHex(*b.codeRequestID)))
        throw TransportError::invalidPacket();
    if (b.codeRegistration && !(b.host && b.codeRegistration->isValid())) throw TransportError::invalidPacket();
    // OpenSSL takes any 32 bytes as a raw Ed25519 key; a key that is no
    // curve point cannot verify and ends here.
    if (!Platform::Crypto::ed25519Verify(b.hello.publicKey, packet.body, packet.signature))
        throw IdentityError::invalidSignature();
    return Verified(std::move(b));
}

std::string ManualPacket::seal(const Body& body, const DeviceIdentity& identity) {
    ManualPacket packet;
    packet.body = body.encode();
    if (packet.body.size() > maximumBodyBytes) throw TransportError::invalidPacket();
    packet.signature = identity.sign(packet.body);
    return std::string(prefix) + Platform::base64Encode(packet.encode());
}

void ManualPacket::checkWindow(std::int64_t expiresAt, std::int64_t now) {
    if (expiresAt <= now) throw ManualPacketTimeFailure(ManualPacketTimeFailure::Kind::expired);
    if (expiresAt - now > maximumAheadSeconds) throw ManualPacketTimeFailure(ManualPacketTimeFailure::Kind::tooFarInFuture);
}

std::string ManualPacket::keyFingerprint(ByteView key) {
    auto digest = Platform::Crypto::sha256(key);
    return Platform::hexString(ByteView(digest.data(), digest.size()));
}

std::string ManualPacket::pairFingerprint(ByteView localKey, ByteView remoteKey) {
    ByteView first = localKey, second = remoteKey;
    if (std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end())) std::swap(first, second);
    Bytes joined(first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    auto digest = Platform::Crypto::sha256(joined);
    std::string hex = Platform::hexString(ByteView(digest.data(), 10));
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return hex;
}

} // namespace Kaldrevian
