#include "KaldrevianPowerHelper/ClosedDisplayLease.h"

#include <exception>
#include <sstream>

namespace KaldrevianPowerHelper {

std::optional<bool> ClosedDisplaySleepSetting::readSleepDisabled() {
    std::string output;
    try {
        output = runTool({"-g"});
    } catch (const std::exception&) {
        return std::nullopt; // the tool failed: nothing is known
    }
    std::vector<std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() == 2 && w[0] == "SleepDisabled") values.push_back(w[1]);
    }
    if (values.size() != 1) return std::nullopt;
    if (values[0] == "0") return false;
    if (values[0] == "1") return true;
    return std::nullopt;
}

LeaseOutcome ClosedDisplayLease::restore() {
    // 1: the lease ends whatever follows.
    owner_.reset();
    deadline_ = 0;
    // 2.
    if (!setting_->markerExists()) return LeaseOutcome::off;
    // 3.
    auto disabled = setting_->readSleepDisabled();
    if (!disabled) return LeaseOutcome::restorePending;
    // 4.
    if (*disabled) {
        try {
            setting_->runTool({"-a", "disablesleep", "0"});
        } catch (const std::exception&) {
            return LeaseOutcome::restorePending;
        }
    }
    // 5.
    disabled = setting_->readSleepDisabled();
    if (!disabled || *disabled) return LeaseOutcome::restorePending;
    // 6, 7.
    return setting_->removeMarker() ? LeaseOutcome::off : LeaseOutcome::restorePending;
}

LeaseOutcome ClosedDisplayLease::tick(bool allowed, double now) {
    if (!owner_) return restore();
    if (allowed && now < deadline_) {
        if (setting_->readSleepDisabled() == std::optional<bool>(true)) return LeaseOutcome::active;
        return restore();
    }
    const auto restored = restore();
    if (restored != LeaseOutcome::off) return restored;
    return allowed ? LeaseOutcome::expired : LeaseOutcome::powerRequired;
}

LeaseOutcome ClosedDisplayLease::undo() {
    return restore() == LeaseOutcome::off ? LeaseOutcome::failed : LeaseOutcome::restorePending;
}

LeaseOutcome ClosedDisplayLease::begin(const Platform::UUID& id, bool allowed, double now) {
    // 1.
    if (!allowed) return restore() == LeaseOutcome::off ? LeaseOutcome::powerRequired : LeaseOutcome::restorePending;
    // 2, 3.
    if (owner_ == id) return renew(id, true, now);
    if (owner_) return LeaseOutcome::conflict;
    // 4.
    if (restore() != LeaseOutcome::off) return LeaseOutcome::restorePending;
    // 5: without a marker of ours, sleep disabled is someone else's doing.
    const auto disabled = setting_->readSleepDisabled();
    if (!disabled) return LeaseOutcome::failed;
    if (*disabled) return LeaseOutcome::conflict;
    // 6.
    try {
        setting_->writeMarker();
    } catch (const std::exception&) {
        return undo();
    }
    // 7.
    try {
        setting_->runTool({"-a", "disablesleep", "1"});
    } catch (const std::exception&) {
        return undo();
    }
    // 8.
    if (setting_->readSleepDisabled() != std::optional<bool>(true)) return undo();
    owner_ = id;
    deadline_ = now + leaseSeconds;
    return LeaseOutcome::active;
}

LeaseOutcome ClosedDisplayLease::renew(const Platform::UUID& id, bool allowed, double now) {
    const auto ticked = tick(allowed, now);
    if (ticked != LeaseOutcome::active) return ticked;
    if (owner_ != id) return LeaseOutcome::conflict;
    deadline_ = now + leaseSeconds;
    return LeaseOutcome::active;
}

LeaseOutcome ClosedDisplayLease::end(const Platform::UUID& id) {
    if (!owner_ || owner_ == id) return restore();
    return LeaseOutcome::conflict;
}

} // namespace KaldrevianPowerHelper
