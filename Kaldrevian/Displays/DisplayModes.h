#pragma once
// The in-memory records that display fitting and its neighbours share, and
// the pure selection rules over them (DisplayModeSelection.cpp). The capture
// output's checkpoint is `CaptureManager::Checkpoint` (Kaldrevian/Capture) and
// the viewer's kept workspace is `ReceivePolicyWorkspace`
// (Kaldrevian/Viewer/ViewerPieces.h).
#include "Kaldrevian/Protocol/DisplayFit.h"
#include <cstdint>
#include <optional>
#include <vector>

namespace Kaldrevian {

// One display mode as the mode chooser sees it: its id (the RandR mode XID),
// its size in points and in pixels.
struct DesktopMode {
    std::int32_t id = 0;
    std::int64_t width = 0, height = 0;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    bool operator==(const DesktopMode&) const = default;

    // At least twice the points in pixels both ways and at least 1800 pixels high.
    bool isHiDPI() const { return pixelWidth >= 2 * width && pixelHeight >= 2 * height && pixelHeight >= 1800; }

    // The best candidate for the aspect of width by height; none when none fits.
    static std::optional<DesktopMode> bestMatch(const std::vector<DesktopMode>& candidates, std::int64_t width,
                                                std::int64_t height, std::optional<DesktopUIScale> scale,
                                                bool exactAspect);
};

// A mode's size in points and pixels.
struct DisplayModeSize {
    std::int64_t width = 0, height = 0;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    bool operator==(const DisplayModeSize&) const = default;
    static DisplayModeSize of(const DesktopMode& m) { return {m.width, m.height, m.pixelWidth, m.pixelHeight}; }
};

// The pixel size of a virtual or standby desktop.
struct VirtualDesktopSize {
    std::int64_t width = 0, height = 0;
    bool operator==(const VirtualDesktopSize&) const = default;

    // The HiDPI desktop a request of width by height at the scale aims at; none
    // for a portrait, too small or too wide request.
    static std::optional<VirtualDesktopSize> fitting(std::int64_t width, std::int64_t height,
                                                     std::optional<DesktopUIScale> scale);
    static std::optional<VirtualDesktopSize> fitting(const DisplayFitRequest& r) {
        return fitting(r.width, r.height, r.uiScale);
    }
};

// One online display and its mirror relation.
struct MirrorMember {
    std::uint32_t id = 0;
    std::uint32_t source = 0; // the display it mirrors, 0 for none
    bool mirrored = false;    // in a mirror set
    std::uint32_t vendor = 0;
    bool operator==(const MirrorMember&) const = default;

    // The displays that mirror `display` and follow it into a fit; none when
    // the display cannot lead one.
    static std::optional<std::vector<std::uint32_t>> followers(std::uint32_t display,
                                                               const std::vector<MirrorMember>& members, bool fitGroup);
};

// The vendor number of the displays the display helper makes.
inline constexpr std::uint32_t helperDisplayVendor = 0x4B44;

} // namespace Kaldrevian
