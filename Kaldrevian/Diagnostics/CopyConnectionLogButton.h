#pragma once
// What the "copy the connection log" button shows and does, without a
// toolkit: the view binds its label, icon and enabled state to this model
// and calls `press`. The last failure log goes to the clipboard; the label
// says so for 2 s, and a new log turns it back at once.
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Platform/Core/Pasteboard.h"
#include "Platform/Core/RunLoop.h"
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

class CopyConnectionLogButton {
public:
    CopyConnectionLogButton(OperationalDiagnostics& diagnostics, std::shared_ptr<Platform::Pasteboard> pasteboard);
    ~CopyConnectionLogButton();
    CopyConnectionLogButton(const CopyConnectionLogButton&) = delete;
    CopyConnectionLogButton& operator=(const CopyConnectionLogButton&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> copied{changes, false};

    bool enabled() const;
    std::string label() const;
    // Freedesktop icon names.
    std::string icon() const;
    void press();

private:
    void logChanged();
    OperationalDiagnostics& diagnostics_;
    std::shared_ptr<Platform::Pasteboard> pasteboard_;
    std::shared_ptr<void> observation_;
    std::optional<std::string> seenLog_;
    Platform::TimerHandle reset_;
};

} // namespace Kaldrevian
