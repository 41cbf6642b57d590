#pragma once
// A display link: ticks on the main actor once per display refresh, each with
// the time of the tick and the time the next refresh is due (CLOCK_MONOTONIC
// uptime, the installed clock's). A timer keeps one tick a refresh, each
// stamped on the beat of the last one: a late wake of a busy main actor ticks
// once for the refresh that has begun and keeps the beat. A surface's link
// also ticks at its window's frame swaps (frameSwapped) while they wait for
// the vertical blank, which moves the beat onto the screen's: the next tick
// then waits for the next swap up to a quarter refresh. Swaps are not
// refreshes in the software scene graph (it shows each drawing when done, on
// any screen), nor once swaps came closer than 3/4 of a refresh three times in
// a row, nor once three swaps in a row came off the beat by more than 1/16 of
// a refresh: a screen's blanks move the beat once, drawings that end when they
// are done (Xvfb, a software rasterizer) every time. A swap within 3/4 of a
// refresh of the last tick is that tick's own picture. It cannot change the
// monitor's rate: a preferred rate is only recorded for the caller's own
// matching. Main actor only.
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <cstdint>
#include <functional>
#include <memory>

namespace Platform::UI {

class VideoSurface;

class DisplayLink {
public:
    struct Tick {
        Duration timestamp;       // this refresh
        Duration targetTimestamp; // the next one
    };
    using Handler = std::function<void(const Tick&)>;

    // A link for the surface's window at its screen's refresh; none when the
    // surface is in no window.
    static std::shared_ptr<DisplayLink> make(const VideoSurface& surface, Handler handler);
    // A link without a window at a chosen refresh (tests drive it in virtual time).
    static std::shared_ptr<DisplayLink> makeVirtual(double refreshHz, Handler handler);
    // A link that ticks at the swaps reported by swapped() as a window's link
    // ticks at its window's, with the same fallback timer (tests drive it in
    // virtual time).
    static std::shared_ptr<DisplayLink> makeSwapDriven(double refreshHz, Handler handler);
    // A swap of the window now (any thread).
    void swapped();
    ~DisplayLink();

    double refreshRate() const { return refresh_; }
    void setPreferredFrameRate(double fps) { preferred_ = fps; }
    double preferredFrameRate() const { return preferred_; }
    bool valid() const;
    // Ticks that came from the window's swaps and from the timer.
    std::uint64_t swapTicks() const;
    std::uint64_t timerTicks() const;
    // False once the window's swaps showed they do not wait for the vertical blank.
    bool swapsPaced() const;
    // No tick while paused; valid() stays as it is.
    void setPaused(bool paused) { *paused_ = paused; }
    bool paused() const { return *paused_; }
    // No tick follows.
    void invalidate();

private:
    DisplayLink() = default;
    struct Shared;
    static void reportSwap(const std::shared_ptr<Shared>& shared);
    void start(double refreshHz, Handler handler, bool swapDriven);
    double refresh_ = 60;
    double preferred_ = 0;
    std::shared_ptr<bool> paused_ = std::make_shared<bool>(false);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<void> swapConnection_; // disconnects when dropped
};

} // namespace Platform::UI
