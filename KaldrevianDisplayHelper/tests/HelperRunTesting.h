#pragma once
// The display helper as a child process for its tests: its input a pipe or
// (as the application gives it) a Unix stream socket, its output a pipe,
// its error output a file, the environment given. Every wait is bounded.
#include "testing/ChildProcess.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace KaldrevianDisplayHelperTesting {

class HelperRun {
public:
    HelperRun(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::filesystem::path& errorFile, bool socketInput = false)
        : errorFile_(errorFile) {
        int in[2], out[2];
        if (socketInput) ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in);
        else ::pipe2(in, O_CLOEXEC);
        ::pipe2(out, O_CLOEXEC);
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<std::string> argText{program};
        argText.insert(argText.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(socketInput ? in[1] : in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            std::vector<char*> argv, envp;
            for (auto& a : argText) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : envText) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (socketInput) {
            ::close(in[1]);
            input_ = in[0];
        } else {
            ::close(in[0]);
            input_ = in[1];
        }
        ::close(out[1]);
        output_ = out[0];
    }
    ~HelperRun() {
        closeInput();
        if (output_ >= 0) ::close(output_);
        if (!status_) Testing::stopChild(pid_);
    }
    HelperRun(const HelperRun&) = delete;
    HelperRun& operator=(const HelperRun&) = delete;

    // The next output line without its line feed; none at the bound or at end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto feed = buffered_.find('\n'); feed != std::string::npos) {
                std::string line = buffered_.substr(0, feed);
                buffered_.erase(0, feed + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, std::size_t(n));
        }
    }
    bool write(const std::string& text) {
        return ::send(input_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()) ||
               ::write(input_, text.data(), text.size()) == ssize_t(text.size());
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // A stream socket's write side shut: the helper reads end of file, the descriptor stays.
    void shutdownInput() { ::shutdown(input_, SHUT_WR); }
    // The exit status; none when it did not end within the bound (or ended by a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return status_;
            }
            ::usleep(10000);
        }
        return std::nullopt;
    }
    std::string errorOutput() const {
        std::ifstream in(errorFile_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path errorFile_;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

} // namespace KaldrevianDisplayHelperTesting
