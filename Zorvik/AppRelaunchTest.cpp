// zorvik app opening itself again, with both instances as real processes on a
// private Xvfb: the new instance's command line, its wait for the old one, and
// its end with status 70 while the old one is held alive at its exit (ptrace).
// This test process is their subreaper, so it reaps the new instance too.
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string zorvik() {
    const char* e = std::getenv("ZORVIK_EXECUTABLE");
    return e ? e : "";
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
    return out;
}

// Fields of /proc/PID/stat from the third (the state) on; empty when gone.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}
std::string field(const std::vector<std::string>& fields, int number) {
    return fields.size() > size_t(number - 3) ? fields[size_t(number - 3)] : "";
}

// The process whose command line carries the wait flag naming `old`.
std::optional<pid_t> relaunchedAfter(pid_t old) {
    const std::string flag = "--relaunch-after=" + std::to_string(old) + ":";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        for (const auto& a : commandLine(pid))
            if (a.rfind(flag, 0) == 0) return pid;
    }
    return std::nullopt;
}

// Waits at most `bound` for `pid`, a child of this process, to end.
std::optional<int> reap(pid_t pid, std::chrono::seconds bound) {
    std::optional<int> status;
    eventually([&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid && (WIFEXITED(st) || WIFSIGNALED(st)))
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status.has_value();
    }, bound);
    return status;
}

class AppRelaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zorvik().empty()) << "ZORVIK_EXECUTABLE names the zorvik under test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::string why;
        xvfb_ = Testing::Xvfb::start(800, 600, &why);
        if (!xvfb_) GTEST_SKIP() << "no X server: " << why;
        fs::create_directories(scratch_.path() / "state");
        fs::permissions(scratch_.path() / "state", fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            if (::kill(pid, 0) != 0) continue;
            ::kill(pid, SIGKILL);
            reap(pid, 10s);
        }
    }

    // The old instance: its arguments after the executable, output in app.log.
    pid_t startApp(const std::vector<std::string>& extra) {
        args_ = {zorvik(), "app", "--display", xvfb_->displayName(), "--state", (scratch_.path() / "state").string()};
        args_.insert(args_.end(), extra.begin(), extra.end());
        const std::string log = (scratch_.path() / "app.log").string();
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("ZORVIK_LOG", "info", 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        started_.push_back(pid);
        return pid;
    }
    std::string output() const {
        std::ifstream in(scratch_.path() / "app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The new instance once its command line is its own (after the exec).
    pid_t awaitNewInstance(pid_t old) {
        std::optional<pid_t> found;
        EXPECT_TRUE(eventually([&] { return bool(found = relaunchedAfter(old)); }, 90s))
            << "no new instance was started\n" << output();
        if (found) started_.push_back(*found);
        return found.value_or(-1);
    }
    void expectCommandLine(pid_t fresh, pid_t old, const std::string& oldStart, const std::vector<std::string>& expectedRest) {
        auto cmdline = commandLine(fresh);
        ASSERT_FALSE(cmdline.empty());
        EXPECT_EQ(cmdline.front(), fs::canonical(zorvik()).string()) << "the executable itself, not a shell";
        std::vector<std::string> expected{fs::canonical(zorvik()).string()};
        expected.insert(expected.end(), expectedRest.begin(), expectedRest.end());
        expected.push_back("--relaunch-after=" + std::to_string(old) + ":" + oldStart);
        EXPECT_EQ(cmdline, expected);
    }

    Testing::TempDir scratch_{"app-relaunch"};
    std::unique_ptr<Testing::Xvfb> xvfb_;
    std::vector<std::string> args_;
    std::vector<pid_t> started_;
};

TEST_F(AppRelaunch, TheNewInstanceCarriesTheArgumentsAndRunsOnceTheOldHasEnded) {
    const fs::path shot = scratch_.path() / "main.png";
    // The quit is a ceiling that only a hang reaches: the new instance is stopped once its window is saved.
    const pid_t old = startApp({"--ui-preview", "--screenshot", shot.string(), "--quit-after", "300", "--restart-after", "4"});
    std::string oldStart;
    ASSERT_TRUE(eventually([&] { return !(oldStart = field(statFields(old), 22)).empty(); }, 10s));

    const pid_t fresh = awaitNewInstance(old);
    ASSERT_GT(fresh, 0);
    // The old arguments without the scripted restart, then the wait flag.
    expectCommandLine(fresh, old, oldStart,
                      {"app", "--display", xvfb_->displayName(), "--state", (scratch_.path() / "state").string(),
                       "--ui-preview", "--screenshot", shot.string(), "--quit-after", "300"});
    EXPECT_EQ(field(statFields(fresh), 6), std::to_string(fresh)) << "a session of its own";

    const auto oldStatus = reap(old, 60s);
    ASSERT_TRUE(oldStatus) << "the old instance did not end\n" << output();
    EXPECT_EQ(*oldStatus, 0) << output();
    EXPECT_NE(output().find("restart requested"), std::string::npos) << output();
    // The new instance shows its window and saves it only after the old one has gone.
    fs::remove(shot);
    ASSERT_TRUE(eventually([&] { return fs::exists(shot) && fs::file_size(shot) > 0; }, 90s))
        << "the new instance did not show its window";
    // Still running once its window is shown; it ends by the signal the test sends, not before.
    EXPECT_NE(field(statFields(fresh), 3), "Z") << "the new instance ended before it was stopped";
    ASSERT_EQ(::kill(fresh, SIGTERM), 0);
    const auto freshStatus = reap(fresh, 90s);
    ASSERT_TRUE(freshStatus) << "the new instance did not end on SIGTERM";
    EXPECT_EQ(*freshStatus, 128 + SIGTERM);
}

TEST_F(AppRelaunch, TheNewInstanceEndsWith70WhileTheOldIsHeldAlive) {
    const pid_t old = startApp({"--ui-preview", "--restart-after", "2"});
    if (::ptrace(PTRACE_SEIZE, old, nullptr, PTRACE_O_TRACEEXIT) != 0)
        GTEST_SKIP() << "this system does not let a test trace its own child (" << std::strerror(errno)
                     << "), so the old instance cannot be held at its exit";
    std::string oldStart;
    ASSERT_TRUE(eventually([&] { return !(oldStart = field(statFields(old), 22)).empty(); }, 10s));

    // Hold the old instance at its exit; pass every other stop's signal on.
    std::optional<pid_t> fresh;
    std::optional<std::chrono::steady_clock::time_point> seen;
    bool held = false;
    ASSERT_TRUE(eventually([&] {
        if (!fresh && (fresh = relaunchedAfter(old))) {
            seen = std::chrono::steady_clock::now();
            started_.push_back(*fresh);
        }
        int st = 0;
        if (::waitpid(old, &st, WNOHANG | __WALL) != old) return false;
        if (WIFEXITED(st) || WIFSIGNALED(st)) return true; // checked below
        if (WIFSTOPPED(st) && (st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) return held = true;
        const int sig = WIFSTOPPED(st) ? WSTOPSIG(st) : 0;
        ::ptrace(PTRACE_CONT, old, nullptr, sig == SIGTRAP ? 0 : sig);
        return false;
    }, 90s)) << "the old instance never came to its exit\n" << output();
    ASSERT_TRUE(held) << "the old instance ended untraced\n" << output();
    ASSERT_TRUE(fresh || (fresh = relaunchedAfter(old))) << output();
    if (!seen) seen = std::chrono::steady_clock::now();
    EXPECT_NE(output().find("restart requested"), std::string::npos) << output();
    expectCommandLine(*fresh, old, oldStart,
                      {"app", "--display", xvfb_->displayName(), "--state", (scratch_.path() / "state").string(),
                       "--ui-preview"});

    // The old one is alive (traced at its exit): the new one waits 150 × 0.2 s, then ends with 70.
    EXPECT_EQ(field(statFields(old), 22), oldStart);
    std::vector<std::string> freshStat;
    ASSERT_TRUE(eventually([&] { return field(freshStat = statFields(*fresh), 3) == "Z"; }, 120s))
        << "the new instance did not end while the old one was held";
    const auto waited = std::chrono::steady_clock::now() - *seen;
    EXPECT_GE(waited, 29s) << "it ended before its wait was over";
    const int exitCode = std::stoi(field(freshStat, 52)); // as waitpid reports it
    EXPECT_TRUE(WIFEXITED(exitCode));
    EXPECT_EQ(WEXITSTATUS(exitCode), 70);
    EXPECT_EQ(field(statFields(old), 3), "t") << "the old instance was held alive the whole time";

    // Let the old one go; the new one comes to this process, which reaps it.
    ASSERT_EQ(::ptrace(PTRACE_DETACH, old, nullptr, 0), 0);
    const auto oldStatus = reap(old, 30s);
    ASSERT_TRUE(oldStatus);
    EXPECT_EQ(*oldStatus, 0);
    const auto freshStatus = reap(*fresh, 30s);
    ASSERT_TRUE(freshStatus);
    EXPECT_EQ(*freshStatus, 70);
}

} // namespace
