#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Crypto.h"

namespace Kaldrevian {

class KeychainSessionStore;

// The device's long-lived Ed25519 signing identity.
struct DeviceIdentity {
    Platform::Crypto::Ed25519PrivateKey key;

    static constexpr const char* account = "device-signing-key";

    // ephemeral: a fresh key, no storage. Otherwise the persistent identity,
    // created and stored on first use.
    static DeviceIdentity load(bool ephemeral = false);
    static DeviceIdentity load(KeychainSessionStore& store);

    const Platform::Bytes& publicKey() const { return key.publicKey(); }
    Platform::Bytes sign(Platform::ByteView data) const { return key.sign(data); }
    bool operator==(const DeviceIdentity&) const = default;
};

} // namespace Kaldrevian
