#pragma once
#include "Platform/Image/PNGImage.h"
#include <cstddef>
#include <cstdint>
#include <optional>

// JPEG decoding and encoding, Exif orientation and thumbnails, for pictures
// read from files that outside settings name: sizes are checked on the
// header before any pixel is decoded, and every library failure returns.
namespace Platform::Image {

// Eight-bit RGBA, rows top to bottom, no padding (the PNG codec's record).
using RGBAImage = PNGImage;

struct PictureLimits {
    std::size_t maxBytes = std::size_t(64) << 20;
    std::uint32_t maxSide = 16'384;
    std::uint64_t maxPixels = 100'000'000;
};

struct DecodedJPEG {
    RGBAImage image;
    int orientation = 1; // Exif orientation 1...8; 1 without a usable tag
};

// minimumLongSide: decode DCT-scaled to the smallest eighth whose longer
// side is still at least this (0, or a smaller picture: full size).
std::optional<DecodedJPEG> decodeJPEG(ByteView jpeg, const PictureLimits& limits = {},
                                      std::uint32_t minimumLongSide = 0);

// The orientation tag of an APP1 payload ("Exif\0\0" and a TIFF block);
// 1 when there is none or it is out of range.
int exifOrientation(ByteView app1Payload);

// The pixels turned so the picture stands as the orientation tag asks.
RGBAImage applyOrientation(const RGBAImage& image, int orientation);

// Box-filtered so the longer side is at most maxLongSide; never enlarged.
RGBAImage scaledToFit(const RGBAImage& image, std::uint32_t maxLongSide);

// Baseline JPEG at quality 1...100 with the encoder's usual JFIF header;
// alpha is composed over black. Nothing for an inconsistent image.
std::optional<Bytes> encodeJPEG(const RGBAImage& image, int quality);

// A JPEG or PNG file's bytes (told apart by signature) as an upright picture
// whose longer side is at most maxLongSide. Nothing for anything else, a
// picture over the limits, or one that does not decode.
std::optional<RGBAImage> thumbnail(ByteView file, std::uint32_t maxLongSide, const PictureLimits& limits = {});

} // namespace Platform::Image
