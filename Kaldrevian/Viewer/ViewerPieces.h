#pragma once
// The least of the viewer's pieces that later work completes: each holds
// what the viewer's initial state and its teardown need, nothing more.
#include "Kaldrevian/Input/MacRemoteInputSourceSelector.h"
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Viewer/ScreenThumbnails.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Viewer/DesktopDisplayMode.h"
#include "Kaldrevian/Viewer/ViewerCursor.h"
#include "Kaldrevian/ViewerInput/DesktopInputDelivery.h"
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Kaldrevian {


// The presentation object of one viewer window.
class MacAssistanceRenderer {
public:
    // Called with the id of each track whose picture has been shown.
    std::function<void(const std::string& trackID)> onFrame;
    void detach() { attachedTrack.reset(); }
    // Forgets the shown picture: the video renderer drops its frames here;
    // this stand-in shows none.
    void resetPresentation() {}
    // The low-latency presentation of the experimental profiles; none here.
    void setExperimentalLatency(bool on) { experimentalLatency = on; }
    bool experimentalLatency = false;
    std::optional<std::string> attachedTrack;
};

// The extra monitor windows by display id.
struct MacMonitorWindow {
    bool visible = false, miniaturized = false;
};
class MacMonitorWindows {
public:
    std::map<std::uint32_t, MacMonitorWindow> windows;
    void closeAll() { windows.clear(); }
};

struct MacRemoteWorkspaceSize {
    double width = 0, height = 0;
    // Stores the first landscape size at least 32 high, scaled to at most
    // 8192 wide and rounded; false when a size is stored or this one is not one.
    bool record(double width, double height);
};

struct ReceivePolicyWorkspace {
    std::optional<DisplayFitSelection> selection;
};

} // namespace Kaldrevian
