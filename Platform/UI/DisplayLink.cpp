#include "Platform/UI/DisplayLink.h"
#include "Platform/UI/VideoSurface.h"
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <chrono>

namespace Platform::UI {

std::shared_ptr<DisplayLink> DisplayLink::make(const VideoSurface& surface, Handler handler) {
    auto* item = surface.item();
    if (!item || !item->window()) return nullptr;
    double refresh = 0;
    if (auto* screen = item->window()->screen()) refresh = screen->refreshRate();
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refresh >= 1 ? refresh : 60, std::move(handler));
    return link;
}

std::shared_ptr<DisplayLink> DisplayLink::makeVirtual(double refreshHz, Handler handler) {
    std::shared_ptr<DisplayLink> link(new DisplayLink());
    link->start(refreshHz >= 1 ? refreshHz : 60, std::move(handler));
    return link;
}

void DisplayLink::start(double refreshHz, Handler handler) {
    refresh_ = refreshHz;
    const auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / refreshHz));
    timer_ = MainActor::every(period, [handler = std::move(handler), period, paused = paused_] {
        if (*paused) return;
        const Duration now = Clock::current().uptime();
        if (handler) handler(Tick{now, now + period});
    });
}

DisplayLink::~DisplayLink() = default;

void DisplayLink::invalidate() { timer_.cancel(); }

} // namespace Platform::UI
