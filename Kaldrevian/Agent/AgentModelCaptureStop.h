#pragma once
#include "Platform/Core/Task.h"
#include <memory>

namespace Kaldrevian {

class AgentModel;
class CaptureManager;

// Stops the session's capture: system audio first (its failure does not keep
// the picture running), then the video stream.
Platform::Task<void> stopSessionCapture(std::shared_ptr<CaptureManager> capture);

} // namespace Kaldrevian
