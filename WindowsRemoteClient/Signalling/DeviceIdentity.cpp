#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"

#include "Platform/Core/Crypto.h"

#include <memory>

namespace WindowsRemoteClient {

DeviceIdentity::DeviceIdentity(Bytes publicKey, Signer signer) : publicKey_(std::move(publicKey)), signer_(std::move(signer)) {
    if (publicKey_.size() != 32) throw IdentityError::invalidSignature();
}

DeviceIdentity DeviceIdentity::ephemeral() {
    auto key = std::make_shared<const Platform::Crypto::Ed25519PrivateKey>(Platform::Crypto::Ed25519PrivateKey::generate());
    Bytes publicKey = key->publicKey();
    return DeviceIdentity(std::move(publicKey), [key](ByteView bytes) { return key->sign(bytes); });
}

} // namespace WindowsRemoteClient
