#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/Log.h"

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>

namespace Platform {

namespace {
// Each refusal is logged once a process, not at every thread that asks.
void sayUnsupportedOnce(std::atomic<bool>& said, const char* reason) {
    if (said.exchange(true)) return;
    static const Log log("com.telvorani.kaldrevian", "ThreadPriority");
    log.notice("user_interactive_unsupported", {Log::pub("reason", reason)});
}
} // namespace

bool runAsUserInteractive() {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0); // the calling thread on Linux
    if (errno == 0 && now <= userInteractiveNice) return true;
    if (::setpriority(PRIO_PROCESS, 0, userInteractiveNice) == 0) return true;
    static std::atomic<bool> said{false};
    sayUnsupportedOnce(said, "no permission to raise a thread's priority (RLIMIT_NICE, CAP_SYS_NICE); the thread keeps the default");
    return false;
}

bool runAloneAsUserInteractive() {
    // Raised only once its children are sure to start at the default: inherited, the raise
    // would reach every library thread made later, which no queue asked for.
    // The reset starts children at nice 0: under a nice value the user gave, that would lift them above it.
    errno = 0;
    if (const int now = ::getpriority(PRIO_PROCESS, 0); errno != 0 || now > 0) return false;
    const int policy = ::sched_getscheduler(0);
    if (policy < 0) return false;
    if ((policy & SCHED_RESET_ON_FORK) == 0) {
        sched_param param{};
        if (::sched_getparam(0, &param) != 0 || ::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param) != 0) {
            static std::atomic<bool> said{false};
            sayUnsupportedOnce(said, "the thread's children cannot be set to start at the default priority (SCHED_RESET_ON_FORK); the thread keeps the default");
            return false;
        }
    }
    return runAsUserInteractive();
}

} // namespace Platform
