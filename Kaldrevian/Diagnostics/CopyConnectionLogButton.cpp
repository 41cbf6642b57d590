/*
 * Copies the last failure log and derives label and icon from one flag, `copied`. A press sets the
 * flag from the result of the write and starts a timer; the timer or a changed log clears it.
 */
#include "Kaldrevian/Diagnostics/CopyConnectionLogButton.h"

#include "Platform/Core/Localization.h"

namespace Kaldrevian {

CopyConnectionLogButton::CopyConnectionLogButton(OperationalDiagnostics& diagnostics, std::shared_ptr<Platform::Pasteboard> pasteboard)
    : diagnostics_(diagnostics), pasteboard_(std::move(pasteboard)), seenLog_(diagnostics.lastFailureLog.get()) {
    observation_ = diagnostics_.changes.observe([this] { logChanged(); });
}

// The pending timer captures `this`, so it must not outlive the model.
CopyConnectionLogButton::~CopyConnectionLogButton() { reset_.cancel(); }

bool CopyConnectionLogButton::enabled() const { return diagnostics_.lastFailureLog.get().has_value(); }

std::string CopyConnectionLogButton::label() const {
    return Platform::localized(copied.get() ? "연결 로그를 복사했어요" : "최근 연결 로그 복사");
}

std::string CopyConnectionLogButton::icon() const { return copied.get() ? "object-select" : "edit-copy"; }

void CopyConnectionLogButton::press() {
    const auto& log = diagnostics_.lastFailureLog.get();
    if (!log) return;
    // Stops the timer of an earlier press: after a second press at 1.5 s, it would otherwise clear
    // the new confirmation 0.5 s later.
    reset_.cancel();
    copied = pasteboard_ && pasteboard_->clearAndWrite(*log);
    if (!copied.get()) return;
    reset_ = Platform::MainActor::after(Platform::seconds(2), [this] { copied = false; });
}

// Only a change of the log itself turns the label back, not the other
// published fields of the diagnostics.
void CopyConnectionLogButton::logChanged() {
    const auto& log = diagnostics_.lastFailureLog.get();
    if (log == seenLog_) return;
    seenLog_ = log;
    reset_.cancel();
    if (copied.get()) copied = false;
}

} // namespace Kaldrevian
