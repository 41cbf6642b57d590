#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/Log.h"

#include <atomic>
#include <cerrno>
#include <sys/resource.h>

namespace Platform {

bool runAsUserInteractive() {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0); // the calling thread on Linux
    if (errno == 0 && now <= userInteractiveNice) return true;
    if (::setpriority(PRIO_PROCESS, 0, userInteractiveNice) == 0) return true;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        static const Log log("com.telvorani.kaldrevian", "ThreadPriority");
        log.notice("user_interactive_unsupported",
                   {Log::pub("reason", "no permission to raise a thread's priority (RLIMIT_NICE, CAP_SYS_NICE); the thread keeps the default")});
    }
    return false;
}

} // namespace Platform
