#pragma once
#include "Platform/Core/Task.h"
#include <functional>
#include <optional>

namespace Kaldrevian {

// Runs the last of a burst of display-fit requests 0.2 s after it arrived.
class DesktopFitDebouncer {
public:
    static constexpr double delaySeconds = 0.2;
    std::optional<Platform::TaskHandle> pending;

    // Cancels the pending run; the closure runs on the main actor after the delay.
    void schedule(std::function<void()> work);
};

} // namespace Kaldrevian
