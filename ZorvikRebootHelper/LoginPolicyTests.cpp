// The PAM-file edit, the owner record, the module's installation and the
// signature checks, as root on a scratch helper root.
#include "ZorvikRebootHelper/tests/RebootTestRoot.h"

#include <gtest/gtest.h>

namespace ZorvikRebootHelper {
namespace {

using ::Testing::readWholeFile;

TEST(ModuleLineTest, GoesInBeforeTheCommonAuthStackAndComesOutByteForByte) {
    const std::string normal = "#%PAM-1.0\nauth  requisite pam_nologin.so\n@include common-auth\n-auth optional pam_gnome_keyring.so\n"
                               "@include common-account\n";
    const auto in = insertModuleLine(normal);
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, "#%PAM-1.0\nauth  requisite pam_nologin.so\nauth optional pam_zorvik_login.so\n@include common-auth\n"
                   "-auth optional pam_gnome_keyring.so\n@include common-account\n");
    EXPECT_EQ(removeModuleLine(*in), normal);
    // Without the common stack the anchor is the first pam_unix.so auth line; no final line feed stays so.
    const std::string unix = "auth required pam_env.so\nauth\trequired\tpam_unix.so nullok\naccount required pam_unix.so";
    EXPECT_EQ(insertModuleLine(unix), "auth required pam_env.so\nauth optional pam_zorvik_login.so\nauth\trequired\tpam_unix.so "
                                      "nullok\naccount required pam_unix.so");
    EXPECT_EQ(removeModuleLine(*insertModuleLine(unix)), unix);

    struct Case {
        const char* name;
        std::string file;
        bool canGoIn, canComeOut;
    } cases[] = {
        {"no anchor", "auth required pam_env.so\nsession required pam_limits.so\n", false, false},
        {"our line twice", "auth optional pam_zorvik_login.so\nauth optional pam_zorvik_login.so\n@include common-auth\n",
         false, false},
        {"our line after the anchor", "@include common-auth\nauth optional pam_zorvik_login.so\n", false, false},
        {"our line not directly before", "auth optional pam_zorvik_login.so\nauth required pam_env.so\n@include common-auth\n",
         false, false},
        {"our line in place, spaced", "auth   optional\tpam_zorvik_login.so\n@include common-auth\n", false, true},
        {"a commented line is not ours", "#auth optional pam_zorvik_login.so\n@include common-auth\n", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insertModuleLine(c.file).has_value(), c.canGoIn) << c.name;
        EXPECT_EQ(removeModuleLine(c.file).has_value(), c.canComeOut) << c.name;
    }
}

class LoginPolicyTest : public Testing::RebootRoot {
protected:
    std::unique_ptr<LoginPolicy> policy() {
        return std::make_unique<LoginPolicy>(places, [this] { return console; });
    }
    LoginPolicy::Failure failureOf(LoginPolicy& p, bool enable, uid_t uid) {
        try {
            p.configure(enable, uid);
        } catch (const LoginPolicy::Error& e) {
            return e.failure;
        }
        ADD_FAILURE() << "configure succeeded";
        return LoginPolicy::Failure::denied;
    }
    std::filesystem::path module() const { return places.module(); }
    std::optional<uid_t> console = 1001;
};

TEST_F(LoginPolicyTest, TurningOnAndOffLeavesTheFileAsItWas) {
    auto p = policy();
    EXPECT_EQ(modeOf(places.stateFolder), 0700u);
    EXPECT_FALSE(p->isInstalled());
    p->configure(true, 1001);
    EXPECT_EQ(p->owner, 1001u);
    EXPECT_TRUE(p->isInstalled());
    const auto on = readWholeFile(pam);
    EXPECT_NE(on.find("auth optional pam_zorvik_login.so\n@include common-auth\n"), std::string::npos);
    EXPECT_EQ(*removeModuleLine(on), original);
    EXPECT_EQ(modeOf(pam), 0644u);
    EXPECT_EQ(readWholeFile(module()), "a stand-in for the login module\n");
    EXPECT_EQ(modeOf(module()), 0644u);
    EXPECT_EQ(modeOf(places.moduleFolder), 0755u); // made, under a safe parent
    EXPECT_EQ(readWholeFile(places.stateFolder / "owner.json"), "{\"uid\":1001}\n");
    EXPECT_EQ(modeOf(places.stateFolder / "owner.json"), 0600u);
    EXPECT_EQ(readWholeFile(places.stateFolder / "original-login-policy"), original);
    EXPECT_EQ(modeOf(places.stateFolder / "original-login-policy"), 0600u);
    for (const auto& e : std::filesystem::directory_iterator(places.stateFolder))
        EXPECT_TRUE(e.path().filename() == "owner.json" || e.path().filename() == "original-login-policy") << e.path();
    // A new process reads the owner back.
    p = policy();
    EXPECT_EQ(p->owner, 1001u);
    EXPECT_TRUE(p->isInstalled());
    // On again: nothing changes.
    p->configure(true, 1001);
    EXPECT_EQ(readWholeFile(pam), on);

    p->configure(false, 1001);
    EXPECT_EQ(readWholeFile(pam), original);
    EXPECT_FALSE(p->owner);
    EXPECT_FALSE(std::filesystem::exists(places.stateFolder / "owner.json"));
    EXPECT_TRUE(std::filesystem::exists(module())); // the module stays, unused
    p->configure(false, 1001); // no owner, no line: still fine
    EXPECT_EQ(readWholeFile(pam), original);
}

TEST_F(LoginPolicyTest, RefusalsLeaveThePamFileUntouched) {
    {
        auto p = policy();
        console = 1002;
        EXPECT_EQ(failureOf(*p, true, 1001), LoginPolicy::Failure::denied);
        console = std::nullopt;
        EXPECT_EQ(failureOf(*p, true, 1001), LoginPolicy::Failure::denied);
        console = 1001;
        p->configure(true, 1001);
        console = 1002;
        EXPECT_EQ(failureOf(*p, false, 1002), LoginPolicy::Failure::denied); // not the owner
        EXPECT_EQ(failureOf(*p, true, 1002), LoginPolicy::Failure::denied);
        console = 1001;
        p->configure(false, 1001);
    }
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"no anchor", "auth required pam_env.so\n"},
        {"our line twice", "auth optional pam_zorvik_login.so\nauth optional pam_zorvik_login.so\n@include common-auth\n"},
        {"our line after the anchor", "@include common-auth\nauth optional pam_zorvik_login.so\n"},
        {"our line in place but no module", "auth optional pam_zorvik_login.so\n@include common-auth\n"},
    };
    for (const auto& c : cases) {
        write(pam, c.file);
        auto p = policy();
        EXPECT_EQ(failureOf(*p, true, 1001), LoginPolicy::Failure::policy) << c.name;
        EXPECT_EQ(readWholeFile(pam), c.file) << c.name;
        EXPECT_FALSE(p->owner) << c.name;
    }
    // Changed by someone else while the module went in: not overwritten.
    write(pam, original);
    int asked = 0;
    LoginPolicy p(places, [&]() -> std::optional<uid_t> {
        if (++asked == 2) write(pam, original + "# edited meanwhile\n");
        return 1001;
    });
    EXPECT_EQ(failureOf(p, true, 1001), LoginPolicy::Failure::policy);
    EXPECT_EQ(readWholeFile(pam), original + "# edited meanwhile\n");
    EXPECT_FALSE(std::filesystem::exists(places.stateFolder / "owner.json"));
}

TEST_F(LoginPolicyTest, OnlyARootOnlyRecordOfAnOrdinaryUserIsAnOwner) {
    policy(); // makes the state folder
    const auto file = places.stateFolder / "owner.json";
    struct Case {
        std::string text;
        mode_t mode;
        std::optional<uid_t> owner;
    } cases[] = {
        {"{\"uid\":1001}", 0600, 1001},
        {"{\"uid\":4294967295}", 0600, 4294967295u},
        {"{\"uid\":999}", 0600, std::nullopt},
        {"{\"uid\":-1}", 0600, std::nullopt},
        {"{\"uid\":4294967296}", 0600, std::nullopt},
        {"{\"uid\":\"1001\"}", 0600, std::nullopt},
        {"{\"uid\":1001.5}", 0600, std::nullopt},
        {"", 0600, std::nullopt},
        {"{\"uid\":1001}" + std::string(65536 - 12, ' '), 0600, std::nullopt},
        {"{\"uid\":1001}" + std::string(65535 - 12, ' '), 0600, 1001},
        {"{\"uid\":1001}", 0640, std::nullopt},
        {"{\"uid\":1001}", 0604, std::nullopt},
    };
    for (const auto& c : cases) {
        write(file, c.text, c.mode);
        EXPECT_EQ(policy()->owner, c.owner) << c.text.substr(0, 30) << " " << std::oct << c.mode;
    }
    std::filesystem::remove(file);
    std::filesystem::create_symlink("/etc/hostname", file);
    EXPECT_FALSE(policy()->owner);
    // A state folder others may read stops the helper.
    ::chmod(places.stateFolder.c_str(), 0755);
    try {
        policy();
        ADD_FAILURE() << "a 0755 state folder was accepted";
    } catch (const LoginPolicy::Error& e) {
        EXPECT_EQ(e.failure, LoginPolicy::Failure::storage);
    }
}

TEST_F(LoginPolicyTest, OnlyTheRecordedProductFromItsPlaceGoesIn) {
    struct Case {
        const char* name;
        std::function<void()> change, undo;
        LoginPolicy::Failure failure;
    } cases[] = {
        {"module bytes differ", [&] { write(moduleSource, "another module\n"); },
         [&] { write(moduleSource, "a stand-in for the login module\n"); }, LoginPolicy::Failure::signature},
        {"module folder group-writable", [&] { ::chmod(moduleSource.parent_path().c_str(), 0775); },
         [&] { ::chmod(moduleSource.parent_path().c_str(), 0755); }, LoginPolicy::Failure::signature},
        {"run from a copy outside the prefix",
         [&] {
             root->install(ZORVIK_REBOOT_HELPER, "/home/copy/zorvik-reboot-helper");
             std::filesystem::remove(places.selfExecutable);
             std::filesystem::create_symlink(*root / "/home/copy/zorvik-reboot-helper", places.selfExecutable);
         },
         [&] {
             std::filesystem::remove(places.selfExecutable);
             std::filesystem::create_symlink(helper, places.selfExecutable);
         },
         LoginPolicy::Failure::signature},
        {"application switch off", [&] { write(*root / "/opt/zorvik/libexec/zorvik/Info.json", "{}"); },
         [&] { write(*root / "/opt/zorvik/libexec/zorvik/Info.json", "{\"ZorvikRebootRecoveryEnabled\": true}"); },
         LoginPolicy::Failure::signature},
        {"application not the recorded one", [&] { write(application, "#!/bin/sh\n", 0755); },
         [&] { root->install(ZORVIK_LINE_CLIENT, std::string(Testing::prefix) + "/libexec/zorvik/zorvik"); },
         LoginPolicy::Failure::signature},
        {"an unknown module already installed",
         [&] {
             root->folder(ZORVIK_PAM_MODULE_FOLDER);
             write(places.module(), "someone else's module\n");
         },
         [&] { std::filesystem::remove(places.module()); }, LoginPolicy::Failure::signature},
        {"module folder writable by others",
         [&] {
             root->folder(ZORVIK_PAM_MODULE_FOLDER);
             ::chmod(places.moduleFolder.c_str(), 0777);
         },
         [&] { ::chmod(places.moduleFolder.c_str(), 0755); }, LoginPolicy::Failure::storage},
        {"module source is a link",
         [&] {
             std::filesystem::rename(moduleSource, moduleSource.string() + ".real");
             std::filesystem::create_symlink(moduleSource.string() + ".real", moduleSource);
         },
         [&] {
             std::filesystem::remove(moduleSource);
             std::filesystem::rename(moduleSource.string() + ".real", moduleSource);
         },
         LoginPolicy::Failure::signature},
    };
    for (const auto& c : cases) {
        c.change();
        auto p = policy();
        EXPECT_EQ(failureOf(*p, true, 1001), c.failure) << c.name;
        EXPECT_EQ(readWholeFile(pam), original) << c.name;
        for (const auto& e : std::filesystem::directory_iterator(places.stateFolder))
            ADD_FAILURE() << c.name << " left " << e.path();
        c.undo();
    }
    // The undoing was complete: it goes in now.
    policy()->configure(true, 1001);
}

TEST_F(LoginPolicyTest, AStagingCopyMustBeAFileOfItsOwn) {
    root->folder("/staging");
    const auto linked = *root / "/staging/linked.so", other = *root / "/staging/other-name.so";
    write(linked, "x");
    std::filesystem::create_hard_link(linked, other);
    const auto symlink = *root / "/staging/link.so";
    std::filesystem::create_symlink(linked, symlink);
    for (const auto& item : {linked, symlink}) {
        try {
            LoginPolicy::secureStagingItem(item);
            ADD_FAILURE() << item << " was secured";
        } catch (const LoginPolicy::Error& e) {
            EXPECT_EQ(e.failure, LoginPolicy::Failure::storage);
        }
    }
    std::filesystem::remove(other);
    ::chown(linked.c_str(), 1001, 1001);
    ::chmod(linked.c_str(), 0777);
    LoginPolicy::secureStagingItem(linked);
    EXPECT_EQ(modeOf(linked), 0644u);
}

} // namespace
} // namespace ZorvikRebootHelper
