// The frame stamp the test desktop draws and the viewer reads back from
// decoded pictures at another scale.
#include "Zorvik/FrameStamp.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace Zorvik;

namespace {

struct Picture {
    int width, height;
    std::vector<std::uint8_t> bgra;
    Picture(int w, int h) : width(w), height(h), bgra(std::size_t(w) * h * 4, 90) {}
    int brightness(int x, int y) const {
        const auto* p = &bgra[(std::size_t(y) * width + x) * 4];
        return (p[0] + p[1] + p[2]) / 3;
    }
    // Box-filtered to another size (as a scaler and an encoder soften it).
    Picture scaled(int w, int h) const {
        Picture out(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int x0 = x * width / w, x1 = std::max(x0 + 1, (x + 1) * width / w);
                const int y0 = y * height / h, y1 = std::max(y0 + 1, (y + 1) * height / h);
                int sum = 0, n = 0;
                for (int yy = y0; yy < y1; ++yy)
                    for (int xx = x0; xx < x1; ++xx, ++n) sum += brightness(xx, yy);
                auto* p = &out.bgra[(std::size_t(y) * w + x) * 4];
                p[0] = p[1] = p[2] = std::uint8_t(sum / n);
            }
        return out;
    }
    std::optional<FrameStamp::Stamp> read() const {
        return FrameStamp::read(width, height, [this](int x, int y) { return brightness(x, y); });
    }
};

FrameStamp::Stamp sample() {
    FrameStamp::Stamp s;
    s.frame = 0xDEADBEEF;
    s.wallMS = 1'765'962'000'123ull;
    s.pointerX = 1279;
    s.pointerY = 719;
    s.typedCount = 21;
    s.inputCount = 65535;
    s.flags = FrameStamp::clipboardReceived;
    return s;
}

TEST(FrameStamp, ReadsBackAtTheSizeItWasDrawnAndScaled) {
    Picture p(1280, 720);
    FrameStamp::draw(p.bgra.data(), p.width, p.height, p.width * 4, sample());
    EXPECT_EQ(p.read(), std::optional(sample()));
    for (auto [w, h] : {std::pair{640, 360}, std::pair{1920, 1080}, std::pair{960, 540}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        EXPECT_EQ(p.scaled(w, h).read(), std::optional(sample()));
    }
}

TEST(FrameStamp, SurvivesNoiseOfACompressedPicture) {
    Picture p(1280, 720);
    FrameStamp::draw(p.bgra.data(), p.width, p.height, p.width * 4, sample());
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-60, 60);
    for (std::size_t i = 0; i < p.bgra.size(); ++i) p.bgra[i] = std::uint8_t(std::clamp(int(p.bgra[i]) + noise(random), 0, 255));
    EXPECT_EQ(p.read(), std::optional(sample()));
}

TEST(FrameStamp, ATornOrMissingStampIsNoReading) {
    Picture p(1280, 720);
    EXPECT_FALSE(p.read()); // nothing drawn
    FrameStamp::draw(p.bgra.data(), p.width, p.height, p.width * 4, sample());
    // One block of the pointer row flipped, as when the upper rows come from another frame.
    const int b = FrameStamp::blockSize(p.width);
    for (int y = 2 * b; y < 3 * b; ++y)
        for (int x = 5 * b; x < 6 * b; ++x) {
            auto* px = &p.bgra[(std::size_t(y) * p.width + x) * 4];
            px[0] = px[1] = px[2] = std::uint8_t(255 - px[0]);
        }
    EXPECT_FALSE(p.read());
    // Too narrow for blocks of two pixels.
    Picture tiny(100, 40);
    FrameStamp::draw(tiny.bgra.data(), tiny.width, tiny.height, tiny.width * 4, sample());
    EXPECT_FALSE(tiny.read());
}

TEST(FrameStamp, TheWallClockKeepsFortyEightBits) {
    auto s = sample();
    s.wallMS = 0xFFFF'FFFF'FFFFull;
    Picture p(640, 360);
    FrameStamp::draw(p.bgra.data(), p.width, p.height, p.width * 4, s);
    ASSERT_TRUE(p.read());
    EXPECT_EQ(p.read()->wallMS, 0xFFFF'FFFF'FFFFull);
}

} // namespace
