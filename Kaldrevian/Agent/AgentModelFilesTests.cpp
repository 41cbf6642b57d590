// The file switches and the shared folder restored from a temporary HOME's
// defaults, with real folders, links and a user-dirs.dirs of the test's own.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Files/FileTypes.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

// Written out again because the constants in AgentModelFiles.cpp sit in an unnamed namespace; a
// changed text there has to be changed here too.
constexpr const char* unreachable = "공유 폴더에 접근할 수 없습니다. 다시 선택해 주세요.";
constexpr const char* stale = "공유 폴더를 다시 선택해 주세요.";
constexpr const char* noFolder = "폴더 선택 안 됨";

class AgentModelFilesTest : public Testing::AgentHome {
protected:
    std::filesystem::path downloads() const { return home.path() / "Downloads"; }
    // The start queues work, so the loop is drained before a test looks at the restored state.
    std::shared_ptr<AgentModel> make() {
        auto model = makeModel();
        drain();
        return model;
    }
    // An installation outside the first run: device key present, first run completed.
    void existingInstallation() {
        // With the first setup done and a device key in place the restore's fallback is off, which
        // is the opposite of an untouched home.
        markFirstSetupDone();
        (void)DeviceIdentity::load(*keychain);
    }
    void storeBookmark(const SharedFolderBookmark& b) { defaults->setData("media.sharedFolder", b.encode()); }
};

TEST_F(AgentModelFilesTest, ANewInstallationSharesItsDownloadsFolder) {
    auto model = make();
    ASSERT_TRUE(model->isNewHostInstallation.get());
    EXPECT_TRUE(model->allowFileRead.get());
    EXPECT_TRUE(model->allowFileWrite.get());
    EXPECT_EQ(defaults->boolean("media.allowRead"), true);
    EXPECT_EQ(defaults->boolean("media.allowWrite"), true);
    ASSERT_TRUE(model->fileEngine);
    EXPECT_EQ(model->fileFolder.get(), downloads().string());
    EXPECT_EQ(model->fileRoot, downloads().string());
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path would fail the directory check.
    ASSERT_EQ(::lstat(downloads().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Access for the owner alone; the mask leaves out the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto stored = defaults->data("media.sharedFolder");
    ASSERT_TRUE(stored);
    const auto bookmark = SharedFolderBookmark::decode(*stored);
    EXPECT_EQ(bookmark.path, downloads().string());
    // Device and inode are stored beside the path, so another directory put at the same path later
    // can be told from this one.
    EXPECT_EQ(bookmark.device, std::uint64_t(st.st_dev));
    EXPECT_EQ(bookmark.inode, std::uint64_t(st.st_ino));
    EXPECT_EQ(defaults->boolean("media.sharedFolderInitialized"), true);
    EXPECT_TRUE(model->fileEngine->readAllowed());
    EXPECT_TRUE(model->fileEngine->writeAllowed());
    EXPECT_TRUE(model->fileProgress.get().empty());

    // The shared setter: stored, passed to the engine.
    ASSERT_TRUE(model->preferencesReady);
    // This goes through the ordinary save, which does nothing until preferencesReady is set; hence
    // the check above.
    model->setAllowFileWrite(false);
    EXPECT_FALSE(model->fileEngine->writeAllowed());
    EXPECT_TRUE(model->fileEngine->readAllowed());
    EXPECT_EQ(defaults->boolean("media.allowWrite"), false);
    // An account grant narrows what the engine is given, not the switch.
    model->setAllowFileWrite(true);
    model->activeCloudKey = std::string("viewer-key");
    SessionCapabilities grant;
    // The grant allows viewing and writing but not reading. With both switches on, the engine
    // should end up with read off and write on.
    grant.view = grant.fileWrite = true;
    model->cloudGrants["viewer-key"] = grant;
    // The value does not change; the call is made because the setter hands the engine newly
    // computed permissions. The same holds for the call after assistanceActive is set.
    model->setAllowFileRead(true);
    EXPECT_FALSE(model->fileEngine->readAllowed());
    EXPECT_TRUE(model->fileEngine->writeAllowed());
    model->assistanceActive = true;
    model->setAllowFileRead(true);
    EXPECT_FALSE(model->fileEngine->writeAllowed()) << "nothing for a code connection";
}

TEST_F(AgentModelFilesTest, TheDownloadsFolderOfUserDirs) {
    std::filesystem::create_directories(home.path() / ".config");
    // The entry is surrounded by a comment and another key and is itself indented, so the parser
    // has to find it among lines it must skip.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    auto model = make();
    EXPECT_EQ(model->fileFolder.get(), (home.path() / "Fetched").string());
    EXPECT_FALSE(std::filesystem::exists(downloads()));

    struct Row {
        const char* text;
        std::optional<std::filesystem::path> expected;
    };
    // In the second row $HOME becomes /home/u, the path /home/u/a/../In is reduced to /home/u/In,
    // and the carriage return at the end is ignored. A commented entry or a relative path, quoted
    // or not, gives no folder.
    const Row rows[] = {
        {"XDG_DOWNLOAD_DIR=\"/srv/in\"\n", std::filesystem::path("/srv/in")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a/../In\"\r\n", std::filesystem::path("/home/u/In")},
        {"#XDG_DOWNLOAD_DIR=\"/srv/in\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=relative\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(downloadDirFromUserDirs(row.text, "/home/u"), row.expected) << row.text;
}

TEST_F(AgentModelFilesTest, WhenNoDefaultFolderIsMade) {
    struct Row {
        const char* name;
        std::function<void()> before;
        bool read, write;
    };
    // Each row breaks one condition for making the default folder. The two numbers that matter are
    // the switches: where a key is not stored, they show the fallback, which is off in the first
    // row alone.
    const std::vector<Row> rows = {
        {"an existing installation outside the first run", [this] { existingInstallation(); },
         false, false},
        {"a folder stored once and cleared since",
         [this] { defaults->set("media.sharedFolderInitialized", Platform::Json::Value(true)); },
         true, true},
        {"a preview run", [this] { arguments.push_back("--ui-preview"); }, true, true},
        {"reading switched off",
         [this] { defaults->set("media.allowRead", Platform::Json::Value(false)); }, false, true},
        {"sending switched off",
         [this] { defaults->set("media.allowWrite", Platform::Json::Value(false)); }, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::Testing::TempDir fresh{"agent-files"};
        // Every row gets its own home, because the defaults written by one start would decide the
        // next.
        open(fresh.path());
        // Reset here since the preview row appends to the list.
        arguments = {"zorvik"};
        // Has to come before the model is made: the restore reads the defaults and arguments
        // during the start.
        row.before();
        auto model = make();
        EXPECT_EQ(model->allowFileRead.get(), row.read);
        EXPECT_EQ(model->allowFileWrite.get(), row.write);
        EXPECT_FALSE(model->fileEngine);
        EXPECT_EQ(model->fileFolder.get(), noFolder);
        EXPECT_FALSE(defaults->value("media.sharedFolder"));
        EXPECT_FALSE(std::filesystem::exists(downloads()));
        // Singles out the first row, the only one with both switches off. In the others the
        // fallback is on, so missing switches are stored during the start.
        if (!row.read && !row.write) {
            EXPECT_FALSE(model->isNewHostInstallation.get());
            EXPECT_FALSE(defaults->value("media.allowRead")) << "nothing is written outside the first run";
            EXPECT_FALSE(defaults->value("media.allowWrite"));
        }
        model.reset();
        // Closes the case while the row's temporary folder still exists; the folder goes at the
        // end of the loop body.
        endCase();
    }
}

TEST_F(AgentModelFilesTest, AStoredFolderIsCheckedBeforeUse) {
    const auto shared = home.path() / "Shared";
    std::filesystem::create_directories(shared);
    const auto bookmark = SharedFolderBookmark::make(shared);
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmark->resolve(), SharedFolderBookmark::Resolution::resolved);

    existingInstallation();
    // Just the read switch is stored. The write switch takes the fallback, which is off for an
    // existing installation, so the engine must allow reading and refuse writing.
    defaults->set("media.allowRead", Platform::Json::Value(true));
    storeBookmark(*bookmark);
    {
        auto model = make();
        ASSERT_TRUE(model->fileEngine);
        EXPECT_EQ(model->fileFolder.get(), shared.string());
        EXPECT_TRUE(model->fileEngine->readAllowed());
        EXPECT_FALSE(model->fileEngine->writeAllowed());
        EXPECT_TRUE(model->fileProgress.get().empty());
        // The keychain restore runs the restore again: the stored switches are not written back.
        EXPECT_FALSE(defaults->value("media.allowWrite"));
    }
    // Drops what the model just released left in the loop, so it cannot run among the cases below.
    Platform::MainActor::loop().discardAll();

    struct Row {
        const char* name;
        std::function<void()> change;
        const char* progress;
    };
    const auto old = home.path() / "Shared.old";
    // The rows build on one another and must keep their order: the first moves the directory away
    // and makes a new one, the second puts a link in place of the new one, the third removes that
    // link, and the last overwrites the bookmark.
    const Row rows[] = {
        // The old directory is kept, so the new one under the same path has another inode.
        {"replaced by another directory",
         [&] {
             std::filesystem::rename(shared, old);
             std::filesystem::create_directories(shared);
         },
         stale},
        {"a symbolic link in its place",
         [&] {
             // The link leads to the very directory the bookmark was made from, with the recorded
             // device and inode, and is still refused: a link is not accepted at the stored path.
             std::filesystem::remove(shared);
             std::filesystem::create_directory_symlink(old, shared);
         },
         unreachable},
        {"missing", [&] { std::filesystem::remove(shared); }, unreachable},
        {"a bookmark that does not decode",
         [&] { defaults->setData("media.sharedFolder", Platform::toBytes(std::string("not a bookmark"))); }, unreachable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        auto model = make();
        EXPECT_EQ(model->fileProgress.get(), row.progress);
        // The stored switch still allows reading, but without a verified folder there is no engine
        // to serve it.
        EXPECT_FALSE(model->fileEngine);
        EXPECT_EQ(model->fileFolder.get(), noFolder);
        EXPECT_FALSE(model->fileRoot);
        model.reset();
        endCase();
    }
}

TEST_F(AgentModelFilesTest, TheFolderOpensOnlyAsADirectoryWithoutLinks) {
    const auto real = home.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, home.path() / "link");
    std::ofstream(home.path() / "file") << "x";
    const int fd = openSharedFolder(real);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        // With this flag the descriptor is closed on exec, so a program started by the host does
        // not inherit access to the folder.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ::close(fd);
    }
    // The target is a directory that opens under its own path, so the refusal is due to the link
    // alone.
    EXPECT_LT(openSharedFolder(home.path() / "link"), 0);
    EXPECT_LT(openSharedFolder(home.path() / "file"), 0);
    EXPECT_FALSE(SharedFolderBookmark::make(home.path() / "link"));
    EXPECT_FALSE(SharedFolderBookmark::make(home.path() / "file"));
    EXPECT_FALSE(SharedFolderBookmark::make("relative/path"));
    // A Downloads path taken by a file: no default folder.
    std::ofstream(home.path() / "Downloads") << "x";
    EXPECT_FALSE(userDownloadsFolder(home.path(), home.path() / ".config"));
}

TEST_F(AgentModelFilesTest, FileSharingConfiguredForTheFirstRun) {
    auto model = make();
    // Outside the first setup fileSharingConfigured answers false at once, and nothing below would
    // be tested.
    ASSERT_TRUE(model->firstSetup().active);
    ASSERT_TRUE(model->fileEngine);
    // This switch counts as well as the two file switches, so it is turned on before the first
    // check.
    model->setAllowMacFileRead(true);
    EXPECT_TRUE(model->fileSharingConfigured());
    model->setAllowFileRead(false);
    EXPECT_FALSE(model->fileSharingConfigured());
    model->setAllowFileRead(true);
    // Without an engine the restore runs first and attaches the stored folder again.
    model->fileEngine.reset();
    // The start stored a bookmark for Downloads, so the restore takes the stored folder and not
    // the path that makes a default one. It also reads the switches again; reading was saved as on
    // just above.
    EXPECT_TRUE(model->fileSharingConfigured());
    EXPECT_TRUE(model->fileEngine);
}

} // namespace
} // namespace Kaldrevian
