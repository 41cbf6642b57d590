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

// A window's link ticks at its frame swaps while it draws at its own pace,
// each tick's target one refresh after its swap, and the timer is quiet; a
// frame a tick presented and Xvfb swapped at once is no refresh of its own;
// once the window draws nothing, the timer ticks on.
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
    bool presenting = false;
    auto link = UI::DisplayLink::make(*surface, [&](const UI::DisplayLink::Tick& t) {
        ticks.push_back(t);
        if (presenting) surface->submit(Video::PixelBuffer::create(Video::PixelFormat::bgra, 32, 18), ++stamp);
    });
    ASSERT_TRUE(link);
    const auto period = 1.0 / link->refreshRate();

    // The window redraws by itself (an animation) a little slower than the refresh.
    int shade = 0;
    auto animation = MainActor::every(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(period * 1.2)),
                                      [&] { window.setColor(QColor(++shade % 2 ? 20 : 40, 0, 0)); });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->swapTicks() >= 10 || !link->swapsPaced(); }, 20s))
        << "swap ticks " << link->swapTicks() << ", timer ticks " << link->timerTicks();
    ASSERT_TRUE(link->swapsPaced()) << "swaps 1.2 refreshes apart taken for unpaced";
    for (const auto& t : ticks) EXPECT_NEAR(toSeconds(t.targetTimestamp - t.timestamp), period, 1e-6);
    for (std::size_t i = 1; i < ticks.size(); ++i)
        EXPECT_GE(toSeconds(ticks[i].timestamp - ticks[i - 1].timestamp), period / 2 - 1e-4) << "two ticks for one refresh";
    animation.cancel();

    // Only the link's own presentations draw: their swaps are not refreshes, the timer paces.
    presenting = true;
    MainActor::loop().runUntil([] { return false; }, 100ms);
    const auto swaps = link->swapTicks(), timer = link->timerTicks();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->timerTicks() >= timer + 20; }, 20s));
    EXPECT_GT(surface->drawnCount(), 10u);
    // (A frame drawn slower than half a refresh, under load, may count as one.)
    EXPECT_LT(link->swapTicks() - swaps, link->timerTicks() - timer) << "the swaps of the ticks' own pictures ticked";

    // Swaps closer than a refresh: they do not wait for a vertical blank, and never tick again.
    presenting = false;
    // Under load a burst's drawings may each take longer than a refresh: bursts until two swaps came close, 10 at most.
    for (int burst = 0; burst < 10 && link->swapsPaced(); ++burst) {
        for (int i = 0; i < 6; ++i) {
            window.setColor(QColor(i % 2 ? 20 : 40, 0, 0));
            MainActor::loop().runUntil([] { return false; }, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(period / 4)));
        }
        MainActor::loop().runUntil([&] { return !link->swapsPaced(); }, 1s);
    }
    EXPECT_FALSE(link->swapsPaced());

    // Nothing draws: the timer goes on.
    presenting = false;
    const auto quiet = link->timerTicks();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->timerTicks() >= quiet + 5; }, 20s));
    link->invalidate();
    const auto after = ticks.size();
    MainActor::loop().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(ticks.size(), after) << "a tick after invalidate";
    surface->fill(nullptr);
}

// Swaps in virtual time: the swap of a tick's own picture that took longer
// than half a refresh to draw is no refresh of its own, and once the window
// stops swapping the timer's first tick comes 1.5 refreshes after its last
// swap (within the quarter refresh it checks at), then one a refresh.
TEST(DisplayLink, TheFallbackTicksOneAndAHalfRefreshesAfterTheLastSwap) {
    ScopedVirtualClock clock;
    std::vector<UI::DisplayLink::Tick> ticks;
    auto link = UI::DisplayLink::makeSwapDriven(60, [&](const UI::DisplayLink::Tick& t) { ticks.push_back(t); });
    const double period = 1.0 / 60;
    const Duration start = Clock::current().uptime();
    auto at = [&](const UI::DisplayLink::Tick& t) { return toSeconds(t.timestamp - start); };
    link->swapped();
    MainActor::loop().advance(0ms);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(link->swapTicks(), 1u);
    EXPECT_NEAR(toSeconds(ticks[0].targetTimestamp - ticks[0].timestamp), period, 1e-6);
    // The tick's picture swaps 10 ms later (more than half a refresh, less than 3/4).
    MainActor::loop().advance(10ms);
    link->swapped();
    MainActor::loop().advance(0ms);
    EXPECT_EQ(ticks.size(), 1u) << "the tick's own picture ticked";
    MainActor::loop().advance(100ms);
    ASSERT_GE(ticks.size(), 5u);
    EXPECT_EQ(link->swapTicks(), 1u);
    EXPECT_GE(at(ticks[1]), 1.5 * period - 1e-6);
    EXPECT_LE(at(ticks[1]), 1.75 * period + 1e-6) << "the first fallback tick came late";
    for (std::size_t i = 2; i < ticks.size(); ++i)
        EXPECT_NEAR(toSeconds(ticks[i].timestamp - ticks[i - 1].timestamp), period, period / 4 + 1e-6);
    link->invalidate();
    MainActor::loop().discardAll();
}
