#pragma once
#include "Kaldrevian/Displays/DisplayModes.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian {

class DisplayBackend;

// The mirror between a physical display and the helper's virtual display.
// No virtual displays exist here, so every display is its own physical one.
class VirtualDesktopMirror {
public:
    std::uint32_t physicalDisplayID(std::uint32_t displayID) const { return displayID; }
    std::string description() const { return {}; }
};

struct DesktopDisplayPower {
    static constexpr double settleSeconds = 1; // after a wake, displays are left alone this long
    bool sleeping = false;
    std::optional<Platform::Duration> wakeDeadline; // continuous clock
    bool operator==(const DesktopDisplayPower&) const = default;

    // Whether displays may be changed now (continuous clock): not while the
    // screens sleep (unless it is the owned standby display), nor before the deadline.
    bool permitsChanges(bool ownedStandbyDisplay, Platform::Duration now) const {
        return (!sleeping || ownedStandbyDisplay) && (!wakeDeadline || *wakeDeadline <= now);
    }
};

// Display fitting on the host. The fitting itself comes with the displays
// subsystem; this part holds what the host model installs and writes.
class DesktopDisplayFit {
public:
    static constexpr const char* capability = "unsupported here";
    using ModeSize = DisplayModeSize;

    // The mode chosen for a request among a display's modes; with exactOnly
    // only the exact HiDPI mode of the request's virtual size.
    static std::optional<DesktopMode> chooseMode(const std::vector<DesktopMode>& modes,
                                                 const std::optional<DesktopMode>& current,
                                                 const DisplayFitRequest& request, bool exactOnly);
    // chooseMode over the display's own modes, read now.
    static std::optional<DesktopMode> preferredMode(const DisplayBackend& backend, const DisplayFitRequest& request,
                                                    std::uint32_t display, bool exactOnly);
    // The display's first mode of exactly these sizes.
    static std::optional<DesktopMode> findMode(const DisplayBackend& backend, const ModeSize& size, std::uint32_t display);

    VirtualDesktopMirror mirror;
    Platform::Log logger{"com.telvorani.kaldrevian", "DisplayPreparation"};
    DesktopDisplayPower power;
    std::function<std::optional<std::uint32_t>()> ownedStandbyDisplayID;
    // Asks the standby display's helper to make the target pixel size available while keeping the keep size.
    std::function<Platform::Task<bool>(std::uint32_t displayID, VirtualDesktopSize target, VirtualDesktopSize keep)>
        offerStandbyMode;

    // For log lines only: "standby=<id or none> " and the mirror's description.
    std::string stateDescription() const;

    virtual ~DesktopDisplayFit() = default;
    // The fit itself (stand-ins until the displays subsystem): nothing ever
    // needs a change, a fit is unavailable, a restore has nothing to undo,
    // and every display is captured as itself.
    virtual bool needsChange(const DisplayFitRequest& request, std::uint32_t physicalDisplayID, const UUID& sessionID,
                             bool singleDisplay) const;
    virtual Platform::Task<DisplayFitResult> apply(DisplayFitRequest request, std::uint32_t physicalDisplayID,
                                                   UUID sessionID, bool singleDisplay);
    virtual Platform::Task<DisplayFitResult> restore(UUID sessionID, std::string reason);
    virtual std::uint32_t captureDisplayID(std::uint32_t physicalDisplayID) const { return physicalDisplayID; }
    // The displays a session's fit owns (stand-in: a fit owns none).
    virtual std::vector<std::uint32_t> sessionDisplays(const UUID& sessionID) const;
    // Sessions whose restore waits for display power, and their restore ("display_power_recovered").
    std::set<UUID> deferredRestores;
    virtual Platform::Task<void> runDeferredRestores();
};

} // namespace Kaldrevian
