#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Platform::Video {

// bgra: one plane, bytes B, G, R, A (libyuv calls this ARGB).
// i420/i444: three planes Y, U, V. nv12: Y and interleaved UV.
enum class PixelFormat { bgra, i420, i444, nv12 };
// The sample range of a YUV picture: video (16-235 luma) or full (0-255).
enum class ColorRange { video, full };

// A picture in memory. Held by shared pointer and never copied on the way
// through the encoder.
class PixelBuffer {
public:
    // Nothing for a size below 1 or above 16384 on either side, or odd 4:2:0 sizes.
    static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);
    // Planes that live in someone else's memory, kept alive by `owner` for as
    // long as the picture is held: no pixels are copied. Nothing for a size that
    // create() refuses or a plane count that does not fit the format.
    struct ExternalPlane {
        const std::uint8_t* data = nullptr;
        int stride = 0;
        int height = 0;
    };
    static std::shared_ptr<PixelBuffer> wrap(PixelFormat format, int width, int height, std::vector<ExternalPlane> planes,
                                             std::shared_ptr<const void> owner);
    // Whether the planes are someone else's memory (wrap).
    bool wrapsExternalMemory() const { return !external_.empty(); }

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return static_cast<int>(planes_.size()); }
    // A wrapped picture's planes are read-only by contract (it is handed on as const).
    std::uint8_t* plane(int index) {
        return external_.empty() ? data_.data() + planes_[index].offset : const_cast<std::uint8_t*>(external_[index]);
    }
    const std::uint8_t* plane(int index) const {
        return external_.empty() ? data_.data() + planes_[index].offset : external_[index];
    }
    int stride(int index) const { return planes_[index].stride; }
    int planeHeight(int index) const { return planes_[index].height; }
    // Video range unless set: the range the samples are in (YUV formats).
    ColorRange range() const { return range_; }
    void setRange(ColorRange range) { range_ = range; }
    // Fills every plane with one value per plane (missing values repeat the last).
    void fill(std::initializer_list<std::uint8_t> values);

private:
    struct Plane {
        std::size_t offset;
        int stride;
        int height;
    };
    PixelBuffer() = default;
    PixelFormat format_ = PixelFormat::bgra;
    int width_ = 0, height_ = 0;
    ColorRange range_ = ColorRange::video;
    std::vector<Plane> planes_;
    std::vector<std::uint8_t> data_;
    std::vector<const std::uint8_t*> external_;
    std::shared_ptr<const void> owner_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// Pixel conversions through libyuv (BT.601). Supported:
// bgra -> i420, i444, nv12; i420 -> bgra, i444; i444 -> bgra, i420; nv12 -> i420, bgra.
// From BGRA the result is video range (and the destination says so); to BGRA
// the source's range is honoured; between YUV formats the range carries over.
// Sizes must match; false for an unsupported pair.
bool convertPixels(const PixelBuffer& source, PixelBuffer& destination);

} // namespace Platform::Video
