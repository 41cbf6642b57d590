// The relauncher with a real program that relaunches itself.
#include "Platform/Process/Relauncher.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace R = Platform::Process::Relauncher;

// A missing file gives an empty string, the same as an empty one.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Treats a final newline as the sign that the writer has finished, so a half-written file is not
// read too early. The test for empty text keeps back() from being called on an empty string.
bool appears(const std::filesystem::path& p, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(p) && !slurp(p).empty() && slurp(p).back() == '\n') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Relauncher, TheNewInstanceStartsOnlyAfterTheOldOneEnded) {
    ::Testing::TempDir dir{"relaunch"};
    ::Testing::Child first({ZORVIK_RELAUNCH_PROBE, dir.path().string(), "relaunch"}, dir.path() / "first.log");
    // The first process has ended by this point; the marker awaited next may still be on its way
    // from the second one.
    ASSERT_EQ(first.wait(std::chrono::seconds(20)), std::optional<int>(0)) << first.output();
    ASSERT_TRUE(appears(dir.path() / "marker", std::chrono::seconds(20)));
    const std::string marker = slurp(dir.path() / "marker");
    EXPECT_NE(marker.find("exiting-seen=1"), std::string::npos) << marker;
    // argv[0] is the executable itself, and the wait flag is not passed on.
    EXPECT_NE(marker.find("argv0=" + std::filesystem::canonical(ZORVIK_RELAUNCH_PROBE).string() + "\n"), std::string::npos)
        << marker;
    // Three is what the first process was started with: program, folder and mode. A wait flag left
    // in place would make it four.
    EXPECT_NE(marker.find("args=3"), std::string::npos) << marker;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "refused"));
}

TEST(Relauncher, AReplacedExecutableIsRefused) {
    ::Testing::TempDir dir{"relaunch-replaced"};
    // Works on a copy, so a change to the file at this path does not touch the probe that the
    // other test runs.
    const auto copy = dir.path() / "probe";
    std::filesystem::copy_file(ZORVIK_RELAUNCH_PROBE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ::Testing::Child probe({copy.string(), dir.path().string(), "replaced"}, dir.path() / "probe.log");
    ASSERT_EQ(probe.wait(std::chrono::seconds(20)), std::optional<int>(0)) << probe.output();
    ASSERT_TRUE(appears(dir.path() / "refused", std::chrono::seconds(5)));
    // The reason that refuse() hands back, followed by the newline that appears() waits for.
    EXPECT_EQ(slurp(dir.path() / "refused"), "executable replaced\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "marker"));
}

TEST(Relauncher, RefusesWhatIsNoExecutable) {
    ::Testing::TempDir dir{"relaunch-files"};
    std::ofstream(dir.path() / "plain") << "x";
    // Plays the part of a /proc/PID/exe link: relaunch reads the target and then examines the file
    // there.
    std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "link");
    std::string why;
    EXPECT_FALSE(R::relaunch(dir.path() / "link", {"x"}, &why));
    EXPECT_EQ(why, "not an executable file");
    // A folder normally has its execute bits set, so access alone would let it through; the
    // regular file test is what refuses it.
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink(dir.path() / "folder", dir.path() / "folder-link");
    EXPECT_FALSE(R::relaunch(dir.path() / "folder-link", {"x"}, &why));
    EXPECT_EQ(why, "not an executable file");
    // With no link to read, the reason carries the system's own message, so only the refusal is
    // checked.
    EXPECT_FALSE(R::relaunch(dir.path() / "missing", {"x"}, &why));
}

TEST(Relauncher, TheWaitFlag) {
    // This process is alive: the wait runs to its bound and the flag goes.
    const auto own = R::processStartTime(::getpid());
    ASSERT_TRUE(own);
    // Has the form spawnWaiting produces, but names the test process itself, which cannot end
    // during the wait.
    const std::string flag = std::string(R::waitFlag) + std::to_string(::getpid()) + ":" + std::to_string(*own);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(R::awaitPreviousInstance({"zorvik", "host", flag}, 3, std::chrono::milliseconds(20)),
              (std::vector<std::string>{"zorvik", "host"}));
    // Three rounds that each check and then sleep at least 20 ms give 60 ms as the lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    // A reused pid (another start time) counts as gone at once.
    const std::string reused = std::string(R::waitFlag) + std::to_string(::getpid()) + ":" + std::to_string(*own + 1);
    const auto quick = std::chrono::steady_clock::now();
    // The start time differs by one, so the first comparison already returns, before the first
    // sleep. Waiting to the bound would take 30 seconds, far beyond the second allowed below.
    EXPECT_EQ(R::awaitPreviousInstance({"zorvik", reused}, 150, std::chrono::milliseconds(200)),
              std::vector<std::string>{"zorvik"});
    EXPECT_LT(std::chrono::steady_clock::now() - quick, std::chrono::seconds(1));
    // No flag: nothing to wait for.
    EXPECT_EQ(R::awaitPreviousInstance({"zorvik", "viewer"}), (std::vector<std::string>{"zorvik", "viewer"}));
}

} // namespace
