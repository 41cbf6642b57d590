#pragma once
#include "Platform/Video/PixelBuffer.h"

#include <cstdint>

namespace Platform::Video {

// A desktop-like BGRA picture for tests and benchmarks: a still background with
// window bars and text-like stripes, and one moving square whose place depends on index.
inline std::shared_ptr<PixelBuffer> makeDesktopFrame(int width, int height, int index) {
    auto buffer = PixelBuffer::create(PixelFormat::bgra, width, height);
    if (!buffer) return nullptr;
    const int square = std::max(8, width / 10);
    const int sx = (index * 7) % std::max(1, width - square);
    const int sy = (index * 3) % std::max(1, height - square);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->stride(0);
        for (int x = 0; x < width; ++x) {
            std::uint8_t b = 200, g = 170, r = 120; // wallpaper
            if (y < height / 12) { b = 235; g = 235; r = 235; }                          // menu bar
            else if (x > width / 8 && x < width * 3 / 4 && y > height / 6 && y < height * 5 / 6) {
                b = g = r = 250;                                                          // window
                if ((y / 6) % 3 == 0 && (x / 4) % 5 != 0) { b = g = r = 30; }            // text
            }
            if (x >= sx && x < sx + square && y >= sy && y < sy + square) { b = 40; g = 60; r = 230; }
            row[4 * x + 0] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// Mean absolute difference of the luma planes of two same-size pictures.
inline double meanLumaDifference(const PixelBuffer& a, const PixelBuffer& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const int d = int(a.plane(0)[y * a.stride(0) + x]) - int(b.plane(0)[y * b.stride(0) + x]);
            sum += d < 0 ? -d : d;
        }
    return sum / (double(a.width()) * a.height());
}

} // namespace Platform::Video
