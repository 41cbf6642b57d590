// The default folder handler from MIME-application lists in scratch XDG
// folders, as a desktop lays them out.
#include "Platform/Session/DefaultFileManager.h"
#include "testing/TempDir.h"
#include <fstream>
#include <gtest/gtest.h>

namespace Platform::Session {
namespace {

namespace fs = std::filesystem;

class DefaultFileManagerTest : public ::testing::Test {
protected:
    Testing::TempDir root;
    DesktopDirectories dirs = make();

    DesktopDirectories make() {
        DesktopDirectories d;
        d.configHome = root / "config";
        d.configDirs = {root / "etc-xdg"};
        d.dataHome = root / "data";
        d.dataDirs = {root / "usr-local-share", root / "usr-share"};
        d.desktops = {"gnome"};
        return d;
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    void install(const std::string& id, const std::string& body = "") {
        write(root / "usr-share" / "applications" / id, "[Desktop Entry]\nType=Application\nName=X\n" + body);
    }
};

TEST_F(DefaultFileManagerTest, TheListsAreReadInTheirOrderAndOnlyInstalledEntriesCount) {
    install("org.gnome.Nautilus.desktop", "StartupWMClass=org.gnome.Nautilus\n");
    install("thunar.desktop");
    EXPECT_FALSE(fileManagerWindowClass(dirs)) << "no list names one";

    write(root / "usr-share" / "applications" / "mimeapps.list", "[Default Applications]\ninode/directory=thunar.desktop\n");
    EXPECT_EQ(defaultApplication("inode/directory", dirs), "thunar.desktop");
    EXPECT_EQ(fileManagerWindowClass(dirs), "thunar") << "no StartupWMClass: the entry id";

    // The user's list comes first; an entry that is not installed is passed over.
    write(root / "config" / "mimeapps.list",
          "[Added Associations]\ninode/directory=thunar.desktop;\n[Default Applications]\n"
          "inode/directory=missing.desktop;org.gnome.Nautilus.desktop;\ntext/plain=thunar.desktop\n");
    EXPECT_EQ(defaultApplication("inode/directory", dirs), "org.gnome.Nautilus.desktop");
    EXPECT_EQ(fileManagerWindowClass(dirs), "org.gnome.Nautilus");

    // The desktop's own list wins over the plain one.
    write(root / "config" / "gnome-mimeapps.list", "[Default Applications]\ninode/directory=thunar.desktop\n");
    EXPECT_EQ(defaultApplication("inode/directory", dirs), "thunar.desktop");

    // Names that would leave the applications folders are no entries.
    write(root / "config" / "gnome-mimeapps.list", "[Default Applications]\ninode/directory=../../x.desktop;..\n");
    EXPECT_EQ(defaultApplication("inode/directory", dirs), "org.gnome.Nautilus.desktop");
}

TEST_F(DefaultFileManagerTest, TheOlderDefaultsListAndNestedEntriesAreFound) {
    write(root / "usr-share" / "applications" / "kde" / "dolphin.desktop",
          "[Desktop Entry]\nType=Application\nStartupWMClass=dolphin\n");
    write(root / "usr-share" / "applications" / "defaults.list", "[Default Applications]\ninode/directory=kde-dolphin.desktop\n");
    EXPECT_EQ(defaultApplication("inode/directory", dirs), "kde-dolphin.desktop");
    EXPECT_EQ(fileManagerWindowClass(dirs), "dolphin");
}

TEST_F(DefaultFileManagerTest, TheClassIsReadAgainOnlyWhenAListChanges) {
    install("org.gnome.Nautilus.desktop", "StartupWMClass=org.gnome.Nautilus\n");
    install("pcmanfm.desktop", "StartupWMClass=Pcmanfm\n");
    const auto list = root / "config" / "mimeapps.list";
    write(list, "[Default Applications]\ninode/directory=org.gnome.Nautilus.desktop\n");
    FileManagerWindowClass cache(dirs);
    EXPECT_TRUE(cache.matches(std::string("org.gnome.Nautilus")));
    EXPECT_TRUE(cache.matches(std::string("ORG.GNOME.NAUTILUS"))) << "compared without case";
    EXPECT_FALSE(cache.matches(std::string("Pcmanfm")));
    EXPECT_FALSE(cache.matches(std::nullopt));

    // An entry edited in place is not looked at again while the lists stay as they are.
    install("org.gnome.Nautilus.desktop", "StartupWMClass=Renamed\n");
    EXPECT_EQ(cache.current(), "org.gnome.Nautilus");

    write(list, "[Default Applications]\ninode/directory=pcmanfm.desktop\n");
    fs::last_write_time(list, fs::last_write_time(list) + std::chrono::seconds(2));
    EXPECT_TRUE(cache.matches(std::string("pcmanfm")));
    fs::remove(list);
    EXPECT_FALSE(cache.current()) << "the list is gone";
}

} // namespace
} // namespace Platform::Session
