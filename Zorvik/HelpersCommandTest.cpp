// zorvik helpers install | status | uninstall as root with --root on a
// scratch root: what is written, with which owners and modes, the real power
// helper answering from that root, and nothing left behind.
#include "Platform/Core/Json.h"
#include "Platform/Helpers/HelperPaths.h"
#include "testing/HelperScratch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ::Testing::readWholeFile;
namespace fs = std::filesystem;

class HelpersCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install step checks root ownership and writes as root";
        std::string why;
        root = std::make_unique<::Testing::ScratchRoot>(ZORVIK_HELPER_SCRATCH, &why);
        if (root->path().empty()) GTEST_SKIP() << "no scratch root: " << why;
        if (auto problem = Platform::Helpers::unsafePathReason(root->path()); !problem.empty())
            GTEST_SKIP() << "the build tree is not root's alone: " << problem;
        root->install(ZORVIK_POWER_HELPER, "/opt/zorvik/libexec/kaldrevian-power-helper");
        tool = root->install(ZORVIK_FAKE_SLEEP_SETTING, "/opt/zorvik/libexec/zorvik-sleep-setting");
        root->install(ZORVIK_LINE_CLIENT, "/opt/zorvik/libexec/zorvik/zorvik"); // the application's place
        root->install(ZORVIK_LINE_CLIENT, "/opt/locker");
        // The system's own folders, as on any machine.
        for (const char* f : {"/run", "/etc/systemd/system", "/var/lib"}) root->folder(f);
        out = root->path().parent_path() / (root->path().filename().string() + ".out");
    }
    void TearDown() override {
        root.reset();
        std::error_code ignored;
        fs::remove(out, ignored);
    }

    // Exit status and output of zorvik helpers ARGS --root ROOT.
    std::pair<int, std::string> helpers(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
        args.insert(args.begin(), {ZORVIK_EXECUTABLE, "helpers"});
        args.insert(args.end(), {"--root", root->path().string()});
        ::Testing::HelperProcess p(args, {}, out, uid);
        const auto status = p.wait(60s);
        return {status.value_or(-1), p.output()};
    }

    // Every path under the root, as installed (the root cut off).
    std::set<std::string> tree() const {
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(root->path()))
            all.insert("/" + fs::relative(e.path(), root->path()).string());
        return all;
    }

    static void expectOwnedMode(const fs::path& p, mode_t mode) {
        struct stat st{};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_mode & 07777, mode) << p;
    }

    std::unique_ptr<::Testing::ScratchRoot> root;
    fs::path tool, out;
};

TEST_F(HelpersCommandTest, InstallStatusAndUninstallUnderARoot) {
    const auto before = tree();
    auto [status, output] = helpers({"install", "--lock-screen", "/opt/locker:user=lightdm:field=window"});
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("as root on the machine: systemctl daemon-reload\n"), std::string::npos) << output;
    EXPECT_NE(output.find("as root on the machine: systemctl enable --now zorvik-power-helper.service\n"), std::string::npos)
        << output;

    const auto unit = *root / "/etc/systemd/system/zorvik-power-helper.service";
    expectOwnedMode(unit, 0644);
    const auto text = readWholeFile(unit);
    for (const char* line : {"ExecStart=/opt/zorvik/libexec/kaldrevian-power-helper\n", "NoNewPrivileges=yes\n",
                             "ProtectSystem=strict\n", "RuntimeDirectory=zorvik\n", "RuntimeDirectoryMode=0755\n",
                             "RuntimeDirectoryPreserve=yes\n", "StateDirectory=zorvik/power-helper\n",
                             "StateDirectoryMode=0700\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("@PREFIX@"), std::string::npos);
    EXPECT_EQ(text.find("ZORVIK_HELPER_ROOT"), std::string::npos);

    const auto record = *root / "/etc/zorvik/helpers.json";
    expectOwnedMode(record, 0644);
    expectOwnedMode(record.parent_path(), 0755);
    const auto document = Platform::Json::parse(readWholeFile(record));
    EXPECT_EQ(document.find("prefix")->asString(), "/opt/zorvik");
    ASSERT_EQ(document.find("clients")->asArray().size(), 1u);
    EXPECT_EQ(document.find("clients")->asArray()[0].asString(), "/opt/zorvik/libexec/zorvik/zorvik");
    const auto allowlist = *root / "/etc/zorvik/lock-screens";
    expectOwnedMode(allowlist, 0644);
    EXPECT_EQ(readWholeFile(allowlist), "/opt/locker user=lightdm field=window\n");

    const std::string socket = (*root / "/run/zorvik/power-helper.sock").string();
    std::tie(status, output) = helpers({"status"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.rfind("power-helper: installed, socket " + socket + " not answering (", 0), 0u) << output;

    // The installed helper, run from the root the install step wrote (no bus here: nothing to observe).
    ::Testing::HelperProcess daemon({(*root / "/opt/zorvik/libexec/kaldrevian-power-helper").string()},
                                    {"ZORVIK_HELPER_ROOT=" + root->path().string(),
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (*root / "/no-bus").string()},
                                    *root / "/daemon.out");
    ASSERT_TRUE(::Testing::eventually([&] {
        std::tie(status, output) = helpers({"status"});
        return output.find("answering, server uid 0\n") != std::string::npos || daemon.wait(0ms);
    }, 30s)) << output;
    EXPECT_EQ(output, "power-helper: installed, socket " + socket + " answering, server uid 0\n");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
    fs::remove(*root / "/daemon.out");

    // A sleep setting left switched (a helper that was killed) is put back by the uninstall step.
    const auto marker = *root / "/var/lib/zorvik/power-helper/restore-sleep";
    std::ofstream(marker) << "restore:0\n";
    std::ofstream(tool.string() + ".state") << "1";
    std::tie(status, output) = helpers({"uninstall"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("as root on the machine: systemctl disable --now zorvik-power-helper.service\n"),
              std::string::npos) << output;
    EXPECT_NE(output.find("put the sleep setting back\n"), std::string::npos) << output;
    EXPECT_EQ(readWholeFile(tool.string() + ".state"), "0");
    for (const char* leftover : {".state", ".log", ".env"}) fs::remove(tool.string() + leftover);
    fs::remove_all(*root / "/run/zorvik"); // the runtime folder is systemd's, kept across restarts
    EXPECT_EQ(tree(), before);
    std::tie(status, output) = helpers({"status"});
    EXPECT_EQ(output.rfind("power-helper: not installed, socket ", 0), 0u) << output;
}

TEST_F(HelpersCommandTest, RefusalsWriteNothing) {
    const auto before = tree();
    struct Case {
        std::vector<std::string> args;
        std::optional<uid_t> uid;
        int status;
        std::string says;
        std::function<void()> setUp, undo;
    } cases[] = {
        {{"install"}, 65534, 1, "run as root", {}, {}},
        {{"uninstall"}, 65534, 1, "run as root", {}, {}},
        {{"install"}, {}, 1, "writable by group or others",
         [&] { ::chmod((*root / "/opt/zorvik").c_str(), 0775); }, [&] { ::chmod((*root / "/opt/zorvik").c_str(), 0755); }},
        {{"install"}, {}, 1, "is not owned by root",
         [&] { ::chown((*root / "/opt/zorvik/libexec/kaldrevian-power-helper").c_str(), 1001, 1001); },
         [&] { ::chown((*root / "/opt/zorvik/libexec/kaldrevian-power-helper").c_str(), 0, 0); }},
        {{"install", "--prefix", "/opt/elsewhere"}, {}, 1, "No such file or directory", {}, {}},
        {{"install", "--lock-screen", "/opt/locker:user=Root!"}, {}, 2, "unknown lock-screen option", {}, {}},
        {{"install", "--lock-screen", "relative/locker"}, {}, 2, "absolute path", {}, {}},
        {{"install", "--lock-screen", "/opt/locker"}, {}, 1, "writable by group or others",
         [&] { ::chmod((*root / "/opt/locker").c_str(), 0775); }, [&] { ::chmod((*root / "/opt/locker").c_str(), 0755); }},
        {{"reinstall"}, {}, 2, "unknown action", {}, {}},
    };
    for (auto& c : cases) {
        if (c.setUp) c.setUp();
        auto [status, output] = helpers(c.args, c.uid);
        EXPECT_EQ(status, c.status) << c.args[0] << " " << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        if (c.undo) c.undo();
        EXPECT_EQ(tree(), before) << output;
    }
}

} // namespace
