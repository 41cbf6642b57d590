#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// A decoder session for one HEVC format: the display's decoder. libavcodec's
// hevc decoder in low-delay mode with slice threads, on a VAAPI device when
// one opens (pictures downloaded as NV12), else in software. Every access
// unit answers a picture, no picture (dropped) or libavcodec's error code,
// with the serial it was given. Pictures are NV12 or I420, or BGRA when
// asked (4:4:4 streams); other decoded formats (such as 10-bit) come out as
// a picture without a buffer. Not thread-safe: one caller at a time.
class HEVCDecoderSession {
public:
    // Larger pictures (either side) are refused, at creation and per picture.
    static constexpr int maximumSide = 16384;

    struct Options {
        bool bgra = false;     // every picture converted to BGRA
        bool hardware = true;  // try a VAAPI device first
    };
    // None with a libavcodec error code in *status when neither way opens.
    static std::unique_ptr<HEVCDecoderSession> create(const FormatDescription& format, Options options,
                                                      int* status = nullptr);
    ~HEVCDecoderSession();
    HEVCDecoderSession(const HEVCDecoderSession&) = delete;
    HEVCDecoderSession& operator=(const HEVCDecoderSession&) = delete;

    bool hardware() const;

    struct Result {
        enum class Kind { picture, dropped, error } kind = Kind::dropped;
        int status = 0;            // libavcodec's code for an error
        std::uint64_t serial = 0;  // as given to decode
        PixelBufferRef picture;    // null for a format the caller cannot take
        int width = 0, height = 0;
        std::string pixelFormat;   // libavcodec's name of the decoded format
    };
    // One access unit with 4-byte big-endian NAL lengths; the format's
    // parameter sets go in front of the first one.
    Result decode(ByteView sample, std::uint64_t serial);

    // Whether a VAAPI device opens here (probed once per process).
    static bool hardwareAvailable();

    struct Impl;

private:
    HEVCDecoderSession() = default;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Video
