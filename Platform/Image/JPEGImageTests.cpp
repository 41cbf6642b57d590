/*
 * Exercises the JPEG codec, the Exif reader, the turning and scaling of pixels, and the thumbnail
 * path that needs them together. Inputs are built in memory: a picture of red and blue halves goes
 * through encodeJPEG, and some tests then splice in an orientation segment or overwrite the frame
 * size. The decoder tests thus lean on the encoder, and a broken encodeJPEG fails them too.
 * Colours are sampled away from the seam between the halves and compared with a tolerance, since
 * JPEG does not return exact values.
 */
#include "Platform/Image/JPEGImage.h"
#include "Platform/Image/tests/JPEGTestImages.h"
#include "Platform/Image/tests/PNGTestImages.h"
#include <gtest/gtest.h>

using namespace Platform::Image;
using namespace Platform::Image::Testing;
using Platform::Bytes;

namespace {
constexpr std::uint32_t red = 0xFF0000, blue = 0x0000FF;

// Uses EXPECT_TRUE because the ASSERT form returns without a value and compiles only in void
// functions; a failed encode is recorded and the caller goes on with empty bytes.
Bytes jpegOf(std::uint32_t width, std::uint32_t height) {
    auto bytes = encodeJPEG(twoHalves(width, height, red, blue), 80);
    EXPECT_TRUE(bytes);
    return bytes.value_or(Bytes{});
}
} // namespace

TEST(JPEGImage, EncodesAndDecodesWithTheEncodersHeaders) {
    auto jpeg = jpegOf(64, 32);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[2], 0xFF);
    EXPECT_EQ(jpeg[3], 0xE0); // JFIF
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg.back(), 0xD9);
    auto decoded = decodeJPEG(jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->image.width, 64u);
    EXPECT_EQ(decoded->image.height, 32u);
    EXPECT_EQ(decoded->orientation, 1);
    EXPECT_TRUE(near(colourAt(decoded->image, 4, 16), red));
    EXPECT_TRUE(near(colourAt(decoded->image, 60, 16), blue));
    // Alpha is composed over black.
    RGBAImage clear{8, 8, Bytes(8 * 8 * 4, 0xFF)};
    // The pixels are white with alpha 0, so composing over black gives 0 where ignoring alpha
    // would give 255.
    for (size_t i = 3; i < clear.rgba.size(); i += 4) clear.rgba[i] = 0;
    auto black = decodeJPEG(*encodeJPEG(clear, 90));
    ASSERT_TRUE(black);
    EXPECT_TRUE(near(colourAt(black->image, 4, 4), 0x000000, 8));
    EXPECT_FALSE(encodeJPEG(RGBAImage{4, 4, Bytes(10)}, 80));
}

TEST(JPEGImage, ScaledDecodeStopsAtTheSmallestEighthStillLargeEnough) {
    struct Case {
        std::uint32_t width, height, minimum, expectedWidth, expectedHeight;
    } cases[] = {
        {4000, 3000, 320, 500, 375},  // 1/8
        {1280, 720, 320, 320, 180},   // 2/8
        {400, 200, 320, 350, 175},    // 7/8
        {200, 100, 320, 200, 100},    // smaller: full size
        {640, 480, 0, 640, 480},      // no minimum
    };
    // For 400 x 200 against 320, 6/8 leaves a longer side of 300, too small, so 7/8 is taken and
    // gives 350 x 175. For 1280 x 720, 2/8 gives exactly 320, which is enough.
    for (const auto& c : cases) {
        auto decoded = decodeJPEG(jpegOf(c.width, c.height), {}, c.minimum);
        ASSERT_TRUE(decoded) << c.width;
        EXPECT_EQ(decoded->image.width, c.expectedWidth) << c.width;
        EXPECT_EQ(decoded->image.height, c.expectedHeight) << c.width;
    }
}

TEST(JPEGImage, RefusesOversizedHeadersAndDamage) {
    auto small = jpegOf(16, 8);
    // Sizes are judged on the header, before the (missing) pixels.
    EXPECT_TRUE(decodeJPEG(withFrameSize(small, 16384, 8), {}, 320));
    EXPECT_FALSE(decodeJPEG(withFrameSize(small, 16385, 8), {}, 320));
    EXPECT_FALSE(decodeJPEG(withFrameSize(small, 8, 16385), {}, 320));
    // 10000 x 10000 is exactly the default maxPixels; one more column makes 100,010,000, although
    // both sides stay under maxSide.
    EXPECT_TRUE(decodeJPEG(withFrameSize(small, 10000, 10000), {}, 320));
    EXPECT_FALSE(decodeJPEG(withFrameSize(small, 10001, 10000), {}, 320));
    // Sets only maxBytes, one below the file's size; the side and pixel limits keep their
    // defaults.
    EXPECT_FALSE(decodeJPEG(small, PictureLimits{small.size() - 1}));

    EXPECT_FALSE(decodeJPEG(Bytes(small.begin(), small.begin() + 40)));
    EXPECT_FALSE(decodeJPEG(Platform::toBytes("not a picture")));
    EXPECT_FALSE(decodeJPEG(Bytes{}));
}

TEST(JPEGImage, ReadsTheExifOrientationTag) {
    for (bool bigEndian : {true, false}) {
        for (int o = 1; o <= 8; ++o) {
            auto jpeg = insertedAfterStart(jpegOf(16, 8), exifOrientationSegment(o, bigEndian));
            auto decoded = decodeJPEG(jpeg);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->orientation, o) << bigEndian;
        }
    }
    // 9 is just past the valid range. exifOrientation takes the payload alone, so subspan(4) drops
    // the segment's two marker bytes and two length bytes.
    auto segment = exifOrientationSegment(9);
    EXPECT_EQ(exifOrientation(Platform::ByteView(segment).subspan(4)), 1);
    EXPECT_EQ(exifOrientation(Platform::toBytes("Exif\0\0garbage garbage")), 1);
    EXPECT_EQ(exifOrientation(Bytes{}), 1);
}

TEST(JPEGImage, OrientationTurnsThePixels) {
    // A 3 x 2 picture whose pixels are numbered 0...5 in reading order.
    RGBAImage in{3, 2, Bytes(3 * 2 * 4)};
    // Only the red byte carries the number, and the check below collects just that byte.
    for (std::uint8_t i = 0; i < 6; ++i) in.rgba[i * 4] = i;
    struct Case {
        int orientation;
        std::uint32_t width;
        std::vector<std::uint8_t> order;
    } cases[] = {
        {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
        {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
        {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
    };
    // Orientations 5 to 8 swap the sides, so 3 x 2 becomes 2 x 3. For 6, the left column read
    // upwards (3, then 0) becomes the top row.
    for (const auto& c : cases) {
        auto out = applyOrientation(in, c.orientation);
        EXPECT_EQ(out.width, c.width) << c.orientation;
        std::vector<std::uint8_t> order;
        for (size_t i = 0; i < out.rgba.size(); i += 4) order.push_back(out.rgba[i]);
        EXPECT_EQ(order, c.order) << c.orientation;
    }
}

TEST(JPEGImage, ScalesToFitWithoutEnlarging) {
    auto big = scaledToFit(twoHalves(4000, 3000, red, blue), 320);
    EXPECT_EQ(big.width, 320u);
    EXPECT_EQ(big.height, 240u);
    // No JPEG step is involved here, so a tolerance of 2 is enough; the seam lies at x = 160.
    EXPECT_TRUE(near(colourAt(big, 10, 120), red, 2));
    EXPECT_TRUE(near(colourAt(big, 310, 120), blue, 2));
    auto tall = scaledToFit(twoHalves(100, 1000, red, blue), 320);
    EXPECT_EQ(tall.width, 32u);
    EXPECT_EQ(tall.height, 320u);
    auto small = scaledToFit(twoHalves(200, 100, red, blue), 320);
    EXPECT_EQ(small.width, 200u);
    EXPECT_EQ(small.height, 100u);
}

TEST(JPEGImage, ThumbnailsJPEGAndPNGUpright) {
    auto turned = insertedAfterStart(jpegOf(400, 200), exifOrientationSegment(6));
    auto t = thumbnail(turned, 320);
    ASSERT_TRUE(t);
    // 400 x 200 fits the limit as 320 x 160, and tag 6 swaps the sides.
    EXPECT_EQ(t->width, 160u);
    EXPECT_EQ(t->height, 320u);
    // Turned right: the left half is now on top.
    EXPECT_TRUE(near(colourAt(*t, 80, 20), red));
    EXPECT_TRUE(near(colourAt(*t, 80, 300), blue));

    auto png = thumbnail(makePNG(640, 480), 320);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 320u);
    EXPECT_EQ(png->height, 240u);
    // A PNG header over the limits is refused before it is inflated.
    EXPECT_FALSE(thumbnail(makePNG(2, 2, 16385, 2), 320));
    EXPECT_FALSE(thumbnail(makePNG(2, 2, 10001, 10000), 320));
    EXPECT_FALSE(thumbnail(Platform::toBytes("GIF89a......"), 320));
}
