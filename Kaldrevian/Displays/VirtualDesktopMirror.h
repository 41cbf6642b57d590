#pragma once
// The mirror between a physical display and a helper-made virtual display of
// the viewer's desktop size: the physical display (and the displays that
// already mirror it) show a scaled copy while the virtual display is captured.
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Kaldrevian/Displays/DisplayModes.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

class DesktopDisplayFit;
class VirtualDesktopProcess;

// At most one mirror is active. It has no lock of its own: its caller runs
// starts and restores one at a time.
class VirtualDesktopMirror {
public:
    struct Active {
        UUID session;
        std::uint32_t physical = 0;
        std::vector<std::uint32_t> followers;
        DesktopMode originalMode;
        DisplayBounds originalBounds;
        std::shared_ptr<VirtualDesktopProcess> virtualDisplay;
        bool preservesWindows = false;
        VirtualDesktopSize size;
        std::uint32_t virtualDisplayID() const;
    };
    // Starts the helper for a mirror and waits for its display (throws its
    // StartupFailure); the real helper process unless a test replaces it.
    using StartHelper = std::function<Platform::Task<std::shared_ptr<VirtualDesktopProcess>>(
        std::uint32_t physical, VirtualDesktopSize size, std::vector<std::uint32_t> followers, bool preserveWindows)>;
    static constexpr int restorePolls = 15;
    static constexpr double restorePollSeconds = 0.05;

    explicit VirtualDesktopMirror(std::shared_ptr<DisplayBackend> backend = nullptr, std::filesystem::path helper = {});

    std::optional<std::string> lastFailure;
    std::optional<Active> active;
    Platform::Log logger{"com.telvorani.kaldrevian.agent", "DisplayPreparation"};
    std::filesystem::path helper;
    StartHelper startHelper;

    // The display and size of the last start whose helper refused before it
    // touched any display (its failure answered unavailable); cleared by a
    // start that made its mirror.
    struct Refusal {
        std::uint32_t physical = 0;
        VirtualDesktopSize size;
    };
    std::optional<Refusal> refused;
    bool refusedBefore(std::uint32_t physical, const std::optional<VirtualDesktopSize>& size) const {
        return refused && size && refused->physical == physical && refused->size == *size;
    }
    std::uint32_t physicalDisplayID(std::uint32_t displayID) const;
    bool matches(const DisplayFitRequest& request, std::uint32_t displayID, const UUID& session) const;
    Platform::Task<DisplayFitResult> start(DisplayFitRequest request, std::uint32_t displayID, UUID session,
                                           DesktopDisplayFit& fit);
    Platform::Task<DisplayFitResult> restore(UUID session, std::string reason);
    std::string stateDescription() const;

private:
    std::optional<DisplayState> state(std::uint32_t display) const;
    DisplayFitResult failedStart(DisplayFitResult result, std::string reason);

    std::shared_ptr<DisplayBackend> backend_;
};

} // namespace Kaldrevian
