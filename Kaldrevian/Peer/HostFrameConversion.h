#pragma once
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/X11/ScreenCapture.h"

namespace Kaldrevian {

// The peer's view of a captured frame. The pixels stay in the capture's
// buffer where they can (the sample holds it); a frame in the capture's
// shared memory is copied once.
NativePeer::HostFrameSample hostFrameSample(const Platform::ScreenCapture::SampleBuffer& sample);

} // namespace Kaldrevian
