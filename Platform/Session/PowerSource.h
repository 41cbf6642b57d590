#pragma once
// The power source and the lid as UPower (org.freedesktop.UPower on the
// system bus) reports them, and a watch of their changes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Session {

// On the charger with an internal battery present: not OnBattery, and the
// first listed device that is a system battery (Type 2, PowerSupply) in a
// charging, fully charged or pending-charge state is present. False without
// UPower: a machine without a battery is never "on external power".
bool isOnExternalPower(const std::optional<std::string>& busAddress = std::nullopt);

struct PowerAndLid {
    std::optional<bool> onBattery;  // none without UPower
    std::optional<bool> lidClosed;  // none without a lid
};
PowerAndLid readPowerAndLid(const std::optional<std::string>& busAddress = std::nullopt);

// Calls `changed` on the main actor on UPower's changes: its OnBattery or lid
// (`lidClosed` then holds the lid's new state), devices added or removed, a
// device's properties. Silent where UPower does not run; null without a bus.
class PowerSourceObservation {
public:
    using Changed = std::function<void(std::optional<bool> lidClosed)>;
    static std::unique_ptr<PowerSourceObservation> start(Changed changed,
                                                         const std::optional<std::string>& busAddress = std::nullopt);
    ~PowerSourceObservation(); // nothing is called after it returns
    PowerSourceObservation(const PowerSourceObservation&) = delete;
    PowerSourceObservation& operator=(const PowerSourceObservation&) = delete;

private:
    struct Impl;
    explicit PowerSourceObservation(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Session
