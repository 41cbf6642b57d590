#include "Kaldrevian/Protocol/NetworkAddress.h"
#include <atomic>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {
namespace {

// Four canonical decimal octets ("010" and "+1" are not canonical).
std::optional<std::array<int, 4>> canonicalIPv4(std::string_view text) {
    std::array<int, 4> octets{};
    size_t part = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') continue;
        if (part == 4) return std::nullopt;
        std::string_view p = text.substr(start, i - start);
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return std::nullopt;
        octets[part++] = v;
        start = i + 1;
    }
    if (part != 4) return std::nullopt;
    return octets;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    if (text.size() > 39) return std::nullopt;
    std::string s(text);
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

} // namespace

std::optional<std::uint32_t> parseCanonicalIPv4(std::string_view text) {
    auto o = canonicalIPv4(text);
    if (!o) return std::nullopt;
    return std::uint32_t((*o)[0]) << 24 | std::uint32_t((*o)[1]) << 16 | std::uint32_t((*o)[2]) << 8 | std::uint32_t((*o)[3]);
}

bool isLocalNetworkAddress(std::string_view text) {
    if (auto o = canonicalIPv4(text)) {
        auto [a, b, c, d] = *o;
        (void)c;
        (void)d;
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
    }
    std::string lower(text);
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if (lower.size() > 39) return false;
    if (lower.rfind("fc", 0) != 0 && lower.rfind("fd", 0) != 0) return false;
    return parseIPv6(lower).has_value();
}

bool isPublicAddress(std::string_view text) {
    if (auto o = canonicalIPv4(text)) {
        auto [a, b, c, d] = *o;
        (void)d;
        if (a == 0 || a > 223) return false;
        if (a == 10 || a == 127) return false;
        if (a == 100 && b >= 64 && b <= 127) return false;
        if (a == 169 && b == 254) return false;
        if (a == 172 && b >= 16 && b <= 31) return false;
        // Only 192.0.0.0/24 and 192.0.2.0/24 are special inside 192.0/16.
        if (a == 192 && (b == 168 || (b == 0 && (c == 0 || c == 2)) || (b == 88 && c == 99))) return false;
        if (a == 198 && (b == 18 || b == 19 || (b == 51 && c == 100))) return false;
        if (a == 203 && b == 0 && c == 113) return false;
        return true;
    }
    auto v6 = parseIPv6(text);
    if (!v6) return false;
    const auto& x = *v6;
    if ((x[0] & 0xE0) != 0x20) return false;
    if (x[0] == 0x20 && x[1] == 0x02) return false;
    if (x[0] == 0x20 && x[1] == 0x01 && x[2] == 0 && x[3] == 0) return false;
    if (x[0] == 0x20 && x[1] == 0x01 && x[2] == 0x0D && x[3] == 0xB8) return false;
    return true;
}

bool isDirectICECandidateLine(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 8) return false;
    if (fields[0].rfind("candidate:", 0) != 0) return false;
    for (size_t k = 0; k < fields.size(); ++k) {
        if (fields[k] != "typ") continue;
        if (k + 1 == fields.size()) return false;
        auto t = fields[k + 1];
        return t == "host" || t == "srflx" || t == "prflx";
    }
    return false;
}

bool sdpHasOnlyDirectCandidates(std::string_view sdp) {
    // Line breaks: CR, LF, VT, FF, NEL (U+0085), LS (U+2028), PS (U+2029).
    size_t start = 0, i = 0;
    auto check = [&](std::string_view l) {
        if (l.rfind("a=candidate:", 0) != 0) return true;
        return isDirectICECandidateLine(l.substr(2));
    };
    while (i < sdp.size()) {
        size_t breakLen = 0;
        unsigned char c = static_cast<unsigned char>(sdp[i]);
        if (c == '\r' || c == '\n' || c == '\v' || c == '\f') breakLen = 1;
        else if (c == 0xC2 && i + 1 < sdp.size() && static_cast<unsigned char>(sdp[i + 1]) == 0x85) breakLen = 2;
        else if (c == 0xE2 && i + 2 < sdp.size() && static_cast<unsigned char>(sdp[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(sdp[i + 2]) == 0xA8 || static_cast<unsigned char>(sdp[i + 2]) == 0xA9))
            breakLen = 3;
        if (breakLen) {
            if (i > start && !check(sdp.substr(start, i - start))) return false;
            i += breakLen;
            start = i;
        } else {
            ++i;
        }
    }
    if (sdp.size() > start && !check(sdp.substr(start))) return false;
    return true;
}

namespace {
std::atomic<DirectAddressScope> scope{DirectAddressScope::standard};
}

void setDirectAddressScope(DirectAddressScope value) { scope.store(value); }
DirectAddressScope directAddressScope() { return scope.load(); }

bool isLoopbackIPv4(std::string_view text) {
    auto v4 = parseCanonicalIPv4(text);
    return v4 && (*v4 >> 24) == 127;
}

bool isDirectPrivateAddress(std::string_view text) {
    if (isPrivateNetworkAddress(text)) return true;
    return directAddressScope() == DirectAddressScope::loopback && isLoopbackIPv4(text);
}

bool isDirectDialable(std::string_view text) {
    return directAddressScope() == DirectAddressScope::standard || isLoopbackIPv4(text);
}

} // namespace Kaldrevian
