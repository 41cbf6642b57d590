// The tests' X server fixture itself: a server must not outlive the process
// that started it, whatever way that process ends.
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Gone, or ended and not yet reaped by its new parent.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

} // namespace

// A test process that _exits (or crashes, or is killed at its time limit)
// without its tear-down takes its server with it.
TEST(XvfbFixture, ServerEndsWithTheProcessThatStartedIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        auto server = Testing::Xvfb::start(64, 64);
        const pid_t pid = server ? server->pid() : -1;
        (void)!::write(fds[1], &pid, sizeof pid);
        ::_exit(0); // the server's owner is never destroyed
    }
    ::close(fds[1]);
    pid_t server = -1;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1 && ::read(fds[0], &server, sizeof server) != sizeof server) server = -1;
    ::close(fds[0]);
    int status = 0;
    ASSERT_TRUE([&] {
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return false;
    }()) << "the child did not end";
    if (server <= 0) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start");

    bool gone = false;
    for (int i = 0; i < 500 && !(gone = ended(server)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone) ::kill(server, SIGKILL); // ours: the child started it
    EXPECT_TRUE(gone) << "Xvfb " << server << " outlived the process that started it";
}

namespace {
bool answers(const std::string& name) {
    ::Display* dpy = XOpenDisplay(name.c_str());
    if (dpy) XCloseDisplay(dpy);
    return dpy != nullptr;
}
} // namespace

// A killed server's name must stay dead: tests of a lost server probe it
// again, and a server another test starts must not answer under it.
TEST(XvfbFixture, AKilledServersNumberIsHeldWhileItsObjectLives) {
    std::string why;
    auto first = Testing::Xvfb::start(64, 64, &why);
    if (!first) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    const std::string name = first->displayName();
    ASSERT_TRUE(answers(name));
    ASSERT_TRUE(first->kill());
    EXPECT_FALSE(answers(name));
    auto other = Testing::Xvfb::start(64, 64, &why);
    ASSERT_TRUE(other) << why;
    EXPECT_NE(other->displayName(), name) << "the lowest free number skips the held one";
    EXPECT_FALSE(answers(name));
}
