#include "Kaldrevian/Fuzz/FuzzTargetGroups.h"
#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/UnlockCrypto.h"
#include "Kaldrevian/Rendezvous/CommandReceivers.h"

#include <exception>
#include <string>

namespace Kaldrevian::Fuzz {

namespace {

using Platform::Bytes;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kRoom = "0123456789abcdef0123456789abcdef";
const UUID kRequestID = *UUID::parse("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");

// The host and a viewer, with keys made once per process.
struct Parties {
    DeviceIdentity host = DeviceIdentity::load(true), viewer = DeviceIdentity::load(true);
    CurtainCommandReceiver curtain;
    UnlockCommandReceiver unlock;
};
Parties& parties() {
    static Parties p;
    return p;
}

// A signed curtain or unlock text as the host receives it: one that is
// refused leaves the receiver's record of accepted requests as it was; one
// that is accepted adds exactly its own id, and its record writes back to
// itself.
bool commandText(const std::uint8_t* data, std::size_t size) {
    auto& p = parties();
    const std::string text(reinterpret_cast<const char*>(data), size);
    p.curtain.consumed.clear();
    try {
        const auto request = p.curtain.accept(text, kRequestID, kNow + 20, kRoom, p.host, kNow);
        if (p.curtain.consumed.size() != 1 || !p.curtain.consumed.count(request.id)) return false;
        if (!(CurtainCommand::Request::decode(ByteView(commandJSON(request))) == request)) return false;
    } catch (const std::exception&) {
        if (!p.curtain.consumed.empty()) return false;
    }
    p.unlock.consumed.clear();
    p.unlock.nextAttempt = 0;
    try {
        auto opened = p.unlock.accept(text, kRequestID, kNow + 20, kRoom, p.host, kNow);
        if (p.unlock.consumed.size() != 1 || !p.unlock.consumed.count(opened.header.id)) return false;
    } catch (const std::exception&) {
        if (!p.unlock.consumed.empty() || p.unlock.nextAttempt != 0) return false;
    }
    // The sealed box alone, under a key and header the bytes cannot know.
    try {
        UnlockCommand::Header header;
        header.id = kRequestID;
        (void)openUnlockCiphertext(ByteView(data, size), Bytes(32, 3), header);
        return false; // no box opens without the key
    } catch (const std::exception&) {
    }
    return true;
}
std::vector<Bytes> commandTextSeeds() {
    auto& p = parties();
    CurtainCommand::Request curtain;
    curtain.id = kRequestID;
    curtain.room = kRoom;
    curtain.hostKey = p.host.publicKey();
    curtain.viewerKey = p.viewer.publicKey();
    curtain.epoch = p.curtain.epoch;
    curtain.expiresAt = kNow + 20;
    curtain.enabled = true;
    UnlockCommand::Request unlock;
    unlock.header.id = kRequestID;
    unlock.header.room = kRoom;
    unlock.header.hostKey = p.host.publicKey();
    unlock.header.viewerKey = p.viewer.publicKey();
    unlock.header.epoch = p.unlock.epoch;
    unlock.header.expiresAt = kNow + 20;
    unlock.header.ephemeralKey = p.unlock.receiverKey();
    unlock.ciphertext = Bytes(44, 9);
    auto late = curtain;
    late.expiresAt = kNow + 31;
    auto toBytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    return {toBytes(makeSignedText(curtain, p.viewer, CurtainCommand::requestTag)),
            toBytes(makeSignedText(late, p.viewer, CurtainCommand::requestTag)),
            toBytes(makeSignedText(unlock, p.viewer, UnlockCommand::requestTag)), toBytes("ZCR1:e30=")};
}

} // namespace

ZORVIK_FUZZ_DEFINE_TARGET(commandText, commandText, commandTextSeeds)

std::vector<Target> commandTargets() { return {fuzzTarget_commandText()}; }

} // namespace Kaldrevian::Fuzz
