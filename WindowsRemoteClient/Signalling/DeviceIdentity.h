#pragma once
// The viewer's signing identity towards a Windows PC: a raw Ed25519 public key
// and a function that signs with the matching private key, wherever that key
// lives (the account's device key, or a throw-away key of one attempt).
#include "WindowsRemoteClient/Protocol/Errors.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <functional>

namespace WindowsRemoteClient {

class DeviceIdentity {
public:
    // Returns the 64-byte signature of the bytes; a failure is thrown through.
    using Signer = std::function<Bytes(ByteView)>;

    // Throws IdentityError::invalidSignature unless the key is exactly 32 bytes.
    // The key is not parsed and the signer is not tried.
    DeviceIdentity(Bytes publicKey, Signer signer);
    // A fresh in-memory key that only the signer holds: never written
    // anywhere, gone with the last copy of the identity.
    static DeviceIdentity ephemeral();

    const Bytes& publicKey() const { return publicKey_; }
    // An identity made without a signer refuses with invalidSignature.
    Bytes sign(ByteView bytes) const {
        if (!signer_) throw IdentityError::invalidSignature();
        return signer_(bytes);
    }
    const Signer& signer() const { return signer_; }

private:
    Bytes publicKey_;
    Signer signer_; // copies share it
};

} // namespace WindowsRemoteClient
