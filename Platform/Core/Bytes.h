#pragma once
#include "Platform/Core/ByteTypes.h"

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

} // namespace Platform
