#pragma once
#include "Platform/Core/ByteTypes.h"
#include <cstddef>
#include <cstdint>
#include <optional>

// PNG decoding for pictures that come from outside: every limit is enforced
// while decoding, never taken from the header alone.
namespace Platform::Image {

struct PNGLimits {
    std::size_t maxBytes = 1 << 20;
    std::uint32_t maxWidth = 4096;
    std::uint32_t maxHeight = 4096;
};

// Eight-bit RGBA, rows top to bottom, no padding.
struct PNGImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

// Nothing for a PNG that is malformed, truncated, too large in bytes or in
// pixels, or that has trailing chunks that fail their checksums.
std::optional<PNGImage> decodePNG(ByteView png, const PNGLimits& limits = {});

// Eight-bit RGBA with straight alpha; nothing for an empty or inconsistent
// image (rgba must hold width x height x 4 bytes) or a libpng failure.
std::optional<Bytes> encodePNG(const PNGImage& image);

} // namespace Platform::Image
