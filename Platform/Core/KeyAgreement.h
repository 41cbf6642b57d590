#pragma once
// X25519 key agreement (RFC 7748), HKDF-SHA256 (RFC 5869) and AES-256-GCM in
// its combined form (nonce 12 bytes, ciphertext, tag 16 bytes), for the
// end-to-end sealed unlock password. Every secret intermediate is cleansed.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Crypto.h"

#include <functional>
#include <memory>

namespace Platform::Crypto {

// A box or key of the wrong size.
class ParameterSizeError : public CryptoError {
public:
    using CryptoError::CryptoError;
};
// A box whose tag does not verify under the key and the additional data.
class AuthenticationError : public CryptoError {
public:
    using CryptoError::CryptoError;
};

// Overwrites the bytes, then empties the buffer.
void cleanse(Bytes& secret) noexcept;
// Tests: sees each buffer cleanse overwrote, before it is emptied.
std::function<void(ByteView)>& cleanseObserverForTests();

class X25519PrivateKey {
public:
    static X25519PrivateKey generate();
    // Throws ParameterSizeError unless raw is 32 bytes.
    static X25519PrivateKey fromRaw(ByteView raw);
    const Bytes& publicKey() const { return public_; } // 32 bytes
    // The shared secret with a peer's raw public key. Throws
    // ParameterSizeError for a key that is not 32 bytes and CryptoError when
    // the agreement fails or yields all zeros (a low-order point).
    Bytes agree(ByteView peerPublicKey) const;

    struct KeyObject;

private:
    X25519PrivateKey(Bytes pub, std::shared_ptr<const KeyObject> key) : public_(std::move(pub)), key_(std::move(key)) {}
    Bytes public_;
    std::shared_ptr<const KeyObject> key_;
};

Bytes hkdfSHA256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

inline constexpr std::size_t gcmNonceBytes = 12, gcmTagBytes = 16;
// nonce ‖ ciphertext ‖ tag. Throws ParameterSizeError for a key that is not
// 32 bytes or a nonce that is not 12.
Bytes aes256GCMSeal(ByteView plaintext, ByteView key, ByteView nonce, ByteView additionalData);
// The plaintext of a combined box. Throws ParameterSizeError for a box of
// fewer than 28 bytes or a key that is not 32, AuthenticationError when the
// tag does not verify.
Bytes aes256GCMOpen(ByteView box, ByteView key, ByteView additionalData);

} // namespace Platform::Crypto
