#pragma once
#include "Platform/Core/Bytes.h"
#include "Platform/Video/PixelBuffer.h"

#include <memory>
#include <optional>
#include <vector>

namespace Platform::Video {

struct DecodedPicture {
    std::shared_ptr<PixelBuffer> picture; // i420 or i444 as the stream carries it
    bool keyFrame = false;
};

// libavcodec's native HEVC decoder in low-delay mode (no frame delay).
// Input: NAL units with 4-byte big-endian lengths; parameter sets as bare NAL units.
class HEVCDecoder {
public:
    HEVCDecoder();
    ~HEVCDecoder();
    HEVCDecoder(const HEVCDecoder&) = delete;
    HEVCDecoder& operator=(const HEVCDecoder&) = delete;

    bool isOpen() const;
    // Decodes one access unit; parameter sets, when given, go in front of it.
    // Nothing when the data is malformed or no picture came out.
    std::optional<DecodedPicture> decode(const std::vector<Bytes>& parameterSets, ByteView lengthPrefixed);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Video
