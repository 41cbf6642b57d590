#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/FakeIGD.h"
#include "testing/FakeSystemd.h"
#include "testing/RequireServer.h"
#include "testing/ScriptedRebootDaemon.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::Json::Value;
using Testing::ScriptedRebootDaemon;
using Status = RebootServiceStatus;

constexpr const char* unitName = "zorvik-reboot-helper.service";
constexpr const char* configurationKey = "rebootRecovery.configuration";
constexpr const char* endpointKey = "rebootRecovery.endpoint";
constexpr const char* portKey = "rebootRecovery.port";
constexpr const char* mappingKey = "rebootRecovery.mapping";

constexpr const char* wrongFolder = "응용 프로그램 폴더의 Zorvik에서 설정해 주세요.";
constexpr const char* approveService = "시스템 설정에서 조르빅의 백그라운드 서비스를 승인한 뒤 돌아와 주세요.";
constexpr const char* setupReady =
    "로그인 복구를 준비했어요. 원격 로그인과 외부 연결 주소를 설정한 뒤 휴대폰에서 등록해 주세요.";
constexpr const char* reapproveToRestore =
    "기존 로그인 화면을 복원하려면 먼저 시스템 설정에서 조르빅 보조 서비스를 다시 승인해 주세요.";
constexpr const char* restoreUnconfirmed =
    "기존 로그인 화면의 복원을 확인하지 못했어요. 보조 서비스는 유지했습니다. 다시 해제해 주세요.";
constexpr const char* checkAgain =
    "로그인 복구 상태를 다시 확인해 주세요. 공유기 연결이 끊겼다면 만든 연결의 제거가 남아 있을 수 있어요.";
constexpr const char* turnedOff = "로그인 복구를 껐어요. macOS의 원격 로그인 설정은 시스템 설정에서 관리합니다.";
constexpr const char* addressReady = "외부 연결 주소를 준비했어요. 휴대폰의 Wi-Fi를 끄고 외부 연결 확인을 완료해 주세요.";
constexpr const char* setupText = "이 Mac에서 재부팅 후 원격 복구 설정을 먼저 완료해 주세요.";
constexpr const char* unsupportedText = "이 Mac 또는 현재 시스템 설정에서는 재부팅 후 원격 복구를 준비할 수 없어요.";
constexpr const char* routerText =
    "공유기에서 외부 복구 연결을 준비하지 못했어요. 외부에서 연결 가능한 주소를 직접 지정할 수 있습니다.";

constexpr const char* ed25519Line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
constexpr const char* ecdsaLine =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEmKSENjQEezOmxkZMy7opKgwFB9nkt5YRrYMjNuG5N87uRgg6CLrbo5wAdT/y6v0mKV0U2w0WZ2YB/++Tpockg=";

Platform::Task<void> flagged(Platform::Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
}

// A private bus with a stand-in systemd manager, a scripted reboot helper,
// the user defaults, the autostart folder and /etc/ssh in a scratch folder.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the reboot helper's clients speak only to a root server: these tests run as root";
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
        systemd = std::make_unique<Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(systemd->ok());
        systemd->setUnitFileState(unitName, "enabled");
        systemd->setActiveState(unitName, "active");
        defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
        setGate(true);
        daemon = std::make_unique<ScriptedRebootDaemon>(socketPath);
        writeFile(dir / "ssh/ssh_host_ed25519_key.pub", std::string(ed25519Line) + " root@host\n");
        installed = dir / "opt/zorvik/libexec/zorvik/zorvik";
        executable = installed;
    }
    void TearDown() override {
        recovery.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(20));
    }

    void setGate(bool on) {
        Value v = Value::object();
        v.set("ZorvikRebootRecoveryEnabled", Value(on));
        if (plist) *plist = Platform::InfoPlist(v); // the controller holds it
        else plist = std::make_unique<Platform::InfoPlist>(v);
    }
    RebootRecoveryServices services() {
        RebootRecoveryServices s;
        s.defaults = defaults.get();
        s.infoPlist = plist.get();
        s.systemBus = bus->address();
        s.daemonSocket = socketPath;
        s.sshFolder = dir / "ssh";
        s.autostartFolder = dir / "autostart";
        s.executable = executable;
        s.installedApplication = [this] { return std::optional<std::filesystem::path>(installed); };
        s.arguments = arguments;
        s.userName = "owner";
        s.router = router;
        return s;
    }
    MacRebootRecovery& make() {
        recovery = MacRebootRecovery::create(services());
        notices.clear();
        observation = recovery->changes.observe([this] {
            const auto& n = recovery->notice.get();
            if (n && (notices.empty() || notices.back() != *n)) notices.push_back(*n);
        });
        return *recovery;
    }
    // Runs the operation with real I/O and no movement of virtual time.
    bool run(Platform::Task<void> task, double realSeconds = 10) {
        bool done = false;
        Platform::spawn(flagged(std::move(task), &done));
        return loop().runUntil([&] { return done; }, Platform::seconds(realSeconds));
    }
    std::vector<std::string> requests() const { return daemon->requests(); }
    std::filesystem::path autostart() const { return dir / "autostart/zorvik.desktop"; }
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& c : systemd->calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    Platform::ScopedVirtualClock clock;
    Testing::TempDir dir{"zorvik-recovery"};
    const std::filesystem::path socketPath = dir / "run/reboot-helper.sock";
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::unique_ptr<Testing::FakeSystemd> systemd;
    std::unique_ptr<Platform::UserDefaults> defaults;
    std::unique_ptr<Platform::InfoPlist> plist;
    std::unique_ptr<ScriptedRebootDaemon> daemon;
    std::filesystem::path installed, executable;
    std::vector<std::string> arguments{"zorvik", "host"};
    std::shared_ptr<RouterNetwork> router;
    std::shared_ptr<MacRebootRecovery> recovery;
    std::shared_ptr<void> observation;
    std::vector<std::string> notices;
};

TEST(MacRebootRecoverySwitch, TheSwitchIsThePropertyListBoolean) {
    const std::pair<std::optional<Value>, bool> cases[] = {
        {std::nullopt, false}, {Value(true), true}, {Value(false), false},
        {Value(std::string("true")), false}, {Value(std::int64_t(1)), false}};
    for (const auto& [value, expected] : cases) {
        Value plist = Value::object();
        if (value) plist.set("ZorvikRebootRecoveryEnabled", *value);
        Platform::InfoPlist info(plist);
        EXPECT_EQ(isRebootRecoveryEnabled(&info), expected);
    }
}

TEST_F(RecoveryTest, CreationReadsTheDefaults) {
    struct Row {
        const char* what;
        std::optional<Value> port;
        std::int64_t expected;
    } rows[] = {
        {"absent", std::nullopt, 22},
        {"zero", Value(std::int64_t(0)), 22},
        {"set", Value(std::int64_t(2222)), 2222},
    };
    for (const auto& row : rows) {
        if (row.port) defaults->set(portKey, *row.port);
        else defaults->remove(portKey);
        EXPECT_EQ(make().port.get(), row.expected) << row.what;
    }
    EXPECT_EQ(make().endpoint.get(), "");
    defaults->set(endpointKey, Value(std::string("home.example.net")));
    EXPECT_EQ(make().endpoint.get(), "home.example.net");

    const auto id = Platform::UUID::random();
    defaults->set(configurationKey, Value(std::string("not a uuid")));
    const auto fresh = make().configurationID;
    EXPECT_FALSE(fresh.isNil());
    EXPECT_NE(make().configurationID, fresh) << "a fresh random id each time";
    defaults->set(configurationKey, Value(id.uuidString()));
    EXPECT_EQ(make().configurationID, id);

    // Mapping data that does not decode is no mapping.
    defaults->setData(mappingKey, Platform::toBytes("{\"label\":"));
    EXPECT_FALSE(make().storedMapping());
    defaults->set(mappingKey, Value(std::string("%%% not base64")));
    EXPECT_FALSE(make().storedMapping());
    RebootRouterMapping m{"http://10.0.0.1:5000/d.xml", "uuid:r", "http://10.0.0.1:5000/c", "svc", 50000, "10.0.0.2",
                          "ZorvikRecovery-0123ABCD-EF0", "93.184.216.34"};
    make().storeMapping(m);
    EXPECT_EQ(make().storedMapping(), std::optional(m));
    recovery->storeMapping(std::nullopt);
    EXPECT_FALSE(defaults->value(mappingKey));
    EXPECT_EQ(recovery->approvalRequired.get(), false);
    EXPECT_EQ(recovery->notice.get(), std::nullopt);
}

TEST_F(RecoveryTest, RefreshFollowsTheServiceAndTheDaemon) {
    struct Row {
        const char* what;
        std::optional<std::string> unitFile;
        std::optional<std::string> enableError;
        std::string reply;
        bool enabled, approval;
        std::size_t daemonCalls;
    } rows[] = {
        {"no unit file", std::nullopt, std::nullopt, "enabled", false, false, 0},
        {"not enabled", "disabled", std::nullopt, "enabled", false, false, 0},
        {"enabled, the helper says enabled", "enabled", std::nullopt, "enabled", true, false, 1},
        {"enabled, the helper says disabled", "enabled", std::nullopt, "disabled", false, false, 1},
        {"enabled, the helper says something else", "enabled", std::nullopt, "failed", false, false, 1},
    };
    for (const auto& row : rows) {
        systemd->setUnitFileState(unitName, row.unitFile);
        daemon->answer("status", ScriptedRebootDaemon::word(row.reply));
        const auto before = requests().size();
        make();
        ASSERT_TRUE(run(recovery->refreshStatus())) << row.what;
        EXPECT_EQ(recovery->enabled.get(), row.enabled) << row.what;
        EXPECT_EQ(recovery->approvalRequired.get(), row.approval) << row.what;
        EXPECT_EQ(requests().size() - before, row.daemonCalls) << row.what;
    }
    // A preview run asks nothing.
    systemd->setUnitFileState(unitName, "enabled");
    daemon->answer("status", ScriptedRebootDaemon::word("enabled"));
    arguments.push_back("--ui-preview");
    const auto before = requests().size();
    const auto asked = systemd->calls().size();
    make();
    ASSERT_TRUE(run(recovery->refreshStatus()));
    EXPECT_FALSE(recovery->enabled.get());
    EXPECT_EQ(requests().size(), before);
    EXPECT_EQ(systemd->calls().size(), asked);
}

// The entry an earlier version wrote for the host becomes the application's login item.
TEST_F(RecoveryTest, TheEarlierHostEntryIsMovedToTheLoginItem) {
    const auto earlier = dir / "autostart/zorvik-host.desktop";
    writeFile(earlier, "[Desktop Entry]\nType=Application\nName=Zorvik\nExec=" + installed.string() + " host\n");
    make();
    EXPECT_EQ(recovery->loginItemStatus(), Status::enabled);
    EXPECT_FALSE(std::filesystem::exists(earlier));
    std::ifstream in(autostart());
    const std::string entry((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(entry.find("\nExec=" + installed.string() + " app\n"), std::string::npos) << entry;
}

TEST_F(RecoveryTest, EnableRefusesBeforeItStarts) {
    setGate(false);
    make();
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(unsupportedText));
    EXPECT_FALSE(recovery->setupRequested);

    setGate(true);
    executable = dir / "home/owner/build/zorvik";
    make();
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(wrongFolder));
    EXPECT_FALSE(recovery->setupRequested);
    EXPECT_FALSE(recovery->busy.get());
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(std::filesystem::exists(autostart()));
}

TEST_F(RecoveryTest, SetupStopsAtApprovalAndCarriesOnAfterIt) {
    systemd->setUnitFileState(unitName, "disabled");
    systemd->setEnableError("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
    make();
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(approveService));
    EXPECT_TRUE(recovery->approvalRequired.get());
    EXPECT_TRUE(recovery->setupRequested);
    EXPECT_FALSE(recovery->busy.get());
    EXPECT_FALSE(recovery->enabled.get());
    EXPECT_TRUE(requests().empty()) << "the helper is not asked before its unit runs";
    EXPECT_EQ(calls("EnableUnitFiles"), std::vector<std::string>{"EnableUnitFiles zorvik-reboot-helper.service"});

    // A refresh while still waiting changes nothing but the flag.
    ASSERT_TRUE(run(recovery->refreshStatus()));
    EXPECT_TRUE(recovery->approvalRequired.get());
    EXPECT_TRUE(requests().empty());

    // The administrator enabled it: the next refresh carries the setup on.
    systemd->setEnableError(std::nullopt);
    systemd->setUnitFileState(unitName, "enabled");
    const auto before = recovery->configurationID;
    ASSERT_TRUE(run(recovery->refreshStatus()));
    EXPECT_EQ(requests(), (std::vector<std::string>{"status", "configure true"}));
    EXPECT_TRUE(recovery->enabled.get());
    EXPECT_FALSE(recovery->approvalRequired.get());
    EXPECT_FALSE(recovery->setupRequested);
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupReady));
    EXPECT_NE(recovery->configurationID, before) << "a successful setup renews the id";
    EXPECT_EQ(defaults->string(configurationKey), std::optional(recovery->configurationID.uuidString()));
    // The application's login item runs the installed application.
    std::ifstream in(autostart());
    const std::string entry((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=" + installed.string() + " app\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nX-Zorvik-LoginItem=true\n"), std::string::npos) << entry;
    EXPECT_EQ(recovery->loginItemStatus(), Status::enabled);
}

TEST_F(RecoveryTest, SetupFailures) {
    struct Row {
        const char* what;
        ScriptedRebootDaemon::Answer configure;
        std::string status;
        bool enabledAfter;
    } rows[] = {
        {"configure failed", ScriptedRebootDaemon::word("failed"), "disabled", false},
        {"configure denied", ScriptedRebootDaemon::word("denied"), "disabled", false},
        {"an unknown word, the helper on anyway", ScriptedRebootDaemon::word("maybe"), "enabled", true},
    };
    for (const auto& row : rows) {
        daemon = std::make_unique<ScriptedRebootDaemon>(socketPath);
        daemon->answer("configure true", row.configure);
        daemon->answer("status", ScriptedRebootDaemon::word(row.status));
        defaults->remove(configurationKey);
        make();
        const auto id = recovery->configurationID;
        ASSERT_TRUE(run(recovery->enable())) << row.what;
        EXPECT_EQ(requests(), (std::vector<std::string>{"configure true", "status"})) << row.what;
        EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupText)) << row.what;
        EXPECT_EQ(recovery->enabled.get(), row.enabledAfter) << row.what;
        EXPECT_TRUE(recovery->setupRequested) << row.what;
        EXPECT_FALSE(recovery->busy.get()) << row.what;
        EXPECT_EQ(recovery->configurationID, id) << row.what;
        EXPECT_FALSE(defaults->value(configurationKey)) << row.what;
    }

    // A login item that cannot be written: the setup's text, the helper not configured.
    daemon = std::make_unique<ScriptedRebootDaemon>(dir / "run/reboot-helper.sock");
    writeFile(dir / "autostart-file", "a file where the folder should be");
    auto s = services();
    s.autostartFolder = dir / "autostart-file";
    recovery = MacRebootRecovery::create(s);
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_EQ(requests(), std::vector<std::string>{"status"});
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupText));

    // The unit's enable refused for another reason than an administrator: the setup's text, not the approval's.
    daemon = std::make_unique<ScriptedRebootDaemon>(socketPath);
    systemd->setUnitFileState(unitName, "disabled");
    systemd->setEnableError("org.freedesktop.DBus.Error.Failed");
    make();
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupText));
    EXPECT_FALSE(recovery->approvalRequired.get());
    EXPECT_TRUE(recovery->setupRequested);
    systemd->setEnableError(std::nullopt);
    systemd->setUnitFileState(unitName, "enabled");

    // No helper listening: the call fails at once, both times.
    daemon.reset();
    make();
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupText));
    EXPECT_FALSE(recovery->enabled.get());
}

TEST_F(RecoveryTest, ASilentHelperCostsTenSecondsPerCall) {
    daemon->answer("configure true", ScriptedRebootDaemon::silence());
    daemon->answer("status", ScriptedRebootDaemon::silence());
    make();
    bool done = false;
    Platform::spawn(flagged(recovery->enable(), &done));
    const double start = Platform::uptimeSeconds();
    ASSERT_TRUE(loop().runUntil([&] { return requests().size() == 1; }, Platform::seconds(10)));
    loop().advance(Platform::seconds(9.9));
    loop().runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_EQ(requests().size(), 1u) << "still waiting for the first answer";
    loop().advance(Platform::seconds(0.1));
    ASSERT_TRUE(loop().runUntil([&] { return requests().size() == 2; }, Platform::seconds(10)));
    EXPECT_FALSE(done);
    loop().advance(Platform::seconds(10));
    ASSERT_TRUE(loop().runUntil([&] { return done; }, Platform::seconds(5)));
    EXPECT_DOUBLE_EQ(Platform::uptimeSeconds() - start, 20.0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"configure true", "status"}));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupText));
    EXPECT_FALSE(recovery->enabled.get());
    EXPECT_FALSE(recovery->busy.get());
}

TEST_F(RecoveryTest, ALateReplyAndALateTimeOutAreIgnored) {
    // The reply after the time-out: the time-out has decided.
    daemon->answer("configure true", ScriptedRebootDaemon::hold("enabled"));
    daemon->answer("status", ScriptedRebootDaemon::word("disabled"));
    make();
    bool done = false;
    Platform::spawn(flagged(recovery->enable(), &done));
    ASSERT_TRUE(loop().runUntil([&] { return requests().size() == 1; }, Platform::seconds(10)));
    loop().advance(Platform::seconds(10));
    ASSERT_TRUE(loop().runUntil([&] { return done; }, Platform::seconds(10)));
    daemon->releaseHeld();
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    EXPECT_FALSE(recovery->enabled.get());
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupText));

    // The time-out after the reply: the reply has decided, the timer is gone.
    daemon = std::make_unique<ScriptedRebootDaemon>(dir / "run/reboot-helper.sock");
    make();
    ASSERT_TRUE(run(recovery->enable()));
    EXPECT_TRUE(recovery->enabled.get());
    loop().advance(Platform::seconds(11));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(setupReady));
    EXPECT_EQ(requests(), std::vector<std::string>{"configure true"});
}

TEST_F(RecoveryTest, ASecondEnableWhileBusyChangesNothing) {
    daemon->answer("configure true", ScriptedRebootDaemon::hold("enabled"));
    make();
    bool first = false, second = false;
    Platform::spawn(flagged(recovery->enable(), &first));
    ASSERT_TRUE(loop().runUntil([&] { return requests().size() == 1; }, Platform::seconds(10)));
    EXPECT_TRUE(recovery->busy.get());
    const auto seen = notices.size();
    Platform::spawn(flagged(recovery->enable(), &second));
    ASSERT_TRUE(loop().runUntil([&] { return second; }, Platform::seconds(5)));
    EXPECT_EQ(notices.size(), seen);
    EXPECT_TRUE(recovery->busy.get());
    // Nor a turn-off, nor the router.
    bool third = false;
    Platform::spawn(flagged(recovery->disable(), &third));
    ASSERT_TRUE(loop().runUntil([&] { return third; }, Platform::seconds(5)));
    daemon->releaseHeld();
    ASSERT_TRUE(loop().runUntil([&] { return first; }, Platform::seconds(10)));
    EXPECT_EQ(requests(), std::vector<std::string>{"configure true"});
    EXPECT_TRUE(recovery->enabled.get());
}

class RecoveryOnTest : public RecoveryTest {
protected:
    void turnOn() {
        make();
        ASSERT_TRUE(run(recovery->enable()));
        ASSERT_TRUE(recovery->enabled.get());
    }
};

TEST_F(RecoveryOnTest, DisableTable) {
    const RebootRouterMapping foreignRouter{"http://203.0.113.9:5000/d.xml", "uuid:r", "http://203.0.113.9:5000/c", "svc",
                                            50000, "10.0.0.2", "ZorvikRecovery-x", "93.184.216.34"};
    struct Row {
        const char* what;
        std::function<void()> arrange;
        const char* notice;
        bool enabled, mappingKept, unitEnabled;
    } rows[] = {
        {"the unit not enabled", [&] { systemd->setUnitFileState(unitName, "disabled"); }, reapproveToRestore, true, false, false},
        {"the helper unreachable", [&] { daemon.reset(); }, checkAgain, true, false, true},
        {"the helper still on", [&] { daemon->answer("configure false", ScriptedRebootDaemon::word("enabled")); },
         restoreUnconfirmed, true, false, true},
        {"the router's entry not removed", [&] { recovery->storeMapping(foreignRouter); }, checkAgain, false, true, true},
        {"the unit not disabled",
         [&] { systemd->setDisableError("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"); }, checkAgain,
         false, false, true},
    };
    for (const auto& row : rows) {
        systemd->setUnitFileState(unitName, "enabled");
        systemd->setDisableError(std::nullopt);
        daemon = std::make_unique<ScriptedRebootDaemon>(dir / "run/reboot-helper.sock");
        defaults->set(endpointKey, Value(std::string("home.example.net")));
        defaults->set(portKey, Value(std::int64_t(2222)));
        turnOn();
        row.arrange();
        ASSERT_TRUE(run(recovery->disable())) << row.what;
        EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(row.notice)) << row.what;
        EXPECT_EQ(recovery->enabled.get(), row.enabled) << row.what;
        EXPECT_EQ(bool(recovery->storedMapping()), row.mappingKept) << row.what;
        EXPECT_EQ(recovery->serviceStatus() == Status::enabled, row.unitEnabled) << row.what;
        EXPECT_EQ(defaults->string(endpointKey), std::optional<std::string>("home.example.net")) << row.what;
        EXPECT_EQ(defaults->integer(portKey), std::optional<std::int64_t>(2222)) << row.what;
        EXPECT_FALSE(recovery->busy.get()) << row.what;
        EXPECT_FALSE(recovery->setupRequested) << row.what;
        recovery->storeMapping(std::nullopt);
    }
}

TEST_F(RecoveryOnTest, ASuccessfulDisable) {
    defaults->set(endpointKey, Value(std::string("home.example.net")));
    defaults->set(portKey, Value(std::int64_t(2222)));
    turnOn();
    const auto id = defaults->string(configurationKey);
    ASSERT_TRUE(id);
    ASSERT_TRUE(run(recovery->disable()));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(turnedOff));
    EXPECT_FALSE(recovery->enabled.get());
    EXPECT_EQ(recovery->endpoint.get(), "");
    EXPECT_EQ(recovery->port.get(), 22);
    EXPECT_FALSE(defaults->value(endpointKey));
    EXPECT_FALSE(defaults->value(portKey));
    EXPECT_EQ(defaults->string(configurationKey), id) << "the configuration is kept";
    EXPECT_TRUE(std::filesystem::exists(autostart())) << "the login item is kept";
    EXPECT_EQ(requests(), (std::vector<std::string>{"configure true", "configure false"}));
    EXPECT_EQ(calls("StopUnit"), std::vector<std::string>{"StopUnit zorvik-reboot-helper.service"});
    EXPECT_EQ(calls("DisableUnitFiles"), std::vector<std::string>{"DisableUnitFiles zorvik-reboot-helper.service"});
    EXPECT_EQ(recovery->serviceStatus(), Status::notRegistered);
    EXPECT_EQ(systemd->activeState(unitName), std::optional<std::string>("inactive"));
}

TEST_F(RecoveryOnTest, SaveEndpoint) {
    turnOn();
    recovery->endpoint = std::string(" Example.COM\n");
    recovery->port = std::int64_t(2222);
    recovery->saveEndpoint();
    EXPECT_EQ(recovery->endpoint.get(), "example.com");
    EXPECT_EQ(defaults->string(endpointKey), std::optional<std::string>("example.com"));
    EXPECT_EQ(defaults->integer(portKey), std::optional<std::int64_t>(2222));

    const std::pair<std::string, std::int64_t> refused[] = {
        {"example.org", 0}, {"example.org", 65536}, {"localhost", 22}, {"mac.local", 22}, {"", 22}, {"router", 22}};
    for (const auto& [text, port] : refused) {
        recovery->endpoint = text;
        recovery->port = port;
        try {
            recovery->saveEndpoint();
            ADD_FAILURE() << text << ":" << port << " accepted";
        } catch (const RebootRecoveryFailure& e) {
            EXPECT_EQ(e.failure(), RebootRecoveryFailure::Case::setup);
        }
        EXPECT_EQ(defaults->string(endpointKey), std::optional<std::string>("example.com")) << text;
        EXPECT_EQ(defaults->integer(portKey), std::optional<std::int64_t>(2222)) << text;
    }
    for (std::int64_t port : {1, 65535}) {
        recovery->endpoint = std::string("8.8.8.8");
        recovery->port = port;
        EXPECT_NO_THROW(recovery->saveEndpoint()) << port;
    }
    // Not on: refused.
    make();
    recovery->endpoint = std::string("example.net");
    EXPECT_THROW(recovery->saveEndpoint(), RebootRecoveryFailure);
    EXPECT_EQ(defaults->string(endpointKey), std::optional<std::string>("8.8.8.8"));
}

TEST_F(RecoveryOnTest, HostKeysAndTheProfile) {
    turnOn();
    struct Row {
        const char* what;
        std::optional<std::string> content;
        std::optional<std::string> expected;
    } rows[] = {
        {"a comment dropped", std::string(ed25519Line) + " root@host\n", std::string(ed25519Line)},
        {"tabs and runs of spaces", std::string("ssh-ed25519\t  ") + (ed25519Line + 12) + "\n", std::string(ed25519Line)},
        {"only the type", std::string("ssh-ed25519\n"), std::nullopt},
        {"too long", std::string(ed25519Line) + " " + std::string(4100, 'c'), std::nullopt},
        {"not UTF-8", std::string(ed25519Line) + " \xff\xfe", std::nullopt},
        {"an RSA key", std::string("ssh-rsa ") + (ed25519Line + 12), std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto file = dir / "ssh/ssh_host_ed25519_key.pub";
        std::filesystem::remove(file);
        if (row.content) writeFile(file, *row.content);
        EXPECT_EQ(recovery->readSSHHostKey("ed25519"), row.expected) << row.what;
    }
    // Exactly 4096 bytes still reads.
    writeFile(dir / "ssh/ssh_host_ed25519_key.pub",
              std::string(ed25519Line) + " " + std::string(4096 - std::strlen(ed25519Line) - 1, 'c'));
    EXPECT_EQ(recovery->readSSHHostKey("ed25519"), std::optional<std::string>(ed25519Line));

    const auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    recovery->endpoint = std::string("Home.Example.NET ");
    recovery->port = std::int64_t(2222);
    // Neither key usable: no profile.
    std::filesystem::remove(dir / "ssh/ssh_host_ed25519_key.pub");
    EXPECT_THROW(recovery->makeProfile(key), RebootRecoveryFailure);
    writeFile(dir / "ssh/ssh_host_ecdsa_key.pub", std::string(ecdsaLine) + " root@host\n");
    writeFile(dir / "ssh/ssh_host_ed25519_key.pub", std::string(ed25519Line) + "\n");
    const auto profile = recovery->makeProfile(key);
    EXPECT_TRUE(profile.isValid(key.publicKey(), referenceDateSecondsNow()));
    EXPECT_EQ(profile.version, 1);
    EXPECT_EQ(profile.configurationID, recovery->configurationID);
    EXPECT_EQ(profile.hostKey, key.publicKey());
    EXPECT_EQ(profile.hostID.size(), 64u);
    EXPECT_EQ(profile.username, "owner");
    EXPECT_EQ(profile.endpoint, "home.example.net");
    EXPECT_EQ(profile.port, 2222);
    EXPECT_EQ(profile.sshHostKeys, (std::vector<std::string>{ed25519Line, ecdsaLine}));
    EXPECT_EQ(defaults->string(endpointKey), std::optional<std::string>("home.example.net")) << "building saves the endpoint";

    // Each precondition.
    struct Gate {
        const char* what;
        std::function<void()> apply, undo;
    } gates[] = {
        {"the switch off", [&] { setGate(false); }, [&] { setGate(true); }},
        {"not enabled", [&] { recovery->enabled = false; }, [&] { recovery->enabled = true; }},
        {"the unit not enabled", [&] { systemd->setUnitFileState(unitName, "disabled"); },
         [&] { systemd->setUnitFileState(unitName, "enabled"); }},
        {"the login item hidden",
         [&] { writeFile(autostart(), "[Desktop Entry]\nExec=" + installed.string() + " app\nX-Zorvik-LoginItem=true\nHidden=true\n"); },
         [&] { writeFile(autostart(), "[Desktop Entry]\nExec=" + installed.string() + " app\nX-Zorvik-LoginItem=true\n"); }},
        {"another program's entry of that name", [&] { writeFile(autostart(), "[Desktop Entry]\nExec=/usr/bin/true\n"); },
         [&] { writeFile(autostart(), "[Desktop Entry]\nExec=" + installed.string() + " app\nX-Zorvik-LoginItem=true\n"); }},
        {"an invalid endpoint", [&] { recovery->endpoint = std::string("mac.local"); },
         [&] { recovery->endpoint = std::string("home.example.net"); }},
    };
    for (const auto& g : gates) {
        g.apply();
        EXPECT_THROW(recovery->makeProfile(key), RebootRecoveryFailure) << g.what;
        g.undo();
        EXPECT_NO_THROW(recovery->makeProfile(key)) << g.what;
    }
}

// The router of a home network, on loopback (see the router client's tests).
struct LoopbackRouter : RouterNetwork {
    explicit LoopbackRouter(Testing::FakeIGD& igd) : igd(igd) {}
    Testing::FakeIGD& igd;
    std::optional<std::pair<std::string, std::string>> addresses() override { return std::pair{std::string("10.77.0.1"), std::string("10.77.0.20")}; }
    std::pair<std::string, std::uint16_t> searchDestination() override { return {"127.0.0.1", igd.ssdpPort()}; }
    std::pair<std::string, int> connectAddress(const std::string& host, int port) override {
        return host == "10.77.0.1" ? std::pair<std::string, int>{"127.0.0.1", port} : std::pair{host, port};
    }
};

// The router's client times its steps on the real clock: no virtual time here.
class RecoveryRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the reboot helper's clients speak only to a root server: these tests run as root";
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
        systemd = std::make_unique<Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(systemd->ok());
        systemd->setUnitFileState(unitName, "enabled");
        daemon = std::make_unique<ScriptedRebootDaemon>(dir / "run/reboot-helper.sock");
        defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
        Value v = Value::object();
        v.set("ZorvikRebootRecoveryEnabled", Value(true));
        plist = std::make_unique<Platform::InfoPlist>(v);
        const std::string base = "http://10.77.0.1:" + std::to_string(igd.httpPort());
        igd.setReplies({{std::chrono::milliseconds(0),
                         "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                         "USN: uuid:router::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
                             base + "/rootDesc.xml\r\nSERVER: Router UPnP/1.0\r\n\r\n"}});
        igd.setDescription({200, {}, Testing::FakeIGD::descriptionXML({"uuid:router-1"},
                                                                      {{"urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn"}})});
        igd.setExternalAddress("93.184.216.34");
        RebootRecoveryServices s;
        s.defaults = defaults.get();
        s.infoPlist = plist.get();
        s.systemBus = bus->address();
        s.daemonSocket = daemon->socket();
        s.sshFolder = dir / "ssh";
        s.autostartFolder = dir / "autostart";
        s.executable = dir / "zorvik";
        s.installedApplication = [this] { return std::optional<std::filesystem::path>(dir / "zorvik"); };
        s.arguments = std::vector<std::string>{"zorvik"};
        s.router = std::make_shared<LoopbackRouter>(igd);
        recovery = MacRebootRecovery::create(s);
        Platform::runBlocking(recovery->enable());
        ASSERT_TRUE(recovery->enabled.get());
    }

    Testing::TempDir dir{"zorvik-recovery-router"};
    Testing::FakeIGD igd;
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::unique_ptr<Testing::FakeSystemd> systemd;
    std::unique_ptr<ScriptedRebootDaemon> daemon;
    std::unique_ptr<Platform::UserDefaults> defaults;
    std::unique_ptr<Platform::InfoPlist> plist;
    std::shared_ptr<MacRebootRecovery> recovery;
};

TEST_F(RecoveryRouterTest, PreparedRouterGivesTheAddress) {
    Platform::runBlocking(recovery->prepareRouter(), Platform::seconds(60));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(addressReady));
    const auto mapping = recovery->storedMapping();
    ASSERT_TRUE(mapping);
    const std::string label = "ZorvikRecovery-" + recovery->configurationID.uuidString().substr(0, 12);
    EXPECT_EQ(label.size(), 27u);
    EXPECT_EQ(mapping->label, label);
    EXPECT_EQ(mapping->label.substr(15), recovery->configurationID.uuidString().substr(0, 12));
    EXPECT_EQ(mapping->label[23], '-');
    ASSERT_EQ(igd.table().size(), 1u);
    EXPECT_EQ(igd.table().begin()->second.description, label);
    EXPECT_EQ(recovery->endpoint.get(), "93.184.216.34");
    EXPECT_EQ(recovery->port.get(), mapping->externalPort);
    EXPECT_GE(mapping->externalPort, 49152);
    EXPECT_EQ(defaults->string(endpointKey), std::optional<std::string>("93.184.216.34"));
    EXPECT_EQ(defaults->integer(portKey), std::optional<std::int64_t>(mapping->externalPort));
    EXPECT_FALSE(recovery->busy.get());

    // Turning off removes the router's entry too.
    Platform::runBlocking(recovery->disable(), Platform::seconds(60));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(turnedOff));
    EXPECT_TRUE(igd.table().empty());
    EXPECT_FALSE(recovery->storedMapping());
}

TEST_F(RecoveryRouterTest, AFailureAfterTheHandOverKeepsTheRecord) {
    igd.setReportedEnabled("0");
    Platform::runBlocking(recovery->prepareRouter(), Platform::seconds(60));
    EXPECT_EQ(recovery->notice.get(), std::optional<std::string>(routerText));
    const auto kept = recovery->storedMapping();
    ASSERT_TRUE(kept) << "the record handed over before the failure stays";
    EXPECT_EQ(kept->label.size(), 27u);
    EXPECT_FALSE(defaults->value(endpointKey));
    EXPECT_FALSE(recovery->busy.get());

    // Not on: nothing happens.
    recovery->enabled = false;
    const auto before = igd.requests().size();
    Platform::runBlocking(recovery->prepareRouter());
    EXPECT_EQ(igd.requests().size(), before);
}

} // namespace
} // namespace Kaldrevian
