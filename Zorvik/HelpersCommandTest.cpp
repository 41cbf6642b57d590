// zorvik helpers install | status | uninstall as root with --root on a
// scratch root: what is written, with which owners and modes, the real power
// helper answering from that root, and nothing left behind.
#include "Platform/Core/Json.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/Manifest.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Crypto.h"
#include "testing/HelperScratch.h"
#include "testing/RequireServer.h"
#include "testing/UpdateFeedServer.h"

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
        if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("needs root: the install step checks root ownership and writes as root");
        std::string why;
        root = std::make_unique<::Testing::ScratchRoot>(&why);
        if (root->path().empty()) ZORVIK_SERVER_UNAVAILABLE("no scratch root: " << why);
        if (auto problem = Platform::Helpers::unsafePathReason(root->path()); !problem.empty())
            ZORVIK_SERVER_UNAVAILABLE("the scratch base is not root's alone: " << problem);
        root->install(ZORVIK_POWER_HELPER, "/opt/zorvik/libexec/kaldrevian-power-helper");
        root->install(ZORVIK_REBOOT_HELPER, "/opt/zorvik/libexec/zorvik-reboot-helper");
        tool = root->install(ZORVIK_FAKE_SLEEP_SETTING, "/opt/zorvik/libexec/zorvik-sleep-setting");
        root->install(ZORVIK_LINE_CLIENT, "/opt/zorvik/libexec/zorvik/zorvik"); // the application's place
        root->install(ZORVIK_LINE_CLIENT, "/opt/locker");
        // The system's own folders, as on any machine.
        for (const char* f : {"/run", "/etc/systemd/system", "/var/lib", "/etc/pam.d"}) root->folder(f);
        std::ofstream(*root / "/etc/pam.d/lightdm") << pamFile;
        ::chmod((*root / "/etc/pam.d/lightdm").c_str(), 0644);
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
    const std::string pamFile = "#%PAM-1.0\nauth requisite pam_nologin.so\n@include common-auth\n@include common-account\n";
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
                             "StateDirectoryMode=0700\n", "WantedBy=multi-user.target\n", "Restart=on-failure\n",
                             "LimitNOFILE=256\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("@PREFIX@"), std::string::npos);
    EXPECT_EQ(text.find("ZORVIK_HELPER_ROOT"), std::string::npos);

    const auto rebootUnit = readWholeFile(*root / "/etc/systemd/system/zorvik-reboot-helper.service");
    for (const char* line : {"ExecStart=/opt/zorvik/libexec/zorvik-reboot-helper\n", "NoNewPrivileges=yes\n",
                             "RuntimeDirectory=zorvik\n", "RuntimeDirectoryMode=0755\n", "RuntimeDirectoryPreserve=yes\n",
                             "StateDirectory=zorvik/reboot-helper\n", "StateDirectoryMode=0700\n",
                             "WantedBy=multi-user.target\n", "Restart=on-failure\n", "LimitNOFILE=256\n"})
        EXPECT_NE(rebootUnit.find(line), std::string::npos) << line;
    EXPECT_EQ(rebootUnit.find("ProtectSystem"), std::string::npos); // it writes the PAM file and the module folder
    EXPECT_NE(output.find("as root on the machine: systemctl enable --now zorvik-reboot-helper.service\n"), std::string::npos);

    const auto manifestFile = *root / "/var/lib/zorvik/helpers-manifest.json";
    expectOwnedMode(manifestFile, 0644);
    const auto manifest = Platform::Json::parse(readWholeFile(manifestFile));
    ASSERT_TRUE(manifest.find("zorvik") && manifest.find("zorvik-reboot-helper"));
    EXPECT_EQ(manifest.find("zorvik")->asString().size(), 64u);
    EXPECT_EQ(manifest.find("zorvik-reboot-helper")->asString(),
              *Platform::Helpers::fileDigest(*root / "/opt/zorvik/libexec/zorvik-reboot-helper"));
    EXPECT_FALSE(manifest.find("pam_zorvik_login.so")); // no module installed in this prefix
    // With the login module in the prefix its digest is recorded too.
    root->folder("/opt/zorvik/lib/zorvik");
    std::ofstream(*root / "/opt/zorvik/lib/zorvik/pam_zorvik_login.so") << "module";
    ::chmod((*root / "/opt/zorvik/lib/zorvik/pam_zorvik_login.so").c_str(), 0644);
    std::tie(status, output) = helpers({"install", "--lock-screen", "/opt/locker:user=lightdm:field=window"});
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(Platform::Json::parse(readWholeFile(manifestFile)).find("pam_zorvik_login.so")->asString(),
              *Platform::Helpers::fileDigest(*root / "/opt/zorvik/lib/zorvik/pam_zorvik_login.so"));
    fs::remove_all(*root / "/opt/zorvik/lib");

    const auto record = *root / "/etc/zorvik/helpers.json";
    expectOwnedMode(record, 0644);
    expectOwnedMode(record.parent_path(), 0755);
    const auto document = Platform::Json::parse(readWholeFile(record));
    EXPECT_EQ(document.find("prefix")->asString(), "/opt/zorvik");
    ASSERT_EQ(document.find("clients")->asArray().size(), 1u);
    EXPECT_EQ(document.find("clients")->asArray()[0].asString(), "/opt/zorvik/libexec/zorvik/zorvik");
    EXPECT_EQ(document.find("pamService")->asString(), "/etc/pam.d/lightdm");
    EXPECT_EQ(Platform::Json::write(*document.find("displayManagers")), "[\"/usr/sbin/lightdm\"]");
    const auto allowlist = *root / "/etc/zorvik/lock-screens";
    expectOwnedMode(allowlist, 0644);
    EXPECT_EQ(readWholeFile(allowlist), "/opt/locker user=lightdm field=window\n");

    const std::string socket = (*root / "/run/zorvik/power-helper.sock").string();
    const std::string rebootSocket = (*root / "/run/zorvik/reboot-helper.sock").string();
    std::tie(status, output) = helpers({"status"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.rfind("power-helper: installed, socket " + socket + " not answering (", 0), 0u) << output;
    EXPECT_NE(output.find("\nreboot-helper: installed, socket " + rebootSocket + " not answering ("), std::string::npos)
        << output;

    // The installed helper, run from the root the install step wrote (no bus here: nothing to observe).
    ::Testing::HelperProcess daemon({(*root / "/opt/zorvik/libexec/kaldrevian-power-helper").string()},
                                    {"ZORVIK_HELPER_ROOT=" + root->path().string(),
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (*root / "/no-bus").string()},
                                    *root / "/daemon.out");
    ASSERT_TRUE(::Testing::eventually([&] {
        std::tie(status, output) = helpers({"status"});
        return output.find("answering, server uid 0\n") != std::string::npos || daemon.wait(0ms);
    }, 30s)) << output;
    EXPECT_EQ(output.rfind("power-helper: installed, socket " + socket + " answering, server uid 0\n", 0), 0u) << output;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
    fs::remove(*root / "/daemon.out");

    // A sleep setting left switched (a helper that was killed) is put back by the uninstall step.
    const auto marker = *root / "/var/lib/zorvik/power-helper/restore-sleep";
    std::ofstream(marker) << "restore:0\n";
    std::ofstream(tool.string() + ".state") << "1";
    // And the reboot helper's module line and state.
    std::ofstream(*root / "/etc/pam.d/lightdm") << "#%PAM-1.0\nauth requisite pam_nologin.so\nauth optional pam_zorvik_login.so\n"
                                                    "@include common-auth\n@include common-account\n";
    root->folder("/var/lib/zorvik/reboot-helper");
    std::ofstream(*root / "/var/lib/zorvik/reboot-helper/owner.json") << "{\"uid\":1001}\n";
    std::tie(status, output) = helpers({"uninstall"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("as root on the machine: systemctl disable --now zorvik-power-helper.service\n"),
              std::string::npos) << output;
    EXPECT_NE(output.find("put the sleep setting back\n"), std::string::npos) << output;
    EXPECT_EQ(readWholeFile(tool.string() + ".state"), "0");
    EXPECT_EQ(readWholeFile(*root / "/etc/pam.d/lightdm"), pamFile);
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

// sudo zorvik update install on an installation owned by root: the new tree
// goes in, and the helpers' install step runs again so the manifest holds
// the new executable's digest.
TEST_F(HelpersCommandTest, AnUpdateInstalledAsRootRecordsTheNewExecutable) {
    const auto app = *root / "/opt/zorvik/libexec/zorvik/zorvik";
    fs::remove(app);
    root->install(ZORVIK_EXECUTABLE, "/opt/zorvik/libexec/zorvik/zorvik");
    auto [status, output] = helpers({"install"});
    ASSERT_EQ(status, 0) << output;
    const auto manifestFile = *root / "/var/lib/zorvik/helpers-manifest.json";
    const auto oldDigest = *Platform::Helpers::fileDigest(app);
    ASSERT_EQ(Platform::Json::parse(readWholeFile(manifestFile)).find("zorvik")->asString(), oldDigest);

    ::Testing::UpdateFeedServer server;
    const auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    const std::string feedPath = "/updates/mac-beta.xml";
    const std::string archivePath = "/downloads/Zorvik-9.9-" + std::string(Kaldrevian::updateArchitecture()) + ".zip";
    auto info = [&](const std::string& version) {
        return "{\"CFBundleVersion\": \"" + version + "\", \"ZorvikUpdateFeedURL\": \"" + server.origin() + feedPath +
               "\", \"ZorvikUpdatePublicKey\": \"" + Platform::base64Encode(key.publicKey()) + "\"}\n";
    };
    std::ofstream(app.parent_path() / "Info.json") << info("1");
    ::chmod((app.parent_path() / "Info.json").c_str(), 0644);
    // The new executable: the same program with bytes after its end, so its digest differs.
    const std::string newBytes = readWholeFile(ZORVIK_EXECUTABLE) + "\nupdate 58\n";
    const auto archive = ::Testing::zipArchive({{"zorvik", newBytes, ::Testing::ArchiveEntry::Kind::file, 0755}, {"Info.json", info("58")}});
    const std::string xml = ::Testing::feedXML({"58", "9.9", server.origin() + archivePath, std::to_string(archive.size()),
                                                ::Testing::signatureText(key, archive)});
    server.serve(feedPath, xml);
    server.serve(feedPath + ".sig", ::Testing::signatureText(key, Platform::Bytes(xml.begin(), xml.end())));
    server.serve(archivePath, archive);
    const auto ca = root->path().parent_path() / (root->path().filename().string() + ".ca.pem");
    std::ofstream(ca) << server.caPEM();

    ::Testing::HelperProcess update({app.string(), "update", "install"},
                                    {"ZORVIK_HELPER_ROOT=" + root->path().string(), "ZORVIK_SERVICE_CA_FILE=" + ca.string()}, out);
    const auto done = update.wait(120s);
    fs::remove(ca);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 0) << update.output();
    EXPECT_NE(update.output().find("installed 58\n"), std::string::npos) << update.output();
    EXPECT_EQ(readWholeFile(app), newBytes);
    const auto newDigest = *Platform::Helpers::fileDigest(app);
    EXPECT_NE(newDigest, oldDigest);
    EXPECT_EQ(Platform::Json::parse(readWholeFile(manifestFile)).find("zorvik")->asString(), newDigest)
        << "the helpers would otherwise keep trusting the old executable\n" << update.output();
    expectOwnedMode(app.parent_path(), 0755);
    expectOwnedMode(app, 0755);
}

TEST_F(HelpersCommandTest, AnEmptyRootIsInstalledWholeWithTheRecordLast) {
    for (const char* f : {"/run", "/etc", "/var"}) fs::remove_all(*root / f);
    auto [status, output] = helpers({"install", "--lock-screen", "/opt/locker"});
    ASSERT_EQ(status, 0) << output;
    for (const char* f : {"/etc/zorvik/helpers.json", "/var/lib/zorvik/helpers-manifest.json", "/etc/zorvik/lock-screens",
                          "/etc/systemd/system/zorvik-power-helper.service",
                          "/etc/systemd/system/zorvik-reboot-helper.service"})
        expectOwnedMode(*root / f, 0644);
    for (const char* f : {"/etc", "/etc/zorvik", "/var", "/var/lib", "/var/lib/zorvik", "/etc/systemd/system"})
        expectOwnedMode(*root / f, 0755);
    // The helpers start from the record: nothing it names is written after it.
    const auto last = output.rfind("wrote ");
    ASSERT_NE(last, std::string::npos) << output;
    EXPECT_EQ(output.substr(last, output.find('\n', last) - last), "wrote " + (*root / "/etc/zorvik/helpers.json").string())
        << output;
}

TEST_F(HelpersCommandTest, AReadOnlyRootFailsAndLeavesNothing) {
    // Root writes through any mode bits: only a read-only mount, in a mount namespace of the child's own, stops it.
    {
        ::Testing::HelperProcess probe({"/usr/bin/unshare", "-m", "/bin/true"}, {}, out);
        if (probe.wait(30s) != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output();
    }
    for (const char* readOnly : {"/", "/var"}) {
        for (const char* f : {"/run", "/etc", "/var"}) fs::remove_all(*root / f);
        root->folder("/var");
        const auto before = tree();
        const auto mounted = (*root / readOnly).lexically_normal();
        ::Testing::HelperProcess p({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                    "/usr/bin/mount --bind -o ro \"$1\" \"$1\" && exec \"$2\" helpers install --root \"$3\"",
                                    "sh", mounted.string(), ZORVIK_EXECUTABLE, root->path().string()},
                                   {}, out);
        EXPECT_EQ(p.wait(60s), 1) << readOnly << " " << p.output();
        EXPECT_NE(p.output().find("Read-only file system"), std::string::npos) << readOnly << " " << p.output();
        EXPECT_EQ(tree(), before) << readOnly << " " << p.output();
    }
}

} // namespace
