#pragma once
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Kaldrevian/Displays/DisplayModeJournal.h"
#include "Kaldrevian/Displays/DisplayModes.h"
#include "Kaldrevian/Displays/VirtualDesktopMirror.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian {

class DesktopDisplayFit;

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

// Fits one of the host's displays to the viewer's desktop and gives it back:
// on the standby display by a mode its helper offers, or by a mode of the
// physical display; every change is recorded with the session that made it.
// Callers run fits and restores one at a time (the host's capture-operation chain).
class DesktopDisplayFit {
public:
    using ModeSize = DisplayModeSize;
    static constexpr std::int64_t minSide = 32, maxSide = 8192;
    static constexpr int standbyModePolls = 12;
    static constexpr double standbyModePollSeconds = 0.05;

    struct StandbyFit {
        UUID owner;
        std::uint32_t display = 0;
        ModeSize original, applied;
    };
    struct Original {
        std::uint32_t display = 0;
        DesktopMode mode;         // before the first fit of the display
        std::int32_t applied = 0; // the mode id the fit switched to
        UUID session;
    };

    // Without a backend no display is online, so nothing is ever fitted; the
    // helper makes the mirror's virtual displays.
    explicit DesktopDisplayFit(std::shared_ptr<DisplayBackend> backend = nullptr, std::filesystem::path helper = {});
    virtual ~DesktopDisplayFit() = default;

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
    Platform::Log logger{"com.telvorani.kaldrevian.agent", "DisplayPreparation"};
    std::function<std::optional<std::uint32_t>()> ownedStandbyDisplayID;
    DesktopDisplayPower power;
    // Sessions whose restore waits for display power, and their restore ("display_power_recovered").
    std::set<UUID> deferredRestores;
    // Asks the standby display's helper to make the target pixel size available while keeping the keep size.
    std::function<Platform::Task<bool>(std::uint32_t displayID, VirtualDesktopSize target, VirtualDesktopSize keep)>
        offerStandbyMode;
    std::optional<StandbyFit> standbyFit;
    std::optional<Original> original;
    // Where `original` is kept on disk while it exists; none: memory only.
    std::shared_ptr<DisplayModeJournal> journal;
    // Told of every restore that ran for a session owning a display: its result and reason.
    std::function<void(DisplayFitResult, const std::string& reason)> onRestore;
    // Told by the host of every answer it sends a viewer, with the fitted display.
    std::function<void(DisplayFitResult, std::uint32_t display)> onAnswer;

    // "standby=<id, 0 for none> " and the mirror's state.
    std::string stateDescription() const;
    // Whether the display may be changed now.
    bool displayReady(std::uint32_t display) const;

    virtual bool needsChange(const DisplayFitRequest& request, std::uint32_t display, const UUID& session,
                             bool allowsVirtualDisplay) const;
    virtual Platform::Task<DisplayFitResult> apply(DisplayFitRequest request, std::uint32_t display, UUID session,
                                                   bool allowsVirtualDisplay);
    virtual Platform::Task<DisplayFitResult> restore(UUID session, std::string reason);
    virtual Platform::Task<void> runDeferredRestores();
    DisplayFitResult restoreStandbyFit(const UUID& session);
    virtual std::uint32_t captureDisplayID(std::uint32_t display) const;
    virtual std::vector<std::uint32_t> sessionDisplays(const UUID& session) const;
    // At the host's stop: a mode record whose display never came back is dropped.
    void forgetOfflineRecords();

    const std::shared_ptr<DisplayBackend>& backend() const { return backend_; }

private:
    std::optional<DisplayState> state(std::uint32_t display) const;
    std::optional<std::uint32_t> ownedStandby() const;
    // The session holds p in a mode it fell back to after the helper refused this desktop on p.
    bool keepsFallbackMode(std::uint32_t p, const UUID& session, const std::optional<VirtualDesktopSize>& size) const;
    Platform::Task<DisplayFitResult> restoreSteps(UUID session, std::string reason);
    // Forgets `original`, on disk too.
    void dropOriginal();
    Platform::Task<DisplayFitResult> applyStandby(DisplayFitRequest request, std::uint32_t p, UUID session);
    Platform::Task<DisplayFitResult> applyPhysical(DisplayFitRequest request, std::uint32_t p, UUID session,
                                                   bool fromMirror);

    std::shared_ptr<DisplayBackend> backend_;
};

} // namespace Kaldrevian
