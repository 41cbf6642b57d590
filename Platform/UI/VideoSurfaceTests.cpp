#include "Platform/UI/VideoSurface.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Video/PixelBuffer.h"
#include "testing/QtDisplay.h"
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace Platform;
using Platform::UI::VideoSurface;
using Platform::Video::PixelBuffer;
using Platform::Video::PixelFormat;

namespace {

struct Colour {
    int r, g, b;
};

// A solid picture: BGRA directly, YUV planes from BT.601 video range.
std::shared_ptr<PixelBuffer> solid(PixelFormat format, int width, int height, Colour c) {
    auto bgra = PixelBuffer::create(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = bgra->plane(0) + y * bgra->stride(0);
        for (int x = 0; x < width; ++x) {
            row[4 * x] = std::uint8_t(c.b), row[4 * x + 1] = std::uint8_t(c.g), row[4 * x + 2] = std::uint8_t(c.r);
            row[4 * x + 3] = 255;
        }
    }
    if (format == PixelFormat::bgra) return bgra;
    auto out = PixelBuffer::create(format, width, height);
    EXPECT_TRUE(Video::convertPixels(*bgra, *out));
    return out;
}

bool near(QRgb pixel, Colour c, int tolerance = 12) {
    return std::abs(qRed(pixel) - c.r) <= tolerance && std::abs(qGreen(pixel) - c.g) <= tolerance &&
           std::abs(qBlue(pixel) - c.b) <= tolerance;
}

class SurfaceWindow : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = Testing::qtApplication(&why_);
        if (!app_) return;
        window_ = std::make_unique<QQuickWindow>();
        window_->setGeometry(40, 40, 400, 200);
        window_->setColor(Qt::white);
        surface_ = VideoSurface::make();
        surface_->fill(window_->contentItem());
        surface_->onDrawn = [this](std::uint64_t stamp, Duration at) { drawn_.push_back({stamp, at}); };
        surface_->onShown = [this](std::uint64_t stamp, Duration at) { shown_.push_back({stamp, at}); };
    }
    void TearDown() override {
        surface_.reset();
        window_.reset();
    }
    bool showWindow() {
        window_->show();
        return MainActor::loop().runUntil([&] { return window_->isExposed() && window_->isSceneGraphInitialized(); }, seconds(10));
    }
    bool waitShown(std::uint64_t stamp) {
        return MainActor::loop().runUntil([&] { return !shown_.empty() && shown_.back().first == stamp; }, seconds(10));
    }
    QImage grab() { return window_->grabWindow(); }

    UI::Application* app_ = nullptr;
    std::string why_;
    std::unique_ptr<QQuickWindow> window_;
    std::shared_ptr<VideoSurface> surface_;
    std::vector<std::pair<std::uint64_t, Duration>> drawn_, shown_;
};

#define REQUIRE_WINDOW()                                                          \
    if (!app_) {                                                                  \
        ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why_);                \
    }                                                                             \
    ASSERT_TRUE(showWindow())

TEST_F(SurfaceWindow, EachFormatIsDrawnAspectFittedOnBlack) {
    REQUIRE_WINDOW();
    const Colour orange{230, 120, 30};
    struct Case {
        PixelFormat format;
        const char* name;
    } cases[] = {{PixelFormat::bgra, "bgra"}, {PixelFormat::nv12, "nv12"}, {PixelFormat::i420, "i420"}};
    std::uint64_t stamp = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A square picture in a 400 x 200 window: 200 x 200 in the middle.
        surface_->submit(solid(c.format, 100, 100, orange), ++stamp);
        ASSERT_TRUE(waitShown(stamp));
        QImage image = grab();
        if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) image.save(QString(dir) + "/" + c.name + ".png");
        ASSERT_EQ(image.size(), QSize(400, 200));
        EXPECT_TRUE(near(image.pixel(200, 100), orange)) << std::hex << image.pixel(200, 100);
        EXPECT_TRUE(near(image.pixel(105, 100), orange));
        EXPECT_TRUE(near(image.pixel(50, 100), {0, 0, 0}, 2)) << std::hex << image.pixel(50, 100);
        EXPECT_TRUE(near(image.pixel(350, 100), {0, 0, 0}, 2));
    }
    EXPECT_EQ(surface_->lastDrawnStamp(), stamp);
}

TEST_F(SurfaceWindow, OnlyTheNewestFrameIsKeptAndReportsCarryItsStamp) {
    REQUIRE_WINDOW();
    // Three frames from another thread before the main actor runs again.
    std::thread producer([&] {
        surface_->submit(solid(PixelFormat::bgra, 64, 32, {255, 0, 0}), 11);
        surface_->submit(solid(PixelFormat::bgra, 64, 32, {0, 255, 0}), 12);
        surface_->submit(solid(PixelFormat::bgra, 64, 32, {0, 0, 255}), 13);
    });
    producer.join();
    ASSERT_TRUE(waitShown(13));
    EXPECT_EQ(surface_->submittedCount(), 3u);
    EXPECT_EQ(surface_->replacedCount(), 2u);
    ASSERT_EQ(drawn_.size(), 1u);
    EXPECT_EQ(drawn_[0].first, 13u);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_LE(drawn_[0].second, shown_[0].second);
    EXPECT_LE(shown_[0].second, Clock::current().uptime());
    EXPECT_TRUE(near(grab().pixel(200, 100), {0, 0, 255}));

    // A redraw reports the frame on screen again, with its stamp.
    surface_->requestRedraw();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return shown_.size() == 2; }, seconds(10)));
    EXPECT_EQ(shown_[1].first, 13u);
    EXPECT_EQ(surface_->drawnCount(), 2u);
}

TEST_F(SurfaceWindow, ClearShowsBlack) {
    REQUIRE_WINDOW();
    surface_->submit(solid(PixelFormat::bgra, 40, 20, {255, 255, 255}), 1);
    ASSERT_TRUE(waitShown(1));
    surface_->clear();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return near(grab().pixel(200, 100), {0, 0, 0}, 2); }, seconds(10)));
}

TEST_F(SurfaceWindow, AnswersItsWindowsState) {
    if (!app_) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why_);
    EXPECT_TRUE(surface_->hidden());
    EXPECT_FALSE(surface_->windowExposed());
    ASSERT_TRUE(showWindow());
    EXPECT_FALSE(surface_->hidden());
    EXPECT_TRUE(surface_->enabled());
    EXPECT_TRUE(surface_->windowExposed());
    EXPECT_TRUE(surface_->sceneGraphInitialized());
    EXPECT_EQ(surface_->bounds(), (UI::SurfaceRect{0, 0, 400, 200}));
    EXPECT_DOUBLE_EQ(surface_->devicePixelRatio(), 1.0);
    window_->resize(300, 150);
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return surface_->bounds().width == 300; }, seconds(10)));
    EXPECT_EQ(surface_->bounds(), (UI::SurfaceRect{0, 0, 300, 150}));
    window_->hide();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return !surface_->windowExposed(); }, seconds(10)));
    EXPECT_TRUE(surface_->hidden());

    EXPECT_TRUE(surface_->displaySync());
    surface_->setDisplaySync(false);
    surface_->setMaximumDrawableCount(2);
    EXPECT_FALSE(surface_->displaySync());
    EXPECT_EQ(surface_->maximumDrawableCount(), 2);
}

TEST_F(SurfaceWindow, ASmallVideoSizeStillFillsTheBoundsAsTheAspectAllows) {
    REQUIRE_WINDOW();
    const Colour green{40, 200, 60};
    // The presentation's point size is only kept: a 50 x 50 picture in a
    // 400 x 200 window is drawn 200 x 200 in the middle, where the input
    // view maps points to the remote screen.
    surface_->setVideoSize(50, 50);
    EXPECT_EQ(surface_->videoSize(), (std::pair<double, double>{50, 50}));
    surface_->submit(solid(PixelFormat::bgra, 50, 50, green), 1);
    ASSERT_TRUE(waitShown(1));
    QImage image = grab();
    for (auto [x, y] : {std::pair{200, 100}, {102, 2}, {297, 197}, {102, 197}, {297, 2}})
        EXPECT_TRUE(near(image.pixel(x, y), green)) << x << "," << y << " " << std::hex << image.pixel(x, y);
    for (auto [x, y] : {std::pair{97, 100}, {303, 100}})
        EXPECT_TRUE(near(image.pixel(x, y), {0, 0, 0}, 2)) << x << "," << y << " outside the fitted 200 x 200";
    // Hidden: nothing of the picture shows; the drawable size is only kept.
    surface_->setDrawableSize(100, 100);
    EXPECT_EQ(surface_->drawableSize(), (std::pair<double, double>{100, 100}));
    surface_->setHidden(true);
    EXPECT_TRUE(surface_->hidden());
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return near(grab().pixel(200, 100), {255, 255, 255}, 2); }, seconds(10)))
        << "the window's own white shows";
    surface_->setHidden(false);
    surface_->setEnabled(false);
    EXPECT_FALSE(surface_->hidden());
    EXPECT_FALSE(surface_->enabled());
}

} // namespace
