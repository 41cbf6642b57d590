#pragma once
// Generic-password items in the desktop's Secret Service (gnome-keyring,
// KWallet, KeePassXC) through libsecret, for secrets a user types for
// another computer: they are never written to a file of ours. Items are
// named by two attributes, `service` and `account`, and answered with the
// keychain's status codes.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Keychain.h"
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform::Secrets {

using Keychain::OSStatus;
// The Secret Service has no default collection to create an item in.
constexpr OSStatus errSecNoSuchKeychain = -25294;

// The two attributes that name one item.
struct Query {
    std::string service;
    std::string account;
    bool operator==(const Query&) const = default;
};

class Store {
public:
    // On the session bus, or on the bus at `busAddress` when one is given.
    // Nothing connects before the first call; every call retries a failed connection.
    explicit Store(std::string busAddress = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    static Store& standard();

    // errSecSuccess with the secret (nothing when the item holds none),
    // errSecItemNotFound, errSecNotAvailable without a Secret Service,
    // errSecInteractionNotAllowed while the item's collection is locked
    // (the store never unlocks or prompts), else the failure's own code.
    OSStatus copy(const Query& query, std::optional<Bytes>& out) const;
    // Replaces the secret only; label and attributes stay. errSecItemNotFound when missing.
    OSStatus update(const Query& query, ByteView secret);
    // A new item in the default collection, with a label for the keyring's own views.
    OSStatus add(const Query& query, ByteView secret, const std::string& label);
    // Every item of the query; errSecItemNotFound when there was none.
    OSStatus remove(const Query& query);

    const std::string& busAddress() const { return address_; }
    struct Impl; // the connection, in the .cpp

private:
    std::string address_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Secrets
