#pragma once
// The viewer as the remote input view's target: the seam between the view
// (which knows nothing of the viewer) and the session that sends its input.
#include "Kaldrevian/ViewerInput/RemoteInputTarget.h"
#include <memory>

namespace Kaldrevian {

class MacAssistanceViewer;

class MacAssistanceInputTarget : public RemoteInputTarget {
public:
    explicit MacAssistanceInputTarget(std::weak_ptr<MacAssistanceViewer> viewer) : viewer_(std::move(viewer)) {}
    // The target of a viewer, alive while the viewer is (the view holds it weakly).
    static std::shared_ptr<MacAssistanceInputTarget> of(const std::shared_ptr<MacAssistanceViewer>& viewer);

    bool canControl() const override;
    bool screenLocked() const override;
    bool hasVideo() const override;
    UUID inputRevision() const override;
    std::optional<UUID> inputEpoch() const override;
    UUID generation() const override;
    bool windowsAttached() const override;
    bool desktopInputSupported() const override;
    bool middleMouseSupported() const override;
    DesktopInputProfile profile() const override;
    void sendInput(const RemoteInputRequest& request) override;
    void syncDesktopModifiers(KeyModifiers modifiers) override;
    void sendReleaseAll() override;
    void releaseRemoteInput() override;
    void requestInputSource(bool toggle) override;
    void monitorWindowClosed(std::optional<std::uint32_t> monitorID) override;
    void refreshVideoSurface() override;
    void updateWorkspaceSize(const UUID& generation, double width, double height) override;
    void clearPrimaryMonitorClosed() override;

    // Called when a picture surface must draw again (the window's owner sets it).
    std::function<void()> onRefreshVideoSurface;

private:
    std::weak_ptr<MacAssistanceViewer> viewer_;
};

} // namespace Kaldrevian
