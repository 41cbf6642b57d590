#pragma once
// Builds pictures and JPEG pieces for tests.
#include "Platform/Image/JPEGImage.h"
#include <cstdint>
#include <string>

namespace Platform::Image::Testing {

// Left half one colour, right half another (0xRRGGBB), opaque.
inline RGBAImage twoHalves(std::uint32_t width, std::uint32_t height, std::uint32_t left, std::uint32_t right) {
    RGBAImage image{width, height, Bytes(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t c = x < width / 2 ? left : right;
            std::uint8_t* p = image.rgba.data() + (std::size_t(y) * width + x) * 4;
            p[0] = std::uint8_t(c >> 16);
            p[1] = std::uint8_t(c >> 8);
            p[2] = std::uint8_t(c);
            p[3] = 0xFF;
        }
    }
    return image;
}

// An APP1 segment (marker included) whose Exif block holds one orientation tag.
inline Bytes exifOrientationSegment(int orientation, bool bigEndian = true) {
    Bytes tiff;
    auto u16 = [&](unsigned v) {
        if (bigEndian) tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    auto u32 = [&](std::uint32_t v) {
        if (bigEndian) { u16(v >> 16); u16(v & 0xFFFF); }
        else { u16(v & 0xFFFF); u16(v >> 16); }
    };
    tiff.insert(tiff.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'} : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(42);
    u32(8);           // first directory
    u16(1);           // one entry
    u16(0x0112);      // orientation
    u16(3);           // SHORT
    u32(1);           // one value
    u16(unsigned(orientation));
    u16(0);           // padding of the value field
    u32(0);           // no next directory
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    Bytes segment = {0xFF, 0xE1, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

inline Bytes insertedAfterStart(const Bytes& jpeg, const Bytes& segment) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The frame header's size replaced (baseline frame, FF C0).
inline Bytes withFrameSize(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width);
            break;
        }
    }
    return jpeg;
}

// The 0xRRGGBB colour at a point.
inline std::uint32_t colourAt(const RGBAImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

// Whether two colours are within a JPEG's error of each other.
inline bool near(std::uint32_t a, std::uint32_t b, int tolerance = 40) {
    for (int shift : {16, 8, 0}) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

} // namespace Platform::Image::Testing
