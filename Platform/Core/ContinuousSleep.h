#pragma once
#include "Platform/Core/Clock.h"
#include "Platform/Core/Task.h"

namespace Platform {

// Sleeps until the continuous clock (which keeps running while the system
// sleeps) has moved by d; throws CancellationError when cancelled.
Task<void> sleepOnContinuousClock(Duration d);

} // namespace Platform
