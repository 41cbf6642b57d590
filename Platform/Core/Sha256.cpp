/*
 * Feeds data piece by piece into an OpenSSL digest context and turns each OpenSSL failure into a
 * CryptoError.
 */
#include "Platform/Core/Sha256.h"
#include <openssl/evp.h>

namespace Platform::Crypto {

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 could not be started");
}
// Defaulted here, where State is complete; unique_ptr could not delete it from the header.
Sha256::~Sha256() = default;
void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) throw CryptoError("SHA-256 update failed");
}
Digest Sha256::finish() {
    Digest d{};
    unsigned int n = 0;
    // The length must also fill Digest exactly.
    if (EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &n) != 1 || n != d.size()) throw CryptoError("SHA-256 failed");
    return d;
}

} // namespace Platform::Crypto
