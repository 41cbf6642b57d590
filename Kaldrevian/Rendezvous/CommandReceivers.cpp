/*
 * Builds the host's signed offers and decides whether a relayed request may be acted on. Both
 * accept methods limit the sizes, read the body once unverified to learn the claimed viewer key,
 * verify the signature with that key, prune expired ids, and then compare the request with its
 * delivery, room, host key and epoch. An id enters consumed only after all of this, so a refused
 * request does not use it up. The unlock receiver also decrypts before it records, and hands the
 * password out in a buffer that is overwritten when cleared.
 */
#include "Kaldrevian/Rendezvous/CommandReceivers.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/UnlockCrypto.h"
#include "Platform/Core/KeyAgreement.h"

namespace Kaldrevian {

namespace {

// The tag, Base64 and size checks of steps 1-5 of a request text.
UnlockCommand::Signed untrustedEnvelope(const std::string& text, std::string_view tag, bool signatureSize) {
    namespace L = SignedTextLimits;
    // substr clamps its length, so a text shorter than the tag just compares unequal; past this
    // line, cutting the tag off stays in range.
    if (text.size() > L::text || std::string_view(text).substr(0, tag.size()) != tag) throw TransportError::invalidPacket();
    const auto decoded = Platform::base64Decode(std::string_view(text).substr(tag.size()));
    if (!decoded || decoded->size() > L::envelope) throw TransportError::invalidPacket();
    auto envelope = Wire::decode<UnlockCommand::Signed>(ByteView(*decoded));
    if (envelope.body.size() > L::body || (signatureSize && envelope.signature.size() != L::signature))
        throw TransportError::invalidPacket();
    return envelope;
}

void prune(std::map<UUID, std::int64_t>& consumed, std::int64_t now) {
    for (auto it = consumed.begin(); it != consumed.end();) {
        // An expiry of 100 is kept at 100 and dropped at 101. By then the request fails the time
        // check anyway, so forgetting its id does not let it in again.
        if (it->second < now) it = consumed.erase(it);
        else ++it;
    }
}

void wipe(Bytes& secret) { Platform::Crypto::cleanse(secret); }

} // namespace

// Copies instead of moving, because a moved short string can leave its characters in the source.
// Later moves of a SecretText pass only the pointer, so the characters stay in one buffer.
SecretText::SecretText(std::string& text) : text_(std::make_unique<std::string>()) {
    text_->reserve(text.size());
    text_->assign(text);
    wipe(text);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this test a self-assignment would wipe the secret. The old buffer is cleared before
    // its pointer is replaced, since freeing memory does not overwrite it.
    if (this != &other) {
        clear();
        text_ = std::move(other.text_);
    }
    return *this;
}

void SecretText::wipe(std::string& s) noexcept {
    // Through a volatile pointer, so the stores are not left out.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
    s.clear();
}

void SecretText::clear() noexcept {
    // Null after a move; the buffer then belongs to another SecretText.
    if (text_) wipe(*text_);
}

CurtainCommandReceiver::CurtainCommandReceiver() : epoch(UUID::random()) {}

std::string CurtainCommandReceiver::makeOffer(const DeviceIdentity& identity) {
    // The viewer learns the epoch from this offer; accept refuses a request that carries a
    // different one.
    return makeSignedText(CurtainCommand::Offer{1, identity.publicKey(), epoch}, identity, CurtainCommand::offerTag);
}

CurtainCommand::Request CurtainCommandReceiver::accept(const std::string& text, const UUID& id, std::int64_t expiresAt,
                                                       const std::string& roomID, const DeviceIdentity& identity,
                                                       std::int64_t now) {
    namespace L = SignedTextLimits;
    const std::string_view tag = CurtainCommand::requestTag;
    // 1-3.
    if (text.size() > L::text || std::string_view(text).substr(0, tag.size()) != tag) throw TransportError::invalidPacket();
    const auto decoded = Platform::base64Decode(std::string_view(text).substr(tag.size()));
    if (!decoded || decoded->size() > L::envelope) throw TransportError::invalidPacket();
    // 4-6. Untrusted yet: only to learn whose key opens it.
    const auto envelope = Wire::decode<UnlockCommand::Signed>(ByteView(*decoded));
    if (envelope.body.size() > L::body) throw TransportError::invalidPacket();
    // Verifying with this key shows that the sender holds it, not that the viewer is a known one.
    // Everything after the signature check reads request, not claimed.
    const auto claimed = Wire::decode<CurtainCommand::Request>(ByteView(envelope.body));
    // 7.
    auto request = openSignedText<CurtainCommand::Request>(text, tag, claimed.viewerKey);
    // 8. Also for a request refused below.
    for (auto it = consumed.begin(); it != consumed.end();) {
        // Runs before the count is compared with maxConsumed, so expired ids do not take up
        // places.
        if (it->second < now) it = consumed.erase(it);
        else ++it;
    }
    // 9. The relay's expiresAt is checked here, before the id is recorded.
    if (request.version != 1 || request.id != id || request.room != roomID || request.hostKey != identity.publicKey() ||
        request.epoch != epoch || !(now < request.expiresAt) || request.expiresAt > now + window ||
        request.expiresAt != expiresAt || consumed.count(request.id) || consumed.size() >= maxConsumed)
        throw IdentityError::wrongSession();
    // 10.
    consumed[request.id] = request.expiresAt;
    return request;
}

UnlockCommandReceiver::UnlockCommandReceiver()
    : epoch(UUID::random()), key_(std::make_unique<Platform::Crypto::X25519PrivateKey>(Platform::Crypto::X25519PrivateKey::generate())) {}

// Defined here because the header only declares X25519PrivateKey, and unique_ptr needs the
// complete type to delete it.
UnlockCommandReceiver::~UnlockCommandReceiver() = default;

const Bytes& UnlockCommandReceiver::receiverKey() const { return key_->publicKey(); }

std::string UnlockCommandReceiver::makeOffer(const DeviceIdentity& identity) {
    // The identity's signature ties the X25519 key to this host.
    return makeSignedText(UnlockCommand::Offer{1, identity.publicKey(), key_->publicKey(), epoch}, identity,
                          UnlockCommand::offerTag);
}

UnlockCommandReceiver::Opened UnlockCommandReceiver::accept(const std::string& text, const UUID& id, std::int64_t expiresAt,
                                                            const std::string& roomID, const DeviceIdentity& identity,
                                                            std::int64_t now) {
    const std::string_view tag = UnlockCommand::requestTag;
    // 1-6. Untrusted yet: only to learn whose key opens it.
    const auto envelope = untrustedEnvelope(text, tag, true);
    const auto claimed = Wire::decode<UnlockCommand::Request>(ByteView(envelope.body));
    // 7.
    auto request = openSignedText<UnlockCommand::Request>(text, tag, claimed.header.viewerKey);
    // With now 1000 and a window of 30, step 9 takes an expiresAt from 1001 to 1030.
    const auto& header = request.header;
    // 8. Also for a request refused below.
    prune(consumed, now);
    // 9. The relay's expiresAt is checked here, before anything is recorded.
    if (header.version != 1 || header.id != id || header.room != roomID || header.hostKey != identity.publicKey() ||
        header.epoch != epoch || !(now < header.expiresAt) || header.expiresAt > now + window ||
        header.expiresAt != expiresAt || consumed.count(header.id) || now < nextAttempt)
        throw IdentityError::wrongSession();
    // 10-12. A failure here consumes nothing.
    Bytes shared = key_->agree(header.ephemeralKey);
    // Declared outside the try, so that the handler can wipe whatever was derived before the
    // failure.
    Bytes key;
    std::string password;
    try {
        key = deriveUnlockKey(shared, identity.publicKey(), key_->publicKey());
        wipe(shared);
        password = openUnlockCiphertext(request.ciphertext, key, header);
        wipe(key);
    } catch (...) {
        wipe(shared);
        wipe(key);
        throw; // refused: the caller drops the request
    }
    // 13. The pacing waits for the account's confirmation.
    consumed[header.id] = header.expiresAt;
    SecretText secret(password);
    // header refers into request, so it must not be used after this move.
    return Opened{std::move(request.header), std::move(secret)};
}

} // namespace Kaldrevian
