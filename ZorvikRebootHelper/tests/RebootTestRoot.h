#pragma once
// A scratch helper root holding an installed product for the reboot helper's
// tests: the helper, a stand-in application and module, LightDM's PAM file,
// the install record and the manifest, all root's.
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Helpers/Manifest.h"
#include "testing/HelperScratch.h"
#include "testing/RequireServer.h"
#include "ZorvikRebootHelper/LoginPolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ZorvikRebootHelper::Testing {

inline constexpr const char* prefix = "/opt/zorvik";

class RebootRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("needs root: the reboot helper refuses to run otherwise");
        std::string why;
        root = std::make_unique<::Testing::ScratchRoot>(&why);
        if (root->path().empty()) ZORVIK_SERVER_UNAVAILABLE("no scratch root: " << why);
        if (auto problem = Platform::Helpers::unsafePathReason(root->path()); !problem.empty())
            ZORVIK_SERVER_UNAVAILABLE("the scratch base is not root's alone: " << problem);
        ::setenv("ZORVIK_HELPER_ROOT", root->path().c_str(), 1);
        helper = root->install(ZORVIK_REBOOT_HELPER, std::string(prefix) + "/libexec/zorvik-reboot-helper");
        application = root->install(ZORVIK_LINE_CLIENT, std::string(prefix) + "/libexec/zorvik/zorvik");
        lightdm = root->install(ZORVIK_LINE_CLIENT, "/usr/sbin/lightdm");
        write(*root / (std::string(prefix) + "/libexec/zorvik/Info.json"), "{\"ZorvikRebootRecoveryEnabled\": true}\n");
        root->folder(std::string(prefix) + "/lib/zorvik");
        moduleSource = *root / (std::string(prefix) + "/lib/zorvik/pam_zorvik_login.so");
        write(moduleSource, "a stand-in for the login module\n");
        pam = *root / "/etc/pam.d/lightdm";
        root->folder("/etc/pam.d");
        std::filesystem::copy_file(ZORVIK_LIGHTDM_PAM, pam);
        ::chmod(pam.c_str(), 0644);
        original = ::Testing::readWholeFile(pam);
        root->folder(std::filesystem::path(ZORVIK_PAM_MODULE_FOLDER).parent_path());
        for (const char* f : {"/run", "/var/lib"}) root->folder(f);
        Platform::Helpers::InstallRecord record;
        record.prefix = prefix;
        record.clients = {std::string(prefix) + "/libexec/zorvik/zorvik"};
        Platform::Helpers::writeInstallRecord(root->path(), record);
        recordManifest();
        places.stateFolder = *root / "/var/lib/zorvik/reboot-helper";
        places.pamFile = pam;
        places.moduleFolder = *root / ZORVIK_PAM_MODULE_FOLDER;
        places.prefix = *root / prefix;
        places.selfExecutable = *root / "/self-exe";
        std::filesystem::create_symlink(helper, places.selfExecutable);
    }
    void TearDown() override {
        ::unsetenv("ZORVIK_HELPER_ROOT");
        root.reset();
    }

    static void write(const std::filesystem::path& file, const std::string& text, mode_t mode = 0644) {
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
    }
    // As the install step records it.
    void recordManifest() {
        Platform::Helpers::Manifest manifest;
        manifest[applicationIdentifier] = *Platform::Helpers::fileDigest(application);
        manifest[helperIdentifier] = *Platform::Helpers::fileDigest(helper);
        manifest[moduleIdentifier] = *Platform::Helpers::fileDigest(moduleSource);
        Platform::Helpers::writeManifest(root->path(), manifest);
    }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return 07777;
        return st.st_uid == 0 ? (st.st_mode & 07777) : 07777;
    }

    std::unique_ptr<::Testing::ScratchRoot> root;
    std::filesystem::path helper, application, lightdm, moduleSource, pam;
    std::string original;
    LoginPolicy::Places places;
};

} // namespace ZorvikRebootHelper::Testing
