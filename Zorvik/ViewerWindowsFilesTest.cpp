// zorvik viewer's file jobs over a Windows session: the session is the
// scripted one with its file part answered by the real file-transfer engine
// of a PC in this process (the facade's peer channel is not part of the glue);
// the viewer side is the real WindowsFileTransfer with its engine and pump.
#include "Zorvik/ViewerWindowsFiles.h"

#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ScriptedWindowsSession.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using Kaldrevian::FileEngineExecutor;
using Kaldrevian::FileTransferEngine;
using Kaldrevian::SafeFileStore;
using Platform::Bytes;
using Platform::ByteView;
using Platform::MainActor::loop;
using Zorvik::ViewerWindowsFiles;
using Job = WindowsRemoteClient::WindowsTransferJobs::Job;

// The session's file part as the facade answers it, one main-actor hop each way.
struct FilesSession : Testing::ScriptedWindowsSession {
    bool carries = true, deliverToPC = true;
    std::shared_ptr<FileTransferEngine> pc;
    std::function<void(const Bytes&)> receiver;
    std::optional<Kaldrevian::UUID> bound;
    const std::string viewerPeer = std::string(64, 'c');

    bool canTransferFiles() const override { return carries; }
    bool canReadFiles() const override { return carries; }
    bool canWriteFiles() const override { return carries; }
    std::string transferStateKey() const override { return carries ? "files" : "none"; }
    std::optional<Bytes> remotePublicKey() const override { return Bytes(32, 7); }
    bool sendFileMessage(const Bytes& message) override {
        if (!deliverToPC) return carries;
        std::weak_ptr<FileTransferEngine> engine = pc;
        loop().post([engine, message, peer = viewerPeer] {
            if (auto e = engine.lock()) e->receive(message, peer);
        });
        return carries;
    }
    Kaldrevian::UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)>) override {
        bound = Kaldrevian::UUID::random();
        receiver = std::move(onMessage);
        return *bound;
    }
    void unbindFileReceiver(const Kaldrevian::UUID& binding) override {
        if (bound == binding) receiver = nullptr;
    }
};

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ViewerWindowsFilesTest : ::testing::Test {
    Testing::TempDir scratch{"viewer-windows-files"};
    std::shared_ptr<FilesSession> session = std::make_shared<FilesSession>();
    std::vector<std::string> lines;

    void SetUp() override {
        for (const char* folder : {"pc", "pc-journals", "mine", "files", "data"}) fs::create_directory(scratch / folder);
        // The viewer's journals and checkpoints stay in the scratch folder.
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        session->pc = std::make_shared<FileTransferEngine>(SafeFileStore::open(scratch / "pc"), false, scratch / "pc-journals",
                                                           FileEngineExecutor::mainActor());
        session->pc->setPermissions(true, true);
        session->pc->attach(session->viewerPeer, [s = session.get()](ByteView m) {
            Bytes copy(m.begin(), m.end());
            loop().post([s, copy] {
                if (s->receiver) s->receiver(copy);
            });
        });
    }
    void TearDown() override {
        session->pc.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        loop().drain();
    }
    std::unique_ptr<ViewerWindowsFiles> make(WindowsRemoteClient::WindowsTransferJobs::Options jobs) {
        ViewerWindowsFiles::Options o{std::move(jobs), scratch / "files"};
        o.offerWait = Platform::milliseconds(300);
        return std::make_unique<ViewerWindowsFiles>(o, [this](const std::string& line) { lines.push_back(line); });
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::size_t at(const std::string& prefix) const {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return i;
        return lines.size();
    }
};

TEST_F(ViewerWindowsFilesTest, SendsAndGetsInTheOrderGivenAndEndsVerified) {
    write(scratch / "pc" / "report.txt", "from the PC");
    write(scratch / "mine" / "notes.txt", "from here, twelve");
    auto files = make(ViewerWindowsFiles::jobs({{"--send", (scratch / "mine" / "notes.txt").string()}, {"--get", "report.txt"}},
                                               false, false));
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> current = session;
    ASSERT_TRUE(loop().runUntil([&] { return files->tick(current, true); }, Platform::seconds(20)));
    EXPECT_TRUE(files->succeeded());
    const std::size_t sent = at("sent notes.txt (17 bytes, SHA-256 verified by the PC)");
    const std::size_t received = at("received report.txt into ");
    ASSERT_LT(sent, lines.size()) << ::testing::PrintToString(lines);
    ASSERT_LT(received, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(sent, received); // the order given
    EXPECT_NE(lines[received].find("(11 bytes, SHA-256 verified)"), std::string::npos) << lines[received];
    EXPECT_TRUE(has("files: 파일 전송 완료"));
    EXPECT_EQ(read(scratch / "pc" / "notes.txt"), "from here, twelve");
    // Files go to a private folder per PC under the files folder; the staged copy is gone.
    std::vector<fs::path> mine;
    for (const auto& e : fs::recursive_directory_iterator(scratch / "files"))
        if (e.is_regular_file()) mine.push_back(e.path());
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].filename(), "report.txt");
    EXPECT_EQ(read(mine[0]), "from the PC");
    EXPECT_EQ(fs::status(mine[0].parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ViewerWindowsFilesTest, AFolderStandsForItsRegularFilesByName) {
    fs::create_directory(scratch / "mine" / "inner");
    for (const char* name : {"b.txt", "a.txt", "inner/c.txt"}) write(scratch / "mine" / name, name);
    fs::create_symlink(scratch / "mine" / "a.txt", scratch / "mine" / "link.txt");
    auto options = ViewerWindowsFiles::jobs(
        {{"--get", "x.bin"}, {"--send", (scratch / "mine").string()}, {"--send", (scratch / "pc" / "one").string()}}, true, true);
    EXPECT_TRUE(options.listFiles);
    EXPECT_TRUE(options.cancelRestored);
    ASSERT_EQ(options.jobs.size(), 4u);
    EXPECT_EQ(options.jobs[0].kind, Job::Kind::get);
    EXPECT_EQ(options.jobs[0].name, "x.bin");
    EXPECT_EQ(options.jobs[1].source, scratch / "mine" / "a.txt");
    EXPECT_EQ(options.jobs[2].source, scratch / "mine" / "b.txt");
    EXPECT_EQ(options.jobs[3].kind, Job::Kind::send);
    EXPECT_EQ(options.jobs[3].source, scratch / "pc" / "one"); // a missing file fails when its turn comes
}

TEST_F(ViewerWindowsFilesTest, ASessionShowingThePCWithoutFilesEndsTheWork) {
    session->carries = false;
    auto files = make(ViewerWindowsFiles::jobs({{"--get", "report.txt"}}, false, false));
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> current = session;
    // Before the picture shows the session may still open its file channel.
    EXPECT_FALSE(loop().runUntil([&] { return files->tick(current, false); }, Platform::milliseconds(600)));
    ASSERT_TRUE(loop().runUntil([&] { return files->tick(current, true); }, Platform::seconds(5)));
    EXPECT_TRUE(has("files: the PC offers no file transfer in this session")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(files->succeeded());
}

TEST_F(ViewerWindowsFilesTest, AnotherSessionBeforeAnyFileWentTakesTheWork) {
    write(scratch / "pc" / "report.txt", "from the PC");
    auto files = make(ViewerWindowsFiles::jobs({{"--get", "report.txt"}}, false, false));
    auto first = std::make_shared<Testing::ScriptedWindowsSession>(); // carries no files
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> current = first;
    EXPECT_FALSE(loop().runUntil([&] { return files->tick(current, false); }, Platform::milliseconds(200)));
    EXPECT_TRUE(files->active());
    current = session;
    ASSERT_TRUE(loop().runUntil([&] { return files->tick(current, true); }, Platform::seconds(20)));
    EXPECT_TRUE(files->succeeded()) << ::testing::PrintToString(lines);
    EXPECT_LT(at("received report.txt into "), lines.size()) << ::testing::PrintToString(lines);
}

TEST_F(ViewerWindowsFilesTest, TheSessionGoingAwayInterruptsTheTransfer) {
    write(scratch / "pc" / "report.txt", std::string(64 * 1024, 'x'));
    auto files = make(ViewerWindowsFiles::jobs({{"--get", "report.txt"}, {"--get", "later.txt"}}, false, false));
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> current = session;
    // The PC never hears of it: the download stays requested.
    session->deliverToPC = false;
    ASSERT_FALSE(loop().runUntil([&] {
        files->tick(current, true);
        return false;
    }, Platform::milliseconds(300)));
    EXPECT_TRUE(files->tick(nullptr, false));
    EXPECT_TRUE(has("interrupted: report.txt; run the same command again to resume")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(files->succeeded());
    EXPECT_TRUE(files->done());
}

} // namespace
