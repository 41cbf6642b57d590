/*
 * Decodes, turns, scales and encodes pictures as four-byte RGBA, with thumbnail as the path that
 * joins the steps. JPEG work goes through libjpeg, whose errors leave by longjmp to a setjmp in
 * the calling function and come out as nullopt. Sizes named in a file's header are checked against
 * the limits before pixel memory is reserved. The turning and scaling functions return their input
 * unchanged when there is nothing to do or its size and pixel data disagree.
 */
#include "Platform/Image/JPEGImage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <libyuv/scale_argb.h>

namespace Platform::Image {

namespace {

// libjpeg ends the process on an error unless error_exit leaves by longjmp.
struct ErrorManager {
    // Must stay the first member: libjpeg holds a pointer to it, and onJPEGError casts that
    // pointer back to the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void onJPEGError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(e->jump, 1);
}
// Warnings are neither printed nor counted, so damaged data that libjpeg can work around still
// gives a picture.
void onJPEGMessage(j_common_ptr, int) {}

// A progressive file can ask for any number of scans, each one costing a
// pass over the whole coefficient buffer.
constexpr int maximumScans = 500;
void onJPEGProgress(j_common_ptr cinfo) {
    // The common pointer may belong to a compressor, which has no scan number to read, so the cast
    // has to wait for this test.
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > maximumScans) onJPEGError(cinfo);
}

struct Decompressor {
    // Zeroed from the start, so the destructor is harmless even when creation failed: libjpeg
    // skips the release when its memory manager is null.
    jpeg_decompress_struct cinfo{};
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};
struct Compressor {
    jpeg_compress_struct cinfo{};
    // jpeg_mem_dest has libjpeg allocate this with malloc and leaves it to the caller, hence free
    // in the destructor, on the error path too.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~Compressor() {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

// The sides are widened to 64 bits before they are multiplied: 65,536 x 65,536 would be 0 in 32
// bits and pass.
bool withinLimits(std::uint64_t width, std::uint64_t height, const PictureLimits& limits) {
    return width > 0 && height > 0 && width <= limits.maxSide && height <= limits.maxSide &&
           width * height <= limits.maxPixels;
}

// Sees just the markers that jpeg_save_markers asked for before the header was read. APP1 can also
// carry other data such as XMP; that reports 1, so the search goes on to the next marker.
int orientationOf(jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        int o = exifOrientation(ByteView(m->data, m->data_length));
        if (o != 1) return o;
    }
    return 1;
}

// Adobe writes CMYK inverted; others write it straight.
void cmykToRGBA(std::uint8_t* row, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = row + std::size_t(x) * 4;
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        // Brings both kinds to the form where 255 means no ink, so each colour is a plain product.
        // Straight c = 51 and k = 128 become 204 and 127, and red is 204 * 127 / 255 = 101.
        if (!inverted) { c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k; }
        p[0] = std::uint8_t(c * k / 255);
        p[1] = std::uint8_t(m * k / 255);
        p[2] = std::uint8_t(y * k / 255);
        p[3] = 255;
    }
}

} // namespace

int exifOrientation(ByteView payload) {
    static constexpr std::uint8_t header[] = {'E', 'x', 'i', 'f', 0, 0};
    // Six bytes of prefix and eight of TIFF header are the least that can hold anything. No usable
    // tag always comes out as 1, upright.
    if (payload.size() < sizeof header + 8 || std::memcmp(payload.data(), header, sizeof header) != 0) return 1;
    ExifData* data = exif_data_new_from_data(payload.data(), unsigned(payload.size()));
    if (!data) return 1;
    int orientation = 1;
    if (ExifEntry* e = exif_data_get_entry(data, EXIF_TAG_ORIENTATION)) {
        // The type and size come from the file, so both are checked before two bytes are read as a
        // short.
        if (e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->data && e->size >= 2) {
            int v = exif_get_short(e->data, exif_data_get_byte_order(data));
            if (v >= 1 && v <= 8) orientation = v;
        }
    }
    exif_data_unref(data);
    return orientation;
}

std::optional<DecodedJPEG> decodeJPEG(ByteView jpeg, const PictureLimits& limits, std::uint32_t minimumLongSide) {
    if (jpeg.size() < 4 || jpeg.size() > limits.maxBytes || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    // Everything with a destructor lives before setjmp, so a jump skips none.
    Decompressor d;
    ErrorManager err{};
    jpeg_progress_mgr progress{};
    DecodedJPEG out;
    std::vector<JSAMPROW> rows;
    d.cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onJPEGError;
    err.base.emit_message = onJPEGMessage;
    // Has to be set before jpeg_create_decompress, which can already raise an error. A jump lands
    // here and leaves by a normal return, so the objects above are destroyed as usual.
    if (setjmp(err.jump)) return std::nullopt;

    jpeg_create_decompress(&d.cinfo);
    // Creation clears the struct except for err and client_data, so the memory limit and the
    // progress hook can only be set after it.
    d.cinfo.mem->max_memory_to_use = 512L << 20;
    progress.progress_monitor = onJPEGProgress;
    d.cinfo.progress = &progress;
    jpeg_mem_src(&d.cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    // Must precede jpeg_read_header, which otherwise skips the APP1 data that orientationOf looks
    // for.
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return std::nullopt;
    // Tests the full size in the header, even if the picture is going to be decoded smaller.
    if (!withinLimits(d.cinfo.image_width, d.cinfo.image_height, limits)) return std::nullopt;
    out.orientation = orientationOf(d.cinfo);

    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    // libjpeg does not convert CMYK or YCCK to RGB, so these are taken as CMYK and converted
    // below. Both choices give four bytes a pixel, which the buffer size relies on.
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    d.cinfo.scale_denom = 8;
    d.cinfo.scale_num = 8;
    if (minimumLongSide > 0) {
        // Finds the smallest eighth whose long side is still enough. For 4000 x 3000 and a minimum
        // of 900, 1/8 gives 500 and 2/8 gives 1000, so it stops at 2. If none is enough, the full
        // size 8/8 remains.
        for (unsigned num = 1; num <= 8; ++num) {
            d.cinfo.scale_num = num;
            jpeg_calc_output_dimensions(&d.cinfo);
            if (std::max(d.cinfo.output_width, d.cinfo.output_height) >= minimumLongSide) break;
        }
    }
    jpeg_start_decompress(&d.cinfo);
    if (d.cinfo.output_components != 4) return std::nullopt;
    const std::uint32_t width = d.cinfo.output_width, height = d.cinfo.output_height;
    out.image.width = width;
    out.image.height = height;
    out.image.rgba.resize(std::size_t(width) * height * 4);
    rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = out.image.rgba.data() + std::size_t(y) * width * 4;
    while (d.cinfo.output_scanline < height) {
        JDIMENSION done = d.cinfo.output_scanline;
        // No rows means no progress, and without this exit the loop would not end.
        if (jpeg_read_scanlines(&d.cinfo, rows.data() + done, height - done) == 0) return std::nullopt;
    }
    if (cmyk) {
        for (std::uint32_t y = 0; y < height; ++y) cmykToRGBA(rows[y], width, d.cinfo.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&d.cinfo);
    return out;
}

// Walks the output and looks up where each pixel came from, so every output pixel is written once.
// Orientation 6 on a 3 x 2 picture gives 2 x 3, and its top left pixel comes from x = 0, y = 1,
// the old bottom left.
RGBAImage applyOrientation(const RGBAImage& in, int orientation) {
    if (orientation < 2 || orientation > 8 || in.rgba.size() != std::size_t(in.width) * in.height * 4) return in;
    const std::uint32_t w = in.width, h = in.height;
    const bool swaps = orientation >= 5;
    RGBAImage out{swaps ? h : w, swaps ? w : h, Bytes(in.rgba.size())};
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;                  // mirrored
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;  // turned half way
            case 4: sy = h - 1 - y; break;                  // mirrored upside down
            case 5: sx = y; sy = x; break;                  // transposed
            case 6: sx = y; sy = h - 1 - x; break;          // turned right
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;  // transversed
            case 8: sx = w - 1 - y; sy = x; break;          // turned left
            }
            std::memcpy(out.rgba.data() + (std::size_t(y) * out.width + x) * 4,
                        in.rgba.data() + (std::size_t(sy) * w + sx) * 4, 4);
        }
    }
    return out;
}

// Only ever shrinks; a maxLongSide of 0 means no limit.
RGBAImage scaledToFit(const RGBAImage& in, std::uint32_t maxLongSide) {
    const std::uint32_t longSide = std::max(in.width, in.height);
    if (maxLongSide == 0 || longSide <= maxLongSide || in.rgba.size() != std::size_t(in.width) * in.height * 4)
        return in;
    const double scale = double(maxLongSide) / longSide;
    auto fit = [&](std::uint32_t side) {
        auto v = std::uint32_t(side * scale + 0.5);
        // A very thin picture would round to nothing: 4000 x 3 fitted to 100 gives 3 * 0.025 + 0.5
        // = 0.575, cut to 0, and the clamp keeps one pixel.
        return std::clamp<std::uint32_t>(v, 1, maxLongSide);
    };
    RGBAImage out{fit(in.width), fit(in.height), {}};
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    // Four bytes a pixel are scaled alike whatever their order.
    libyuv::ARGBScale(in.rgba.data(), int(in.width * 4), int(in.width), int(in.height), out.rgba.data(),
                      int(out.width * 4), int(out.width), int(out.height), libyuv::kFilterBox);
    return out;
}

std::optional<Bytes> encodeJPEG(const RGBAImage& image, int quality) {
    // 65,500 is the longest side libjpeg itself accepts. The data size is checked because the row
    // loop reads by width and height alone.
    if (image.width == 0 || image.height == 0 || image.width > 65'500 || image.height > 65'500 ||
        image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return std::nullopt;
    Compressor c;
    ErrorManager err{};
    std::vector<std::uint8_t> row(std::size_t(image.width) * 3);
    c.cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onJPEGError;
    err.base.emit_message = onJPEGMessage;
    if (setjmp(err.jump)) return std::nullopt;

    jpeg_create_compress(&c.cinfo);
    jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
    c.cinfo.image_width = image.width;
    c.cinfo.image_height = image.height;
    c.cinfo.input_components = 3;
    c.cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space set beforehand, and comes before the quality call because it sets a
    // default quality of its own.
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&c.cinfo, TRUE);
    while (c.cinfo.next_scanline < image.height) {
        const std::uint8_t* src = image.rgba.data() + std::size_t(c.cinfo.next_scanline) * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const unsigned a = src[x * 4 + 3];
            // JPEG has no alpha, so colours are laid over black. Adding 127 rounds to nearest: 201
            // at alpha 128 is 100.9 and becomes 101.
            for (int k = 0; k < 3; ++k) row[x * 3 + k] = std::uint8_t((src[x * 4 + k] * a + 127) / 255);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c.cinfo, &r, 1);
    }
    jpeg_finish_compress(&c.cinfo);
    // Size and buffer are final only after the finish call; the bytes are copied because the
    // Compressor frees its buffer on return.
    return Bytes(c.buffer, c.buffer + c.size);
}

std::optional<RGBAImage> thumbnail(ByteView file, std::uint32_t maxLongSide, const PictureLimits& limits) {
    if (file.size() > limits.maxBytes) return std::nullopt;
    static constexpr std::uint8_t pngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
        // maxLongSide serves as the decoder's minimum, so the coarse picture is still large enough
        // for scaledToFit to bring down to the exact size. Turning comes last, on the fewest
        // pixels, and leaves the long side as it is.
        auto decoded = decodeJPEG(file, limits, maxLongSide);
        if (!decoded) return std::nullopt;
        return applyOrientation(scaledToFit(decoded->image, maxLongSide), decoded->orientation);
    }
    // 33 bytes are the 8-byte signature and the whole 25-byte IHDR chunk. Its type sits at 12, the
    // width at 16 and the height at 20.
    if (file.size() >= 33 && std::memcmp(file.data(), pngSignature, sizeof pngSignature) == 0 &&
        std::memcmp(file.data() + 12, "IHDR", 4) == 0) {
        auto be32 = [&](std::size_t at) {
            return std::uint32_t(file[at]) << 24 | std::uint32_t(file[at + 1]) << 16 | std::uint32_t(file[at + 2]) << 8 |
                   std::uint32_t(file[at + 3]);
        };
        // The header's size decides before any row is inflated.
        if (!withinLimits(be32(16), be32(20), limits)) return std::nullopt;
        // These limits carry bytes and sides but no pixel count, so the check above is the one
        // that applies maxPixels.
        auto decoded = decodePNG(file, PNGLimits{limits.maxBytes, limits.maxSide, limits.maxSide});
        if (!decoded) return std::nullopt;
        return scaledToFit(*decoded, maxLongSide);
    }
    return std::nullopt;
}

} // namespace Platform::Image
