#pragma once
#include <sys/types.h>

namespace Testing {

// Waits at most `ms` for the child to end; true when it was reaped.
bool reapWithin(pid_t pid, int ms);

// SIGTERM, then SIGKILL if it has not ended within 3 s; the child is reaped.
void stopChild(pid_t pid);

} // namespace Testing
