// The display link: its ticks in virtual time, and a real link only for a
// surface in a window (under the test's Xvfb).
#include "Platform/UI/DisplayLink.h"
#include "Platform/UI/VideoSurface.h"
#include "testing/QtDisplay.h"
#include <QQuickItem>
#include <QQuickWindow>
#include <functional>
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

// On the test's Xvfb a window's swaps end its drawings and wait for no
// vertical blank: its own animation (1.2 refreshes apart) and the pictures the
// link's ticks present are soon told from refreshes, never make two ticks of
// one refresh, and from then on tick no more; the timer keeps the refresh, also
// once the window draws nothing.
TEST(DisplayLink, OnXvfbTheWindowsSwapsAreDrawingsAndTheTimerKeepsTheRefresh) {
    ZORVIK_REQUIRE_QT(app);
    auto surface = UI::VideoSurface::make();
    QQuickWindow window;
    window.setGeometry(10, 10, 320, 180);
    surface->fill(window.contentItem());
    window.show();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return window.isExposed(); }, 10s));
    std::vector<UI::DisplayLink::Tick> ticks;
    std::uint64_t stamp = 0;
    bool presenting = true;
    auto link = UI::DisplayLink::make(*surface, [&](const UI::DisplayLink::Tick& t) {
        ticks.push_back(t);
        if (presenting) surface->submit(Video::PixelBuffer::create(Video::PixelFormat::bgra, 32, 18), ++stamp);
    });
    ASSERT_TRUE(link);
    const auto period = 1.0 / link->refreshRate();
    int shade = 0;
    auto animation = MainActor::every(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(period * 1.2)),
                                      [&] { window.setColor(QColor(++shade % 2 ? 20 : 40, 0, 0)); });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return !link->swapsPaced(); }, 20s))
        << "swap ticks " << link->swapTicks() << ", timer ticks " << link->timerTicks();
    EXPECT_GT(surface->drawnCount(), 0u);
    const auto swaps = link->swapTicks(), timer = link->timerTicks();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->timerTicks() >= timer + 20; }, 20s));
    EXPECT_EQ(link->swapTicks(), swaps) << "a swap ticked after the swaps were found to be drawings";
    animation.cancel();
    presenting = false;
    const auto quiet = link->timerTicks();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return link->timerTicks() >= quiet + 5; }, 20s));
    for (const auto& t : ticks) EXPECT_NEAR(toSeconds(t.targetTimestamp - t.timestamp), period, 1e-6);
    for (std::size_t i = 1; i < ticks.size(); ++i)
        EXPECT_GE(toSeconds(ticks[i].timestamp - ticks[i - 1].timestamp), period / 2 - 1e-4) << "two ticks for one refresh";
    link->invalidate();
    EXPECT_FALSE(link->valid());
    const auto after = ticks.size();
    MainActor::loop().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(ticks.size(), after) << "a tick after invalidate";
    surface->fill(nullptr);
}

namespace {

constexpr double refreshHz = 60;
const Duration refresh = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / refreshHz));

Duration ofRefresh(double fraction) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(fraction / refreshHz));
}

// Ticks in [from, to), and whether each lies one refresh after the one before.
struct TickRun {
    std::size_t count = 0;
    bool onTheBeat = true;
};
TickRun ticksBetween(const std::vector<UI::DisplayLink::Tick>& ticks, Duration from, Duration to) {
    TickRun w;
    const UI::DisplayLink::Tick* previous = nullptr;
    for (const auto& t : ticks) {
        if (t.timestamp < from || t.timestamp >= to) continue;
        if (previous && std::abs(toSeconds(t.timestamp - previous->timestamp) - 1.0 / refreshHz) > 1e-6) w.onTheBeat = false;
        previous = &t;
        ++w.count;
    }
    return w;
}

} // namespace

// Without swaps (the software scene graph, a window that draws nothing) the
// timer ticks once a refresh. A main actor busy for most of a refresh wakes it
// late: it ticks once for the refresh that began, stamped on the beat, with the
// next refresh still ahead as its target.
TEST(DisplayLink, TheTimerTicksOnceARefreshOnItsBeatThroughLateWakes) {
    ScopedVirtualClock clock;
    std::vector<UI::DisplayLink::Tick> ticks;
    std::vector<Duration> ranAt;
    std::vector<TimerHandle> busy;
    auto link = UI::DisplayLink::makeSwapDriven(refreshHz, [&](const UI::DisplayLink::Tick& t) {
        ticks.push_back(t);
        ranAt.push_back(Clock::current().uptime());
        // Every other refresh the main actor is busy from 2 ms before the next one until 12 ms after it.
        if (ticks.size() % 2 == 0)
            busy.push_back(MainActor::after(refresh - 2ms, [&] { clock->advance(14ms); }));
    });
    const Duration start = Clock::current().uptime();
    MainActor::loop().advance(5s + 50ms);
    const auto w = ticksBetween(ticks, start, start + 5s);
    EXPECT_EQ(w.count, 300u);
    EXPECT_TRUE(w.onTheBeat);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].targetTimestamp - ticks[i].timestamp, refresh);
        EXPECT_GT(ticks[i].targetTimestamp, ranAt[i]) << "tick " << i << "'s target had passed when it ran";
    }
    EXPECT_EQ(link->swapTicks(), 0u);
    link->setPaused(true);
    const auto paused = ticks.size();
    MainActor::loop().advance(100ms);
    EXPECT_EQ(ticks.size(), paused);
    link->setPaused(false);
    MainActor::loop().advance(refresh + 1ms);
    ASSERT_GT(ticks.size(), paused);
    EXPECT_EQ((ticks.back().timestamp - ticks.front().timestamp) % refresh, Duration::zero()) << "the beat after a pause";
    link->invalidate();
    MainActor::loop().discardAll();
}

// Where the window swaps when a drawing is done (Xvfb), each tick presents a
// picture and the window draws one picture at a time, the newest waiting, and
// swaps when it is done: a drawing shorter than 3/4 of a refresh is the tick's
// own picture; a longer one's swaps soon show they keep no vertical blank and
// tick no more. Either way, after the first half second one tick a refresh
// on one beat. (A drawing that takes a whole refresh within a
// sixteenth cannot be told from a vertical blank by its times.)
TEST(DisplayLink, TheSwapsOfItsOwnPicturesDoNotCostARefreshHoweverLongTheyDraw) {
    for (const double drawing : {0.3, 0.7, 0.8, 0.9, 1.3, 1.8}) {
        SCOPED_TRACE(::testing::Message() << "drawing " << drawing << " refreshes");
        ScopedVirtualClock clock;
        std::vector<UI::DisplayLink::Tick> ticks;
        TimerHandle swap;
        bool waiting = false;
        std::shared_ptr<UI::DisplayLink> link;
        std::function<void()> draw = [&] {
            waiting = false;
            swap = MainActor::after(ofRefresh(drawing), [&] {
                link->swapped();
                if (waiting) draw();
            });
        };
        link = UI::DisplayLink::makeSwapDriven(refreshHz, [&](const UI::DisplayLink::Tick& t) {
            ticks.push_back(t);
            if (swap.isActive()) waiting = true;
            else draw();
        });
        const Duration start = Clock::current().uptime();
        MainActor::loop().advance(5s + 50ms);
        const auto w = ticksBetween(ticks, start + 500ms, start + 5s);
        EXPECT_GE(w.count, 269u);
        EXPECT_LE(w.count, 271u);
        EXPECT_TRUE(w.onTheBeat);
        EXPECT_LE(link->swapTicks(), 3u);
        if (drawing > 0.75) {
            EXPECT_FALSE(link->swapsPaced());
        }
        for (std::size_t i = 1; i < ticks.size(); ++i)
            EXPECT_GE(ticks[i].timestamp - ticks[i - 1].timestamp, refresh / 2) << "two ticks for one refresh";
        link->invalidate();
        MainActor::loop().discardAll();
    }
}

// Where swaps wait for the vertical blank, a tick's picture swaps at the next
// one: the link ticks at those swaps, on the screen's beat. Once nothing draws
// the timer keeps that beat, the first tick a quarter refresh late for the
// swap it waited for; three swaps closer than 3/4 of a refresh in a row show
// swaps that wait for nothing, and those tick no more.
TEST(DisplayLink, OnAScreenWhoseSwapsWaitForTheVerticalBlankItTicksAtThem) {
    ScopedVirtualClock clock;
    std::vector<UI::DisplayLink::Tick> ticks;
    std::vector<TimerHandle> swaps;
    bool presenting = true;
    const Duration start = Clock::current().uptime();
    // The screen's blanks: 0.9 refreshes after the link's first tick, then one a refresh.
    const Duration firstBlank = start + ofRefresh(0.25 + 0.9);
    auto nextBlank = [&](Duration after) {
        if (after < firstBlank) return firstBlank;
        return firstBlank + ((after - firstBlank) / refresh + 1) * refresh;
    };
    std::shared_ptr<UI::DisplayLink> link;
    link = UI::DisplayLink::makeSwapDriven(refreshHz, [&](const UI::DisplayLink::Tick& t) {
        ticks.push_back(t);
        const Duration now = Clock::current().uptime();
        if (presenting) swaps.push_back(MainActor::after(nextBlank(now) - now, [&] { link->swapped(); }));
    });
    MainActor::loop().advance(2s);
    EXPECT_TRUE(link->swapsPaced());
    const auto w = ticksBetween(ticks, start + 100ms, start + 2s);
    EXPECT_GE(w.count, 113u);
    EXPECT_LE(w.count, 114u);
    EXPECT_TRUE(w.onTheBeat);
    for (const auto& t : ticks) {
        if (t.timestamp < start + 100ms) continue;
        EXPECT_EQ((t.timestamp - firstBlank) % refresh, Duration::zero()) << "off the screen's beat";
    }
    EXPECT_GE(link->swapTicks(), w.count);

    presenting = false;
    MainActor::loop().advance(100ms);
    const auto lastSwap = link->swapTicks();
    const std::size_t quiet = ticks.size();
    MainActor::loop().advance(1s);
    EXPECT_EQ(link->swapTicks(), lastSwap);
    EXPECT_GE(ticks.size() - quiet, 59u);
    EXPECT_LE(ticks.size() - quiet, 61u);
    for (std::size_t i = quiet; i < ticks.size(); ++i) {
        EXPECT_EQ((ticks[i].timestamp - firstBlank) % refresh, Duration::zero()) << "the timer left the screen's beat";
        EXPECT_EQ(ticks[i].targetTimestamp - ticks[i].timestamp, refresh);
    }

    for (int i = 0; i < 4; ++i) {
        link->swapped();
        MainActor::loop().advance(ofRefresh(0.25));
    }
    EXPECT_FALSE(link->swapsPaced());
    presenting = true;
    const auto unpaced = link->swapTicks();
    MainActor::loop().advance(500ms);
    EXPECT_EQ(link->swapTicks(), unpaced);
    link->invalidate();
    MainActor::loop().discardAll();
}
