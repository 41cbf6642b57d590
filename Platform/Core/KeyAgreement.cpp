#include "Platform/Core/KeyAgreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>

namespace Platform::Crypto {

namespace {
struct X25519KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X25519Key = std::unique_ptr<EVP_PKEY, X25519KeyFree>;
struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

Bytes rawPublicOf(EVP_PKEY* key) {
    Bytes pub(32);
    size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &length) != 1 || length != 32)
        throw CryptoError("no X25519 public key");
    return pub;
}
} // namespace

std::function<void(ByteView)>& cleanseObserverForTests() {
    static std::function<void(ByteView)> observer;
    return observer;
}

void cleanse(Bytes& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    if (auto& observe = cleanseObserverForTests()) observe(ByteView(secret.data(), secret.size()));
    secret.clear();
}

struct X25519PrivateKey::KeyObject {
    X25519Key pkey;
};

X25519PrivateKey X25519PrivateKey::generate() {
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1 || !made)
        throw CryptoError("X25519 key generation failed");
    X25519Key key(made);
    Bytes pub = rawPublicOf(key.get());
    return X25519PrivateKey(std::move(pub), std::make_shared<const KeyObject>(KeyObject{std::move(key)}));
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != 32) throw ParameterSizeError("an X25519 private key is 32 bytes");
    X25519Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) throw CryptoError("invalid X25519 private key");
    Bytes pub = rawPublicOf(key.get());
    return X25519PrivateKey(std::move(pub), std::make_shared<const KeyObject>(KeyObject{std::move(key)}));
}

Bytes X25519PrivateKey::agree(ByteView peerPublicKey) const {
    if (peerPublicKey.size() != 32) throw ParameterSizeError("an X25519 public key is 32 bytes");
    X25519Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) throw CryptoError("invalid X25519 public key");
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> context(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    Bytes shared(32);
    size_t length = shared.size();
    // OpenSSL refuses an all-zero result itself; the check below keeps that
    // rule whatever the library does.
    const bool derived = context && EVP_PKEY_derive_init(context.get()) == 1 &&
                         EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
                         EVP_PKEY_derive(context.get(), shared.data(), &length) == 1 && length == 32;
    if (!derived || std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
        cleanse(shared);
        throw CryptoError("X25519 key agreement failed");
    }
    return shared;
}

Bytes hkdfSHA256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throw CryptoError("no HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) throw CryptoError("no HKDF context");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()), inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
        cleanse(out);
        throw CryptoError("HKDF failed");
    }
    return out;
}

Bytes aes256GCMSeal(ByteView plaintext, ByteView key, ByteView nonce, ByteView additionalData) {
    if (key.size() != 32 || nonce.size() != gcmNonceBytes) throw ParameterSizeError("AES-256-GCM key or nonce size");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
    Bytes box(nonce.begin(), nonce.end());
    box.resize(gcmNonceBytes + plaintext.size() + gcmTagBytes);
    int n = 0;
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(gcmNonceBytes), nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &n, additionalData.data(), int(additionalData.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), box.data() + gcmNonceBytes, &n, plaintext.data(), int(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), box.data() + gcmNonceBytes + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(gcmTagBytes),
                            box.data() + gcmNonceBytes + plaintext.size()) == 1;
    if (!ok) {
        cleanse(box);
        throw CryptoError("AES-256-GCM sealing failed");
    }
    return box;
}

Bytes aes256GCMOpen(ByteView box, ByteView key, ByteView additionalData) {
    if (box.size() < gcmNonceBytes + gcmTagBytes) throw ParameterSizeError("an AES-GCM box is at least 28 bytes");
    if (key.size() != 32) throw ParameterSizeError("an AES-256 key is 32 bytes");
    const std::size_t length = box.size() - gcmNonceBytes - gcmTagBytes;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
    Bytes plain(length);
    Bytes tag(box.end() - gcmTagBytes, box.end());
    int n = 0;
    const bool ready =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(gcmNonceBytes), nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), box.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &n, additionalData.data(), int(additionalData.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), plain.data(), &n, box.data() + gcmNonceBytes, int(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(gcmTagBytes), tag.data()) == 1;
    if (!ready) {
        cleanse(plain);
        throw CryptoError("AES-256-GCM opening failed");
    }
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + n, &n) != 1) {
        cleanse(plain);
        throw AuthenticationError("the AES-GCM tag does not verify");
    }
    return plain;
}

} // namespace Platform::Crypto
