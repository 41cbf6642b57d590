// The standby display of `zorvik host` as a process: a real Xorg with the
// dummy driver (its DUMMY0 stands for the laptop's own panel, named built in
// through ZORVIK_TEST_BUILT_IN_OUTPUTS; its spare outputs take the helper's
// display), the UPower double on a private bus for the charger and the lid,
// and the installed display helper. The standby display comes when the panel
// goes dark with the lid closed on the charger, and goes when the charger or
// the lid says otherwise.
#include "testing/ChildProcess.h"
#include "testing/DBusDaemon.h"
#include "testing/DummyXorg.h"
#include "testing/FakeUPower.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::Child;

namespace {

std::string program(const char* variable) {
    const char* p = std::getenv(variable);
    return p ? p : "";
}

// The standard output of a short command.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    return out;
}

// How many monitors the X server lists now.
int monitorCount(const std::string& display) {
    std::smatch m;
    const std::string out = run("xrandr --display " + display + " --listmonitors 2>/dev/null");
    if (!std::regex_search(out, m, std::regex("Monitors: ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
}

constexpr const char* builtInText = "standby display: 내장 화면을 원격 화면으로 사용합니다.";
constexpr const char* readyText = "standby display: 가상 대기 화면 준비됨 · 모니터 없이 원격 화면 제공";
constexpr const char* noChargerText = "standby display: 충전기를 연결하면 가상 대기 화면을 준비합니다.";
constexpr const char* lidOpenText = "standby display: 덮개가 닫힌 상태에서 모니터 연결 끊김에 대비합니다.";
constexpr const char* directCloseText = "standby display: 덮개를 직접 닫아 대기 화면을 만들지 않았습니다.";

TEST(StandbyDisplayProcessTest, ComesWithTheClosedLidOnTheChargerAndGoesWithThem) {
    const std::string zorvik = program("ZORVIK_EXECUTABLE"), services = program("ZORVIK_LOCAL_SERVICES");
    ASSERT_FALSE(zorvik.empty() || services.empty()) << "ZORVIK_EXECUTABLE and ZORVIK_LOCAL_SERVICES are needed";
    Testing::TempDir dir("zorvik-standby");
    std::string why;
    auto xorg = Testing::DummyXorg::start(dir.path(), &why);
    if (!xorg) ZORVIK_SERVER_UNAVAILABLE("no Xorg with the dummy driver: " << why);
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no dbus-daemon: " << why);
    // A laptop on its charger with the lid closed, its panel still showing the desktop.
    Testing::FakeUPower upower(bus->address(), {false, true, true}, {Testing::FakeUPower::Device{"battery_BAT0"}});
    ASSERT_TRUE(upower.ok());

    Child localServices({services, "--port", "0", "--state", (dir / "services").string()}, dir / "services.out");
    ASSERT_TRUE(localServices.waitFor("serving until")) << localServices.output();
    std::smatch m;
    const std::string started = localServices.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex("origin (\\S+)")));
    const std::string origin = m[1];

    fs::create_directories(dir / "home");
    auto args = Testing::isolatedEnvironment({"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                              "DISPLAY=" + xorg->displayName(), "ZORVIK_TEST_BUILT_IN_OUTPUTS=DUMMY0",
                                              "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(),
                                              "ZORVIK_SERVICE_CA_FILE=" + (dir / "services" / "ca.pem").string()});
    for (const std::string& a : {zorvik, std::string("host"), std::string("--display"), xorg->displayName(),
                                 std::string("--services"), origin, std::string("--state"), (dir / "host").string(),
                                 std::string("--name"), std::string("Standby test host"), std::string("--keep-awake"),
                                 std::string("on")})
        args.push_back(a);
    Child host(args, dir / "host.out", Child::KeepStdinOpen{});
    ASSERT_TRUE(host.waitFor(builtInText)) << host.output();
    const int withMonitor = monitorCount(xorg->displayName());
    ASSERT_EQ(withMonitor, 1);

    // The panel goes dark (connected, no picture): the standby display takes its place.
    ASSERT_EQ(std::system(("xrandr --display " + xorg->displayName() + " --output DUMMY0 --off").c_str()), 0);
    ASSERT_TRUE(host.waitFor(readyText)) << host.output();
    EXPECT_EQ(monitorCount(xorg->displayName()), 1) << run("xrandr --display " + xorg->displayName() + " --listmonitors") << host.output();

    // Off the charger: the standby display is given up.
    upower.setOnBattery(true);
    ASSERT_TRUE(host.waitFor(noChargerText)) << host.output();
    EXPECT_TRUE(host.waitFor("display_helper exit")) << host.output();
    EXPECT_EQ(monitorCount(xorg->displayName()), 0);

    // Back on the charger: it comes again at once (no back-off after a wanted end).
    upower.setOnBattery(false);
    ASSERT_TRUE(host.waitFor(readyText, 2)) << host.output();

    // The lid opens: given up; closed again by hand with no monitor: not made again.
    upower.setLidClosed(false);
    ASSERT_TRUE(host.waitFor(lidOpenText)) << host.output();
    EXPECT_TRUE(host.waitFor("display_helper exit", 2)) << host.output();
    upower.setLidClosed(true);
    ASSERT_TRUE(host.waitFor(directCloseText)) << host.output();
    EXPECT_EQ(monitorCount(xorg->displayName()), 0);

    host.kill();
}

} // namespace
