/*
 * Checks PNG decoding against generated files and encoding by a round trip through the decoder.
 * The decoder tests use makePNG, which does not depend on encodePNG, so a fault shared by encoder
 * and decoder would not hide there. The refusal tests expect an empty result.
 */
#include "Platform/Image/PNGImage.h"
#include "Platform/Image/tests/PNGTestImages.h"
#include <gtest/gtest.h>

using namespace Platform::Image;
using Testing::makePNG;

TEST(PNGImage, DecodesWithinLimits) {
    auto png = makePNG(3, 2);
    auto image = decodePNG(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    ASSERT_EQ(image->rgba.size(), 3u * 2 * 4);
    // Pixel (2, 1) is R=x, G=y, B=0x80, A=0xFF.
    const auto* p = image->rgba.data() + (1 * 3 + 2) * 4;
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[2], 0x80);
    EXPECT_EQ(p[3], 0xFF);
}

TEST(PNGImage, RefusesWhatBreaksALimitOrTheFormat) {
    PNGLimits cursor{16384, 192, 192};
    // Stored without compression, 192 x 192 takes over 147,456 bytes, more than the 16,384 that
    // cursor allows, so this case raises the byte limit. The two cases after it are small files
    // that break one side limit each.
    EXPECT_TRUE(decodePNG(makePNG(192, 192), {1 << 20, 192, 192}));
    EXPECT_FALSE(decodePNG(makePNG(193, 1), cursor));
    EXPECT_FALSE(decodePNG(makePNG(1, 193), cursor));
    EXPECT_FALSE(decodePNG(makePNG(64, 64), {100, 192, 192})); // too many bytes

    auto good = makePNG(4, 4);
    // The 20 bytes are the 12-byte end chunk, the image chunk's checksum and the Adler-32 sum; the
    // pixels themselves are all still there.
    auto truncated = Platform::Bytes(good.begin(), good.end() - 20);
    EXPECT_FALSE(decodePNG(truncated));
    auto corrupt = good;
    corrupt[40] ^= 0xFF; // inside the image data: checksum breaks
    EXPECT_FALSE(decodePNG(corrupt));
    // A header that claims more pixels than the data holds.
    EXPECT_FALSE(decodePNG(makePNG(2, 2, 2, 50)));
    EXPECT_FALSE(decodePNG(Platform::Bytes{}));
    EXPECT_FALSE(decodePNG(Platform::toBytes("not a png at all, just text")));
}

namespace {

TEST(PNGEncode, RoundTripsThroughTheDecoder) {
    struct Row {
        std::uint32_t width, height;
    };
    for (const auto& r : std::vector<Row>{{1, 1}, {20, 32}, {192, 192}, {7, 3}}) {
        Platform::Image::PNGImage image;
        image.width = r.width;
        image.height = r.height;
        // Values wrap at 256 so the channels differ. Every third pixel has alpha 0 over a colour,
        // such as (21, 39, 252) at i = 3, which must survive because alpha is straight.
        for (std::uint32_t i = 0; i < r.width * r.height; ++i) {
            image.rgba.push_back(std::uint8_t(i * 7));
            image.rgba.push_back(std::uint8_t(i * 13));
            image.rgba.push_back(std::uint8_t(255 - i));
            image.rgba.push_back(std::uint8_t(i % 3 == 0 ? 0 : 200));
        }
        auto png = Platform::Image::encodePNG(image);
        ASSERT_TRUE(png) << r.width;
        const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        // 8 signature bytes and a 25-byte header chunk.
        ASSERT_GE(png->size(), 33u);
        EXPECT_TRUE(std::equal(signature, signature + 8, png->begin()));
        auto back = Platform::Image::decodePNG(*png);
        ASSERT_TRUE(back) << r.width;
        EXPECT_EQ(back->width, r.width);
        EXPECT_EQ(back->height, r.height);
        EXPECT_EQ(back->rgba, image.rgba);
    }
}

TEST(PNGEncode, RefusesInconsistentImages) {
    Platform::Image::PNGImage empty;
    // Zero sides match zero bytes, so only the test for empty sides refuses this one.
    EXPECT_FALSE(Platform::Image::encodePNG(empty));
    Platform::Image::PNGImage shortPixels;
    shortPixels.width = 2;
    shortPixels.height = 2;
    // 2 x 2 needs 16 bytes; 15 and 17 miss it on either side.
    shortPixels.rgba.assign(15, 0);
    EXPECT_FALSE(Platform::Image::encodePNG(shortPixels));
    shortPixels.rgba.assign(17, 0);
    EXPECT_FALSE(Platform::Image::encodePNG(shortPixels));
}

} // namespace
