#include "KaldrevianDisplayHelper/KDVirtualDesktop.h"
#include "KaldrevianDisplayHelper/EDID.h"
#include "KaldrevianDisplayHelper/IdentityLock.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace KaldrevianDisplayHelper {
namespace {
bool inRange(unsigned w, unsigned h) { return w >= 960 && w <= 4096 && h >= 600 && h <= 3200; }
} // namespace

std::unique_ptr<KDVirtualDesktop> KDVirtualDesktop::create(DisplayServer& server, unsigned width, unsigned height,
                                                           bool standby) {
    std::unique_ptr<KDVirtualDesktop> d(new KDVirtualDesktop(server));
    d->baseWidth_ = width;
    d->baseHeight_ = height;
    if (!inRange(width, height)) return nullptr;
    const auto kind = standby ? DisplayKind::standby : DisplayKind::workspace;
    d->identityLock_ = takeIdentityLock(kind);
    if (d->identityLock_ < 0) return nullptr;
    const auto identity = identityFor(kind, {width, height}, unsigned(::getuid()));
    d->made_ = true;
    d->displayID_ = server.virtualOutputs().create(identity, {{width / 2, height / 2}, {width, height}});
    if (d->displayID_ == 0) return nullptr;
    return d;
}

KDVirtualDesktop::~KDVirtualDesktop() { invalidate(); }

void KDVirtualDesktop::invalidate() {
    if (made_) server_.virtualOutputs().remove();
    made_ = false;
    if (identityLock_ >= 0) ::close(identityLock_);
    identityLock_ = -1;
}

bool KDVirtualDesktop::hasMode(unsigned width, unsigned height) {
    if (width % 2 || height % 2) return false;
    const auto modes = server_.virtualOutputs().modes();
    return std::find(modes.begin(), modes.end(), PixelSize{width, height}) != modes.end();
}

// Online: listed among the monitors; mirrored: another display shows the same rectangle.
bool KDVirtualDesktop::online(bool* mirrored) {
    *mirrored = false;
    const auto list = server_.onlineDisplays();
    if (!list) return false;
    const auto self = std::find_if(list->begin(), list->end(), [&](const OnlineDisplay& d) { return d.id == displayID_; });
    if (self == list->end()) return false;
    for (const auto& d : *list)
        if (d.id != displayID_ && d.bounds == self->bounds) *mirrored = true;
    return true;
}

bool KDVirtualDesktop::offer(unsigned width, unsigned height, unsigned keepWidth, unsigned keepHeight,
                             PixelSize currentPoints, PixelSize currentPixels) {
    if (width % 2 || height % 2 || !inRange(width, height) || !made_) return false;
    bool mirrored = false;
    if (!online(&mirrored) || mirrored) return false;
    if (currentPoints.width == 0 || currentPoints.width > 4096 || currentPoints.height == 0 || currentPoints.height > 3200)
        return false;
    if (currentPixels.width < currentPoints.width || currentPixels.width > 4096 ||
        currentPixels.height < currentPoints.height || currentPixels.height > 3200)
        return false;
    std::vector<PixelSize> modes;
    const PixelSize candidates[] = {currentPixels, {baseWidth_, baseHeight_}, {keepWidth, keepHeight}, {width, height}};
    for (const auto& c : candidates)
        for (unsigned divisor : {2u, 1u}) {
            const PixelSize m{c.width / divisor, c.height / divisor};
            if (m.width > 4096 || m.height > 3200 || std::min(c.width, c.height) < 2) continue;
            if (std::find(modes.begin(), modes.end(), m) != modes.end()) continue;
            modes.push_back(m);
        }
    auto& outputs = server_.virtualOutputs();
    if (!outputs.publishModes(modes)) return false;
    // A mode matches the current one by its pixels: X modes have no points.
    for (int attempt = 0; attempt < 12; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!online(&mirrored) || mirrored) return false;
        const auto listed = outputs.modes();
        const bool target = std::find(listed.begin(), listed.end(), PixelSize{width, height}) != listed.end();
        const bool current = std::find(listed.begin(), listed.end(), currentPixels) != listed.end();
        if (!target || !current) continue;
        if (outputs.currentMode() == currentPixels) return true;
        outputs.setMode(currentPixels);
    }
    return false;
}

} // namespace KaldrevianDisplayHelper
