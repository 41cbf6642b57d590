#pragma once
// The display interface display fitting and the standby display call: the
// online displays, their facts and modes, a mode switch and a change notice.
// The real one is XRandR on the host's X server (makeXRandRDisplayBackend);
// tests script Testing::FakeDisplayBackend.
#include "Kaldrevian/Displays/DisplayModes.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

struct DisplayBounds {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const DisplayBounds&) const = default;
};

struct DisplayState {
    std::uint32_t id = 0;
    bool online = true;
    bool asleep = false;
    bool active = true;          // drives a picture (has a CRTC)
    bool builtIn = false;
    bool inMirrorSet = false;
    std::uint32_t mirrorsDisplay = 0; // the display it mirrors, 0 for none
    std::uint32_t vendor = 0;
    std::string outputName;      // the server's name of its output ("eDP-1", "VIRTUAL1", …)
    DisplayBounds bounds;
    std::int64_t scale = 1;      // pixels per point
    std::optional<DesktopMode> currentMode;
    std::vector<DesktopMode> modes; // every mode, duplicates included
    bool operator==(const DisplayState&) const = default;
};

class DisplayBackend {
public:
    static constexpr std::size_t maxDisplays = 63;

    virtual ~DisplayBackend() = default;
    // The online displays (at most maxDisplays), read anew on every call.
    virtual std::vector<DisplayState> displays() const = 0;
    // Switches the display to the mode; none on success, else what failed.
    virtual std::optional<std::string> setMode(std::uint32_t display, std::int32_t modeID) = 0;
    // Calls `changed` on the main actor after the display configuration changed,
    // while the token lives.
    virtual std::shared_ptr<void> observeChanges(std::function<void()> changed) = 0;

    // One display's state; none when it is not online.
    std::optional<DisplayState> display(std::uint32_t id) const {
        for (auto& d : displays())
            if (d.id == id) return d;
        return std::nullopt;
    }
};

// The XRandR backend of the named X server (none: $DISPLAY).
std::shared_ptr<DisplayBackend> makeXRandRDisplayBackend(const std::optional<std::string>& displayName);

} // namespace Kaldrevian
