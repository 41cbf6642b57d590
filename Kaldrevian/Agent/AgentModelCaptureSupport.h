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

// Waits for the standby display's refresh. Awaited rather than polled, so it
// ends on a virtual clock that stands still too; each of its waits (the
// snapshot, the helper's start and stop) is bounded by the controller.
inline Platform::Task<void> awaitContinuityOperation(std::shared_ptr<MonitorContinuityController> continuity) {
    co_await continuity->settled();
}

} // namespace Kaldrevian::CaptureSupport
