// The publisher's thumbnail: file URL, picture, JPEG, metadata stripped.
#include "Kaldrevian/Capture/MacWallpaperPublisher.h"
#include "Platform/Core/SecureFile.h"

#include <cctype>
#include <cmath>

namespace Kaldrevian {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::optional<std::filesystem::path> MacWallpaperPublisher::filePath(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    }
    const size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos) return std::nullopt;
    std::string host = url.substr(scheme.size(), slash - scheme.size());
    for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string decoded;
    for (size_t i = slash; i < url.size(); ++i) {
        const char c = url[i];
        // A bare query or fragment mark is refused rather than cut off; a file name holding one
        // must escape it, as in "%3F".
        if (c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '%') {
            decoded += c;
            continue;
        }
        // Both digits must lie inside the string, so a URL ending in "%4" is refused.
        if (i + 2 >= url.size()) return std::nullopt;
        const int hi = hexValue(url[i + 1]), lo = hexValue(url[i + 2]);
        // "%00" is refused because a zero byte would end the path early in C file calls.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        decoded += char(hi * 16 + lo);
        i += 2;
    }
    return std::filesystem::path(decoded);
}

// Expects b to begin with the two-byte start marker, which is skipped unread and written anew.
MacWallpaperPublisher::Stripped MacWallpaperPublisher::stripMetadata(ByteView b) {
    Stripped out;
    out.bytes = {0xFF, 0xD8};
    const size_t n = b.size();
    size_t p = 2;
    for (;;) {
        // A segment header takes four bytes, two for the marker and two for the length.
        if (p + 4 > n || b[p] != 0xFF) {
            out.outcome = StripOutcome::qualityFailed;
            out.bytes.clear();
            return out;
        }
        const std::uint8_t m = b[p + 1];
        if (m == 0xDA) {
            // Entropy-coded data follows the scan header without segment lengths, so the rest is
            // copied whole.
            out.bytes.insert(out.bytes.end(), b.begin() + std::ptrdiff_t(p), b.end());
            out.outcome = StripOutcome::stripped;
            return out;
        }
        const size_t length = size_t(b[p + 2]) << 8 | b[p + 3];
        // The length counts its own two bytes but not the marker: at p = 2 a length of 16 ends at
        // 20.
        const size_t e = p + 2 + length;
        // Requiring at least 2 also moves p forward on every round, so the loop ends.
        if (length < 2 || e > n) {
            out.outcome = StripOutcome::malformed;
            out.bytes.clear();
            return out;
        }
        const bool metadata = m == 0xFE || (m >= 0xE0 && m <= 0xEF);
        if (!metadata) out.bytes.insert(out.bytes.end(), b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(e));
        p = e;
    }
}

std::optional<Bytes> MacWallpaperPublisher::encodeJPEG(const Platform::Image::RGBAImage& image, double quality) {
    // Rounded, not cut: 0.29 * 100 falls just below 29 in floating point and would become 28.
    return Platform::Image::encodeJPEG(image, int(std::lround(quality * 100)));
}

std::optional<Bytes> MacWallpaperPublisher::thumbnailJPEG(const std::string& url, const Encoder& encode) {
    auto path = filePath(url);
    if (!path || !path->is_absolute()) return std::nullopt;
    // The settings name the file: follow its links here, then open the
    // target itself, refusing anything but a regular file of bounded size.
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(*path, ec);
    if (ec) return std::nullopt;
    std::optional<Bytes> file;
    try {
        file = Platform::Files::readFile(resolved, maximumFileBytes);
    } catch (const Platform::Files::FileError&) {
        return std::nullopt;
    }
    if (!file) return std::nullopt;
    auto picture = Platform::Image::thumbnail(*file, maximumPixelSize, Platform::Image::PictureLimits{});
    if (!picture) return std::nullopt;

    // The lower quality is tried when the first result is too large, cannot be encoded or runs out
    // before its scan; a malformed one ends the search.
    for (double quality : {0.65, 0.4}) {
        auto encoded = encode ? encode(*picture, quality) : encodeJPEG(*picture, quality);
        if (!encoded) continue;
        auto stripped = stripMetadata(*encoded);
        if (stripped.outcome == StripOutcome::malformed) return std::nullopt;
        if (stripped.outcome == StripOutcome::qualityFailed) continue;
        // Measured after stripping, so metadata does not count towards the limit. The move is
        // written out because returning a member would copy it.
        if (stripped.bytes.size() <= maximumJPEGBytes) return std::move(stripped.bytes);
    }
    return std::nullopt;
}

} // namespace Kaldrevian
