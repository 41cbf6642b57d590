// The display link: its ticks in virtual time, and a real link only for a
// surface in a window (under the test's Xvfb).
#include "Platform/UI/DisplayLink.h"
#include "Platform/UI/VideoSurface.h"
#include "testing/QtDisplay.h"
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

using namespace Platform;
using namespace std::chrono_literals;

TEST(DisplayLink, TicksOncePerRefreshWithTheNextRefreshAsTarget) {
    ScopedVirtualClock clock;
    std::vector<UI::DisplayLink::Tick> ticks;
    auto link = UI::DisplayLink::makeVirtual(120, [&](const UI::DisplayLink::Tick& t) { ticks.push_back(t); });
    ASSERT_TRUE(link->valid());
    EXPECT_DOUBLE_EQ(link->refreshRate(), 120);
    link->setPreferredFrameRate(60);
    EXPECT_DOUBLE_EQ(link->preferredFrameRate(), 60);
    EXPECT_DOUBLE_EQ(link->refreshRate(), 120) << "the monitor's rate stays";
    MainActor::loop().advance(100ms);
    ASSERT_EQ(ticks.size(), 12u);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(toSeconds(ticks[i].timestamp - ticks[i - 1].timestamp), 1.0 / 120, 1e-6);
        EXPECT_NEAR(toSeconds(ticks[i].targetTimestamp - ticks[i].timestamp), 1.0 / 120, 1e-6);
    }
    link->invalidate();
    EXPECT_FALSE(link->valid());
    MainActor::loop().advance(100ms);
    EXPECT_EQ(ticks.size(), 12u);
    MainActor::loop().discardAll();
}

TEST(DisplayLink, ARealLinkNeedsTheSurfacesWindow) {
    ZORVIK_REQUIRE_QT(app);
    auto surface = UI::VideoSurface::make();
    EXPECT_FALSE(UI::DisplayLink::make(*surface, [](const UI::DisplayLink::Tick&) {})) << "no window";
    QQuickWindow window;
    window.setGeometry(10, 10, 200, 100);
    surface->fill(window.contentItem());
    window.show();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return window.isExposed(); }, 10s));
    int ticks = 0;
    auto link = UI::DisplayLink::make(*surface, [&](const UI::DisplayLink::Tick&) { ++ticks; });
    ASSERT_TRUE(link);
    EXPECT_GE(link->refreshRate(), 1);
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return ticks >= 3; }, 10s));
    link->invalidate();
    surface->fill(nullptr);
}

// A window's link ticks at its frame swaps while it draws, each tick's target
// one refresh after its swap; once it draws nothing more, the timer ticks on.
TEST(DisplayLink, TicksAtTheWindowsSwapsAndFallsBackToTheTimerWhenItStopsDrawing) {
    ZORVIK_REQUIRE_QT(app);
    auto surface = UI::VideoSurface::make();
    QQuickWindow window;
    window.setGeometry(10, 10, 320, 180);
    surface->fill(window.contentItem());
    window.show();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return window.isExposed(); }, 10s));
    std::vector<UI::DisplayLink::Tick> ticks;
    std::uint64_t stamp = 0;
    bool drawing = true;
    std::shared_ptr<UI::DisplayLink> link;
    link = UI::DisplayLink::make(*surface, [&](const UI::DisplayLink::Tick& t) {
        ticks.push_back(t);
        // A new picture each tick keeps the window swapping.
        if (drawing) surface->submit(Video::PixelBuffer::create(Video::PixelFormat::bgra, 32, 18), ++stamp);
    });
    ASSERT_TRUE(link);
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->swapTicks() >= 10; }, 20s))
        << "swap ticks " << link->swapTicks() << ", timer ticks " << link->timerTicks();
    const auto period = std::chrono::duration<double>(1.0 / link->refreshRate());
    for (const auto& t : ticks) EXPECT_NEAR(toSeconds(t.targetTimestamp - t.timestamp), period.count(), 1e-6);
    drawing = false;
    const auto swapsBefore = link->swapTicks(), timerBefore = link->timerTicks();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->timerTicks() >= timerBefore + 5; }, 20s))
        << "no timer ticks once the window stopped drawing";
    EXPECT_LE(link->swapTicks(), swapsBefore + 3) << "the window went on swapping without pictures";
    link->invalidate();
    const auto after = ticks.size();
    MainActor::loop().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(ticks.size(), after) << "a tick after invalidate";
    surface->fill(nullptr);
}
