#pragma once
// The standby virtual display of a laptop that runs closed on its charger:
// while the feature is on, the machine is on external power, the lid is
// closed and no external monitor is attached, one display helper keeps a
// 3200 by 1800 standby display alive so the host keeps a desktop to show.
#include "Kaldrevian/Displays/VirtualDesktopProcess.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SharedTask.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/Session/PowerSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

struct DisplayState;

struct MonitorContinuitySnapshot {
    std::optional<bool> externalPower; // none without power information
    std::optional<bool> lidClosed;     // none without a lid
    bool externalDisplay = false;
    bool builtInDesktop = false;
    bool operator==(const MonitorContinuitySnapshot&) const = default;
};

// The snapshot from the power source and the online displays: an external
// display is neither built in, nor made by the helpers (vendor 0x4B44), nor
// an X server's own virtual output ("VIRTUAL…").
MonitorContinuitySnapshot monitorContinuitySnapshot(const Platform::Session::PowerAndLid& power,
                                                    const std::vector<DisplayState>& displays);

struct MonitorContinuityPolicy {
    std::optional<bool> previousLidClosed;
    bool directClose = false;
    bool sleeping = false;
    // The lid from a lid notice (externalDisplay none) or from a snapshot;
    // an unknown lid changes nothing.
    void observeLid(std::optional<bool> closed, std::optional<bool> externalDisplay);
    bool operator==(const MonitorContinuityPolicy&) const = default;
};

class MonitorContinuityController : public std::enable_shared_from_this<MonitorContinuityController> {
public:
    using LidChanged = std::function<void(std::optional<bool> lidClosed)>;
    struct Sources {
        // Blocking; run off the main actor.
        std::function<MonitorContinuitySnapshot()> snapshot;
        // Calls its argument on the main actor on power and lid changes while the token lives.
        std::function<std::shared_ptr<void>(LidChanged)> observe;
        // Starts a standby helper; none when it gave no display. Blocking.
        std::function<std::shared_ptr<VirtualDesktopProcess>(const std::filesystem::path& helper)> startStandby;
    };
    // The machine's own: UPower through the two functions, the backend's displays, the real helper.
    static Sources systemSources(std::shared_ptr<DisplayBackend> backend,
                                 std::function<Platform::Session::PowerAndLid()> powerAndLid,
                                 std::function<std::shared_ptr<void>(LidChanged)> observePower);

    MonitorContinuityController(std::filesystem::path helper, Sources sources);
    ~MonitorContinuityController();
    MonitorContinuityController(const MonitorContinuityController&) = delete;
    MonitorContinuityController& operator=(const MonitorContinuityController&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<std::optional<std::uint32_t>> displayID{changes};
    Platform::Published<std::string> message{changes, "충전 중 외부 모니터가 없을 때만 원격 대기 화면을 준비합니다."};
    Platform::Published<bool> failed{changes, false};
    std::function<void()> onDisplayChange;
    std::function<bool(std::uint32_t)> isUsingStandby = [](std::uint32_t) { return false; };
    std::optional<double> retiredForBuiltInAt; // uptime seconds
    bool standbySustainsBuiltIn = false;
    const std::filesystem::path helper;
    MonitorContinuityPolicy policy;
    bool enabled = false;
    bool suspended = false;
    Platform::UUID generation = Platform::UUID::random();
    std::shared_ptr<VirtualDesktopProcess> display;
    std::shared_ptr<void> signals;
    Platform::ScopedTimer timer;
    // The running refresh loop; wait for it with settled().
    std::optional<Platform::SharedTask<void>> operation;
    bool refreshPending = false;
    int attempts = 0;
    double lastAttempt = -std::numeric_limits<double>::infinity();

    void setEnabled(bool on);
    void requestRefresh();
    void prepareForSleep();
    void resumeAfterWake();
    void retry();
    // Asks the running standby helper of that display to offer the mode; false at once otherwise.
    Platform::Task<bool> offerStandbyMode(std::uint32_t displayID, std::int64_t width, std::int64_t height,
                                          std::int64_t keepWidth, std::int64_t keepHeight);
    // Ends when no refresh runs (at once when none does).
    Platform::Task<void> settled();
    // The standby display's id while its helper runs.
    std::optional<std::uint32_t> runningStandbyDisplayID() const;

private:
    enum class Reason { off, sleeping, noCharger, lidOpen, externalMonitor, closedDirectly, builtInScreen };
    static Platform::Task<void> refreshLoop(std::weak_ptr<MonitorContinuityController> weak);
    Platform::Task<void> performRefresh();
    Platform::Task<void> create(Platform::UUID pass);
    Platform::Task<void> retireDisplay();
    Platform::Task<MonitorContinuitySnapshot> readSnapshot();
    static Platform::Task<void> stopHelper(std::shared_ptr<VirtualDesktopProcess> helper);

    Sources sources_;
};

} // namespace Kaldrevian
