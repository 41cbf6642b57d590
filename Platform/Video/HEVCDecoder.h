#pragma once
#include "Platform/Core/Bytes.h"
#include "Platform/Video/PixelBuffer.h"

#include <memory>
#include <optional>
#include <vector>

namespace Platform::Video {

struct DecodedPicture {
    std::shared_ptr<PixelBuffer> picture; // i420 or i444 as the stream carries it, in the range it signals
    bool keyFrame = false;
};

// libavcodec's native HEVC decoder in low-delay mode (no frame delay), one
// slice thread up to 1080p and more only for larger pictures.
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
    // Slice threads of the current decoder (chosen from the picture size).
    int threadCount() const;
    // Slice threads for a picture size: 1 up to 1920x1080, then one per 1080p's worth, at most 4.
    static int threadsFor(int width, int height);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Video
