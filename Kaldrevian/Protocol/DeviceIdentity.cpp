/*
 * Supplies the device's signing key, either generated for this call alone or kept in the keychain
 * store.
 */
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"

namespace Kaldrevian {

using Platform::Crypto::Ed25519PrivateKey;

DeviceIdentity DeviceIdentity::load(bool ephemeral) {
    if (ephemeral) return DeviceIdentity{Ed25519PrivateKey::generate()};
    return load(KeychainSessionStore::shared());
}

DeviceIdentity DeviceIdentity::load(KeychainSessionStore& store) {
    if (auto stored = store.read(account)) return DeviceIdentity{Ed25519PrivateKey::fromRaw(*stored)};
    auto key = Ed25519PrivateKey::generate();
    // Written under the same account that read uses, as the raw form fromRaw takes back on the
    // next load.
    store.write(key.rawRepresentation(), account);
    return DeviceIdentity{key};
}

} // namespace Kaldrevian
