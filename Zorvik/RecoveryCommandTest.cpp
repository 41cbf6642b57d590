// `zorvik recovery …` as a child process: systemd is a stand-in on a private
// bus named by DBUS_SYSTEM_BUS_ADDRESS, the reboot helper a scripted one on
// its socket under ZORVIK_HELPER_ROOT, the defaults and property list in a
// temporary folder.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Settings.h"
#include "testing/ChildProcess.h"
#include "testing/DBusDaemon.h"
#include "testing/FakeSystemd.h"
#include "testing/RequireServer.h"
#include "testing/ScriptedRebootDaemon.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

extern char** environ;

namespace {

using Testing::ScriptedRebootDaemon;

constexpr const char* setupText = "이 Mac에서 재부팅 후 원격 복구 설정을 먼저 완료해 주세요.";

struct Outcome {
    int status = -1;
    std::string output;
};

class RecoveryCommandTest : public ::testing::Test {
protected:
    Testing::TempDir dir{"zorvik-recovery-command"};
    std::string zorvik = std::getenv("ZORVIK_EXECUTABLE") ? std::getenv("ZORVIK_EXECUTABLE") : "";
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::unique_ptr<Testing::FakeSystemd> systemd;
    std::unique_ptr<ScriptedRebootDaemon> daemon;
    std::unique_ptr<Platform::UserDefaults> defaults;

    void SetUp() override {
        ASSERT_FALSE(zorvik.empty()) << "ZORVIK_EXECUTABLE is not set";
        if (::geteuid() != 0) GTEST_SKIP() << "the reboot helper's clients speak only to a root server: these tests run as root";
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
        systemd = std::make_unique<Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(systemd->ok());
        systemd->setUnitFileState("zorvik-reboot-helper.service", "enabled");
        systemd->setActiveState("zorvik-reboot-helper.service", "active");
        daemon = std::make_unique<ScriptedRebootDaemon>(dir / "root/run/zorvik/reboot-helper.sock");
        std::ofstream(dir / "Info.json") << "{\"ZorvikRebootRecoveryEnabled\": true}";
        fs::create_directories(dir / "home");
        defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
    }

    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("ZORVIK_", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
                v.rfind("DBUS_", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus->address());
        env.push_back("ZORVIK_HELPER_ROOT=" + (dir / "root").string());
        env.push_back("ZORVIK_INFO_PLIST=" + (dir / "Info.json").string());
        env.push_back("ZORVIK_DEFAULTS_FILE=" + (dir / "defaults.json").string());
        env.push_back("ZORVIK_KEYCHAIN_DIR=" + (dir / "keychain").string());
        env.push_back("HOME=" + (dir / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        const fs::path in = dir / "input", out = dir / "output";
        std::ofstream(in, std::ios::trunc) << input;
        std::vector<std::string> argv{zorvik, "recovery"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(inFd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(fd);
        ::close(inFd);
        Outcome o;
        int st = 0;
        for (int i = 0; i < 12000 && o.status < 0; ++i) {
            if (::waitpid(pid, &st, WNOHANG) == pid) o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else ::usleep(10'000);
        }
        if (o.status < 0) Testing::stopChild(pid);
        std::ifstream text(out);
        std::stringstream s;
        s << text.rdbuf();
        o.output = s.str();
        return o;
    }
};

} // namespace

TEST_F(RecoveryCommandTest, StatusPrintsTheState) {
    daemon->answer("status", ScriptedRebootDaemon::word("enabled"));
    defaults->set("rebootRecovery.endpoint", Platform::Json::Value(std::string("home.example.net")));
    defaults->set("rebootRecovery.port", Platform::Json::Value(std::int64_t(2222)));
    defaults->setData("rebootRecovery.mapping",
                      Platform::toBytes("{\"descriptionURL\":\"http://10.0.0.1:5000/d.xml\",\"routerID\":\"uuid:r\","
                                        "\"controlURL\":\"http://10.0.0.1:5000/c\",\"service\":\"svc\",\"externalPort\":50000,"
                                        "\"internalAddress\":\"10.0.0.2\",\"label\":\"ZorvikRecovery-0123ABCD-EF0\","
                                        "\"publicAddress\":\"93.184.216.34\"}"));
    const auto o = run({"status"});
    EXPECT_EQ(o.status, 0) << o.output;
    for (const char* line : {"switch: on\n", "service: enabled, active\n", "enabled: yes\n", "approval: not required\n",
                             "endpoint: home.example.net\n", "port: 2222\n",
                             "mapping: ZorvikRecovery-0123ABCD-EF0, external 93.184.216.34:50000 to 10.0.0.2 port 22\n",
                             "notice: none\n"})
        EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
    EXPECT_EQ(daemon->requests(), std::vector<std::string>{"status"});

    // The helper's unit waiting for an administrator; nothing stored.
    systemd->setUnitFileState("zorvik-reboot-helper.service", "disabled");
    defaults->remove("rebootRecovery.mapping");
    defaults->remove("rebootRecovery.endpoint");
    defaults->remove("rebootRecovery.port");
    const auto off = run({"status"});
    EXPECT_EQ(off.status, 0) << off.output;
    for (const char* line : {"service: not registered", "enabled: no\n", "endpoint: none\n", "port: 22\n", "mapping: none\n"})
        EXPECT_NE(off.output.find(line), std::string::npos) << line << "\n" << off.output;
    EXPECT_EQ(daemon->requests().size(), 1u) << "a unit that is not enabled is not asked";
}

TEST_F(RecoveryCommandTest, NothingChangesWithoutYes) {
    daemon->answer("status", ScriptedRebootDaemon::word("enabled"));
    for (const std::string input : {"", "no\n", "YES\n"}) {
        const auto router = run({"prepare-router"}, input);
        EXPECT_EQ(router.status, 1) << router.output;
        EXPECT_NE(router.output.find("이 Mac의 원격 로그인을 외부에 연결할까요?"), std::string::npos) << router.output;
        EXPECT_NE(router.output.find("nothing changed"), std::string::npos) << router.output;
        const auto enable = run({"enable"}, input);
        EXPECT_EQ(enable.status, 1) << enable.output;
        EXPECT_NE(enable.output.find("재부팅 복구 실험 기능을 설정할까요?"), std::string::npos) << enable.output;
    }
    Platform::UserDefaults reread(dir / "defaults.json");
    EXPECT_FALSE(reread.value("rebootRecovery.mapping"));
    EXPECT_FALSE(reread.value("rebootRecovery.endpoint"));
    EXPECT_FALSE(fs::exists(dir / "config/autostart/zorvik.desktop"));
    for (const auto& r : daemon->requests()) EXPECT_EQ(r, "status");

    // With yes the setup starts, and stops here: this build is not the installed application.
    const auto yes = run({"enable"}, "yes\n");
    EXPECT_EQ(yes.status, 1) << yes.output;
    EXPECT_NE(yes.output.find("응용 프로그램 폴더의 Zorvik에서 설정해 주세요."), std::string::npos) << yes.output;
    for (const auto& r : daemon->requests()) EXPECT_EQ(r, "status");
}

TEST_F(RecoveryCommandTest, SetEndpoint) {
    daemon->answer("status", ScriptedRebootDaemon::word("enabled"));
    const auto saved = run({"set-endpoint", " Home.Example.NET ", "2222"});
    EXPECT_EQ(saved.status, 0) << saved.output;
    EXPECT_NE(saved.output.find("endpoint: home.example.net\nport: 2222\n"), std::string::npos) << saved.output;
    Platform::UserDefaults reread(dir / "defaults.json");
    EXPECT_EQ(reread.string("rebootRecovery.endpoint"), std::optional<std::string>("home.example.net"));
    EXPECT_EQ(reread.integer("rebootRecovery.port"), std::optional<std::int64_t>(2222));
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"localhost", "22"}, {"example.org", "0"},
                                              {"example.org", "65536"}, {"example.org", "22x"}}) {
        const auto refused = run({"set-endpoint", bad[0], bad[1]});
        EXPECT_EQ(refused.status, 1) << bad[0] << " " << bad[1];
        EXPECT_NE(refused.output.find(setupText), std::string::npos) << refused.output;
    }
    Platform::UserDefaults after(dir / "defaults.json");
    EXPECT_EQ(after.string("rebootRecovery.endpoint"), std::optional<std::string>("home.example.net"));
    const auto usage = run({"set-endpoint", "only-one"});
    EXPECT_EQ(usage.status, 2);
}
