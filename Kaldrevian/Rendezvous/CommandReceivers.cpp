#include "Kaldrevian/Rendezvous/CommandReceivers.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {

namespace {

[[noreturn]] void refuse(std::atomic<bool>& said, const char* event) {
    if (!said.exchange(true))
        Platform::Log("com.telvorani.kaldrevian", "ConnectionStartup")
            .notice(event, {Platform::Log::pub("state", std::string("unsupported here"))});
    throw Platform::Error("unsupported here");
}

std::atomic<bool> unlockSaid{false};

} // namespace

SecretText::SecretText(std::string& text) : text_(std::make_unique<std::string>()) {
    text_->reserve(text.size());
    text_->assign(text);
    wipe(text);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        text_ = std::move(other.text_);
    }
    return *this;
}

void SecretText::wipe(std::string& s) noexcept {
    // Through a volatile pointer, so the stores are not left out.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
    s.clear();
}

void SecretText::clear() noexcept {
    if (text_) wipe(*text_);
}

CurtainCommandReceiver::CurtainCommandReceiver() : epoch(UUID::random()) {}

std::string CurtainCommandReceiver::makeOffer(const DeviceIdentity& identity) {
    return makeSignedText(CurtainCommand::Offer{1, identity.publicKey(), epoch}, identity, CurtainCommand::offerTag);
}

CurtainCommand::Request CurtainCommandReceiver::accept(const std::string& text, const UUID& id, std::int64_t expiresAt,
                                                       const std::string& roomID, const DeviceIdentity& identity,
                                                       std::int64_t now) {
    namespace L = SignedTextLimits;
    const std::string_view tag = CurtainCommand::requestTag;
    // 1-3.
    if (text.size() > L::text || std::string_view(text).substr(0, tag.size()) != tag) throw TransportError::invalidPacket();
    const auto decoded = Platform::base64Decode(std::string_view(text).substr(tag.size()));
    if (!decoded || decoded->size() > L::envelope) throw TransportError::invalidPacket();
    // 4-6. Untrusted yet: only to learn whose key opens it.
    const auto envelope = Wire::decode<UnlockCommand::Signed>(ByteView(*decoded));
    if (envelope.body.size() > L::body) throw TransportError::invalidPacket();
    const auto claimed = Wire::decode<CurtainCommand::Request>(ByteView(envelope.body));
    // 7.
    auto request = openSignedText<CurtainCommand::Request>(text, tag, claimed.viewerKey);
    // 8. Also for a request refused below.
    for (auto it = consumed.begin(); it != consumed.end();) {
        if (it->second < now) it = consumed.erase(it);
        else ++it;
    }
    // 9. The relay's expiresAt is checked here, before the id is recorded.
    if (request.version != 1 || request.id != id || request.room != roomID || request.hostKey != identity.publicKey() ||
        request.epoch != epoch || !(now < request.expiresAt) || request.expiresAt > now + window ||
        request.expiresAt != expiresAt || consumed.count(request.id) || consumed.size() >= maxConsumed)
        throw IdentityError::wrongSession();
    // 10.
    consumed[request.id] = request.expiresAt;
    return request;
}

std::string UnlockCommandReceiver::makeOffer(const DeviceIdentity&) { refuse(unlockSaid, "unlock_receiver_stand_in"); }

UnlockCommandReceiver::Opened UnlockCommandReceiver::open(const std::string&, const std::string&,
                                                         const DeviceIdentity&, std::int64_t) {
    refuse(unlockSaid, "unlock_receiver_stand_in");
}

} // namespace Kaldrevian
