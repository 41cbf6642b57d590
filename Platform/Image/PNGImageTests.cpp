#include "Platform/Image/PNGImage.h"
#include "Platform/Image/PNGTestImages.h"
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
    EXPECT_TRUE(decodePNG(makePNG(192, 192), {1 << 20, 192, 192}));
    EXPECT_FALSE(decodePNG(makePNG(193, 1), cursor));
    EXPECT_FALSE(decodePNG(makePNG(1, 193), cursor));
    EXPECT_FALSE(decodePNG(makePNG(64, 64), {100, 192, 192})); // too many bytes

    auto good = makePNG(4, 4);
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
