/*
 * Checks the geometry at its edges: mapping of normalised points, the accepted ranges, frame
 * replacement and the wire round trip. The cases start from one 1440 by 900 display with 2880 by
 * 1800 pixels and vary a value or two.
 */
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include <gtest/gtest.h>
#include <limits>

using namespace Kaldrevian;
using P = DisplayGeometry::Point;

namespace {
DisplayGeometry geometryAt(double originX = 0) { return {UUID::random(), 1, originX, 0, 1440, 900, 2880, 1800}; }
} // namespace

TEST(DisplayGeometry, GlobalPoints) {
    auto g = geometryAt();
    // The far corner gives min(1440, 1439.5) and min(900, 899.5), so it stays on the display.
    EXPECT_EQ(g.globalPoint(1, 1), (P{1439.5, 899.5}));
    EXPECT_EQ(g.globalPoint(0.5, 0.5), (P{720, 450}));
    EXPECT_EQ(geometryAt(-1920).globalPoint(0, 0), (P{-1920, 0}));
    EXPECT_FALSE(g.globalPoint(1.01, 0));
    EXPECT_FALSE(g.globalPoint(std::numeric_limits<double>::quiet_NaN(), 0));
    auto narrow = g;
    narrow.pixelWidth = 1;
    // The point itself is fine; the invalid pixel width alone makes the mapping fail.
    EXPECT_FALSE(narrow.globalPoint(0.5, 0.5));
    auto tiny = g;
    tiny.logicalWidth = 0.5;
    EXPECT_FALSE(tiny.globalPoint(0.5, 0.5));
}

TEST(DisplayGeometry, Validity) {
    struct Case { double ox, lw; std::int64_t pw, ph; bool ok; };
    // Limits are tried from both sides: an origin of 100000 passes and 100000.5 fails, a width of
    // 1 passes and 0.99 fails.
    const Case cases[] = {{100000, 1, 2, 16384, true}, {100000.5, 1440, 2880, 1800, false}, {0, 100001, 2880, 1800, false},
                          {0, 0.99, 2880, 1800, false}, {0, 1440, 16385, 1800, false}, {0, 1440, 2880, 1, false},
                          {std::numeric_limits<double>::infinity(), 1440, 2880, 1800, false}};
    for (const auto& c : cases) {
        DisplayGeometry g{UUID::random(), 1, c.ox, 0, c.lw, 900, c.pw, c.ph};
        EXPECT_EQ(g.isValid(), c.ok) << c.ox << " " << c.lw << " " << c.pw << " " << c.ph;
    }
}

TEST(DisplayGeometry, WithLogicalFrame) {
    auto g = geometryAt();
    // An identical frame gives nothing, so callers can treat a result as a real change.
    EXPECT_FALSE(g.withLogicalFrame({0, 0, 1440, 900}));
    EXPECT_FALSE(g.withLogicalFrame({0, 0, 0.5, 900}));
    EXPECT_FALSE(g.withLogicalFrame({std::numeric_limits<double>::infinity(), 0, 1440, 900}));
    auto moved = g.withLogicalFrame({100, 0, 1440, 900});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->epoch, g.epoch);
    EXPECT_EQ(moved->originX, 100);
    EXPECT_EQ(moved->pixelWidth, g.pixelWidth);
    auto flipped = g.withLogicalFrame({0, 0, -1280, 800});
    ASSERT_TRUE(flipped);
    EXPECT_EQ(flipped->logicalWidth, 1280);
}

TEST(DisplayGeometry, Coding) {
    auto g = geometryAt(-1920.5);
    EXPECT_EQ(DisplayGeometry::decode(g.encode()), g);
    RemoteTextRegion r{g.epoch, 3, {0.25, 1}, false};
    EXPECT_EQ(RemoteTextRegion::decode(r.encode()), r);
    auto text = Platform::toString(g.encode());
    // Searching backwards from position 0 can match only there, which makes this a starts-with
    // test.
    EXPECT_EQ(text.rfind(R"({"epoch":")", 0), 0u);
    // The 17 characters replaced are the whole key and value. A fractional number must be rejected
    // for an integer field, not rounded.
    text.replace(text.find(R"("pixelWidth":2880)"), 17, R"("pixelWidth":2880.5)");
    EXPECT_THROW(DisplayGeometry::decode(Platform::view(text)), Wire::DecodingError);
}
