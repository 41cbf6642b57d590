#pragma once
#include "Platform/Core/ByteTypes.h"
#include <cstring>

namespace Platform {

// Lower-case hexadecimal.
std::string hexString(ByteView bytes);
std::optional<Bytes> fromHex(std::string_view hex);

// Standard Base64 (RFC 4648, "+" "/", padded, no line breaks).
std::string base64Encode(ByteView bytes);
// Strict: wrong alphabet, length or padding gives nothing.
std::optional<Bytes> base64Decode(std::string_view text);

// Big-endian integer access for the binary wire formats.
inline void appendBE16(Bytes& out, std::uint16_t v) { out.push_back(v >> 8); out.push_back(v & 0xff); }
inline void appendBE32(Bytes& out, std::uint32_t v) { for (int s = 24; s >= 0; s -= 8) out.push_back((v >> s) & 0xff); }
inline void appendBE64(Bytes& out, std::uint64_t v) { for (int s = 56; s >= 0; s -= 8) out.push_back((v >> s) & 0xff); }
inline std::uint16_t readBE16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t readBE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint64_t readBE64(const std::uint8_t* p) {
    return std::uint64_t(readBE32(p)) << 32 | readBE32(p + 4);
}

// dst[i] ^= src[i] over n bytes, a word at a time: the framings' parity
// runs over every byte of every video frame.
inline void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

} // namespace Platform
