#pragma once
// The power helper's one sleep lease: at most one owner, a 10 s deadline the
// owner keeps pushing forward, and the only code that switches the system's
// sleep-disable setting, through a ClosedDisplaySleepSetting. A restore
// marker is written before sleep is disabled and removed only once sleep
// reads as enabled again, so a crash at any point leaves enough to restore.
#include "Platform/Core/UUID.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KaldrevianPowerHelper {

enum class LeaseOutcome { active, off, powerRequired, conflict, restorePending, failed, expired };

class ClosedDisplaySleepSetting {
public:
    virtual ~ClosedDisplaySleepSetting() = default;
    // Throws on failure.
    virtual void writeMarker() = 0;
    // Present unless the marker's status says it does not exist.
    virtual bool markerExists() = 0;
    virtual bool removeMarker() = 0;
    // The tool's standard output; throws when it cannot run or fails.
    virtual std::string runTool(const std::vector<std::string>& arguments) = 0;

    // Sleep disabled (true), enabled (false) or unknown, from the tool's "-g":
    // exactly one line of exactly two words, "SleepDisabled" and 0 or 1.
    std::optional<bool> readSleepDisabled();
};

class ClosedDisplayLease {
public:
    static constexpr double leaseSeconds = 10;
    explicit ClosedDisplayLease(std::unique_ptr<ClosedDisplaySleepSetting> setting) : setting_(std::move(setting)) {}

    LeaseOutcome begin(const Platform::UUID& id, bool allowed, double now);
    LeaseOutcome renew(const Platform::UUID& id, bool allowed, double now);
    LeaseOutcome end(const Platform::UUID& id);
    LeaseOutcome tick(bool allowed, double now);
    // off or restorePending; always ends the lease.
    LeaseOutcome restore();

    const std::optional<Platform::UUID>& owner() const { return owner_; }
    double deadline() const { return deadline_; }
    ClosedDisplaySleepSetting& setting() { return *setting_; }

private:
    LeaseOutcome undo();
    std::optional<Platform::UUID> owner_;
    double deadline_ = 0;
    std::unique_ptr<ClosedDisplaySleepSetting> setting_;
};

} // namespace KaldrevianPowerHelper
