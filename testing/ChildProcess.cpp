#include "testing/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace Testing {

bool reapWithin(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void stopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reapWithin(pid, 3000)) {
        ::kill(pid, SIGKILL);
        reapWithin(pid, 3000);
    }
}

} // namespace Testing
