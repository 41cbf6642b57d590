/*
 * Lays out, wraps, converts and scales pictures with libyuv. A picture is a list of plane records:
 * create() gives them offsets into one owned block, while wrap() stores outside pointers and holds
 * on to their owner, and plane() hides the difference from the conversion code. convertPixels()
 * and scalePixels() write into a destination the caller has already allocated, so the target
 * format and size come from that buffer. Refused input shows up as a null pointer, false or a
 * non-zero status.
 */
#include "Platform/Video/PixelBuffer.h"
#include "Platform/Video/PixelScaling.h"

#include <algorithm>
#include <cstring>
#include <libyuv.h>

namespace Platform::Video {

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
    // The upper bound also keeps row arithmetic well inside int: the widest BGRA row is 16384 * 4
    // = 65536 bytes.
    if (width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
    const bool subsampled = format == PixelFormat::i420 || format == PixelFormat::nv12;
    // Halving an odd side would drop a chroma column or row: 321 / 2 gives 160, which covers just
    // 320 pixels.
    if (subsampled && (width % 2 != 0 || height % 2 != 0)) return nullptr;
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    // Rounds up to a multiple of 32, so a 321-byte row gets a stride of 352 and a 64-byte row
    // stays at 64. Callers must step by stride(), not by width.
    auto align = [](int n) { return (n + 31) & ~31; };
    std::size_t offset = 0;
    // Appends a plane directly behind the previous one. For i420 at 64x48 the offsets are 0, 3072
    // and 3840, and the block ends at 4608 bytes.
    auto add = [&](int rowBytes, int rows) {
        const int stride = align(rowBytes);
        buffer->planes_.push_back({offset, stride, rows});
        offset += static_cast<std::size_t>(stride) * rows;
    };
    switch (format) {
    case PixelFormat::bgra: add(width * 4, height); break;
    case PixelFormat::i420: add(width, height); add(width / 2, height / 2); add(width / 2, height / 2); break;
    case PixelFormat::i444: add(width, height); add(width, height); add(width, height); break;
    case PixelFormat::nv12: add(width, height); add(width, height / 2); break;
    }
    buffer->data_.assign(offset, 0);
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(PixelFormat format, int width, int height, std::vector<ExternalPlane> planes,
                                              std::shared_ptr<const void> owner) {
    // A null owner is refused because nothing would then keep the outside memory alive while the
    // picture is held.
    if (width < 1 || height < 1 || width > 16384 || height > 16384 || !owner) return nullptr;
    const bool subsampled = format == PixelFormat::i420 || format == PixelFormat::nv12;
    if (subsampled && (width % 2 != 0 || height % 2 != 0)) return nullptr;
    struct Need {
        int rowBytes, rows;
    };
    // The smallest row length and row count each plane must offer, without the padding that
    // create() adds.
    std::vector<Need> needs;
    switch (format) {
    case PixelFormat::bgra: needs = {{width * 4, height}}; break;
    case PixelFormat::i420: needs = {{width, height}, {width / 2, height / 2}, {width / 2, height / 2}}; break;
    case PixelFormat::i444: needs = {{width, height}, {width, height}, {width, height}}; break;
    case PixelFormat::nv12: needs = {{width, height}, {width, height / 2}}; break;
    }
    if (planes.size() != needs.size()) return nullptr;
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const auto& p = planes[i];
        // A 1920-wide BGRA plane needs a stride of at least 7680. Larger strides and extra rows
        // are accepted; a negative stride, as used for bottom-up pictures, fails this test.
        if (!p.data || p.stride < needs[i].rowBytes || p.height < needs[i].rows) return nullptr;
        // The offset stays unused, since plane() reads external_ when it is filled. The row count
        // comes from the format, so surplus rows in the source stay out of sight.
        buffer->planes_.push_back({0, p.stride, needs[i].rows});
        buffer->external_.push_back(p.data);
    }
    buffer->owner_ = std::move(owner);
    return buffer;
}

// For i420, the values {16, 128} give video-range black: Y takes 16, U takes 128 and V repeats
// 128. An empty list writes zeros.
void PixelBuffer::fill(std::initializer_list<std::uint8_t> values) {
    std::uint8_t last = 0;
    auto it = values.begin();
    for (int i = 0; i < planeCount(); ++i) {
        if (it != values.end()) last = *it++;
        // Covers the whole stride, so the padding at the end of each row is overwritten too.
        std::memset(plane(i), last, static_cast<std::size_t>(stride(i)) * planeHeight(i));
    }
}

bool convertPixels(const PixelBuffer& s, PixelBuffer& d) {
    if (s.width() != d.width() || s.height() != d.height()) return false;
    const int w = s.width(), h = s.height();
    using F = PixelFormat;
    const bool full = s.range() == ColorRange::full;
    // Used just by the branches that write BGRA, where the matrix must match the source's range or
    // contrast shifts.
    const auto* matrix = full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    // Stays -1 when no branch matches, so an unsupported pair fails the same check as a libyuv
    // error.
    int r = -1;
    if (s.format() == F::bgra && d.format() == F::i420)
        r = libyuv::ARGBToI420(s.plane(0), s.stride(0), d.plane(0), d.stride(0), d.plane(1), d.stride(1),
                               d.plane(2), d.stride(2), w, h);
    else if (s.format() == F::bgra && d.format() == F::i444)
        r = libyuv::ARGBToI444(s.plane(0), s.stride(0), d.plane(0), d.stride(0), d.plane(1), d.stride(1),
                               d.plane(2), d.stride(2), w, h);
    else if (s.format() == F::bgra && d.format() == F::nv12)
        r = libyuv::ARGBToNV12(s.plane(0), s.stride(0), d.plane(0), d.stride(0), d.plane(1), d.stride(1), w, h);
    else if (s.format() == F::i420 && d.format() == F::bgra)
        r = libyuv::I420ToARGBMatrix(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.plane(2), s.stride(2),
                                     d.plane(0), d.stride(0), matrix, w, h);
    else if (s.format() == F::i420 && d.format() == F::i444)
        r = libyuv::I420ToI444(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.plane(2), s.stride(2),
                               d.plane(0), d.stride(0), d.plane(1), d.stride(1), d.plane(2), d.stride(2), w, h);
    else if (s.format() == F::i444 && d.format() == F::bgra)
        r = libyuv::I444ToARGBMatrix(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.plane(2), s.stride(2),
                                     d.plane(0), d.stride(0), matrix, w, h);
    else if (s.format() == F::i444 && d.format() == F::i420)
        r = libyuv::I444ToI420(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.plane(2), s.stride(2),
                               d.plane(0), d.stride(0), d.plane(1), d.stride(1), d.plane(2), d.stride(2), w, h);
    else if (s.format() == F::nv12 && d.format() == F::i420)
        r = libyuv::NV12ToI420(s.plane(0), s.stride(0), s.plane(1), s.stride(1), d.plane(0), d.stride(0),
                               d.plane(1), d.stride(1), d.plane(2), d.stride(2), w, h);
    else if (s.format() == F::nv12 && d.format() == F::bgra)
        r = libyuv::NV12ToARGBMatrix(s.plane(0), s.stride(0), s.plane(1), s.stride(1), d.plane(0), d.stride(0), matrix,
                                     w, h);
    if (r != 0) return false;
    // Set after success only, so a failed call leaves the destination's range as it was. A BGRA
    // destination takes over the YUV source's range too, but converting out of BGRA ignores it,
    // because the format is tested first.
    d.setRange(s.format() == F::bgra ? ColorRange::video : s.range());
    return true;
}

int scalePixels(const PixelBuffer& s, PixelBuffer& d) {
    // Only formats must agree here; the two sizes may differ, and libyuv gets both.
    if (s.format() != d.format()) return -1;
    const auto box = libyuv::kFilterBox;
    switch (s.format()) {
    case PixelFormat::bgra:
        return libyuv::ARGBScale(s.plane(0), s.stride(0), s.width(), s.height(), d.plane(0), d.stride(0), d.width(),
                                 d.height(), box);
    case PixelFormat::i420:
        return libyuv::I420Scale(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.plane(2), s.stride(2), s.width(),
                                 s.height(), d.plane(0), d.stride(0), d.plane(1), d.stride(1), d.plane(2), d.stride(2),
                                 d.width(), d.height(), box);
    case PixelFormat::i444:
        return libyuv::I444Scale(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.plane(2), s.stride(2), s.width(),
                                 s.height(), d.plane(0), d.stride(0), d.plane(1), d.stride(1), d.plane(2), d.stride(2),
                                 d.width(), d.height(), box);
    case PixelFormat::nv12:
        return libyuv::NV12Scale(s.plane(0), s.stride(0), s.plane(1), s.stride(1), s.width(), s.height(), d.plane(0),
                                 d.stride(0), d.plane(1), d.stride(1), d.width(), d.height(), box);
    }
    return -1;
}

} // namespace Platform::Video
