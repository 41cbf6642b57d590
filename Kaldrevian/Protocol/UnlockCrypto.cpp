#include "Kaldrevian/Protocol/UnlockCrypto.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/UnlockPassword.h"
#include "Platform/Core/KeyAgreement.h"

#include "Platform/Core/UnicodeText.h"


namespace Kaldrevian {

namespace {
constexpr std::string_view info = "Kaldrevian.UnlockOnly.v1";

} // namespace

Bytes deriveUnlockKey(ByteView shared, ByteView hostKey, ByteView receiverKey) {
    Bytes salt(hostKey.begin(), hostKey.end());
    salt.insert(salt.end(), receiverKey.begin(), receiverKey.end());
    return Platform::Crypto::hkdfSHA256(shared, salt, Platform::view(info), 32);
}

std::string openUnlockCiphertext(ByteView ciphertext, ByteView key, const UnlockCommand::Header& header) {
    // The receiver's own encoding, never the bytes that came in.
    const Bytes additional = commandJSON(header);
    Bytes plain = Platform::Crypto::aes256GCMOpen(ciphertext, key, additional);
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!Platform::UnicodeText::isValidUTF8(text) || !isValidUnlockPassword(text)) {
        Platform::Crypto::cleanse(plain);
        throw TransportError::invalidPacket();
    }
    std::string password(text);
    Platform::Crypto::cleanse(plain);
    return password;
}

} // namespace Kaldrevian
