/*
 * Paints numbered test frames into one reused buffer and reads the number back from a decoded
 * picture. The constructor computes the background once; render copies it, then draws the window
 * and, last, the number blocks, so nothing covers them. readNumber needs only pixels and their
 * layout, and relies on the same block size and bit order as render.
 */
#include "testing/SyntheticDesktop.h"
#include <algorithm>
#include <cstring>

namespace Testing {

// Small sizes are raised to 512 by 64, so that 32 blocks of 16 pixels fit side by side; callers
// must therefore ask width() and height() for the real size.
SyntheticDesktop::SyntheticDesktop(int width, int height)
    : width_(std::max(width, 32 * blockSize)), height_(std::max(height, 4 * blockSize)),
      background_(std::size_t(width_) * std::size_t(height_) * 4), pixels_(background_.size()) {
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            auto* p = &background_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 4];
            p[0] = std::uint8_t(96 + 64 * x / width_);  // B
            p[1] = std::uint8_t(64 + 96 * y / height_); // G
            p[2] = std::uint8_t(40);                    // R
            p[3] = 255;
        }
}

const std::uint8_t* SyntheticDesktop::render(std::uint32_t number) {
    std::memcpy(pixels_.data(), background_.data(), pixels_.size());
    // A window that moves 8 pixels a frame and wraps around.
    int w = width_ / 3, h = height_ / 3;
    // At the smallest width, 512, the window is 170 wide and has 342 positions: frame 42 puts it
    // at 336, frame 43 at 344 % 342 = 2.
    int x0 = int((number * 8u) % std::uint32_t(std::max(1, width_ - w)));
    int y0 = height_ / 3;
    for (int y = y0; y < y0 + h && y < height_; ++y) {
        auto* row = &pixels_[std::size_t(y) * std::size_t(stride())];
        for (int x = x0; x < x0 + w; ++x) {
            auto* p = row + std::size_t(x) * 4;
            bool title = y < y0 + 24;
            p[0] = title ? 200 : 235;
            p[1] = title ? 120 : 235;
            p[2] = title ? 60 : 235;
        }
    }
    // The frame number, most significant bit first, in the top row of blocks.
    for (int bit = 0; bit < 32; ++bit) {
        std::uint8_t v = (number >> (31 - bit)) & 1u ? 255 : 0;
        for (int y = 0; y < blockSize; ++y) {
            auto* p = &pixels_[std::size_t(y) * std::size_t(stride()) + std::size_t(bit * blockSize) * 4];
            for (int x = 0; x < blockSize; ++x, p += 4) p[0] = p[1] = p[2] = v;
        }
    }
    return pixels_.data();
}

std::optional<std::uint32_t> SyntheticDesktop::readNumber(const std::uint8_t* bgra, int width, int height, int stride) {
    if (!bgra || width < 32 * blockSize || height < blockSize) return std::nullopt;
    std::uint32_t number = 0;
    for (int bit = 0; bit < 32; ++bit) {
        // The block's centre, away from edges the codec blurs.
        int sum = 0;
        // Only the inner 8 by 8 pixels of each 16 by 16 block are averaged.
        for (int y = 4; y < blockSize - 4; ++y)
            for (int x = 4; x < blockSize - 4; ++x) {
                const auto* p = bgra + std::size_t(y) * std::size_t(stride) + std::size_t(bit * blockSize + x) * 4;
                sum += (p[0] + p[1] + p[2]) / 3;
            }
        int mean = sum / ((blockSize - 8) * (blockSize - 8));
        // A mean up to 90 reads as 0 and one from 165 as 1. Anything between makes the whole
        // number unreadable, since one wrong bit would give a different frame.
        if (mean > 90 && mean < 165) return std::nullopt;
        number = (number << 1) | (mean >= 165 ? 1u : 0u);
    }
    return number;
}

} // namespace Testing
