/*
 * Compares two byte views through OpenSSL's CRYPTO_memcmp, called only for equal, non-zero
 * lengths.
 */
#include "Platform/Core/ConstantTime.h"

#include <openssl/crypto.h>

namespace Platform {

bool constantTimeEqual(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace Platform
