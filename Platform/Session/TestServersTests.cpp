// The servers tests start for themselves die with the process that started
// them, even when it ends without stopping them (a crash, a kill, _exit).
#include "testing/DBusDaemon.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Gone, or ended and waiting only for init to reap it.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(TestServers, DieWithTheProcessThatStartedThem) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        auto bus = Testing::DBusDaemon::start();
        auto display = Testing::Xvfb::start(64, 64);
        const pid_t pids[2] = {bus ? bus->pid() : -1, display ? display->pid() : -1};
        (void)!::write(fds[1], pids, sizeof pids);
        ::_exit(0); // neither is stopped
    }
    ::close(fds[1]);
    pid_t pids[2] = {-1, -1};
    const auto got = ::read(fds[0], pids, sizeof pids);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, ssize_t(sizeof pids));
    if (pids[0] < 0 || pids[1] < 0) GTEST_SKIP() << "dbus-daemon or Xvfb cannot be started here";
    for (pid_t pid : pids) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended(pid)) << "pid " << pid << " outlived the process that started it";
        if (!ended(pid)) ::kill(pid, SIGKILL); // ours: started by this test's child
    }
}

} // namespace
