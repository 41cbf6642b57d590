#pragma once
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace Kaldrevian {

// The standby virtual display while the lid is closed. It needs the display
// helper, which does not exist here: there is never a standby display and a
// standby offer is refused; the capability reads "unsupported here".
class MonitorContinuityController {
public:
    static constexpr const char* capability = "unsupported here";
    struct Policy {
        std::optional<bool> previousLidClosed; // unknown at first
        bool directClose = false;
        bool sleeping = false;
        bool operator==(const Policy&) const = default;
    };
    struct StandbyDisplay {
        std::uint32_t displayID = 0;
        bool running = false;
    };

    explicit MonitorContinuityController(std::filesystem::path helper);

    Platform::ChangeNotifier changes;
    Platform::Published<std::optional<std::uint32_t>> displayID{changes};
    const std::filesystem::path helper;
    bool enabled = false;
    bool suspended = false;
    Policy policy;
    Platform::UUID generation = Platform::UUID::random();
    int attempts = 0;
    bool refreshPending = false;
    std::optional<StandbyDisplay> display;
    std::optional<Platform::TaskHandle> operation;

    std::function<bool(std::uint32_t)> isUsingStandby;
    std::function<void()> onDisplayChange;

    void setEnabled(bool on);
    void requestRefresh();
    void resumeAfterSleep();
    Platform::Task<bool> offerStandby(bool enabled, std::uint32_t displayID, int width, int height);
};

} // namespace Kaldrevian
