// The sleep setting on disk and through its tool, as root in a scratch root;
// the real tool against a stand-in systemd manager on a private system bus.
#include "KaldrevianPowerHelper/SystemSleepSetting.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/HelperSocket.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/FakePowerDaemon.h"
#include "testing/FakeSystemd.h"
#include "testing/HelperScratch.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace KaldrevianPowerHelper {
namespace {

using namespace std::chrono_literals;
using ::Testing::readWholeFile;

// Each test has a scratch root of its own with the fake tool installed in it. The fake keeps its
// .state, .script, .log and .env files beside its own path, which is how the tests steer it and
// see what it was given.
class SleepSettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("needs root: the setting refuses to be made otherwise");
        std::string why;
        root = std::make_unique<::Testing::ScratchRoot>(&why);
        if (root->path().empty()) ZORVIK_SERVER_UNAVAILABLE("no scratch root: " << why);
        tool = root->install(ZORVIK_FAKE_SLEEP_SETTING, "/libexec/zorvik-sleep-setting");
        folder = *root / "/var/lib/zorvik/power-helper";
    }
    // The fake reads this file on each run, so a script stays in force until the next call
    // replaces it.
    void script(const std::string& s) { std::ofstream(tool.string() + ".script") << s; }
    std::unique_ptr<::Testing::ScratchRoot> root;
    std::filesystem::path tool, folder;
};

TEST_F(SleepSettingTest, TheStateFolderIsRootsAlone) {
    {
        SystemSleepSetting setting(tool, folder);
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // One group or other bit is enough for a refusal: masked with 077 these modes leave 055, 010
    // and 001.
    for (mode_t loose : {0755, 0710, 0701}) {
        ::chmod(folder.c_str(), loose);
        try {
            SystemSleepSetting setting(tool, folder);
            ADD_FAILURE() << "accepted mode " << std::oct << loose;
        } catch (const SystemSleepSetting::Error& e) {
            EXPECT_EQ(e.failure, SystemSleepSetting::Failure::storage);
        }
    }
    // A link in the folder's place is not followed.
    ::chmod(folder.c_str(), 0700);
    // mkdir meets the link and reports EEXIST, which is let through, so it is the open with
    // O_NOFOLLOW that refuses. The mode was put back to 0700 first so that only the link can be
    // the cause.
    std::filesystem::rename(folder, folder.string() + ".real");
    std::filesystem::create_directory_symlink(folder.string() + ".real", folder);
    EXPECT_THROW(SystemSleepSetting(tool, folder), SystemSleepSetting::Error);
}

TEST_F(SleepSettingTest, TheMarkerIsTenBytesOnlyRootReadsAndIsNeverOverwritten) {
    SystemSleepSetting setting(tool, folder);
    EXPECT_FALSE(setting.markerExists());
    setting.writeMarker();
    EXPECT_TRUE(setting.markerExists());
    const auto marker = folder / "restore-sleep";
    EXPECT_EQ(readWholeFile(marker), "restore:0\n");
    struct stat st{};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // O_EXCL makes the second creation fail, so a marker left from earlier is reported and not
    // replaced.
    try {
        setting.writeMarker();
        ADD_FAILURE() << "an existing marker was written again";
    } catch (const SystemSleepSetting::Error& e) {
        EXPECT_EQ(e.failure, SystemSleepSetting::Failure::storage);
    }
    EXPECT_TRUE(setting.removeMarker());
    EXPECT_FALSE(setting.markerExists());
    // With the marker already gone unlinkat fails, so removing twice is not a success.
    EXPECT_FALSE(setting.removeMarker());
    // A link where the marker goes is refused, and a marker that cannot be looked at counts as present.
    std::filesystem::create_symlink("/etc/passwd", marker);
    // O_CREAT with O_EXCL fails on a link whatever it points to, so the target is never opened.
    EXPECT_THROW(setting.writeMarker(), SystemSleepSetting::Error);
    // The lookup does not follow links either and finds the link itself.
    EXPECT_TRUE(setting.markerExists());
}

TEST_F(SleepSettingTest, TheToolRunsWithAFixedEnvironmentAndBoundedTime) {
    SystemSleepSetting setting(tool, folder);
    // The fake pads its answer with spaces and tabs, so this read also shows that such padding is
    // accepted.
    std::ofstream(tool.string() + ".state") << "1";
    EXPECT_EQ(setting.readSleepDisabled(), true);
    // The fake writes out its whole environment, so a variable inherited from the test would
    // appear as an extra line.
    EXPECT_EQ(readWholeFile(tool.string() + ".env"), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");
    EXPECT_EQ(setting.runTool({"-a", "disablesleep", "0"}), "");
    EXPECT_EQ(setting.readSleepDisabled(), false);
    // Each read of the setting is one run with -g; the log proves both the arguments and their
    // order.
    EXPECT_EQ(readWholeFile(tool.string() + ".log"), "-g\n-a disablesleep 0\n-g\n");

    // An empty failure means that runTool returns normally: the last three scripts exit 0 with
    // valid UTF-8, and it is only readSleepDisabled that finds no usable value in the text.
    struct Case {
        const char* script;
        std::optional<SystemSleepSetting::Failure> failure;
    } cases[] = {{"fail", SystemSleepSetting::Failure::command}, {"badutf8", SystemSleepSetting::Failure::format},
                 {"twolines", std::nullopt}, {"mixed", std::nullopt}, {"value2", std::nullopt}};
    for (const auto& c : cases) {
        script(c.script);
        // Whatever goes wrong, the reader gives no value and does not throw, while runTool called
        // directly shows the kind of failure.
        EXPECT_EQ(setting.readSleepDisabled(), std::nullopt) << c.script;
        try {
            setting.runTool({"-g"});
            EXPECT_FALSE(c.failure) << c.script;
        } catch (const SystemSleepSetting::Error& e) {
            ASSERT_TRUE(c.failure) << c.script;
            EXPECT_EQ(e.failure, *c.failure) << c.script;
        }
    }

    script("hang");
    const auto started = std::chrono::steady_clock::now();
    try {
        setting.runTool({"-g"});
        ADD_FAILURE() << "a hanging tool returned";
    } catch (const SystemSleepSetting::Error& e) {
        EXPECT_EQ(e.failure, SystemSleepSetting::Failure::command);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // toolLimit is 3000 ms; a quicker return would mean that the tool was cut off early or never
    // hung.
    EXPECT_GE(took, 3s);
    // SIGTERM ends it at once; on a loaded machine the bound is loose.
    EXPECT_LT(took, 10s);

    std::filesystem::remove(tool);
    // A tool that cannot be started is reported with the base Platform::Error, not with one of the
    // setting's own failures.
    EXPECT_THROW(setting.runTool({"-g"}), Platform::Error);
    EXPECT_EQ(setting.readSleepDisabled(), std::nullopt);
}

// The helpers' tests need a scratch root whose every folder is root's alone
// and whose socket paths fit a Unix address, wherever the build tree lies
// (under a world-writable /tmp, say).
TEST(TrustedScratchBaseTest, IsRootsAloneAndShortWhereverTheBuildLies) {
    if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("needs root: a trusted scratch base is root's");
    std::string why;
    const auto base = ::Testing::trustedScratchBase(&why);
    EXPECT_EQ(why, ""); // the bound base, not the folder beside the test binary
    EXPECT_EQ(Platform::Helpers::unsafePathReason(base), "") << base << " (" << why << ")";
    ::Testing::ScratchRoot root(&why);
    ASSERT_FALSE(root.path().empty()) << why;
    // Ties the two halves together: the checks made on the base count for the roots the other
    // tests use.
    EXPECT_EQ(root.path().parent_path(), base);
    EXPECT_EQ(Platform::Helpers::unsafePathReason(root.folder("/run/zorvik")), "");
    // sun_path holds 108 bytes with its terminator.
    EXPECT_LT((root / "/run/zorvik/power-helper.sock").string().size(), 100u) << root.path();
}

TEST(HelperSocketTest, AServerThatIsNotRootIsRefused) {
    if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("needs root to run a listener as another user");
    std::string why;
    ::Testing::ScratchRoot root(&why);
    ASSERT_FALSE(root.path().empty()) << why;
    const auto folder = root.folder("/run/foreign");
    ::chmod(folder.c_str(), 0777); // the foreign listener must be able to bind there
    ::Testing::ForeignPowerDaemon foreign(folder, 65534);
    ASSERT_TRUE(foreign.ok());
    const int fd = Platform::Helpers::connectToHelper(foreign.socket(), &why);
    EXPECT_EQ(fd, -1);
    // The reason is checked as well, because a connection that failed for another cause would also
    // give -1.
    EXPECT_NE(why.find("does not run as root"), std::string::npos) << why;
    EXPECT_EQ(foreign.stopAndCollect(), "");
}

TEST(SleepToolTest, TheFourSleepTargetsAreMaskedAtRuntime) {
    std::string why;
    auto bus = ::Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    ::Testing::FakeSystemd systemd(bus->address());
    ASSERT_TRUE(systemd.ok());
    const char* targets[] = {"sleep.target", "suspend.target", "hibernate.target", "hybrid-sleep.target"};
    // The starting state matters at the end: unmasking has to bring back exactly this value.
    for (const char* t : targets) systemd.setUnitFileState(t, "static");
    ::Testing::TempDir scratch;
    const std::string address = bus->address();
    // Joins exit code and output into one string, so "0 SleepDisabled 0\n" checks both at once; a
    // run without an exit status reads as -1.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ZORVIK_SLEEP_SETTING);
        ::Testing::HelperProcess p(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, scratch / "out");
        const auto status = p.wait(30s);
        return std::to_string(status.value_or(-1)) + " " + p.output();
    };
    EXPECT_EQ(run({"-g"}), "0 SleepDisabled 0\n");
    EXPECT_EQ(run({"-a", "disablesleep", "1"}), "0 ");
    const auto calls = systemd.calls();
    // Searched for anywhere in the list, while the reload after it has to be the last call.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "MaskUnitFiles runtime sleep.target suspend.target hibernate.target hybrid-sleep.target"),
              calls.end());
    EXPECT_EQ(calls.back(), "Reload");
    for (const char* t : targets) EXPECT_EQ(systemd.state(t), "masked-runtime") << t;
    EXPECT_EQ(run({"-g"}), "0 SleepDisabled 1\n");
    EXPECT_EQ(run({"-a", "disablesleep", "0"}), "0 ");
    for (const char* t : targets) EXPECT_EQ(systemd.state(t), "static") << t;
    EXPECT_EQ(run({"-g"}), "0 SleepDisabled 0\n");
    // One masked target out of four is neither all nor none.
    systemd.mask("suspend.target", "masked-runtime");
    EXPECT_EQ(run({"-g"}), "0 SleepDisabled mixed\n");
    // Other arguments, and no manager to ask.
    EXPECT_EQ(run({"-a", "disablesleep", "2"}).substr(0, 2), "2 ");
    EXPECT_EQ(run({"-g", "-g"}).substr(0, 2), "2 ");
    // Without its bus the tool cannot ask the manager: it exits 1 and prints nothing, not even a
    // guess.
    bus.reset();
    EXPECT_EQ(run({"-g"}), "1 ");
}

} // namespace
} // namespace KaldrevianPowerHelper
