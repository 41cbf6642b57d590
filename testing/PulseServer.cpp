/*
 * Runs a private PulseAudio process as a direct child and tracks it by pid. The constructor makes
 * a scratch folder, forks, executes the server and polls its socket, so a running object is ready
 * for clients on return. Failures throw nothing here: they leave text in reason_, and that text or
 * a pid_ of -1 makes running() false. The destructor stops the server before it removes the
 * folder.
 */
#include "testing/PulseServer.h"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Testing {
namespace {
bool canConnect(const std::filesystem::path& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never copied to, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A sink "a" with device.bus set to bluetooth gives: module-null-sink sink_name=a rate=48000
// channels=2 sink_properties='device.bus="bluetooth"'. Without properties the last argument is
// left out.
std::string sinkArgument(const PulseServer::NullSink& s) {
    std::string arg = "module-null-sink sink_name=" + s.name + " rate=48000 channels=2";
    if (!s.properties.empty()) {
        arg += " sink_properties='";
        bool first = true;
        for (auto& [k, v] : s.properties) {
            if (!first) arg += " ";
            arg += k + "=\"" + v + "\"";
            first = false;
        }
        arg += "'";
    }
    return arg;
}
} // namespace

PulseServer::PulseServer(std::vector<NullSink> sinks) {
    char templ[] = "/tmp/zorvik-pulse-XXXXXX";
    if (!::mkdtemp(templ)) {
        reason_ = std::string("no scratch folder: ") + std::strerror(errno);
        return;
    }
    dir_ = templ;
    socket_ = dir_ / "native";
    std::string exe = "/usr/bin/pulseaudio";
    if (::access(exe.c_str(), X_OK) != 0) {
        reason_ = "pulseaudio is not installed";
        return;
    }
    // -n skips the default startup script, so just the modules listed here load. Staying in the
    // foreground keeps the forked pid the server's own, which stop() relies on, and the idle time
    // of -1 keeps it up with no client connected.
    std::vector<std::string> args = {exe, "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
        "--disable-shm=yes", "--log-target=file:" + (dir_ / "server.log").string()};
    for (auto& s : sinks) {
        args.push_back("-L");
        args.push_back(sinkArgument(s));
    }
    // Loaded after the sinks, so they exist by the time a client can connect.
    args.push_back("-L");
    args.push_back("module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1");
    std::string home = dir_.string();

    pid_t pid = ::fork();
    if (pid < 0) {
        reason_ = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    // Changes made here affect the child alone; the test's own environment and output stay as they
    // were. If execv fails, exit code 127 ends the child and the wait below notices.
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        std::vector<char*> argv;
        // The pointers refer into args, which must not change before execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    // Bounded wait for the socket to answer.
    for (int i = 0; i < 200; ++i) {
        if (canConnect(socket_)) return;
        int status = 0;
        // 200 rounds of 25 ms make the 5 s. A child that died is reaped here, and pid_ is cleared
        // so stop() cannot signal a reused pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            reason_ = "pulseaudio exited at start (see " + (dir_ / "server.log").string() + ")";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Set before stop(), which writes "stopped" only when no reason is there yet.
    reason_ = "pulseaudio did not open its socket within 5 s";
    stop();
}

void PulseServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // Allows about 2 s (100 x 20 ms) for a clean exit, then kills and waits, so no zombie is
        // left. A second call finds pid_ at -1 and does nothing here.
        for (int i = 0; i < 100 && !gone; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (reason_.empty()) reason_ = "stopped";
}

PulseServer::~PulseServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

} // namespace Testing
