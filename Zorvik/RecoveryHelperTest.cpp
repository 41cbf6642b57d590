// `zorvik recovery` end to end with the real reboot helper: both installed
// under a scratch helper root (ZORVIK_HELPER_ROOT), the helper running as a
// root child process, zorvik run as the console user alice (uid 1001), a
// stand-in logind (the console) and systemd (the unit) on a private bus.
// Turning recovery on puts the login module line into the scratch PAM file;
// turning it off takes it out and disables the unit.
#include "Platform/Core/Settings.h"
#include "Platform/Helpers/HelperSocket.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/FakeSystemd.h"
#include "ZorvikRebootHelper/tests/RebootTestRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* unitName = "zorvik-reboot-helper.service";
constexpr uid_t alice = 1001;

class RecoveryHelperTest : public ZorvikRebootHelper::Testing::RebootRoot {
protected:
    void SetUp() override {
        RebootRoot::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The real application is the installed one the helper accepts.
        application = root->install(ZORVIK_EXECUTABLE, std::string(ZorvikRebootHelper::Testing::prefix) + "/libexec/zorvik/zorvik");
        recordManifest();
        std::string why;
        bus = ::Testing::DBusDaemon::start(&why, true);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<::Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        logind->setConsole(::Testing::FakeLogind::Console{alice, "user", ":0"});
        systemd = std::make_unique<::Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(systemd->ok());
        systemd->setUnitFileState(unitName, "enabled");
        systemd->setActiveState(unitName, "active");
        write(*root / "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::/home/alice:/bin/sh\n");
        home = root->folder("/home/alice");
        ASSERT_EQ(::chown(home.c_str(), alice, alice), 0);
        socket = *root / "/run/zorvik/reboot-helper.sock";
        daemon = std::make_unique<::Testing::HelperProcess>(
            std::vector<std::string>{helper.string()},
            std::vector<std::string>{"ZORVIK_HELPER_ROOT=" + root->path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()},
            *root / "/daemon.out");
        ASSERT_TRUE(::Testing::eventually([&] {
            const int fd = Platform::Helpers::connectToHelper(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || daemon->wait(0ms).has_value();
        }, 30s));
        ASSERT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
    }
    void TearDown() override {
        daemon.reset();
        systemd.reset();
        logind.reset();
        bus.reset();
        RebootRoot::TearDown();
    }
    // The installed zorvik as alice; its exit status and output.
    std::pair<int, std::string> recovery(const std::vector<std::string>& args) {
        std::vector<std::string> argv{application.string(), "recovery"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = home / "out.txt";
        ::Testing::HelperProcess zorvik(argv,
                                        {"ZORVIK_HELPER_ROOT=" + root->path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(),
                                         "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                         "ZORVIK_DEFAULTS_FILE=" + (home / "defaults.json").string(),
                                         "ZORVIK_KEYCHAIN_DIR=" + (home / "keychain").string(), "PATH=/usr/bin:/bin"},
                                        out, alice);
        const auto status = zorvik.wait(60s);
        return {status.value_or(-1), zorvik.output()};
    }

    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeLogind> logind;
    std::unique_ptr<::Testing::FakeSystemd> systemd;
    std::unique_ptr<::Testing::HelperProcess> daemon;
    fs::path home, socket;
};

TEST_F(RecoveryHelperTest, OnAndOffThroughTheRealHelper) {
    auto [status, output] = recovery({"status"});
    ASSERT_EQ(status, 0) << output << daemon->output();
    EXPECT_NE(output.find("service: enabled, active\n"), std::string::npos) << output;
    EXPECT_NE(output.find("enabled: no\n"), std::string::npos) << output;

    std::tie(status, output) = recovery({"enable", "--yes"});
    EXPECT_EQ(status, 0) << output << daemon->output();
    EXPECT_NE(output.find("로그인 복구를 준비했어요. 원격 로그인과 외부 연결 주소를 설정한 뒤 휴대폰에서 등록해 주세요."),
              std::string::npos)
        << output;
    EXPECT_EQ(ZorvikRebootHelper::moduleLineCount(::Testing::readWholeFile(pam)), 1) << "the login module's line is in";
    const std::string entry = ::Testing::readWholeFile(home / ".config/autostart/zorvik.desktop");
    EXPECT_NE(entry.find("\nExec=" + application.string() + " app\n"), std::string::npos) << entry;
    Platform::UserDefaults defaults(home / "defaults.json");
    EXPECT_TRUE(defaults.string("rebootRecovery.configuration"));

    std::tie(status, output) = recovery({"status"});
    EXPECT_NE(output.find("enabled: yes\n"), std::string::npos) << output;
    std::tie(status, output) = recovery({"set-endpoint", "home.example.net", "2222"});
    EXPECT_EQ(status, 0) << output;

    std::tie(status, output) = recovery({"disable"});
    EXPECT_EQ(status, 0) << output << daemon->output();
    EXPECT_NE(output.find("로그인 복구를 껐어요."), std::string::npos) << output;
    EXPECT_EQ(::Testing::readWholeFile(pam), original) << "the PAM file as it was";
    EXPECT_EQ(systemd->state(unitName), std::optional<std::string>("disabled"));
    Platform::UserDefaults after(home / "defaults.json");
    EXPECT_FALSE(after.value("rebootRecovery.endpoint"));
    EXPECT_TRUE(fs::exists(home / ".config/autostart/zorvik.desktop")) << "the login item stays";
}

} // namespace
