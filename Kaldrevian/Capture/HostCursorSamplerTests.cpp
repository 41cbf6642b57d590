/*
 * Checks the sampler in two ways: with scripted images, which reach sizes and hot spots a server
 * cannot show, and with real cursors on a virtual X server. The scripted tests pass their own
 * times to sample() and count drawings to prove the throttle and the reuse. The server tests
 * define a cursor on a window under the pointer and sample it, and they are skipped when no server
 * starts.
 */
#include "Kaldrevian/Capture/HostCursorSampler.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Image/PNGImage.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace Kaldrevian;
using Platform::X11::CursorImage;

namespace {

const HostCursorAppearance arrow = HostCursorAppearance::builtInArrow();

// Premultiplied 0xAARRGGBB, as X cursors hold them.
std::vector<std::uint32_t> filled(int w, int h, std::uint32_t argb) { return std::vector<std::uint32_t>(std::size_t(w) * h, argb); }

CursorImage image(int w, int h, int hotX, int hotY, std::uint32_t argb) {
    CursorImage c{w, h, hotX, hotY, {}};
    // Reorders each 0xAARRGGBB value into R, G, B, A bytes: 0xFF102030 becomes 10 20 30 FF.
    for (int i = 0; i < w * h; ++i) c.rgba.insert(c.rgba.end(), {std::uint8_t(argb >> 16), std::uint8_t(argb >> 8), std::uint8_t(argb), std::uint8_t(argb >> 24)});
    return c;
}

std::pair<std::uint32_t, std::uint32_t> pngSize(const Bytes& png) {
    // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte
    // type, so the big-endian width is at byte 16 and the height at byte 20. The data must hold at
    // least 24 bytes.
    return {Platform::readBE32(png.data() + 16), Platform::readBE32(png.data() + 20)};
}

// --- Cursors an X server cannot show, through a test source ----------------------------------

struct Scripted {
    std::optional<CursorImage> current;
    // The first function reads current through this, so a test can change the cursor between
    // samples, but a copied or moved Scripted would still read the old object. The second finds no
    // theme cursor, so the standard set is empty and a drawable image is "system".
    HostCursorSampler sampler{HostCursorSampler::Source{[this] { return current; }, [](const std::string&) {
                                                            return std::optional<CursorImage>();
                                                        }}};
};

TEST(HostCursorSampler, UnusableCursorsGiveTheBuiltInArrow) {
    struct Row {
        const char* what;
        std::optional<CursorImage> cursor;
    };
    // The first four rows stop before encoding. The last has alpha 1, passes rasterize() and is
    // refused by encodeRaster(), which needs an alpha of at least 2.
    const std::vector<Row> rows{
        {"no current cursor", std::nullopt},
        {"wider than 96 points", image(97, 16, 0, 0, 0xFF000000)},
        {"taller than 96 points", image(16, 100, 0, 0, 0xFF000000)},
        {"hot spot outside the image", image(16, 16, 17, 0, 0xFF000000)},
        {"fully transparent", image(16, 16, 0, 0, 0x01010101)},
    };
    for (const auto& r : rows) {
        // A new sampler for each row starts with no earlier sample, so the throttle cannot hide
        // the row's cursor.
        Scripted s;
        s.current = r.cursor;
        EXPECT_EQ(s.sampler.sample(1.0), arrow) << r.what;
        // The next sample draws again: a real cursor now shows.
        s.current = image(10, 16, 0, 0, 0xFF102030);
        const auto next = s.sampler.sample(1.2);
        EXPECT_EQ(next.kind, "system") << r.what;
        EXPECT_TRUE(next.png) << r.what;
    }
    // The expected value is 1/14 as a double, compared exactly.
    EXPECT_EQ(arrow.hotspot.y, 0.07142857142857142);
}

TEST(HostCursorSampler, ThrottleAndReuse) {
    Scripted s;
    s.current = image(10, 16, 1, 1, 0xFF808080);
    const auto first = s.sampler.sample(5.0);
    EXPECT_EQ(s.sampler.rasterized, 1) << "the first call samples at once";
    EXPECT_EQ(s.sampler.sample(5.05), first);
    EXPECT_EQ(s.sampler.rasterized, 1) << "0.05 s later nothing is drawn";
    // 0.2 s after the first sample the throttle has passed, so this result comes from comparing
    // rasters.
    EXPECT_EQ(s.sampler.sample(5.2), first);
    EXPECT_EQ(s.sampler.rasterized, 2) << "an identical bitmap is drawn, compared and reused";
    // A 10 x 16 cursor: a 20 x 32 raster; all visible, so the PNG is 20 x 32 and the size 10 x 16 points.
    ASSERT_TRUE(s.sampler.lastRaster);
    EXPECT_EQ(s.sampler.lastRaster->pixelWidth, 20);
    EXPECT_EQ(s.sampler.lastRaster->pixelHeight, 32);
    ASSERT_TRUE(first.png);
    EXPECT_EQ(pngSize(*first.png), (std::pair<std::uint32_t, std::uint32_t>{20, 32}));
    EXPECT_EQ(first.width, 10);
    EXPECT_EQ(first.height, 16);
    // Hot spot (1, 1) is pixel (2, 2) of the 20 x 32 crop: 2/20 and 2/32.
    EXPECT_DOUBLE_EQ(first.hotspot.x, 0.1);
    EXPECT_DOUBLE_EQ(first.hotspot.y, 1.0 / 16);
    auto picture = first.picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->rgba[0], 0x80);
    EXPECT_EQ(picture->rgba[3], 0xFF);
}

TEST(HostCursorSampler, TheCropKeepsTheHotSpot) {
    // Visible pixels only in the bottom-right 5 x 5 points of a 20 x 20 cursor; hot spot at (2, 3).
    CursorImage c = image(20, 20, 2, 3, 0x00000000);
    for (int y = 15; y < 20; ++y)
        for (int x = 15; x < 20; ++x) {
            auto* p = c.rgba.data() + (std::size_t(y) * 20 + x) * 4;
            p[0] = 0x80, p[1] = 0, p[2] = 0, p[3] = 0x80; // half-transparent red, premultiplied
        }
    auto raster = HostCursorSampler::rasterize(c);
    ASSERT_TRUE(raster);
    auto a = HostCursorSampler::encodeRaster(*raster, "system");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->png);
    // In pixels the visible block spans 30 to 39 both ways and the hot spot is (4, 6). The crop
    // therefore runs from 4 to 39 and from 6 to 39, which is 36 x 34, or 18 x 17 points.
    EXPECT_EQ(pngSize(*a->png), (std::pair<std::uint32_t, std::uint32_t>{36, 34}));
    EXPECT_EQ(a->width, 18);
    EXPECT_EQ(a->height, 17);
    // The hot spot is the crop's top left corner, since no visible pixel lies above or left of it.
    EXPECT_EQ(a->hotspot.x, 0);
    EXPECT_EQ(a->hotspot.y, 0);
    auto picture = a->picture();
    ASSERT_TRUE(picture);
    const auto* last = picture->rgba.data() + picture->rgba.size() - 4;
    EXPECT_EQ(last[0], 0xFF) << "straight alpha in the PNG";
    EXPECT_EQ(last[3], 0x80);
    // An unknown kind never passes.
    EXPECT_FALSE(HostCursorSampler::encodeRaster(*raster, "hand"));
}

// --- Cursors on an X server ---------------------------------------------------------------------

class CursorOnXvfb : public ::testing::Test {
protected:
    // One server serves the whole suite; the reason for a failed start is kept for the skip
    // message in SetUp().
    static void SetUpTestSuite() {
        std::string why;
        xvfb = Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) skipReason = why;
    }
    static void TearDownTestSuite() {
        // The display name is cleared before the server behind it goes away.
        Platform::ScreenCapture::setServerName(std::nullopt);
        xvfb.reset();
    }
    void SetUp() override {
        if (!xvfb) GTEST_SKIP() << "no X server: " << skipReason;
        ::setenv("XCURSOR_THEME", "Adwaita", 1);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        drawing = std::make_unique<Testing::XDrawing>(xvfb->displayName());
        window = drawing->createWindow(0, 0, 320, 240, 0x204060);
        // X shows the cursor of the window under the pointer, so the pointer must be inside this
        // window for its cursors to be sampled.
        drawing->warpPointer(100, 100);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no drawing or window.
        if (drawing && window) drawing->destroyWindow(window);
    }
    static inline std::unique_ptr<Testing::Xvfb> xvfb;
    static inline std::string skipReason;
    std::unique_ptr<Testing::XDrawing> drawing;
    std::uint32_t window = 0;
    // Each test gets a new fixture and so a new sampler, which lets every test start its times at
    // 1.0.
    HostCursorSampler sampler;
};

TEST_F(CursorOnXvfb, TheThemesArrowIsNamed) {
    // Without the theme's arrow the standard set could not name it and the kind would be "system".
    if (!Platform::X11::themeCursorImage("left_ptr")) GTEST_SKIP() << "no cursor theme installed";
    ASSERT_TRUE(drawing->defineThemeCursor(window, "left_ptr"));
    const auto a = sampler.sample(1.0);
    EXPECT_EQ(a.kind, "arrow");
    ASSERT_TRUE(a.png);
    EXPECT_LE(a.png->size(), 16384u);
    const auto [w, h] = pngSize(*a.png);
    EXPECT_EQ(double(w), a.width * 2) << "the header's size is the crop's";
    EXPECT_EQ(double(h), a.height * 2);
    EXPECT_TRUE(a.isValid());
    EXPECT_FALSE(sampler.standard().empty());
    if (Platform::X11::themeCursorImage("closedhand") || Platform::X11::themeCursorImage("grabbing")) {
        // Defines whichever of the two names the theme has, as standard() does with its
        // candidates.
        ASSERT_TRUE(drawing->defineThemeCursor(window, "closedhand") || drawing->defineThemeCursor(window, "grabbing"));
        EXPECT_EQ(sampler.sample(2.0).kind, "closedHand");
    }
}

TEST_F(CursorOnXvfb, OtherCursors) {
    // A custom-coloured arrow-sized cursor is "system".
    drawing->defineCursor(window, 10, 16, 0, 0, filled(10, 16, 0xFFFF0000));
    auto a = sampler.sample(1.0);
    EXPECT_EQ(a.kind, "system");
    ASSERT_TRUE(a.png);
    EXPECT_EQ(pngSize(*a.png), (std::pair<std::uint32_t, std::uint32_t>{20, 32}));
    EXPECT_EQ(a.width, 10);
    EXPECT_EQ(a.height, 16);
    // A fully transparent one: the built-in arrow, and the next sample draws again.
    drawing->defineCursor(window, 16, 16, 0, 0, filled(16, 16, 0x00000000));
    // Alpha 0 everywhere leaves nothing to crop, so encoding refuses.
    EXPECT_EQ(sampler.sample(2.0), arrow);
    drawing->defineCursor(window, 10, 16, 0, 0, filled(10, 16, 0xFF00FF00));
    EXPECT_EQ(sampler.sample(3.0).kind, "system");
    // Noise at 64 x 64 points: its crop's PNG is far above 16,384 bytes.
    std::mt19937 random(7);
    std::vector<std::uint32_t> noise(64 * 64);
    // Full alpha makes every pixel visible and keeps any colour valid as premultiplied.
    for (auto& p : noise) p = 0xFF000000u | (random() & 0xFFFFFFu);
    drawing->defineCursor(window, 64, 64, 0, 0, noise);
    // 64 points is within the size limit, so this arrow comes from the encoding step, not from
    // rasterize().
    EXPECT_EQ(sampler.sample(4.0), arrow);
}

} // namespace
