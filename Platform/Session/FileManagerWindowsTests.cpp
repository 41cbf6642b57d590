// A window's folder read over a private bus from a stand-in file manager
// that exports what GNOME Files does (no file manager is installed here).
#include "Platform/Session/FileManagerWindows.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"

#include <cctype>
#include <fstream>
#include <gtest/gtest.h>

using Platform::Session::fileManagerWindowFolder;

namespace {

// Percent-encodes every byte but the unreserved ones and "/".
std::string fileURI(const std::string& path, const std::string& host = "") {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://" + host;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class FileManagerWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        manager = std::make_unique<Testing::FakeFileManager>(bus->address());
        ASSERT_TRUE(manager->ok());
        ASSERT_FALSE(manager->uniqueName().empty());
        std::filesystem::create_directory(scratch.path() / "사진 폴더");
        std::filesystem::create_directory(scratch.path() / "other");
        std::ofstream(scratch.path() / "note.txt") << "x";
    }
    std::optional<std::filesystem::path> folder(const std::string& window = window1) {
        return fileManagerWindowFolder(manager->uniqueName(), window, bus->address());
    }
    static constexpr const char* window1 = "/org/gnome/Nautilus/window/1";
    Testing::TempDir scratch{"file-manager-windows"};
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::unique_ptr<Testing::FakeFileManager> manager;
};

TEST_F(FileManagerWindowsTest, TheWindowsOneLocalFolder) {
    const auto photos = scratch.path() / "사진 폴더";
    const auto other = scratch.path() / "other";
    struct Case {
        const char* what;
        std::vector<std::string> locations;
        std::optional<std::filesystem::path> folder;
    };
    for (const auto& c : std::vector<Case>{
             {"an encoded local folder", {fileURI(photos.string())}, photos},
             {"the local host named", {fileURI(photos.string(), "localhost")}, photos},
             {"two tabs: the front one is not told", {fileURI(photos.string()), fileURI(other.string())}, std::nullopt},
             {"no location", {}, std::nullopt},
             {"not a local file URI", {"trash:///"}, std::nullopt},
             {"another host", {fileURI(photos.string(), "elsewhere")}, std::nullopt},
             {"a file, not a folder", {fileURI((scratch.path() / "note.txt").string())}, std::nullopt},
             {"a folder that is gone", {fileURI((scratch.path() / "gone").string())}, std::nullopt},
             {"not a URI", {photos.string()}, std::nullopt},
         }) {
        manager->setWindows({{window1, c.locations}, {"/org/gnome/Nautilus/window/2", {fileURI(other.string())}}});
        EXPECT_EQ(folder(), c.folder) << c.what;
    }
    EXPECT_EQ(folder("/org/gnome/Nautilus/window/2"), std::optional(other));
    EXPECT_EQ(folder("/org/gnome/Nautilus/window/3"), std::nullopt) << "a window the file manager does not list";
}

TEST_F(FileManagerWindowsTest, NamesThatDoNotAnswer) {
    manager->setWindows({{window1, {fileURI((scratch.path() / "other").string())}}});
    ASSERT_TRUE(folder());
    // Nobody, the bus itself (no such object), and names that are not names.
    EXPECT_FALSE(fileManagerWindowFolder(":1.9999", window1, bus->address()));
    EXPECT_FALSE(fileManagerWindowFolder("org.freedesktop.DBus", window1, bus->address()));
    EXPECT_FALSE(fileManagerWindowFolder("not a name", window1, bus->address()));
    EXPECT_FALSE(fileManagerWindowFolder(manager->uniqueName(), "window/1", bus->address()));
    EXPECT_FALSE(fileManagerWindowFolder(manager->uniqueName(), window1, "unix:path=/nonexistent/zorvik-bus"));
}

} // namespace
