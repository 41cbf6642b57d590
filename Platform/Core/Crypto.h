#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include <array>
#include <memory>

namespace Platform::Crypto {

class CryptoError : public Error {
public:
    using Error::Error;
};

// The first call into the crypto library of every executable, from main:
// the library then keeps its locks and tables until the process is gone
// instead of freeing them in an exit handler while another thread (a
// handshake a dropped task never finished) may still be inside it. True once
// done; later calls change nothing.
bool keepLibraryUntilExit();
bool libraryKeptUntilExit();

// Cryptographically secure random bytes; throws CryptoError when the
// system's generator fails.
Bytes randomBytes(size_t count);

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(ByteView data);
inline Bytes sha256Bytes(ByteView data) { auto d = sha256(data); return Bytes(d.begin(), d.end()); }

// Ed25519 private key held as its 32-byte raw form, with the library's key
// object made once and kept for signing (copies share it; signing from
// several threads at once is safe).
class Ed25519PrivateKey {
public:
    static Ed25519PrivateKey generate();
    // Throws CryptoError unless raw is exactly 32 bytes.
    static Ed25519PrivateKey fromRaw(ByteView raw);
    const Bytes& rawRepresentation() const { return raw_; }
    const Bytes& publicKey() const { return public_; } // 32 bytes
    Bytes sign(ByteView message) const;                 // 64 bytes
    bool operator==(const Ed25519PrivateKey& o) const { return raw_ == o.raw_; }

    struct KeyObject;

private:
    Ed25519PrivateKey(Bytes raw, Bytes pub, std::shared_ptr<const KeyObject> key)
        : raw_(std::move(raw)), public_(std::move(pub)), key_(std::move(key)) {}
    Bytes raw_;
    Bytes public_;
    std::shared_ptr<const KeyObject> key_;
};

// False for a wrong key length, a wrong signature length or a bad signature.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

} // namespace Platform::Crypto
