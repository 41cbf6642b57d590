#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Testing {

// Waits at most `ms` for the child to end; true when it was reaped.
bool reapWithin(pid_t pid, int ms);

// The start of a command line that runs a program in an environment of its
// own: "/usr/bin/env", "-i" and `variables`. A sanitizer build's options (its
// suppressions and unwinding) go along, so the child reports as the test would.
std::vector<std::string> isolatedEnvironment(std::vector<std::string> variables);

// SIGTERM, then SIGKILL if it has not ended within 3 s; the child is reaped.
void stopChild(pid_t pid);

// A child process with its output (stdout and stderr) in a file; killed by
// pid when the test is done with it.
class Child {
public:
    Child(const std::vector<std::string>& args, std::filesystem::path output);
    // With stdin a pipe the test holds open until the child is gone, for
    // programs that end at the end of their input.
    struct KeepStdinOpen {};
    Child(const std::vector<std::string>& args, std::filesystem::path output, KeepStdinOpen);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits until the output holds `what` `times` times; false at the bound.
    bool waitFor(const std::string& what, std::size_t times = 1,
                 std::chrono::seconds bound = std::chrono::seconds(30)) const;
    // The exit status, waiting at most `bound`; nothing when still running.
    std::optional<int> wait(std::chrono::seconds bound);
    // Writes to the child's stdin (KeepStdinOpen only); false when it could not.
    bool writeInput(const std::string& text);
    void kill();

private:
    std::filesystem::path output_;
    void spawn(const std::vector<std::string>& args, int stdinFD);
    pid_t pid_ = -1;
    int stdinWriter_ = -1;
    std::optional<int> status_;
};

} // namespace Testing
