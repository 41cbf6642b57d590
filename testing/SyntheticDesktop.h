#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace Testing {

// A moving desktop in 32-bit BGRA: a gradient background, a window that
// slides across it, and the frame number written as 32 large black or white
// blocks along the top edge so that it survives lossy video coding.
class SyntheticDesktop {
public:
    SyntheticDesktop(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * 4; }
    // Paints frame `number` and returns its pixels (valid until the next call).
    const std::uint8_t* render(std::uint32_t number);
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

    // The frame number read back from decoded BGRA pixels, or none when the
    // blocks cannot be told apart.
    static std::optional<std::uint32_t> readNumber(const std::uint8_t* bgra, int width, int height, int stride);
    static constexpr int blockSize = 16;

private:
    int width_, height_;
    std::vector<std::uint8_t> background_;
    std::vector<std::uint8_t> pixels_;
};

} // namespace Testing
