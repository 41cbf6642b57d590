#include "Kaldrevian/Viewer/ScreenThumbnails.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Video/PixelBuffer.h"
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace fs = std::filesystem;
using Platform::Image::RGBAImage;

namespace {

constexpr std::size_t kMaxStoredBytes = 16u << 20;

bool isPictureName(const std::string& name) {
    if (name.size() != 68 || name.compare(64, 4, ".jpg") != 0) return false;
    return std::all_of(name.begin(), name.begin() + 64, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

fs::path ScreenThumbnailStore::fileURL(const std::string& owner, const std::string& deviceID) const {
    const std::string key = owner + ":" + deviceID;
    return root_ / (Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(key))) + ".jpg");
}

std::optional<ScreenThumbnail> ScreenThumbnailStore::save(const RGBAImage& image, const std::string& owner,
                                                          const std::string& deviceID) const {
    if (!ScreenThumbnails::hasContent(image)) return std::nullopt;
    auto jpeg = Platform::Image::encodeJPEG(image, ScreenThumbnails::jpegQuality);
    if (!jpeg) return std::nullopt;
    try {
        // The cache folder is not backed up by convention: there is no flag to set here.
        Platform::Files::ensurePrivateDirectory(root_);
        Platform::Files::writeFileAtomically(fileURL(owner, deviceID), *jpeg, 0600);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return ScreenThumbnail{image, Platform::wallSecondsSince1970()};
}

std::optional<ScreenThumbnail> ScreenThumbnailStore::load(const std::string& owner, const std::string& deviceID) const {
    const auto file = fileURL(owner, deviceID);
    std::optional<Platform::Bytes> bytes;
    try {
        bytes = Platform::Files::readPrivateFile(file, kMaxStoredBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    auto decoded = Platform::Image::decodeJPEG(*bytes);
    if (!decoded || !ScreenThumbnails::hasContent(decoded->image)) return std::nullopt;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return ScreenThumbnail{std::move(decoded->image), double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

void ScreenThumbnailStore::remove(const std::string& owner, const std::string& deviceID) const {
    std::error_code ec;
    fs::remove(fileURL(owner, deviceID), ec);
}

void ScreenThumbnailStore::removeAll() const {
    // The root comes from the environment: delete nothing unless it is a
    // folder of ours strictly inside our own cache folder.
    if (!root_.is_absolute()) return;
    const fs::path root = root_.lexically_normal();
    const fs::path cache = Platform::Files::cacheHome().lexically_normal();
    if (root == "/" || root == cache || !cache.is_absolute()) return;
    const auto rel = root.lexically_relative(cache);
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return;
    // No symbolic link anywhere from the cache folder down.
    fs::path walk = cache;
    for (const auto& part : rel) {
        walk /= part;
        struct stat st{};
        if (::lstat(walk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && isPictureName(name)) fs::remove(entry.path(), ec);
    }
    fs::remove(root, ec); // only when nothing else is left
}

namespace ScreenThumbnails {

bool hasContent(const RGBAImage& image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4) return false;
    // Medium interpolation at 64 x 40: each cell is the average of its area.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            const std::uint32_t x0 = std::uint32_t(std::uint64_t(x) * image.width / 64);
            const std::uint32_t x1 = std::max(x0 + 1, std::uint32_t(std::uint64_t(x + 1) * image.width / 64));
            const std::uint32_t y0 = std::uint32_t(std::uint64_t(y) * image.height / 40);
            const std::uint32_t y1 = std::max(y0 + 1, std::uint32_t(std::uint64_t(y + 1) * image.height / 40));
            std::uint64_t sum[3] = {0, 0, 0}, n = 0;
            for (std::uint32_t sy = y0; sy < std::min(y1, image.height); ++sy)
                for (std::uint32_t sx = x0; sx < std::min(x1, image.width); ++sx) {
                    const std::uint8_t* p = &image.rgba[(std::size_t(sy) * image.width + sx) * 4];
                    for (int c = 0; c < 3; ++c) sum[c] += p[c];
                    ++n;
                }
            if (!n) continue;
            for (int c = 0; c < 3; ++c)
                if ((sum[c] + n / 2) / n > 8) return true;
        }
    return false;
}

RGBAImage scaled(const RGBAImage& image) { return Platform::Image::scaledToFit(image, storedLongSide); }

std::array<std::uint8_t, 3> bt601(int y, int u, int v) {
    const int c = 298 * (std::max(y, 16) - 16) + 128, d = u - 128, e = v - 128;
    auto clamp = [](int x) { return std::uint8_t(std::clamp(x >> 8, 0, 255)); };
    return {clamp(c + 409 * e), clamp(c - 100 * d - 208 * e), clamp(c + 516 * d)};
}

std::optional<RGBAImage> fromI420(const I420View& f) {
    if (f.width <= 0 || f.height <= 0 || !f.y || !f.u || !f.v) return std::nullopt;
    const double s = std::min(double(convertedLongSide) / std::max(f.width, f.height), 1.0);
    const int w = std::max(1, int(std::floor(f.width * s))), h = std::max(1, int(std::floor(f.height * s)));
    RGBAImage out;
    out.width = std::uint32_t(w);
    out.height = std::uint32_t(h);
    out.rgba.resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const int sy = int(std::int64_t(y) * f.height / h);
        for (int x = 0; x < w; ++x) {
            const int sx = int(std::int64_t(x) * f.width / w);
            const std::size_t cx = std::size_t(sx / 2) * std::size_t(f.chromaStep);
            const auto rgb = bt601(f.y[std::size_t(sy) * f.yStride + sx], f.u[std::size_t(sy / 2) * f.uStride + cx],
                                   f.v[std::size_t(sy / 2) * f.vStride + cx]);
            std::uint8_t* p = &out.rgba[(std::size_t(y) * w + x) * 4];
            p[0] = rgb[0];
            p[1] = rgb[1];
            p[2] = rgb[2];
            p[3] = 255;
        }
    }
    return scaled(out);
}

std::optional<RGBAImage> fromBGRA(int width, int height, const std::uint8_t* bgra, int stride) {
    if (width <= 0 || height <= 0 || !bgra || stride < width * 4) return std::nullopt;
    RGBAImage out;
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    out.rgba.resize(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* s = bgra + std::size_t(y) * stride + std::size_t(x) * 4;
            std::uint8_t* d = &out.rgba[(std::size_t(y) * width + x) * 4];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255; // captured frames carry no alpha
        }
    return scaled(out);
}

std::optional<RGBAImage> thumbnailImage(const Platform::Video::PixelBuffer& frame) {
    using Platform::Video::PixelFormat;
    const int w = frame.width(), h = frame.height();
    switch (frame.format()) {
    case PixelFormat::bgra:
        return fromBGRA(w, h, frame.plane(0), frame.stride(0));
    case PixelFormat::i444: {
        auto bgra = Platform::Video::PixelBuffer::create(PixelFormat::bgra, w, h);
        if (!bgra || !Platform::Video::convertPixels(frame, *bgra)) return std::nullopt;
        return fromBGRA(w, h, bgra->plane(0), bgra->stride(0));
    }
    case PixelFormat::i420:
        return fromI420({w, h, frame.plane(0), frame.plane(1), frame.plane(2), frame.stride(0), frame.stride(1),
                         frame.stride(2), 1});
    case PixelFormat::nv12:
        return fromI420({w, h, frame.plane(0), frame.plane(1), frame.plane(1) + 1, frame.stride(0), frame.stride(1),
                         frame.stride(1), 2});
    }
    return std::nullopt;
}

} // namespace ScreenThumbnails

} // namespace Kaldrevian
