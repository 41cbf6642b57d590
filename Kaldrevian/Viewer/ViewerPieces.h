#pragma once
// The least of the viewer's pieces that later work completes: each holds
// what the viewer's initial state and its teardown need, nothing more.
#include "Kaldrevian/Input/MacRemoteInputSourceSelector.h"
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Viewer/ScreenThumbnails.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Viewer/DesktopDisplayMode.h"
#include "Kaldrevian/Viewer/MacAssistanceRenderer.h"
#include "Kaldrevian/Viewer/MacMonitorWindows.h"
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
