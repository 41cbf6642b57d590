#include "Platform/Process/HelperChild.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Platform::Process {

namespace {

int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

void closeIf(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

std::unique_ptr<HelperChild> HelperChild::start(int executableFd, const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment, std::string* why) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    auto fail = [&](const char* what) -> std::unique_ptr<HelperChild> {
        if (why) *why = failure(what);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
        return nullptr;
    };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail("socketpair");
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
    if (::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return fail("/dev/null");
    // Everything the child needs is made before fork: it only duplicates,
    // closes and executes.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(devNull);
        return fail("fork");
    }
    if (pid == 0) {
        // The executable goes to descriptor 3, the only one kept open past the
        // standard three until the exec closes it too.
        if (::dup2(in[1], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(devNull, 2) < 0 || ::dup2(executableFd, 3) < 0) ::_exit(126);
        if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) ::_exit(126);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::syscall(SYS_execveat, 3, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        ::_exit(127);
    }
    ::close(devNull);
    ::close(in[1]);
    ::close(out[1]);
    std::unique_ptr<HelperChild> child(new HelperChild());
    child->pid_ = pid;
    child->input_ = in[0];
    child->output_ = out[0];
    child->pidfd_ = pidfdOpen(pid);
    if (child->pidfd_ < 0 || ::pipe2(child->wake_, O_CLOEXEC) != 0) {
        if (why) *why = failure("pidfd");
        return nullptr; // the destructor closes the ends and reaps
    }
    return child;
}

void HelperChild::watch(std::function<void(Bytes)> onOutput, std::function<void()> onEnded) {
    onOutput_ = std::move(onOutput);
    onEnded_ = std::move(onEnded);
    thread_ = std::make_unique<std::thread>([this] { run(); });
}

void HelperChild::run() {
    bool outputOpen = true;
    for (;;) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {pidfd_, POLLIN, 0}, {outputOpen ? output_ : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (outputOpen && fds[2].revents) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n > 0) {
                onOutput_(Bytes(buffer, buffer + n));
                continue; // output first: what the child wrote before it ended arrives before its end
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                outputOpen = false;
                onOutput_({});
            }
            continue;
        }
        if (fds[1].revents) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
            onEnded_();
            return;
        }
    }
}

bool HelperChild::write(ByteView bytes) {
    if (input_ < 0) return false;
    const ssize_t n = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == ssize_t(bytes.size());
}

long HelperChild::read(std::uint8_t* buffer, std::size_t size) {
    if (output_ < 0) {
        errno = EBADF;
        return -1;
    }
    return long(::read(output_, buffer, size));
}

int HelperChild::waitForOutput(int timeoutMs) {
    pollfd fd{output_, POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs);
}

int HelperChild::waitForEnd(int timeoutMs, bool output) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {output ? output_ : -1, POLLIN, 0}};
    return ::poll(fds, 2, timeoutMs);
}

void HelperChild::closeInput() { closeIf(input_); }

bool HelperChild::signal(int sig) {
    if (exit_ || pidfd_ < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

std::optional<HelperChild::Exit> HelperChild::exited() {
    if (exit_ || pidfd_ < 0) return exit_;
    siginfo_t info{};
    if (::waitid(idtype_t(P_PIDFD), id_t(pidfd_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return std::nullopt;
    reaped_ = true;
    exit_ = Exit{info.si_status, info.si_code == CLD_EXITED ? 1 : 2};
    return exit_;
}

HelperChild::~HelperChild() {
    if (thread_) {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
        thread_->join();
    }
    closeIf(input_);
    closeIf(output_);
    closeIf(wake_[0]);
    closeIf(wake_[1]);
    if (!reaped_ && pid_ > 0) {
        // The child ends once it reads end of file; reap it whenever that is.
        const pid_t pid = pid_;
        const int pidfd = pidfd_;
        pidfd_ = -1;
        std::thread([pid, pidfd] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) ::close(pidfd);
        }).detach();
    }
    closeIf(pidfd_);
}

} // namespace Platform::Process
