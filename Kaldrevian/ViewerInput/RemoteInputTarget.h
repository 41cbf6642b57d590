#pragma once
// What the remote input view needs of the viewer session: its published
// state, its input profile's rules, and its input operations. The viewer
// implements it; the view holds it weakly and does nothing once it is gone.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/ViewerInput/RemoteInputRequest.h"
#include <cstdint>
#include <optional>
#include <utility>

namespace Kaldrevian {

enum class InputViewDisplayMode { normal, safeFill, edgeFill };

// The parts of the connected computer's input profile that the view reads.
struct InputViewProfile {
    enum class SystemKeys { fullscreen, focused, local };
    bool familiarShortcuts = true; // else original
    bool localTextInput = false;   // else the remote composes text
    SystemKeys systemKeys = SystemKeys::fullscreen;
    std::pair<std::uint16_t, std::uint64_t> release{53, 6}, fullscreen{3, 5};
    bool relativeMouse = false;
};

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
    virtual InputViewProfile profile() const = 0;
    // The profile's chord rules.
    virtual std::pair<std::uint16_t, std::uint64_t> outputChord(std::uint16_t key, std::uint64_t modifiers,
                                                                bool windowsPC) const = 0;
    virtual bool matchesInputSourceChord(std::uint16_t key, std::uint64_t modifiers) const = 0;
    virtual bool hasRemapFrom(std::uint16_t key, std::uint64_t modifiers) const = 0;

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
