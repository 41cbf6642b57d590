#pragma once
// A stand-in systemd manager on a private bus: org.freedesktop.systemd1's
// GetUnitFileState, EnableUnitFiles, DisableUnitFiles, Reload, StartUnit,
// StopUnit and ListUnitsByNames, answered as the
// test scripts them, errors included. The real manager is PID 1 on the system
// bus, which a test cannot own.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;

namespace Testing {

class FakeSystemd {
public:
    explicit FakeSystemd(const std::string& busAddress);
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;
    bool ok() const { return owned_; }

    // The unit file's state as GetUnitFileState answers it ("enabled",
    // "disabled", ...); none: the unit file does not exist.
    void setUnitFileState(const std::string& unit, std::optional<std::string> state);
    // The D-Bus error EnableUnitFiles answers; none: it enables the units.
    void setEnableError(std::optional<std::string> errorName);
    // The unit's ActiveState ("active", "inactive", ...); StartUnit makes it
    // "active" and StopUnit "inactive". None: the unit is not loaded.
    void setActiveState(const std::string& unit, std::optional<std::string> state);
    // The D-Bus error DisableUnitFiles answers; none: it disables the units.
    void setDisableError(std::optional<std::string> errorName);
    // Every method called, with its first unit argument: "EnableUnitFiles zorvik-power-helper.service".
    std::vector<std::string> calls() const;

    // From the bus thread.
    std::optional<std::string> state(const std::string& unit) const;
    std::optional<std::string> enableError() const;
    std::optional<std::string> disableError() const;
    std::optional<std::string> activeState(const std::string& unit) const;
    void record(std::string call);
    void enable(const std::string& unit);
    void mask(const std::string& unit, const std::string& maskState);
    bool unmask(const std::string& unit); // false when it was not masked

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    std::map<std::string, std::string> states_;
    std::map<std::string, std::optional<std::string>> unmasked_; // the state under a mask
    std::optional<std::string> enableError_;
    std::optional<std::string> disableError_;
    std::map<std::string, std::string> activeStates_;
    std::vector<std::string> calls_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

} // namespace Testing
