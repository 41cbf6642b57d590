#pragma once
// The extra windows of a host's other displays: one renderer per display
// track, one 900 x 600 window per display the host allows in a window of its
// own (other than the primary window's).
#include "Kaldrevian/Protocol/RemoteDisplay.h"
#include "Kaldrevian/Viewer/MacAssistanceRenderer.h"
#include "Kaldrevian/Viewer/ViewerWindows.h"
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian {

class MacAssistanceViewer;

class MacMonitorWindows {
public:
    using VideoTrack = Platform::WebRTC::RemoteVideoTrack;
    struct Surface {
        std::shared_ptr<MacAssistanceRenderer> renderer;
        std::shared_ptr<VideoTrack> track;
    };
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    static constexpr double windowWidth = 900, windowHeight = 600;
    // The offset from one cascaded window to the next (and from the key window).
    static constexpr double cascadeStep = 24;

    std::map<std::uint32_t, Surface> surfaces;
    std::map<std::uint32_t, std::shared_ptr<ViewerWindow>> windows;
    Point cascadePoint; // (0, 0): not yet placed
    // The interface's windows; without it no window opens ("unsupported here", logged once).
    std::shared_ptr<ViewerWindowService> service;

    void update(const std::string& remoteName, const std::vector<RemoteDisplay>& displays, std::uint32_t selectedDisplay,
                const std::set<std::uint32_t>& readyWindowIDs,
                const std::map<std::uint32_t, std::shared_ptr<VideoTrack>>& displayTracks, MacAssistanceViewer& viewer);
    void closeAll();
    bool hasOtherOpenWindow(std::optional<std::uint32_t> displayID) const;

    // "<name> · <display name, first piece localised> (<n>)".
    static std::string windowTitle(const std::string& remoteName, const std::string& displayName, std::size_t position);

private:
    void closeWindow(const std::shared_ptr<ViewerWindow>& window);
    void place(ViewerWindow& window);
};

} // namespace Kaldrevian
