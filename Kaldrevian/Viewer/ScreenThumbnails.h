#pragma once
#include "Platform/Image/JPEGImage.h"
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Platform::Video {
class PixelBuffer;
}

// Small pictures of the account's Macs as their screens looked in the last
// session: made from a shown frame, kept as JPEG files in a private cache folder.
namespace Kaldrevian {

struct ScreenThumbnail {
    Platform::Image::RGBAImage image;
    double savedAt = 0; // seconds since 1970: when saved, or the file's modification time
};

class ScreenThumbnailStore {
public:
    explicit ScreenThumbnailStore(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // root / (lower-case SHA-256 of "<owner>:<device id>") + ".jpg".
    std::filesystem::path fileURL(const std::string& owner, const std::string& deviceID) const;
    // Stores a picture with content (folder 0700, file written atomically,
    // 0600); none when any step fails.
    std::optional<ScreenThumbnail> save(const Platform::Image::RGBAImage& image, const std::string& owner,
                                        const std::string& deviceID) const;
    // The stored picture when it reads, decodes and has content.
    std::optional<ScreenThumbnail> load(const std::string& owner, const std::string& deviceID) const;
    void remove(const std::string& owner, const std::string& deviceID) const;
    // Deletes the stored pictures and then the folder when it is empty, only
    // where the root is an absolute folder of this user strictly inside the
    // user's cache folder, reached without a symbolic link; files with other
    // names stay. Errors are ignored.
    void removeAll() const;

private:
    std::filesystem::path root_;
};

namespace ScreenThumbnails {
inline constexpr int jpegQuality = 88;
inline constexpr std::uint32_t convertedLongSide = 2048, storedLongSide = 1024;

// Any colour component above 8 in the picture drawn at 64 x 40.
bool hasContent(const Platform::Image::RGBAImage& image);
// At most 1024 on the longer side, box-filtered; never enlarged.
Platform::Image::RGBAImage scaled(const Platform::Image::RGBAImage& image);

struct I420View {
    int width = 0, height = 0;
    const std::uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int yStride = 0, uStride = 0, vStride = 0;
    int chromaStep = 1; // 2 for NV12's interleaved chroma (v = u + 1)
};
// Nearest samples at most 2048 on the longer side, BT.601 limited range in
// 8-bit fixed point, then scaled; none for an empty frame.
std::optional<Platform::Image::RGBAImage> fromI420(const I420View& frame);
// The exact colour of one sample: R, G, B.
std::array<std::uint8_t, 3> bt601(int y, int u, int v);
// A BGRA frame (rows of `stride` bytes) at full size, then scaled.
std::optional<Platform::Image::RGBAImage> fromBGRA(int width, int height, const std::uint8_t* bgra, int stride);
// A held frame as a stored-size picture: BGRA and I444 at full size (I444
// converted to BGRA first), I420 and NV12 through fromI420.
std::optional<Platform::Image::RGBAImage> thumbnailImage(const Platform::Video::PixelBuffer& frame);
} // namespace ScreenThumbnails

} // namespace Kaldrevian
