#pragma once
// When a click asked the PC whether it landed in editable text, the answer
// is taken for 2 s and only in the same coordinate space.
#include "WindowsRemoteClient/Protocol/InputSender.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"

#include <functional>
#include <optional>

namespace Platform {
class UserDefaults;
}

namespace WindowsRemoteClient {

struct WindowsTextFocusHint {
    UUID id; // fresh for every accepted answer: two equal answers are two events
    bool editable = false;
};

struct WindowsTextFocusPolicy {
    std::optional<UUID> epoch;
    std::optional<double> deadline; // uptime; none: the distant past

    static bool wantsHints(InputKind kind, std::optional<std::int64_t> textFocusVersion, bool automaticKeyboard);
    bool accepts(const std::optional<UUID>& readyEpoch, double now) const;
    void arm(const UUID& readyEpoch, double now) { epoch = readyEpoch, deadline = now + 2; }
    void disarm() { *this = WindowsTextFocusPolicy{}; }

    // What an answer is taken against.
    struct AnswerContext {
        bool ending = false;
        bool interactive = true;
        bool foreground = true;
        bool connected = false;
        bool mayConnect = true;
        bool sessionModeChangePending = false; // pending or desired
        bool displayFitPending = false;
        bool videoConfigurationPending = false;
        const SessionReady* ready = nullptr;
        bool automaticKeyboard = true;
        double uptime = 0;
    };
    static bool mayTakeAnswers(const AnswerContext& context);
    // The hint to publish for a focusedTextInput, or none when it is dropped.
    std::optional<WindowsTextFocusHint> takeAnswer(bool editable, const AnswerContext& context) const;
};

// "viewer.automaticKeyboard"; missing counts as on.
bool automaticKeyboardEnabled(const Platform::UserDefaults& defaults);

// The policy in the input sender's slot: it asks for hints on the three click
// kinds while the ready and the preference allow, arms the policy after such
// an event was sent, and is disarmed by every releaseAll.
class WindowsTextFocusSlot : public WindowsTextFocusHints {
public:
    WindowsTextFocusSlot(WindowsTextFocusPolicy& policy, std::function<const SessionReady*()> ready,
                         std::function<bool()> automaticKeyboard)
        : policy_(policy), ready_(std::move(ready)), automaticKeyboard_(std::move(automaticKeyboard)) {}
    bool wantsHints(InputKind kind) const override;
    void arm(InputKind kind) override;
    void clear() override { policy_.disarm(); }

private:
    WindowsTextFocusPolicy& policy_;
    std::function<const SessionReady*()> ready_;
    std::function<bool()> automaticKeyboard_;
};

} // namespace WindowsRemoteClient
