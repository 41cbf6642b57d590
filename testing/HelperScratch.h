#pragma once
// A scratch helper root for tests that run the helpers as root child
// processes: made under the trusted scratch base (root's alone all the way
// up, wherever the build tree lies), removed at the end. Scratch users run
// clients through forked children that drop to their uid before they execute.
#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Testing {

// Run by the test main before any thread starts. As root, the process gets a
// mount namespace of its own in which a fresh folder of the build tree is
// bound at a short root-owned path (/media, or /srv, /mnt where it is
// missing): the folders above the build tree (a world-writable /tmp, say)
// are then not on the scratch roots' paths, and their socket paths stay
// short. Nothing is mounted outside the test's own namespace.
void enterTrustedScratchNamespace();

// The folder that trusted scratch folders are made in: the bound path of
// enterTrustedScratchNamespace, or (not root, or no namespace here) a
// folder beside the test binary, with the reason in *why when it is not
// the bound one.
std::filesystem::path trustedScratchBase(std::string* why = nullptr);

class ScratchRoot {
public:
    // Empty path() with the reason in *why when no scratch root could be made.
    // Made in a fresh folder under trustedScratchBase().
    explicit ScratchRoot(std::string* why);
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p.relative_path(); }
    // A root 0755 folder (and those above it under the root).
    std::filesystem::path folder(const std::filesystem::path& p) const;
    // Copies an executable in, root 0755.
    std::filesystem::path install(const std::filesystem::path& from, const std::filesystem::path& to) const;

private:
    std::filesystem::path path_;
};

// A child process with stdout and stderr in a file, started from a fixed
// argument list and environment; stopped by its pid.
class HelperProcess {
public:
    // Standard input from `input` (empty: /dev/null).
    HelperProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  std::filesystem::path output, std::optional<uid_t> uid = std::nullopt,
                  const std::filesystem::path& input = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    pid_t pid() const { return pid_; }
    std::optional<int> wait(std::chrono::milliseconds bound); // exit status (128+N for a signal)
    void signal(int sig);
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
};

// A line client run as `uid`: each ask() sends one line and returns the
// reply line, "EOF" when the server closed, or "TIMEOUT".
class LineClient {
public:
    LineClient(const std::filesystem::path& executable, const std::filesystem::path& socket, uid_t uid);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    const std::string& greeting() const { return greeting_; } // "CONNECTED" or "NOCONNECT"
    std::string ask(const std::string& line);
    void close(); // the client exits and its connection closes

private:
    std::string readLine(std::chrono::milliseconds bound);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_, greeting_;
};

// Waits up to `bound` for `condition`, polling.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(15));

std::string readWholeFile(const std::filesystem::path& file);

} // namespace Testing
