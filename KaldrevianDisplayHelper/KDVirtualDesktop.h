#pragma once
// The helper's one virtual display: the identity lock of its kind, the
// display of the backend with its modes, and the offers that re-publish them.
#include "KaldrevianDisplayHelper/DisplayServer.h"

#include <cstdint>
#include <memory>

namespace KaldrevianDisplayHelper {

class KDVirtualDesktop {
public:
    // None on any failure (size out of range, the lock, the display).
    static std::unique_ptr<KDVirtualDesktop> create(DisplayServer& server, unsigned width, unsigned height, bool standby);
    ~KDVirtualDesktop();
    KDVirtualDesktop(const KDVirtualDesktop&) = delete;
    KDVirtualDesktop& operator=(const KDVirtualDesktop&) = delete;

    // Makes width by height selectable while the display stays in the
    // current mode; true once the server lists it and the mode is in force.
    bool offer(unsigned width, unsigned height, unsigned keepWidth, unsigned keepHeight, PixelSize currentPoints,
               PixelSize currentPixels);
    // Removes the display and releases the lock.
    void invalidate();
    std::uint32_t displayID() const { return displayID_; }
    // X modes are pixel modes: width/2 × height/2 points at width × height
    // pixels is the width × height mode, and needs both even.
    bool hasMode(unsigned width, unsigned height);

private:
    explicit KDVirtualDesktop(DisplayServer& server) : server_(server) {}
    bool online(bool* mirrored);
    DisplayServer& server_;
    int identityLock_ = -1;
    unsigned baseWidth_ = 0, baseHeight_ = 0;
    std::uint32_t displayID_ = 0;
    bool made_ = false;
};

} // namespace KaldrevianDisplayHelper
