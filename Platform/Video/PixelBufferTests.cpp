/*
 * Checks which sizes create() refuses and how far pixels drift through convertPixels(), using a
 * synthetic desktop picture as input.
 */
#include "Platform/Video/PixelBuffer.h"
#include "Platform/Video/tests/SyntheticFrames.h"

#include <gtest/gtest.h>

using namespace Platform::Video;

TEST(PixelBuffer, RefusesBadSizes) {
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::bgra, 0, 10));
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::i420, 321, 240)); // odd 4:2:0 width
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::i444, 16385, 2));
    // The same odd width that i420 refused passes here, as i444 does not subsample chroma.
    EXPECT_TRUE(PixelBuffer::create(PixelFormat::i444, 321, 241));
}

TEST(PixelBuffer, ConversionsKeepThePicture) {
    auto source = makeDesktopFrame(64, 48, 3);
    auto i420 = PixelBuffer::create(PixelFormat::i420, 64, 48);
    auto i444 = PixelBuffer::create(PixelFormat::i444, 64, 48);
    auto back = PixelBuffer::create(PixelFormat::bgra, 64, 48);
    ASSERT_TRUE(convertPixels(*source, *i420));
    ASSERT_TRUE(convertPixels(*source, *i444));
    EXPECT_LT(meanLumaDifference(*i420, *i444), 0.01); // same luma either way
    ASSERT_TRUE(convertPixels(*i444, *back));
    // Finds the largest error of any single byte, alpha included, so one bad pixel cannot hide in
    // an average.
    int worst = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64 * 4; ++x)
            worst = std::max(worst, std::abs(int(source->plane(0)[y * source->stride(0) + x]) -
                                             int(back->plane(0)[y * back->stride(0) + x])));
    EXPECT_LE(worst, 4); // BT.601 limited range round trip
    auto other = PixelBuffer::create(PixelFormat::i420, 32, 48);
    // BGRA to i420 is a supported pair, so only the size check can refuse this.
    EXPECT_FALSE(convertPixels(*source, *other)); // size mismatch
    // Sizes match here, so the refusal comes from the pair itself.
    EXPECT_FALSE(convertPixels(*i420, *PixelBuffer::create(PixelFormat::nv12, 64, 48))); // unsupported pair
}
