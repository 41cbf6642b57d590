/*
 * Converts between PNG bytes and RGBA pixels in memory through libpng, with callbacks that read
 * from and append to byte buffers. A libpng error while reading or writing, the decoder's own
 * png_error calls included, reaches onError, which jumps back to the setjmp point of the running
 * call. That branch frees the libpng structs and returns nothing. The jump skips C++ cleanup, so
 * whatever needs releasing must be reachable from there.
 */
#include "Platform/Image/PNGImage.h"
#include <png.h>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace Platform::Image {

namespace {
struct Reader {
    ByteView data;
    std::size_t offset = 0;
};

void readData(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // offset never exceeds the data's size, so this subtraction cannot wrap, while offset + length
    // could. png_error does not return, so the copy never runs past the end.
    if (length > r->data.size() - r->offset) png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->offset, length);
    r->offset += length;
}

// libpng requires that an error handler not return. The 1 makes setjmp yield non-zero, which
// selects the cleanup branch.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}
} // namespace

std::optional<PNGImage> decodePNG(ByteView bytes, const PNGLimits& limits) {
    if (bytes.size() < 8 || bytes.size() > limits.maxBytes || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    Reader reader{bytes};
    // Declared before setjmp so a longjmp leaves nothing to destroy but these.
    PNGImage* volatile result = nullptr;
    // Both pointers are assigned after setjmp; without volatile their values after a jump would be
    // indeterminate. Until assigned they are null, which delete ignores.
    std::vector<png_bytep>* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        delete rows;
        delete result;
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &reader, readData);
    // Limits enforced by libpng itself while it reads the header and chunks.
    png_set_user_limits(png, limits.maxWidth, limits.maxHeight);
    png_set_chunk_cache_max(png, 64);
    png_set_chunk_malloc_max(png, limits.maxBytes);

    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0 || width > limits.maxWidth || height > limits.maxHeight) png_error(png, "size");

    // These transforms bring each colour type to four 8-bit channels. A 1-bit grey 1 becomes 255,
    // a 16-bit 0x1234 keeps 0x12, and the filler adds alpha 255 only where a pixel has no alpha
    // yet.
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    // Applies the transforms to info; until then png_get_rowbytes reports the file's own layout.
    // The check matters because the row pointers below step by width * 4.
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t(width) * 4) png_error(png, "layout");

    result = new PNGImage{width, height, Bytes(std::size_t(width) * height * 4)};
    rows = new std::vector<png_bytep>(height);
    for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = result->rgba.data() + std::size_t(y) * width * 4;
    png_read_image(png, rows->data());
    // Reads on to the end chunk, so a file cut off after its last row still fails.
    png_read_end(png, nullptr);

    PNGImage out = std::move(*result);
    delete rows;
    delete result;
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

namespace {
void writeData(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Memory needs no flush, but given a null function libpng would use its default, which treats the
// io pointer as a FILE.
void flushData(png_structp) {}
} // namespace

std::optional<Bytes> encodePNG(const PNGImage& image) {
    // For sides up to 0x7fffffff the 64-bit product cannot wrap; larger sides are refused by the
    // range tests.
    const std::uint64_t expected = std::uint64_t(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff || image.height > 0x7fffffff ||
        image.rgba.size() != expected)
        return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    // Allocated before setjmp so a longjmp leaves only these to free.
    auto out = std::make_unique<Bytes>();
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.rgba.data() + std::size_t(y) * image.width * 4);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, out.get(), writeData, flushData);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(*out);
}

} // namespace Platform::Image
