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

// Typing on the host's lock screen, for the host model: the viewer's
// password, or the live keyboard's keys one message at a time.
class LockScreenTyping {
public:
    // What the model lends the typing: whether it may go on (asked before it
    // starts and before every key event) and the stamp of the moment it begins to type.
    struct Gates {
        std::function<bool()> mayContinue;
        std::function<void()> beganTyping;
    };
    virtual ~LockScreenTyping() = default;
    // The password's buffer stays the caller's; the typing keeps no copy.
    virtual Platform::Task<LoginWindowTypingResult> typeLoginWindowPassword(std::shared_ptr<const std::string> password,
                                                                            Gates gates) = 0;
    // Types one live key; `stillAllowed` is asked before every key event.
    // False when nothing or not everything could be typed.
    virtual bool typeLiveLockKey(LiveLockInputKey key, const std::optional<std::string>& text,
                                 const std::function<bool()>& stillAllowed) = 0;
    // The genuine lock screen is shown and may take live keys.
    virtual bool canBeginLiveLockInput(const std::function<bool()>& stillAllowed) = 0;
};

} // namespace Kaldrevian
