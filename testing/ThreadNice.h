#pragma once
#include <cerrno>
#include <sys/resource.h>
#include <thread>

namespace Testing {

// The calling thread's nice value; 100 when it cannot be read.
inline int niceOfThisThread() {
    errno = 0;
    const int n = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? n : 100;
}

// Whether this process may put a thread at user-interactive priority (nice -10),
// tried on a throwaway thread so that the caller's own stays as it is.
inline bool processMayRaiseThreads() {
    bool allowed = false;
    std::thread([&] { allowed = ::setpriority(PRIO_PROCESS, 0, -10) == 0; }).join();
    return allowed;
}

} // namespace Testing
