#include "Platform/UI/DisplayLink.h"
#include "Platform/UI/VideoSurface.h"
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <atomic>
#include <chrono>

namespace Platform::UI {

struct DisplayLink::Shared {
    Handler handler;
    Duration period{};
    std::atomic<bool> valid{true};
    std::atomic<std::int64_t> lastSwapNanoseconds{-1}, lastTickNanoseconds{-1}, lastRawSwapNanoseconds{-1};
    std::atomic<bool> swapsUnpaced{false};
    // Close pairs of swaps in a row: one pair is a late swap and a prompt one
    // on a busy machine; a run of them is a window that swaps at every drawing.
    std::atomic<int> closeSwaps{0};
    // Main actor: delivers a tick unless one went out less than half a refresh ago.
    bool tick(Duration at) {
        const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
        const std::int64_t last = lastTickNanoseconds;
        if (last >= 0 && t - last < std::chrono::duration_cast<std::chrono::nanoseconds>(period).count() / 2) return false;
        lastTickNanoseconds = t;
        if (handler) handler(Tick{at, at + period});
        return true;
    }
    std::atomic<std::uint64_t> swapTicks{0}, timerTicks{0};
};

// A swap of the window, reported from its render thread; the tick runs on the main actor with the swap's time.
void DisplayLink::reportSwap(const std::shared_ptr<Shared>& shared, const std::shared_ptr<bool>& paused) {
    const Duration at = Clock::current().uptime();
    const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
    const std::int64_t p = std::chrono::duration_cast<std::chrono::nanoseconds>(shared->period).count();
    const std::int64_t previous = shared->lastRawSwapNanoseconds.exchange(t);
    if (previous >= 0 && t - previous < p * 3 / 4) {
        if (++shared->closeSwaps >= 3) shared->swapsUnpaced = true;
    } else {
        shared->closeSwaps = 0;
    }
    if (shared->swapsUnpaced) return;
    // A software rasterizer can take more than half a refresh for a large picture: the frame a tick presented
    // is one that swaps before the refresh after that tick is near.
    const std::int64_t lastTick = shared->lastTickNanoseconds;
    if (lastTick >= 0 && t - lastTick < p * 3 / 4) return;
    shared->lastSwapNanoseconds = t;
    MainActor::post([shared, paused, at] {
        if (!shared->valid || *paused) return;
        if (shared->tick(at)) ++shared->swapTicks;
    });
}

std::shared_ptr<DisplayLink> DisplayLink::make(const VideoSurface& surface, Handler handler) {
    auto* item = surface.item();
    if (!item || !item->window()) return nullptr;
    QQuickWindow* window = item->window();
    double refresh = 0;
    if (auto* screen = window->screen()) refresh = screen->refreshRate();
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refresh >= 1 ? refresh : 60, std::move(handler), true);
    // The swap is reported from the render thread; the tick runs on the main actor with the swap's time. Swaps
    // are refreshes only where they wait for the vertical blank: two closer than 3/4 of a refresh show they do
    // not (Xvfb, a software rasterizer), and from then on the timer keeps the pace. A swap within half a refresh
    // of the last tick is the frame that tick presented, not a refresh of its own.
    auto connection = std::make_shared<QMetaObject::Connection>(QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [shared = link->shared_, paused = link->paused_] { reportSwap(shared, paused); },
        Qt::DirectConnection));
    link->swapConnection_ = std::shared_ptr<void>(connection.get(), [connection, guard = QPointer<QQuickWindow>(window)](void*) {
        if (guard) QObject::disconnect(*connection);
    });
    return link;
}

std::shared_ptr<DisplayLink> DisplayLink::makeSwapDriven(double refreshHz, Handler handler) {
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refreshHz >= 1 ? refreshHz : 60, std::move(handler), true);
    return link;
}

void DisplayLink::swapped() {
    if (shared_) reportSwap(shared_, paused_);
}

std::shared_ptr<DisplayLink> DisplayLink::makeVirtual(double refreshHz, Handler handler) {
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refreshHz >= 1 ? refreshHz : 60, std::move(handler), false);
    return link;
}

void DisplayLink::start(double refreshHz, Handler handler, bool swapDriven) {
    refresh_ = refreshHz;
    const auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / refreshHz));
    shared_ = std::make_shared<Shared>();
    shared_->handler = std::move(handler);
    shared_->period = period;
    using ns = std::chrono::nanoseconds;
    if (!swapDriven) {
        timer_ = MainActor::every(period, [shared = shared_, paused = paused_] {
            if (*paused || !shared->valid) return;
            const Duration now = Clock::current().uptime();
            ++shared->timerTicks;
            if (shared->handler) shared->handler(Tick{now, now + shared->period});
        });
        return;
    }
    // The fallback: quiet while the window's swaps came within 1.5 refreshes, then one tick a refresh. Checked
    // four times a refresh: checked once, its first tick came up to 2.5 refreshes after the last swap.
    const std::int64_t p = std::chrono::duration_cast<ns>(period).count(), quiet = p * 3 / 2;
    timer_ = MainActor::every(period / 4, [shared = shared_, p, quiet, paused = paused_] {
        if (*paused || !shared->valid) return;
        const Duration now = Clock::current().uptime();
        const std::int64_t t = std::chrono::duration_cast<ns>(now).count();
        const std::int64_t lastSwap = shared->lastSwapNanoseconds, lastTick = shared->lastTickNanoseconds;
        if (lastSwap >= 0 && t - lastSwap < quiet) return;
        if (lastTick >= 0 && t - lastTick < p - p / 8) return;
        if (shared->tick(now)) ++shared->timerTicks;
    });
}

DisplayLink::~DisplayLink() {
    if (shared_) shared_->valid = false;
}

void DisplayLink::invalidate() {
    timer_.cancel();
    if (shared_) shared_->valid = false;
    swapConnection_.reset();
}

std::uint64_t DisplayLink::swapTicks() const { return shared_ ? shared_->swapTicks.load() : 0; }
bool DisplayLink::swapsPaced() const { return shared_ && !shared_->swapsUnpaced; }
std::uint64_t DisplayLink::timerTicks() const { return shared_ ? shared_->timerTicks.load() : 0; }

} // namespace Platform::UI
