#pragma once
// The own stream's HEVC format and samples as the displays take them: a
// format made from the sender's parameter sets (its size read from the SPS)
// and one access unit wrapped for immediate display. Used by the Mac
// viewer's stream display and by the Windows client's display.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/PixelBuffer.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Kaldrevian {

using HEVCFormat = std::shared_ptr<const Platform::Video::FormatDescription>;

// The same parameter sets, header length and size.
bool sameFormat(const HEVCFormat& a, const HEVCFormat& b);

// None unless the sets are valid own-stream parameter sets (header length
// 4, 3 to 8 sets of 1 to 16,384 bytes) and the SPS can be read up to its
// size; a size of zero is kept for the caller to judge.
HEVCFormat makeHEVCFormatDescription(std::int64_t nalUnitHeaderLength, const std::vector<Platform::Bytes>& sets);

// One sample for a display layer: a compressed access unit (length-prefixed
// NAL units) of a format, or a decoded picture; shown at once, or at its
// presentation time on the layer's control timebase.
struct ImmediateSample {
    Platform::Bytes bytes;
    HEVCFormat format;
    Platform::Video::PixelBufferRef picture;
    bool displayImmediately = true;
    std::optional<Platform::Duration> presentationTime;
    // The frame's stages so far on this device's uptime (seconds): the host's
    // send by the stream's clock estimate, its arrival and its decode.
    std::optional<double> sentAt, receivedAt, decodedAt;
    std::size_t totalSampleSize() const { return bytes.size(); }
};
using SampleRef = std::shared_ptr<const ImmediateSample>;

// None for empty bytes or no format.
SampleRef makeImmediateSampleBuffer(const Platform::Bytes& bytes, const HEVCFormat& format,
                                    std::optional<double> sentAt = std::nullopt, std::optional<double> receivedAt = std::nullopt);

} // namespace Kaldrevian
