#pragma once
#include <functional>

namespace Kaldrevian::CaptureForwarderTestHook {

// Runs on the capture queue after a frame is handed to the peer and before
// the forwarder lets go of its copy of that peer; lets a test release the
// peer's other references exactly there. Empty: nothing runs.
void setAfterHandOff(std::function<void()> hook);

} // namespace Kaldrevian::CaptureForwarderTestHook
