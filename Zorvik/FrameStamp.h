#pragma once
// A machine-readable stamp drawn into the top of a picture: three rows of 64
// black or white blocks, each block 1/64 of the picture's width, so that it
// reads back at any scale from a decoded frame. The test desktop draws it;
// the viewer's session check reads it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace Zorvik::FrameStamp {

constexpr int columns = 64;
constexpr int rows = 3;
constexpr std::uint8_t magic = 0xA5;
constexpr int pointerUnits = 10000;

// Flags the test desktop sets.
constexpr std::uint8_t clipboardReceived = 1; // the viewer's clipboard text reached this desktop

struct Stamp {
    std::uint32_t frame = 0;
    std::uint64_t wallMS = 0; // 48 bits: milliseconds since 1970 when the frame was drawn
    // The last pointer position, in pointerUnits across the screen shown (its
    // pixel size may differ from the picture's, and a mode switch changes it).
    std::uint16_t pointerX = 0, pointerY = 0;
    std::uint16_t typedCount = 0;  // characters typed into the desktop
    std::uint16_t inputCount = 0;  // pointer and key events received
    std::uint8_t flags = 0;
    bool operator==(const Stamp&) const = default;
};

inline std::uint32_t check(const Stamp& s) {
    std::uint32_t h = 2166136261u;
    auto mix = [&h](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= std::uint8_t(v >> (8 * i));
            h *= 16777619u;
        }
    };
    mix(s.frame, 4);
    mix(s.wallMS, 6);
    mix(s.pointerX, 2);
    mix(s.pointerY, 2);
    mix(s.typedCount, 2);
    mix(s.inputCount, 2);
    mix(s.flags, 1);
    return h;
}

// The 64 bits of each row, most significant bit leftmost.
inline std::array<std::uint64_t, rows> bits(const Stamp& s) {
    const std::uint64_t wall = s.wallMS & 0xFFFF'FFFF'FFFFull;
    return {(std::uint64_t(magic) << 56) | (std::uint64_t(s.frame) << 24) | (std::uint64_t(s.flags) << 16) | s.inputCount,
            (wall << 16) | s.typedCount,
            (std::uint64_t(s.pointerX) << 48) | (std::uint64_t(s.pointerY) << 32) | check(s)};
}

// Side of one block in pixels for a picture this wide.
inline int blockSize(int width) { return width / columns; }

// Draws into 32-bit pixels (any channel order: black or white only).
inline void draw(std::uint8_t* pixels, int width, int height, int stride, const Stamp& s) {
    const int b = blockSize(width);
    if (b < 1 || b * rows > height) return;
    const auto rowBits = bits(s);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const bool one = (rowBits[r] >> (63 - c)) & 1;
            const std::uint8_t v = one ? 255 : 0;
            for (int y = r * b; y < (r + 1) * b; ++y) {
                std::uint8_t* p = pixels + std::size_t(y) * stride + std::size_t(c) * b * 4;
                for (int x = 0; x < b; ++x, p += 4) p[0] = p[1] = p[2] = v, p[3] = 255;
            }
        }
}

// Reads a stamp through a brightness probe (0-255 at a pixel of a picture
// `width` wide); none when the magic or the check does not match.
inline std::optional<Stamp> read(int width, int height, const std::function<int(int x, int y)>& brightness) {
    const double b = double(width) / columns;
    if (b < 2 || b * rows > height) return std::nullopt;
    std::array<std::uint64_t, rows> rowBits{};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int x = int((c + 0.5) * b), y = int((r + 0.5) * b);
            rowBits[r] = (rowBits[r] << 1) | (brightness(x, y) >= 128 ? 1u : 0u);
        }
    if ((rowBits[0] >> 56) != magic) return std::nullopt;
    Stamp s;
    s.frame = std::uint32_t(rowBits[0] >> 24);
    s.flags = std::uint8_t(rowBits[0] >> 16);
    s.inputCount = std::uint16_t(rowBits[0]);
    s.wallMS = rowBits[1] >> 16;
    s.typedCount = std::uint16_t(rowBits[1]);
    s.pointerX = std::uint16_t(rowBits[2] >> 48);
    s.pointerY = std::uint16_t(rowBits[2] >> 32);
    if (std::uint32_t(rowBits[2]) != check(s)) return std::nullopt;
    return s;
}

} // namespace Zorvik::FrameStamp
