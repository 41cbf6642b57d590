#pragma once
// The displays of an X server as display fitting sees them, and their mode
// switch, through XRandR. Identities and facts are those of queryDisplays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::X11 {

struct RandRMode {
    std::uint32_t id = 0; // the RandR mode XID
    int pixelWidth = 0, pixelHeight = 0;
    bool operator==(const RandRMode&) const = default;
};

struct RandRDisplay {
    std::uint32_t id = 0; // the RandR monitor's first output XID
    std::string outputName;
    bool online = true;   // the output is connected
    bool active = true;   // it drives a CRTC
    bool asleep = false;  // DPMS not On
    bool builtIn = false;
    bool inMirrorSet = false;
    std::uint32_t mirrors = 0;
    std::uint16_t vendor = 0;
    int x = 0, y = 0, width = 0, height = 0; // the CRTC's rectangle
    std::optional<std::uint32_t> currentMode;
    std::vector<RandRMode> modes; // the output's modes, in the server's order
};

struct RandRDisplays {
    // The desktop's integer scale: Xft.dpi / 96 rounded down, at least 1.
    int scale = 1;
    std::vector<RandRDisplay> displays;
};

// The server's displays (none: $DISPLAY); empty without a server or RandR 1.5.
RandRDisplays readRandRDisplays(const std::optional<std::string>& displayName);

// Switches the display's CRTC to the mode, the screen resized around it;
// none on success, else what failed.
std::optional<std::string> setRandRMode(const std::optional<std::string>& displayName, std::uint32_t displayID,
                                        std::uint32_t modeID);

// The scale of an Xft.dpi resource text (the root window's RESOURCE_MANAGER).
int desktopScaleOf(const char* resources);

} // namespace Platform::X11
