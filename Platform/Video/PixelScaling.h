#pragma once
#include "Platform/Video/PixelBuffer.h"

namespace Platform::Video {

// Scales a picture into another of the same format and any size (libyuv's
// box filter); libyuv's status, 0 when done, -1 for differing formats.
int scalePixels(const PixelBuffer& source, PixelBuffer& destination);

} // namespace Platform::Video
