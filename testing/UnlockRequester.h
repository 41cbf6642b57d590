#pragma once
// A device that asks a host to unlock through the relay room, as the unlock
// texts' formats bind any outside requester: it opens the host's offer with
// the host's key, makes a one-time X25519 key, derives the request key,
// seals the password with the header's JSON as additional data and signs the
// "ZUR1:" text with its own identity. Its switches write the header the ways
// a careless requester might.
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/UnlockCrypto.h"

#include <functional>
#include <optional>
#include <string>

namespace Testing {

// How a requester writes its request.
struct UnlockRequestOptions {
    bool unsortedHeader = false;  // the header's keys in declaration order
    bool unescapedSlash = false;  // "/" written without its backslash
    bool lowerCaseUUIDs = false;
    std::optional<Kaldrevian::Bytes> receiverKey;     // sealed to this key instead of the offer's
    std::function<void(Kaldrevian::UnlockCommand::Header&)> afterSealing; // changes the header once sealed
    std::optional<Kaldrevian::Bytes> ephemeralPrivateKey; // a fixed one-time key
    std::optional<Kaldrevian::Bytes> ephemeralPublicKey;  // written instead of the one-time key's
    std::optional<Kaldrevian::Bytes> nonce;               // a fixed nonce
    std::optional<Kaldrevian::Bytes> plaintext;           // sealed instead of the password's bytes
    std::optional<Kaldrevian::Bytes> ciphertext;          // written instead of the sealed box
};

class UnlockRequester {
public:
    using Options = UnlockRequestOptions;

    explicit UnlockRequester(Kaldrevian::DeviceIdentity identity) : identity_(std::move(identity)) {}
    const Kaldrevian::DeviceIdentity& identity() const { return identity_; }

    static Kaldrevian::UnlockCommand::Offer openOffer(const std::string& text, Kaldrevian::ByteView hostKey);
    // The header this requester fills for the offer.
    Kaldrevian::UnlockCommand::Header header(const Kaldrevian::UnlockCommand::Offer& offer, const std::string& room,
                                             const Kaldrevian::UUID& id, std::int64_t expiresAt) const;
    // The signed "ZUR1:" text for the header (its ephemeral key is set here).
    std::string request(const Kaldrevian::UnlockCommand::Offer& offer, Kaldrevian::UnlockCommand::Header header,
                        const std::string& password, const Options& options = {}) const;
    // The header's JSON as written with the options.
    static std::string headerJSON(const Kaldrevian::UnlockCommand::Header& header, const Options& options);

private:
    Kaldrevian::DeviceIdentity identity_;
};

} // namespace Testing
