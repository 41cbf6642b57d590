#include "Platform/Core/ContinuousSleep.h"

#include <algorithm>

namespace Platform {

Task<void> sleepOnContinuousClock(Duration d) {
    // Timers run on uptime, which stops while the system sleeps: wait in
    // short steps and measure on the continuous clock.
    const Duration deadline = Clock::current().continuous() + d;
    for (int steps = 0; steps < 10'000'000; ++steps) {
        Duration remaining = deadline - Clock::current().continuous();
        if (remaining <= Duration::zero()) co_return;
        co_await sleep(std::min(remaining, Duration(seconds(1))));
    }
}

} // namespace Platform
