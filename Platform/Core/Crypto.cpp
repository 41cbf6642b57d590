/*
 * Wraps OpenSSL's random generator, SHA-256 and Ed25519 behind calls that return owned bytes.
 * Functions that may be the first to reach the library call keepLibraryUntilExit before anything
 * else; signing does not, since its key already came through fromRaw. Failures to make random
 * bytes, keys or signatures throw CryptoError, while verification answers false.
 */
#include "Platform/Core/Crypto.h"
#include <atomic>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace Platform::Crypto {

namespace {
std::atomic<bool> keptUntilExit{false};
}

bool keepLibraryUntilExit() {
    // The static runs this once even when several threads arrive together; a failed first attempt
    // is remembered, not retried.
    static const bool done = [] {
        // OpenSSL registers its exit handler on first initialisation, so the option has no effect
        // once another call has initialised the library.
        const bool ok = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
        keptUntilExit = ok;
        return ok;
    }();
    return done;
}

bool libraryKeptUntilExit() { return keptUntilExit.load(); }

namespace {
struct PKeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
} // namespace

Bytes randomBytes(size_t count) {
    keepLibraryUntilExit(); // a static initialiser may get here before main
    Bytes out(count);
    if (count && RAND_bytes(out.data(), int(count)) != 1) throw CryptoError("random generator failed");
    return out;
}

Digest sha256(ByteView data) {
    keepLibraryUntilExit(); // a static initialiser may get here before main
    Digest d{};
    SHA256(data.data(), data.size(), d.data());
    return d;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() { return fromRaw(randomBytes(32)); }

// The last copy of a private key to go frees the EVP_PKEY through this object.
struct Ed25519PrivateKey::KeyObject {
    PKey pkey;
};

Ed25519PrivateKey Ed25519PrivateKey::fromRaw(ByteView raw) {
    keepLibraryUntilExit(); // a static initialiser may get here before main
    if (raw.size() != 32) throw CryptoError("Ed25519 private key must be 32 bytes");
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throw CryptoError("invalid Ed25519 private key");
    Bytes pub(32);
    size_t len = pub.size();
    // len goes in as the buffer size and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
        throw CryptoError("cannot derive Ed25519 public key");
    auto object = std::make_shared<KeyObject>(KeyObject{std::move(key)});
    return Ed25519PrivateKey(Bytes(raw.begin(), raw.end()), std::move(pub), std::move(object));
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    // key_ is null in a moved-from key. Ed25519 does its own hashing, so no digest is named, and
    // it must be signed in one EVP_DigestSign call rather than in updates.
    if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1)
        throw CryptoError("Ed25519 sign setup failed");
    Bytes sig(64);
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
        throw CryptoError("Ed25519 sign failed");
    return sig;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    keepLibraryUntilExit(); // a static initialiser may get here before main
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative value, so only 1 counts as verified.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace Platform::Crypto
