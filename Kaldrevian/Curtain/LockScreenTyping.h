#pragma once
#include "Kaldrevian/Protocol/LiveLockInput.h"
#include "Platform/Core/Task.h"
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {

// The outcome of typing the Mac password into the lock screen.
enum class LoginWindowTypingResult {
    submitted, invalidPassword, permissionDenied, sessionUnavailable, alreadyUnlocked, fieldUnavailable,
    inputInterrupted, keyboardLayoutUnsupported,
};
constexpr auto wireRawValues(LoginWindowTypingResult) {
    using R = LoginWindowTypingResult;
    return std::array<std::pair<R, std::string_view>, 8>{{{R::submitted, "submitted"},
        {R::invalidPassword, "invalidPassword"}, {R::permissionDenied, "permissionDenied"},
        {R::sessionUnavailable, "sessionUnavailable"}, {R::alreadyUnlocked, "alreadyUnlocked"},
        {R::fieldUnavailable, "fieldUnavailable"}, {R::inputInterrupted, "inputInterrupted"},
        {R::keyboardLayoutUnsupported, "keyboardLayoutUnsupported"}}};
}

// Typing on the X screen locker. Typing comes with the lock-screen work;
// until then nothing is typed: a password answers `sessionUnavailable`, a
// live key and the live keyboard's start answer false, and the capability
// reads "unsupported here" (logged once).
class LockScreenTyping {
public:
    static constexpr const char* capability = "unsupported here";
    // What the model lends the typing: whether it may go on (asked before it
    // starts and between its steps) and the stamp of the moment it begins to type.
    struct Gates {
        std::function<bool()> mayContinue;
        std::function<void()> beganTyping;
    };
    virtual ~LockScreenTyping() = default;
    // The password's buffer stays the caller's; the typing keeps no copy.
    virtual Platform::Task<LoginWindowTypingResult> typeLoginWindowPassword(std::shared_ptr<const std::string> password,
                                                                            Gates gates);
    virtual bool typeLiveLockKey(LiveLockInputKey key, const std::optional<std::string>& text);
    // The lock screen is shown and may take live keys.
    virtual bool canBeginLiveLockInput();
};

} // namespace Kaldrevian
