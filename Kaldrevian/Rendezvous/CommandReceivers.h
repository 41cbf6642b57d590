#pragma once
// The host's receivers of relayed curtain and unlock requests: the offer for
// the host's identity, and the check of a relayed request for one room,
// identity and time; the unlock receiver also decrypts the sealed password.
#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Platform::Crypto {
class X25519PrivateKey;
}

namespace Kaldrevian {

// A decrypted secret (the unlock password). Its buffer is cleared when it is
// cleared or destroyed; it cannot be copied, and it never prints.
class SecretText {
public:
    SecretText() : text_(std::make_unique<std::string>()) {}
    // Takes the bytes and clears what it was given.
    explicit SecretText(std::string& text);
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { clear(); }

    const std::string& text() const { return *text_; }
    bool empty() const { return !text_ || text_->empty(); }
    // Overwrites the whole buffer, then empties it.
    void clear() noexcept;
    static void wipe(std::string& s) noexcept;

private:
    std::unique_ptr<std::string> text_;
};

// The guard of one relay connection: its epoch, drawn when it is made and
// never renewed, and the identifiers of the requests it accepted.
class CurtainCommandReceiver {
public:
    static constexpr size_t maxConsumed = 120;
    static constexpr std::int64_t window = 30; // seconds a request may be valid for at most

    CurtainCommandReceiver();
    virtual ~CurtainCommandReceiver() = default;
    const UUID epoch;
    std::map<UUID, std::int64_t> consumed; // request id -> its expiresAt

    // The "ZCO1:" offer of this host; throws when none can be made.
    virtual std::string makeOffer(const DeviceIdentity& identity);
    // The checked "ZCR1:" request delivered under id with expiresAt, for this
    // room, host and whole-seconds time; records its id. Throws
    // TransportError invalidPacket, the reader's DecodingError, IdentityError
    // invalidSignature or wrongSession when refused.
    virtual CurtainCommand::Request accept(const std::string& text, const UUID& id, std::int64_t expiresAt,
                                           const std::string& roomID, const DeviceIdentity& identity, std::int64_t now);
};

// The unlock guard of one relay connection: an X25519 key and an epoch drawn
// when it is made and kept in memory only, the requests it decrypted and
// the pacing of one decryption per 30 seconds.
class UnlockCommandReceiver {
public:
    struct Opened {
        UnlockCommand::Header header;
        SecretText password;
    };
    static constexpr std::int64_t window = 30;  // seconds a request may be valid for at most
    static constexpr std::int64_t spacing = 30; // seconds between two decryptions

    UnlockCommandReceiver();
    virtual ~UnlockCommandReceiver();
    const UUID epoch;
    std::map<UUID, std::int64_t> consumed; // request id -> its expiresAt
    std::int64_t nextAttempt = 0;          // whole Unix seconds
    const Bytes& receiverKey() const;      // the raw X25519 public key

    // The "ZUO1:" offer of this host and receiver; throws when none can be made.
    virtual std::string makeOffer(const DeviceIdentity& identity);
    // The checked and decrypted "ZUR1:" request delivered under id with
    // expiresAt, for this room, host and whole-seconds time; records its id.
    // It does not advance the pacing: that waits for the account's
    // confirmation (noteConfirmed). Throws TransportError invalidPacket, the
    // reader's DecodingError, IdentityError invalidSignature or wrongSession,
    // Platform::Crypto errors of the agreement and the box.
    virtual Opened accept(const std::string& text, const UUID& id, std::int64_t expiresAt, const std::string& roomID,
                          const DeviceIdentity& identity, std::int64_t now);
    // The requester was confirmed as a member of the account: the next
    // decryption waits `spacing` seconds from now.
    void noteConfirmed(std::int64_t now) { nextAttempt = now + spacing; }

private:
    std::unique_ptr<Platform::Crypto::X25519PrivateKey> key_;
};

} // namespace Kaldrevian
