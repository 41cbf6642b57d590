#pragma once
// What the remote input view needs of the viewer session: its published
// state, its input profile's rules, and its input operations. The viewer
// implements it; the view holds it weakly and does nothing once it is gone.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include "Kaldrevian/ViewerInput/RemoteInputRequest.h"
#include <cstdint>
#include <optional>

namespace Kaldrevian {

enum class InputViewDisplayMode { normal, safeFill, edgeFill };

class RemoteInputTarget {
public:
    virtual ~RemoteInputTarget() = default;
    virtual bool canControl() const = 0;
    virtual bool screenLocked() const = 0;
    virtual bool hasVideo() const = 0;
    virtual UUID inputRevision() const = 0;
    virtual std::optional<UUID> inputEpoch() const = 0;
    virtual UUID generation() const = 0;
    virtual bool windowsAttached() const = 0;
    virtual bool desktopInputSupported() const = 0;
    virtual bool middleMouseSupported() const = 0;
    // The connected computer's input profile, whose rules the view applies.
    virtual DesktopInputProfile profile() const = 0;

    virtual void sendInput(const RemoteInputRequest& request) = 0;
    virtual void syncDesktopModifiers(KeyModifiers modifiers) = 0;
    virtual void sendReleaseAll() = 0;
    virtual void releaseRemoteInput() = 0;
    virtual void requestInputSource(bool toggle) = 0;
    virtual void monitorWindowClosed(std::optional<std::uint32_t> monitorID) = 0;
    virtual void refreshVideoSurface() = 0;
    virtual void updateWorkspaceSize(const UUID& generation, double width, double height) = 0;
    virtual void clearPrimaryMonitorClosed() = 0;
};

} // namespace Kaldrevian
