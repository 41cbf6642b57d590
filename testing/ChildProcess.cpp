/*
 * Runs programs as child processes in process groups of their own, with stdout and stderr going to
 * a file that the parent reads back by polling. Both constructors end in spawn; output and waitFor
 * look at the file, while wait and kill collect the exit status into status_. Once status_ is set
 * the pid has been reaped, so the destructor no longer kills or waits for it and signals only the
 * group. The free functions do similar work for a bare pid without a Child object.
 */
#include "testing/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Testing {

bool reapWithin(pid_t pid, int ms) {
    // Polls every 10 ms, so 3000 gives 300 looks; below 10 there is no look and the result is
    // false.
    for (int i = 0; i < ms / 10; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> isolatedEnvironment(std::vector<std::string> variables) {
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), variables.begin(), variables.end());
    // `env -i` starts from nothing, so each option that is set here is passed on as NAME=value.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
    }
    return argv;
}

void stopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reapWithin(pid, 3000)) {
        ::kill(pid, SIGKILL);
        reapWithin(pid, 3000);
    }
}

Child::Child(const std::vector<std::string>& args, std::filesystem::path output) : output_(std::move(output)) {
    spawn(args, -1);
}

Child::Child(const std::vector<std::string>& args, std::filesystem::path output, KeepStdinOpen) : output_(std::move(output)) {
    int fds[2];
    // Close-on-exec keeps the program from inheriting the write end of its own stdin, which would
    // hide the end of its input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stdinWriter_ = fds[1];
    spawn(args, fds[0]);
    ::close(fds[0]);
}

void Child::spawn(const std::vector<std::string>& args, int stdinFD) {
    pid_ = ::fork();
    if (pid_ == 0) {
        // A group of its own, so that what it starts ends with it (see ~Child).
        ::setpgid(0, 0);
        if (stdinFD >= 0) ::dup2(stdinFD, 0);
        // Outside the terminal's foreground group a read of it would stop the child.
        else if (::isatty(0)) ::dup2(::open("/dev/null", O_RDONLY), 0);
        // One open file behind both descriptors gives stdout and stderr a shared offset, so
        // neither overwrites the other.
        int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // What the child started and left in its group (a host's double, a
        // server it spawned) goes too; the group's id is not reused while
        // any of them lives.
        ::kill(-pid_, SIGKILL);
    }
    if (stdinWriter_ >= 0) ::close(stdinWriter_);
}

bool Child::writeInput(const std::string& text) {
    if (stdinWriter_ < 0) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        // A pipe may take only part of the text; `at` marks where the next write resumes.
        const ssize_t n = ::write(stdinWriter_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += std::size_t(n);
    }
    return true;
}

std::string Child::output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Child::waitFor(const std::string& what, std::size_t times, std::chrono::seconds bound) const {
    auto occurrences = [&] {
        const std::string text = output();
        std::size_t n = 0;
        // Matches do not overlap: "aa" counts twice in "aaaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    };
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (occurrences() >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look catches output that came during the final sleep.
    return occurrences() >= times;
}

std::optional<int> Child::wait(std::chrono::seconds bound) {
    // Looks at least once: a zero bound asks whether it has ended by now.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!status_) {
        int st = 0;
        // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else if (std::chrono::steady_clock::now() >= end) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void Child::kill() {
    ::kill(pid_, SIGKILL);
    // Reaps the child and stores its status, so the destructor does not wait again.
    wait(std::chrono::seconds(10));
}

} // namespace Testing
