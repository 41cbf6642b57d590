#include "Kaldrevian/Rendezvous/CommandReceivers.h"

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

std::atomic<bool> curtainSaid{false}, unlockSaid{false};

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

std::string CurtainCommandReceiver::makeOffer(const DeviceIdentity&) { refuse(curtainSaid, "curtain_receiver_stand_in"); }

CurtainCommand::Request CurtainCommandReceiver::verify(const std::string&, const std::string&, const DeviceIdentity&,
                                                       std::int64_t) {
    refuse(curtainSaid, "curtain_receiver_stand_in");
}

std::string UnlockCommandReceiver::makeOffer(const DeviceIdentity&) { refuse(unlockSaid, "unlock_receiver_stand_in"); }

UnlockCommandReceiver::Opened UnlockCommandReceiver::open(const std::string&, const std::string&,
                                                         const DeviceIdentity&, std::int64_t) {
    refuse(unlockSaid, "unlock_receiver_stand_in");
}

} // namespace Kaldrevian
