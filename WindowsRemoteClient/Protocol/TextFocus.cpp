/*
 * Decides when a click asks the PC about editable text and whether the reply still counts. The
 * slot reads ready and the preference through callbacks at each request, and arming notes the
 * epoch and a deadline that later answers are tested against.
 */
#include "WindowsRemoteClient/Protocol/TextFocus.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Settings.h"

namespace WindowsRemoteClient {

bool WindowsTextFocusPolicy::wantsHints(InputKind kind, std::optional<std::int64_t> version, bool automaticKeyboard) {
    if (version != 1 || !automaticKeyboard) return false;
    return kind == InputKind::leftClick || kind == InputKind::doubleClick || kind == InputKind::mouseUp;
}

bool WindowsTextFocusPolicy::accepts(const std::optional<UUID>& readyEpoch, double now) const {
    // An unarmed policy has neither epoch nor deadline and accepts nothing. The deadline itself
    // still counts: armed at 10, an answer at 12 passes.
    return epoch && readyEpoch && *readyEpoch == *epoch && deadline && now <= *deadline;
}

bool WindowsTextFocusPolicy::mayTakeAnswers(const AnswerContext& c) {
    if (c.ending || !c.interactive || !c.foreground || !c.connected || !c.mayConnect) return false;
    if (c.sessionModeChangePending || c.displayFitPending || c.videoConfigurationPending) return false;
    const SessionReady* r = c.ready;
    if (!r || r->windowsTextFocusVersion != 1) return false;
    if (r->windowsKeyboardVersion != 1 && r->windowsKeyboardVersion != 2) return false;
    // An absent lock state compares unequal to false and is refused like a locked screen.
    return r->capabilities.control && r->screenLocked == false && c.automaticKeyboard;
}

std::optional<WindowsTextFocusHint> WindowsTextFocusPolicy::takeAnswer(bool editable, const AnswerContext& c) const {
    // mayTakeAnswers runs first because it rules out a null ready before the dereference.
    if (!mayTakeAnswers(c) || !accepts(c.ready->geometry.epoch, c.uptime)) return std::nullopt;
    return WindowsTextFocusHint{UUID::random(), editable};
}

bool automaticKeyboardEnabled(const Platform::UserDefaults& defaults) {
    return defaults.boolean("viewer.automaticKeyboard").value_or(true);
}

bool WindowsTextFocusSlot::wantsHints(InputKind kind) const {
    const SessionReady* r = ready_ ? ready_() : nullptr;
    return r && WindowsTextFocusPolicy::wantsHints(kind, r->windowsTextFocusVersion, automaticKeyboard_ ? automaticKeyboard_() : true);
}

void WindowsTextFocusSlot::arm(InputKind) {
    if (const SessionReady* r = ready_ ? ready_() : nullptr) policy_.arm(r->geometry.epoch, Platform::uptimeSeconds());
}

} // namespace WindowsRemoteClient
