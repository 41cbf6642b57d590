#pragma once
#include "testing/ChildProcess.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Testing {

// The accessibility bus of at-spi2-core for one test: at-spi-bus-launcher on
// a private session bus (it owns org.a11y.Bus and runs the bus daemon) and
// at-spi2-registryd on that bus, all stopped by their pids.
class AccessibilityBus {
public:
    // Null (with the reason in *why) when at-spi2-core is missing or does not start.
    static std::unique_ptr<AccessibilityBus> start(const std::string& sessionBus, const std::string& display,
                                                   const std::filesystem::path& dir, std::string* why = nullptr);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    const std::string& address() const { return address_; }

private:
    AccessibilityBus() = default;
    std::unique_ptr<Child> launcher_, registry_;
    pid_t busDaemon_ = -1;
    std::string address_;
};

// org.a11y.Status IsEnabled on a session bus, read and written as any client does.
std::optional<bool> accessibilityEnabled(const std::string& sessionBus);
bool setAccessibilityEnabled(const std::string& sessionBus, bool on);

} // namespace Testing
