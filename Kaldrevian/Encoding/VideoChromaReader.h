#pragma once
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Video/CompressionSession.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian::Chroma {

// The chroma format that the stream's sequence parameter set declares; each set
// is one HEVC NAL unit without start code or length prefix.
std::optional<VideoChroma> fromParameterSets(const std::vector<Bytes>& parameterSets);
std::optional<VideoChroma> fromFormatDescription(const Platform::Video::FormatDescription* description);

// The picture size the sequence parameter set declares, its conformance
// window taken off; none when the set cannot be read that far.
struct PictureSize {
    int width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
};
std::optional<PictureSize> pictureSizeFromParameterSets(const std::vector<Bytes>& parameterSets);

// Output attributes for the viewer's decoder: 4:4:4 streams decode to full-size BGRA.
inline constexpr std::string_view attributeIOSurfaceProperties = "IOSurfaceProperties";
inline constexpr std::string_view attributeMetalCompatibility = "MetalCompatibility";
inline constexpr std::string_view attributePixelFormatType = "PixelFormatType";
inline constexpr std::int64_t pixelFormatBGRA = 0x42475241;
std::map<std::string, Platform::Video::PropertyValue>
decoderPixelBufferAttributes(const Platform::Video::FormatDescription* description);

} // namespace Kaldrevian::Chroma
