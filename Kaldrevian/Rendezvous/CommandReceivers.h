#pragma once
// What a saved connection needs of the curtain and unlock receivers: an offer
// for the host's identity, and the check of a relayed request for one room,
// identity and time. The receivers proper come with the curtain subsystem;
// until then these defaults refuse everything ("unsupported here"), so no
// offer is published and every delivery is ignored.
#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include <cstdint>
#include <memory>
#include <string>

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

class CurtainCommandReceiver {
public:
    virtual ~CurtainCommandReceiver() = default;
    // The "ZCO1:" offer of this host; throws when none can be made.
    virtual std::string makeOffer(const DeviceIdentity& identity);
    // The checked "ZCR1:" request for this room, host and time; throws when refused.
    virtual CurtainCommand::Request verify(const std::string& request, const std::string& roomID,
                                           const DeviceIdentity& identity, std::int64_t now);
};

class UnlockCommandReceiver {
public:
    struct Opened {
        UnlockCommand::Header header;
        SecretText password;
    };
    virtual ~UnlockCommandReceiver() = default;
    // The "ZUO1:" offer of this host and receiver; throws when none can be made.
    virtual std::string makeOffer(const DeviceIdentity& identity);
    // The checked and decrypted "ZUR1:" request; throws when refused.
    virtual Opened open(const std::string& request, const std::string& roomID, const DeviceIdentity& identity,
                        std::int64_t now);
};

} // namespace Kaldrevian
