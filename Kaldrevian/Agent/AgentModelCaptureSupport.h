#pragma once
// Small pieces the capture operations of the host model share.
#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "Platform/Core/Task.h"
#include "Platform/X11/ScreenCapture.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kaldrevian::CaptureSupport {

inline bool listed(const std::vector<Platform::ScreenCapture::Display>& displays, std::uint32_t id) {
    return std::any_of(displays.begin(), displays.end(), [id](const auto& d) { return d.displayID == id; });
}

// Waits for the standby display's refresh, bounded at 30 s: the operation is
// the continuity controller's, whose length the model cannot know.
inline Platform::Task<void> awaitContinuityOperation(std::shared_ptr<MonitorContinuityController> continuity) {
    for (int i = 0; i < 3000 && continuity->operation && !continuity->operation->isDone(); ++i)
        co_await Platform::sleep(Platform::milliseconds(10));
}

} // namespace Kaldrevian::CaptureSupport
