/*
 * Gives tests of helper programs a scratch folder tree and ways to run a program and watch it.
 * enterTrustedScratchNamespace, when run as root, binds a build-tree folder at a short path;
 * ScratchRoot then makes its own folder there, or beside the test binary when nothing was bound.
 * HelperProcess runs a program with its output going to a file, while LineClient talks to one line
 * by line over pipes. Both can start the child under another uid, and both end it in their
 * destructors.
 */
#include "testing/HelperScratch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Testing {

namespace {

struct TrustedBase {
    std::filesystem::path bound;  // the short path in the test's own namespace
    std::filesystem::path source; // its folder in the build tree
    std::string why;              // why there is no bound path
};

TrustedBase& trustedBase() {
    static TrustedBase base;
    return base;
}

std::filesystem::path besideTestBinary() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::current_path() : exe.parent_path()) / "trusted-scratch";
}

void removeBoundSource() {
    std::error_code ignored; // a folder left in the build tree is not the test's failure
    if (!trustedBase().source.empty()) std::filesystem::remove_all(trustedBase().source, ignored);
}

} // namespace

void enterTrustedScratchNamespace() {
    auto& base = trustedBase();
    if (::geteuid() != 0) {
        base.why = "not root, so no mount namespace of its own";
        return;
    }
    const auto parent = besideTestBinary();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string pattern = (parent / "bound-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        base.why = parent.string() + ": " + std::strerror(errno);
        return;
    }
    ::chmod(pattern.c_str(), 0755);
    // unshare moves just the calling thread; threads and children it starts later inherit the
    // namespace, so this has to run before other threads exist. Making the mounts private keeps
    // the bind below from spreading to the system's own namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        base.why = std::string("no mount namespace of its own: ") + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return;
    }
    for (const char* target : {"/media", "/srv", "/mnt"}) {
        struct stat st {};
        if (::lstat(target, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::mount(pattern.c_str(), target, nullptr, MS_BIND, nullptr) == 0) {
            base.bound = target;
            base.source = pattern;
            // trustedBase() was constructed before this registration, so the exit handler runs
            // before that static is destroyed.
            std::atexit(removeBoundSource);
            return;
        }
        base.why = std::string(target) + ": " + std::strerror(errno);
    }
    if (base.why.empty()) base.why = "no folder to bind the scratch base at (/media, /srv, /mnt)";
    ::rmdir(pattern.c_str());
}

std::filesystem::path trustedScratchBase(std::string* why) {
    const auto& base = trustedBase();
    if (!base.bound.empty()) return base.bound;
    if (why) *why = base.why.empty() ? "the test main made no trusted scratch base" : base.why;
    return besideTestBinary();
}

// On failure the reason is written through why, which must point at a string, and path_ stays
// empty, which the destructor takes as nothing to remove.
ScratchRoot::ScratchRoot(std::string* why) {
    const auto base = trustedScratchBase();
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    ::chmod(base.c_str(), 0755);
    std::string pattern = (base / "root-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        *why = base.string() + ": " + std::strerror(errno);
        return;
    }
    ::chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

ScratchRoot::~ScratchRoot() {
    if (path_.empty()) return;
    std::error_code ignored; // a leftover scratch folder is not the test's failure
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchRoot::folder(const std::filesystem::path& p) const {
    std::filesystem::path at = path_;
    // relative_path drops the leading slash, as appending an absolute path would replace at
    // altogether: /usr/lib makes usr and then usr/lib under the root. chmod sets 0755 whatever the
    // umask.
    for (const auto& part : p.relative_path()) {
        at /= part;
        ::mkdir(at.c_str(), 0755);
        ::chmod(at.c_str(), 0755);
    }
    return at;
}

std::filesystem::path ScratchRoot::install(const std::filesystem::path& from, const std::filesystem::path& to) const {
    const auto target = *this / to;
    folder(to.parent_path());
    std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return target;
}

// Builds argv and envp before the fork, since the child of a process with threads should make just
// async-signal-safe calls. The pointers borrow from args and environment, and args must name at
// least the program. The child exits with 126 when it cannot change identity and 127 when execve
// fails.
HelperProcess::HelperProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                             std::filesystem::path output, std::optional<uid_t> uid, const std::filesystem::path& input)
    : output_(std::move(output)) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0); // its group ends with it (see ~HelperProcess)
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Groups go first and the uid last, because a process that has given up root can no longer
        // change its groups. The uid value serves as the gid too.
        if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(null);
}

HelperProcess::~HelperProcess() {
    // A failed fork leaves pid_ at -1, and kill with -1 would signal every process the caller may
    // signal.
    if (pid_ <= 0) return;
    if (!status_) {
        ::kill(pid_, SIGKILL);
        // Reaps the child; the group kill that follows is for processes it left behind.
        wait(std::chrono::seconds(10));
    }
    ::kill(-pid_, SIGKILL);
}

std::optional<int> HelperProcess::wait(std::chrono::milliseconds bound) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported as 128 plus its number, so SIGKILL gives 137. The
            // stored status answers later calls, as a reaped child cannot be waited for again.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void HelperProcess::signal(int sig) {
    // A reaped pid may belong to another process by now, so nothing is sent once the status is
    // known.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string HelperProcess::output() const { return readWholeFile(output_); }

LineClient::LineClient(const std::filesystem::path& executable, const std::filesystem::path& socket, uid_t uid) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its
    // own input, it would never see end of file. dup2 clears the flag on 0 and 1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string exe = executable.string(), sock = socket.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(sock.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    greeting_ = readLine(std::chrono::seconds(15));
}

LineClient::~LineClient() {
    // Closing the input first gives the child end of file to exit on; it has 500 rounds of 10 ms,
    // about 5 seconds, before SIGKILL.
    close();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void LineClient::close() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::string LineClient::ask(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ < 0 || ::write(in_, text.data(), text.size()) != ssize_t(text.size())) return "EOF";
    return readLine(std::chrono::seconds(20));
}

// Bytes after a newline stay in buffered_ for the next call, and a line already there is returned
// without polling. An unfinished line is not returned: the caller gets EXITED at end of file, or
// TIMEOUT when the bound passes.
std::string LineClient::readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (auto at = buffered_.find('\n'); at != std::string::npos) {
            std::string line = buffered_.substr(0, at);
            buffered_.erase(0, at + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return "TIMEOUT";
        char buffer[256];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return "EXITED";
        buffered_.append(buffer, std::size_t(n));
    }
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// bound.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace Testing
