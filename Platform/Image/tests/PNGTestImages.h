/*
 * Writes PNG files byte by byte without libpng or zlib, so decoder tests have an independent
 * source. makePNG lays out filtered rows, wraps them in stored deflate blocks with an Adler-32
 * sum, and passes each part to appendChunk, which adds the length and CRC.
 */
#pragma once
// Builds small PNG files for tests: RGBA8, stored (uncompressed) deflate.
#include "Platform/Core/Bytes.h"
#include <cstdint>
#include <string_view>

namespace Platform::Image::Testing {

// Bitwise CRC-32, low bit first. 0u - (crc & 1u) is all ones or zero, so the polynomial is applied
// only when a one is shifted out.
inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void appendChunk(Bytes& out, std::string_view type, const Bytes& data) {
    appendBE32(out, std::uint32_t(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the type and the data but not the length.
    appendBE32(out, crc32(body.data(), body.size()));
}

// A width x height picture; the header may announce another size than the
// pixel data holds (declaredWidth/Height), to build lying files.
inline Bytes makePNG(std::uint32_t width, std::uint32_t height, std::uint32_t declaredWidth = 0, std::uint32_t declaredHeight = 0) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    appendBE32(ihdr, declaredWidth ? declaredWidth : width);
    appendBE32(ihdr, declaredHeight ? declaredHeight : height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    appendChunk(out, "IHDR", ihdr);

    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        for (std::uint32_t x = 0; x < width; ++x) raw.insert(raw.end(), {std::uint8_t(x), std::uint8_t(y), 0x80, 0xFF});
    }
    Bytes z = {0x78, 0x01};
    std::size_t pos = 0;
    // A stored block's length has 16 bits, so 192 x 192 (147,648 raw bytes) splits into 65535,
    // 65535 and 16578. The length and its complement go low byte first.
    do {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(n & 0xFF);
        z.push_back(n >> 8);
        z.push_back(~n & 0xFF);
        z.push_back((~n >> 8) & 0xFF);
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the raw rows, not of the blocks. A 1 x 1 picture (0, 0, 0, 0x80, 0xFF) gives a =
    // 384 and b = 516, stored as 0x02040180.
    std::uint32_t a = 1, b = 0;
    for (auto c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    appendBE32(z, b << 16 | a);
    appendChunk(out, "IDAT", z);
    appendChunk(out, "IEND", {});
    return out;
}

} // namespace Platform::Image::Testing
