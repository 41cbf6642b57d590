#pragma once
// The PC's privacy curtain as the viewer sees it: whether it is up, the
// change asked for and not yet confirmed, the notice, and a 6-second wait
// for an answer. Main actor only.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/StatusRecords.h"

#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

class WindowsCurtain {
public:
    // Hands a message to the control channel; false when it was not sent.
    using Send = std::function<bool(const ControlMessage&)>;

    WindowsCurtain() = default;
    ~WindowsCurtain();
    WindowsCurtain(const WindowsCurtain&) = delete;
    WindowsCurtain& operator=(const WindowsCurtain&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> active{changes, false};
    Platform::Published<std::optional<bool>> requested{changes}; // the state asked for, while unconfirmed
    // The PC's notice as it sent it, or one of the viewer's texts. Shown as
    // plain text only, through displayableText.
    Platform::Published<std::optional<std::string>> notice{changes};

    // Asks the PC for the wanted state; false when nothing was sent.
    bool begin(bool wanted, const UUID& sessionID, const Send& send);
    void cancelPending();
    void applyReady(const SessionReady& ready);
    // `offered`: the stored ready offers the curtain (false without one).
    void applyStatus(const CurtainStatus& status, const UUID& sessionID, bool offered);

    const std::optional<UUID>& pendingSession() const { return pendingSession_; }

private:
    static Platform::Task<void> expire(std::weak_ptr<WindowsCurtain*> curtain, UUID sessionID, bool wanted);

    std::optional<UUID> pendingSession_;
    Platform::TaskHandle timeout_;
    std::shared_ptr<WindowsCurtain*> self_ = std::make_shared<WindowsCurtain*>(this);
};

} // namespace WindowsRemoteClient
