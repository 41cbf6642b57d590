/*
 * Starts an Xorg child process and ties its life to an object. The scratch directory receives the
 * config and the log, a forked child becomes the server, and a pipe brings back the display number
 * it picked. A failure on the way returns null, with the reason if the caller asked for one. On
 * success the object keeps the child's pid and stops it when destroyed.
 */
#include "testing/DummyXorg.h"
#include "testing/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Testing {
namespace {
const char* findXorg() {
    for (const char* p : {"/usr/lib/xorg/Xorg", "/usr/bin/Xorg"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}
const char* config = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5-1000
  VertRefresh 5-200
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
)";
} // namespace

std::unique_ptr<DummyXorg> DummyXorg::start(const std::filesystem::path& scratch, std::string* why) {
    auto fail = [&](std::string reason) -> std::unique_ptr<DummyXorg> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    const char* program = findXorg();
    if (!program) return fail("Xorg is not installed");
    if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) return fail("the dummy video driver is not installed");
    const auto conf = scratch / "xorg.conf", logFile = scratch / "Xorg.log";
    {
        std::ofstream out(conf);
        out << config;
        if (!out) return fail("cannot write " + conf.string());
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
    std::vector<std::string> args = {program, "-displayfd", "3", "-config", conf.string(), "-logfile", logFile.string(),
                                     "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"};
    // Built before the fork, since the child of a threaded process may only make async-signal-safe
    // calls until execve. The pointers lead into args, which must stay unchanged until then.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no signal, so a changed parent pid
        // ends the child here. The kernel ties the signal to the thread that forked, which must
        // therefore outlive the server.
        if (::getppid() != parent) ::_exit(127);
        // dup2 clears close-on-exec on the copy but does nothing when both numbers are equal, so a
        // write end already at 3 has the flag cleared by hand.
        if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(fds[1], 3);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program, argv.data(), environ);
        ::_exit(127);
    }
    ::close(null);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return fail("cannot fork");
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // The digit 7 and a newline give the name ":7". If Xorg exits early, read meets end of
        // file, because the parent has closed its own write end, and number stays empty.
        if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        stopChild(pid);
        return fail("Xorg did not start (see " + logFile.string() + ")");
    }
    return std::unique_ptr<DummyXorg>(new DummyXorg(pid, ":" + number));
}

DummyXorg::~DummyXorg() {
    if (pid_ > 0) stopChild(pid_);
}

} // namespace Testing
