#include "Platform/UI/DisplayLink.h"
#include "Platform/UI/VideoSurface.h"
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <chrono>

namespace Platform::UI {

namespace {
std::int64_t nanoseconds(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
Duration fromNanoseconds(std::int64_t n) { return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(n)); }
} // namespace

struct DisplayLink::Shared : std::enable_shared_from_this<Shared> {
    Handler handler;
    std::int64_t period = 0; // nanoseconds
    std::shared_ptr<bool> paused;
    std::atomic<bool> valid{true};
    std::atomic<bool> swapsUnpaced{false};
    // The swapping thread's: close pairs of swaps in a row. One pair is a late swap and a prompt one on a busy
    // machine; a run of them is a window that swaps at every drawing.
    std::atomic<std::int64_t> lastRawSwap{-1};
    std::atomic<int> closeSwaps{0};
    // Main actor.
    std::int64_t lastTick = -1; // the refresh the last tick was for
    bool lastTickFromSwap = false;
    int offBeatSwaps = 0; // swaps in a row that moved the beat
    ScopedTimer timer;
    std::atomic<std::uint64_t> swapTicks{0}, timerTicks{0};

    void deliver(std::int64_t at, bool fromSwap) {
        lastTick = at;
        lastTickFromSwap = fromSwap;
        ++(fromSwap ? swapTicks : timerTicks);
        if (handler) handler(Tick{fromNanoseconds(at), fromNanoseconds(at + period)});
    }

    // The timer wakes at the next refresh; after a swap's tick the next swap is given a quarter refresh to come.
    void arm() {
        if (!valid) return;
        const std::int64_t now = nanoseconds(Clock::current().uptime());
        std::int64_t due = lastTick < 0 ? now + period / 4 : lastTick + period + (lastTickFromSwap ? period / 4 : 0);
        if (*paused) due = std::max(due, now + period);
        timer = MainActor::after(fromNanoseconds(std::max<std::int64_t>(due - now, 0)),
                                 [weak = weak_from_this()] { if (auto s = weak.lock()) s->onTimer(); });
    }

    // One tick for the newest refresh that has begun, stamped with that refresh's time on the last tick's beat:
    // a late wake (a busy main actor) neither moves the beat nor makes two ticks of one refresh.
    void onTimer() {
        if (!valid) return;
        if (!*paused) {
            const std::int64_t now = nanoseconds(Clock::current().uptime());
            if (lastTick < 0) {
                deliver(now, false);
            } else if (const std::int64_t since = now - lastTick;
                       since >= period && !(lastTickFromSwap && since < period + period / 4)) {
                deliver(lastTick + since / period * period, false);
            }
        }
        arm();
    }

    void onSwap(std::int64_t at) {
        if (!valid || *paused || swapsUnpaced) return;
        if (lastTick >= 0) {
            const std::int64_t since = at - lastTick;
            // The picture the last tick presented, or a refresh already ticked.
            if (since < period * 3 / 4) return;
            // A swap that waits for the vertical blank lands on the beat once the first one moved the beat onto the
            // screen's; a swap that ends a drawing moves it every time. Three moves in a row: the swaps are drawings.
            const std::int64_t off = since % period, miss = std::min(off, period - off);
            if (miss > period / 16) {
                if (++offBeatSwaps >= 3) {
                    swapsUnpaced = true;
                    return;
                }
            } else {
                offBeatSwaps = 0;
            }
        }
        deliver(at, true);
        arm();
    }
};

// A swap of the window, reported from the thread that swapped; the tick runs on the main actor with the swap's time.
void DisplayLink::reportSwap(const std::shared_ptr<Shared>& shared) {
    if (shared->swapsUnpaced) return;
    const std::int64_t t = nanoseconds(Clock::current().uptime());
    const std::int64_t previous = shared->lastRawSwap.exchange(t);
    if (previous >= 0 && t - previous < shared->period * 3 / 4) {
        if (++shared->closeSwaps >= 3) {
            shared->swapsUnpaced = true;
            return;
        }
    } else {
        shared->closeSwaps = 0;
    }
    MainActor::post([weak = std::weak_ptr<Shared>(shared), t] {
        if (auto s = weak.lock()) s->onSwap(t);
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
    // The software scene graph puts its drawing on screen as soon as it is done, on any screen: its swaps are
    // never refreshes.
    const auto* renderer = window->rendererInterface();
    if (QQuickWindow::graphicsApi() == QSGRendererInterface::Software ||
        (renderer && renderer->graphicsApi() == QSGRendererInterface::Software)) {
        link->shared_->swapsUnpaced = true;
        return link;
    }
    auto connection = std::make_shared<QMetaObject::Connection>(QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [shared = link->shared_] { reportSwap(shared); },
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
    if (shared_) reportSwap(shared_);
}

std::shared_ptr<DisplayLink> DisplayLink::makeVirtual(double refreshHz, Handler handler) {
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refreshHz >= 1 ? refreshHz : 60, std::move(handler), false);
    return link;
}

void DisplayLink::start(double refreshHz, Handler handler, bool swapDriven) {
    refresh_ = refreshHz;
    shared_ = std::make_shared<Shared>();
    shared_->handler = std::move(handler);
    shared_->period = nanoseconds(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / refreshHz)));
    shared_->paused = paused_;
    if (!swapDriven) {
        const Duration period = fromNanoseconds(shared_->period);
        shared_->timer = MainActor::every(period, [weak = std::weak_ptr<Shared>(shared_)] {
            auto shared = weak.lock();
            if (!shared || *shared->paused || !shared->valid) return;
            const Duration now = Clock::current().uptime();
            ++shared->timerTicks;
            if (shared->handler) shared->handler(Tick{now, now + fromNanoseconds(shared->period)});
        });
        return;
    }
    shared_->arm();
}

DisplayLink::~DisplayLink() {
    if (shared_) {
        shared_->valid = false;
        shared_->timer.cancel();
    }
}

void DisplayLink::invalidate() {
    if (shared_) {
        shared_->valid = false;
        shared_->timer.cancel();
    }
    swapConnection_.reset();
}

bool DisplayLink::valid() const { return shared_ && shared_->valid; }
std::uint64_t DisplayLink::swapTicks() const { return shared_ ? shared_->swapTicks.load() : 0; }
bool DisplayLink::swapsPaced() const { return shared_ && !shared_->swapsUnpaced; }
std::uint64_t DisplayLink::timerTicks() const { return shared_ ? shared_->timerTicks.load() : 0; }

} // namespace Platform::UI
