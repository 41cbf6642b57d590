/*
 * Makes, prints and reads 16-byte identifiers. Random bytes come from Crypto and are then stamped
 * with the version and variant bits. Printing and parsing share one layout, so printed text parses
 * back to the same bytes.
 */
#include "Platform/Core/UUID.h"
#include "Platform/Core/Crypto.h"

namespace Platform {

UUID UUID::random() {
    std::array<std::uint8_t, 16> b{};
    auto r = Crypto::randomBytes(16);
    std::copy(r.begin(), r.end(), b.begin());
    // The high four bits become 4, the version: 0xAB turns into 0x4B.
    b[6] = (b[6] & 0x0f) | 0x40;
    // The top two bits become binary 10, the variant: 0xFF turns into 0xBF.
    b[8] = (b[8] & 0x3f) | 0x80;
    return UUID(b);
}

bool UUID::isNil() const {
    for (auto x : bytes_) if (x) return false;
    return true;
}

std::string UUID::uuidString() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 15]);
    }
    return out;
}

std::optional<UUID> UUID::parse(std::string_view t) {
    if (t.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    int n = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto hv = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // Hex groups have even lengths, so a pair starting here never straddles a hyphen or the
        // end.
        int hi = hv(t[i]), lo = hv(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[n++] = std::uint8_t(hi << 4 | lo);
        i += 2;
    }
    return UUID(b);
}

} // namespace Platform
