// The power helper as it runs: a root child process on a scratch helper root,
// its sleep tool a scripted stand-in, logind and UPower stand-ins on a private
// system bus, and clients as child processes of scratch users 1001 and 1002.
#include "KaldrevianPowerHelper/SystemSleepSetting.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/InstallRecord.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/FakePowerDaemon.h"
#include "testing/FakeUPower.h"
#include "testing/HelperScratch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KaldrevianPowerHelper {
namespace {

using namespace std::chrono_literals;
using ::Testing::eventually;
using ::Testing::readWholeFile;

// Used below the scratch root: the installed files and the paths in the install record are both
// built from it, so they have to agree.
constexpr const char* prefix = "/opt/zorvik";

// SetUp prepares the surroundings but does not start the daemon, so a test can first plant a
// marker, change a folder's mode or spoil the install record. The tests then judge the daemon by
// its replies, its exit code and the files it and its tool leave.
class PowerDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("needs root: the power helper refuses to run otherwise");
        std::string why;
        root = std::make_unique<::Testing::ScratchRoot>(&why);
        if (root->path().empty()) ZORVIK_SERVER_UNAVAILABLE("no scratch root: " << why);
        // An empty reason means that nothing was found against the path.
        if (auto problem = Platform::Helpers::unsafePathReason(root->path()); !problem.empty())
            ZORVIK_SERVER_UNAVAILABLE("the scratch base is not root's alone: " << problem);
        bus = ::Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<::Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        // The service grants a begin to the console user alone, so 1001 can take the lease from
        // the start, and 1002 serves as the other user.
        logind->setConsole(::Testing::FakeLogind::Console{1001, "user", ":0"});
        upower = std::make_unique<::Testing::FakeUPower>(bus->address(), ::Testing::FakeUPower::Manager{},
                                                         std::vector<::Testing::FakeUPower::Device>{{"battery_BAT0"}});
        ASSERT_TRUE(upower->ok());
        tool = root->install(ZORVIK_FAKE_SLEEP_SETTING, std::string(prefix) + "/libexec/zorvik-sleep-setting");
        client = root->install(ZORVIK_LINE_CLIENT, std::string(prefix) + "/libexec/zorvik/zorvik");
        // The same program as client, at a path left out of record.clients, so any difference in
        // treatment comes from the path alone.
        unlisted = root->install(ZORVIK_LINE_CLIENT, std::string(prefix) + "/libexec/other-client");
        Platform::Helpers::InstallRecord record;
        record.prefix = prefix;
        record.clients = {std::string(prefix) + "/libexec/zorvik/zorvik"};
        Platform::Helpers::writeInstallRecord(root->path(), record);
        // Only the parents are made here; the power-helper state folder is left to the daemon,
        // except where a test creates it.
        root->folder("/var/lib/zorvik");
        root->folder("/run");
        socket = *root / "/run/zorvik/power-helper.sock";
        stateFolder = *root / "/var/lib/zorvik/power-helper";
    }

    void TearDown() override {
        // The daemon goes first, while its bus and the services on it still exist, and the scratch
        // root last, since the tool and the state lie in it. googletest calls TearDown even when
        // SetUp stopped early; reset on an empty pointer does nothing.
        daemon.reset();
        upower.reset();
        logind.reset();
        bus.reset();
        root.reset();
    }

    std::vector<std::string> environment() const {
        return {"ZORVIK_HELPER_ROOT=" + root->path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    }

    // The daemon, listening (a root probe's connection is accepted, and refused by the peer check).
    void startDaemon() {
        daemon = std::make_unique<::Testing::HelperProcess>(std::vector<std::string>{ZORVIK_POWER_HELPER}, environment(),
                                                            *root / "/daemon.out");
        // Also stops waiting when the daemon has exited, so a failed start shows at once and not
        // after 30 s. The check below tells the two cases apart and prints the daemon's output.
        ASSERT_TRUE(eventually([&] {
            const int fd = Platform::Helpers::connectToHelper(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || daemon->wait(0ms).has_value();
        }, 30s));
        ASSERT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
    }

    // The scripted tool keeps its sleep value and its log of runs in files beside itself. The
    // value reads as "" until something has been switched.
    std::string state() const { return readWholeFile(tool.string() + ".state"); }
    std::string runs() const { return readWholeFile(tool.string() + ".log"); }
    bool marker() const { return std::filesystem::exists(stateFolder / "restore-sleep"); }
    // Compares with "1" because the value may be empty as well as "0". The marker is removed only
    // after sleep reads as enabled, so polling the value alone could succeed too early.
    bool restored() const { return state() != "1" && !marker(); }
    std::unique_ptr<::Testing::LineClient> user(uid_t uid, const std::filesystem::path& exe = {}) {
        return std::make_unique<::Testing::LineClient>(exe.empty() ? client : exe, socket, uid);
    }

    std::unique_ptr<::Testing::ScratchRoot> root;
    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeLogind> logind;
    std::unique_ptr<::Testing::FakeUPower> upower;
    std::unique_ptr<::Testing::HelperProcess> daemon;
    std::filesystem::path tool, client, unlisted, socket, stateFolder;
};

TEST_F(PowerDaemonTest, RootSystemAccountsAndUnlistedExecutablesAreRefusedBeforeAnySession) {
    startDaemon();
    struct stat st{};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // Ids 0 and 999 lie below firstUserID, 999 by just one. The third client runs under the
    // console user's id, so its executable alone can be what refuses it.
    EXPECT_EQ(user(0)->ask("begin"), "EOF");
    EXPECT_EQ(user(999)->ask("begin"), "EOF");
    EXPECT_EQ(user(1001, unlisted)->ask("begin"), "EOF");
    // Looks for the switch and not for an empty log, so a mere read of the setting would not fail
    // the test.
    EXPECT_EQ(runs().find("disablesleep 1"), std::string::npos);
    EXPECT_EQ(state(), "");
    // The console user's listed client is served.
    auto alice = user(1001);
    EXPECT_EQ(alice->ask("begin"), "on");
    EXPECT_EQ(state(), "1");
    EXPECT_EQ(alice->ask("status"), "EOF"); // an unknown line closes the connection, which ends the lease
    EXPECT_TRUE(eventually([&] { return restored(); }));
}

TEST_F(PowerDaemonTest, OnlyTheConsoleUserBeginsAndAnotherUsersBeginLeavesTheLease) {
    startDaemon();
    auto alice = user(1001), bob = user(1002);
    EXPECT_EQ(bob->ask("begin"), "failed");
    EXPECT_EQ(state(), "");
    EXPECT_EQ(alice->ask("begin"), "on");
    // Answered "failed" and not "conflict": perform compares the uid with the console user before
    // it asks the lease.
    EXPECT_EQ(bob->ask("begin"), "failed");
    EXPECT_EQ(alice->ask("renew"), "on");
    EXPECT_EQ(state(), "1");
    EXPECT_TRUE(marker());
    EXPECT_EQ(alice->ask("end"), "off");
    EXPECT_TRUE(restored());
    EXPECT_EQ(alice->ask("end"), "off"); // nothing held
}

TEST_F(PowerDaemonTest, TwoConnectionsOfOneUserAreTwoHolders) {
    startDaemon();
    auto first = user(1001), second = user(1001);
    EXPECT_EQ(first->ask("begin"), "on");
    // The uid passes as the console user's, so the lease itself decides, and it knows its owner by
    // the session's random id and not by the user.
    EXPECT_EQ(second->ask("begin"), "conflict");
    EXPECT_EQ(second->ask("end"), "conflict");
    EXPECT_EQ(second->ask("renew"), "conflict");
    EXPECT_EQ(first->ask("renew"), "on");
    // The second's connection closing ends nothing.
    second.reset();
    EXPECT_EQ(first->ask("renew"), "on");
    EXPECT_EQ(state(), "1");
}

TEST_F(PowerDaemonTest, TheLeaseEndsWhenItsConnectionCloses) {
    startDaemon();
    auto alice = user(1001);
    ASSERT_EQ(alice->ask("begin"), "on");
    ASSERT_TRUE(marker());
    alice->close();
    // A closed connection gets no reply to wait for, so the daemon's files are polled until it has
    // handled the close.
    EXPECT_TRUE(eventually([&] { return restored(); }));
    auto again = user(1001);
    EXPECT_EQ(again->ask("begin"), "on"); // free for the next holder
}

TEST_F(PowerDaemonTest, BatteryAndAnotherConsoleUserEndTheLease) {
    startDaemon();
    auto alice = user(1001);
    ASSERT_EQ(alice->ask("begin"), "on");
    upower->setOnBattery(true);
    EXPECT_TRUE(eventually([&] { return restored(); }));
    // The evaluation that ended the lease also cleared its owner, so a renew finds nothing held.
    // The missing power is named only when a new begin asks for it.
    EXPECT_EQ(alice->ask("renew"), "off");
    EXPECT_EQ(alice->ask("begin"), "powerRequired");

    upower->setOnBattery(false);
    ASSERT_EQ(alice->ask("begin"), "on");
    logind->setConsole(::Testing::FakeLogind::Console{1002, "user", ":1"});
    EXPECT_TRUE(eventually([&] { return restored(); })); // the one-second check sees the new user
    EXPECT_EQ(alice->ask("renew"), "off");
    // A greeter at the console is nobody.
    logind->setConsole(::Testing::FakeLogind::Console{1001, "greeter", ":0"});
    // The console's uid is 1001 again, alice's own, so the refusal rests on the session's class
    // and not on the number.
    EXPECT_EQ(alice->ask("begin"), "failed");
}

TEST_F(PowerDaemonTest, SigtermRestoresAndExitsZero) {
    startDaemon();
    auto alice = user(1001);
    ASSERT_EQ(alice->ask("begin"), "on");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(30s), 0);
    // Needs no polling: the signal handler restores before it stops the service, so the files are
    // settled by the time the process has exited.
    EXPECT_TRUE(restored());
}

TEST_F(PowerDaemonTest, AMarkerLeftBehindIsRestoredAtStart) {
    // Made by hand because the daemon has not run yet. The mode has to be 0700, since the daemon
    // exits on a folder with 0755.
    std::filesystem::create_directory(stateFolder);
    ::chmod(stateFolder.c_str(), 0700);
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before the daemon starts.
        std::ofstream(stateFolder / "restore-sleep") << "restore:0\n";
        std::ofstream(tool.string() + ".state") << "1";
    }
    startDaemon();
    EXPECT_TRUE(eventually([&] { return restored(); }));
    // restored() would accept an empty value too; "0" shows that a switch really ran.
    EXPECT_EQ(state(), "0");
}

TEST_F(PowerDaemonTest, AnUnsafeStateFolderOrNoInstallRecordStopsTheDaemon) {
    std::filesystem::create_directory(stateFolder);
    ::chmod(stateFolder.c_str(), 0755);
    {
        ::Testing::HelperProcess d({ZORVIK_POWER_HELPER}, environment(), *root / "/d1.out");
        // main returns 1 before it gets as far as listening, which is why no socket may appear
        // below.
        EXPECT_EQ(d.wait(30s), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
    ::chmod(stateFolder.c_str(), 0700);
    // The folder's mode is right again, so the missing record is what stops the next start.
    std::filesystem::remove(*root / "/etc/zorvik/helpers.json");
    {
        ::Testing::HelperProcess d({ZORVIK_POWER_HELPER}, environment(), *root / "/d2.out");
        EXPECT_EQ(d.wait(30s), 1);
    }
    // A record that others may write is no record.
    Platform::Helpers::InstallRecord record;
    record.prefix = prefix;
    // Written in the regular way first; the chmod to 0664 then gives the group its write bit.
    Platform::Helpers::writeInstallRecord(root->path(), record);
    ::chmod((*root / "/etc/zorvik/helpers.json").c_str(), 0664);
    {
        ::Testing::HelperProcess d({ZORVIK_POWER_HELPER}, environment(), *root / "/d3.out");
        EXPECT_EQ(d.wait(30s), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(PowerDaemonTest, TheApplicationsClientSpeaksToTheDaemon) {
    // Replaces the line client at the one path the record lists, so that the daemon accepts the
    // probe as a listed client.
    const auto probe = root->install(ZORVIK_POWER_CLIENT_PROBE, std::string(prefix) + "/libexec/zorvik/zorvik");
    startDaemon();
    ::Testing::HelperProcess app({probe.string(), socket.string()}, {}, *root / "/app.out", 1001);
    ASSERT_EQ(app.wait(60s), 0) << app.output();
    std::string words;
    std::istringstream lines(app.output());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '[') words += line + " "; // log lines start with "["
    // Each kept line is followed by a space, hence the one at the end.
    EXPECT_EQ(words, "on on on off ");
    EXPECT_TRUE(restored());
}

// The held connections of one user's flood client: the sum of its processes' "HELD k" lines.
long heldBy(const ::Testing::HelperProcess& flood) {
    // The whole output is parsed afresh on each call, so repeated polling does not count a line
    // twice.
    long held = 0;
    std::istringstream lines(flood.output());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("HELD ", 0) == 0) held += std::stol(line.substr(5));
    return held;
}

// Linux shows one entry in a process's fd folder for each descriptor it has open.
std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST_F(PowerDaemonTest, OneUsersThousandConnectionsNeitherStopTheDaemonNorShutOutTheConsoleUser) {
    startDaemon();
    // The descriptor limit its unit gives it.
    const rlimit unitLimit{256, 256};
    // Set from outside on the running process. With 256 descriptors, a daemon that kept all 1100
    // connections would run out.
    ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &unitLimit, nullptr), 0);
    ::Testing::HelperProcess flood({client.string(), "flood", socket.string(), "1100"}, {}, *root / "/flood.out", 1002);
    // This is the flood's own count; the daemon's share is measured by its descriptors below.
    ASSERT_TRUE(eventually([&] { return heldBy(flood) >= 1100; }, 60s)) << flood.output();
    // 4 of them at most are the daemon's to hold.
    EXPECT_LT(openDescriptors(daemon->pid()), 64u);
    auto alice = user(1001);
    EXPECT_EQ(alice->ask("begin"), "on");
    EXPECT_EQ(state(), "1");
    auto bob = user(1002); // the flooding user's own fifth is refused
    // A session answers renew with a word even when it holds nothing, so "EOF" can only mean that
    // no session was given.
    EXPECT_EQ(bob->ask("renew"), "EOF");
    EXPECT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
    flood.signal(SIGKILL);
    (void)flood.wait(30s);
    // The killed flood drops its connections all at once; alice's session and lease have to come
    // through that.
    EXPECT_EQ(alice->ask("renew"), "on");
    EXPECT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
}

TEST_F(PowerDaemonTest, FourConnectionsAUserAndASilentOneIsClosed) {
    startDaemon();
    std::vector<std::unique_ptr<::Testing::LineClient>> bobs;
    for (int i = 0; i < 4; ++i) {
        bobs.push_back(user(1002));
        // "off" shows that a session was given while no lease is held. Having spoken, the
        // connection is also not closed as a silent one while the others are set up.
        EXPECT_EQ(bobs.back()->ask("renew"), "off") << i;
    }
    EXPECT_EQ(user(1002)->ask("renew"), "EOF");
    auto alice = user(1001); // another user's places are her own
    EXPECT_EQ(alice->ask("begin"), "on");
    // One that has spoken keeps its connection while it is quiet.
    EXPECT_EQ(alice->ask("@silent 6000"), "OPEN");
    // The 6 s of quiet fit within the 10 s lease, so this renew still finds it held.
    EXPECT_EQ(alice->ask("renew"), "on");
    bobs.pop_back();
    // "conflict" and not "off", because alice holds the lease by now. Each poll connects anew, as
    // the daemon may notice the closed connection a little later.
    EXPECT_TRUE(eventually([&] { return user(1002)->ask("renew") == "conflict"; })); // the place is free again
    // A connection that says nothing is closed after a few seconds, not at once.
    bobs.clear();
    auto silent = user(1002);
    EXPECT_EQ(silent->ask("@silent 1000"), "OPEN");
    // The same connection is watched twice: still open after 1 s, then closed at some point in the
    // next 15 s.
    EXPECT_EQ(silent->ask("@silent 15000"), "EOF");
}

} // namespace
} // namespace KaldrevianPowerHelper
