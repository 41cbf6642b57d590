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
    std::atomic<std::int64_t> lastSwapNanoseconds{-1};
    std::atomic<std::uint64_t> swapTicks{0}, timerTicks{0};
};

std::shared_ptr<DisplayLink> DisplayLink::make(const VideoSurface& surface, Handler handler) {
    auto* item = surface.item();
    if (!item || !item->window()) return nullptr;
    QQuickWindow* window = item->window();
    double refresh = 0;
    if (auto* screen = window->screen()) refresh = screen->refreshRate();
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refresh >= 1 ? refresh : 60, std::move(handler), true);
    // The swap is reported from the render thread; the tick runs on the main actor with the swap's time.
    auto connection = std::make_shared<QMetaObject::Connection>(QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [shared = link->shared_, paused = link->paused_] {
            const Duration at = Clock::current().uptime();
            shared->lastSwapNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
            MainActor::post([shared, paused, at] {
                if (!shared->valid || *paused || !shared->handler) return;
                ++shared->swapTicks;
                shared->handler(Tick{at, at + shared->period});
            });
        },
        Qt::DirectConnection));
    link->swapConnection_ = std::shared_ptr<void>(connection.get(), [connection, guard = QPointer<QQuickWindow>(window)](void*) {
        if (guard) QObject::disconnect(*connection);
    });
    return link;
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
    if (!swapDriven) {
        timer_ = MainActor::every(period, [shared = shared_, period, paused = paused_] {
            if (*paused || !shared->valid) return;
            const Duration now = Clock::current().uptime();
            ++shared->timerTicks;
            if (shared->handler) shared->handler(Tick{now, now + period});
        });
        return;
    }
    // The fallback for a window that stopped swapping: a tick 1.5 refreshes after its last swap, then one per
    // refresh until it swaps again. Checked four times a refresh, so that it keeps to that within a quarter.
    using ns = std::chrono::nanoseconds;
    const std::int64_t p = std::chrono::duration_cast<ns>(period).count(), quiet = p * 3 / 2;
    auto lastTimerTick = std::make_shared<std::int64_t>(-1);
    timer_ = MainActor::every(period / 4, [shared = shared_, period, p, quiet, lastTimerTick, paused = paused_] {
        if (*paused || !shared->valid) return;
        const Duration now = Clock::current().uptime();
        const std::int64_t t = std::chrono::duration_cast<ns>(now).count(), lastSwap = shared->lastSwapNanoseconds;
        if (lastSwap >= 0 && t - lastSwap < quiet) return;
        if (*lastTimerTick >= 0 && *lastTimerTick > lastSwap && t - *lastTimerTick < p - p / 8) return;
        *lastTimerTick = t;
        ++shared->timerTicks;
        if (shared->handler) shared->handler(Tick{now, now + period});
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
std::uint64_t DisplayLink::timerTicks() const { return shared_ ? shared_->timerTicks.load() : 0; }

} // namespace Platform::UI
