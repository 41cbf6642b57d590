// The copy-paste panel's rules over the scripted PC session's file part and a
// real transfer object, with the PC's end a real file-transfer engine in this
// process and the clipboard a private X server's.
#include "Kaldrevian/Interface/ClipboardFilesPanel.h"

#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/X11/Clipboard.h"
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"
#include "testing/ScriptedWindowsSession.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;
using Platform::seconds;
using Platform::MainActor::loop;
using Platform::X11::Clipboard;
using Platform::X11::ClipboardPasteboard;

void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ClipboardFilesPanelTest : ::testing::Test {
    ::Testing::TempDir scratch{"clipboard-files"};
    std::shared_ptr<::Testing::ScriptedWindowsSession> pc = std::make_shared<::Testing::ScriptedWindowsSession>();
    std::shared_ptr<FileTransferEngine> pcEngine;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<Clipboard> fileManager; // another client that owns the clipboard as a file manager does
    std::shared_ptr<ClipboardPasteboard> pasteboard;
    bool enabled = true;
    int dismissed = 0;
    std::vector<std::string> toPC;
    const std::string viewerPeer = std::string(64, 'c');

    void SetUp() override {
        std::string why;
        xvfb = ::Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        fileManager = Clipboard::open(xvfb->displayName(), {});
        pasteboard = ClipboardPasteboard::open(xvfb->displayName());
        ASSERT_TRUE(fileManager && pasteboard);
        for (const char* folder : {"pc", "pc-journals", "desktop"}) fs::create_directory(scratch.path() / folder);
        pc->transferFiles = pc->readFiles = pc->writeFiles = pc->clipboard = true;
        pc->pcKey = Platform::Bytes(32, 9);
        pcEngine = std::make_shared<FileTransferEngine>(SafeFileStore::open(scratch.path() / "pc"), false,
                                                        scratch.path() / "pc-journals", FileEngineExecutor::mainActor());
        pcEngine->setPermissions(true, true);
        pcEngine->attach(viewerPeer, [this](Platform::ByteView m) {
            Platform::Bytes copy(m.begin(), m.end());
            loop().post([this, copy] { pc->deliverFromPC(copy); });
        });
        pc->sendsToPC = [this](const Platform::Bytes& m) {
            toPC.push_back(std::string(m.begin(), m.end()));
            std::weak_ptr<FileTransferEngine> engine = pcEngine;
            loop().post([engine, m, peer = viewerPeer] {
                if (auto e = engine.lock()) e->receive(m, peer);
            });
            return true;
        };
    }
    void TearDown() override {
        pcEngine.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        loop().drain();
    }
    std::unique_ptr<ClipboardFilesPanelModel> open() {
        ClipboardFilesPanelModel::Options o;
        o.enabled = [this] { return enabled; };
        o.pasteboard = pasteboard;
        o.dismiss = [this] { ++dismissed; };
        o.filesFolder = scratch.path() / "clipboard";
        o.journalFolder = scratch.path() / "journals";
        o.executor = FileEngineExecutor::mainActor();
        std::shared_ptr<WindowsTransferConnection> connection(pc, &pc->transferConnection());
        auto panel = std::make_unique<ClipboardFilesPanelModel>(connection, std::move(o));
        panel->update();
        return panel;
    }
    bool ready(ClipboardFilesPanelModel& panel) {
        return loop().runUntil([&] { return panel.files->hasEngine() || panel.files->preparationFailed(); }, seconds(10)) &&
               panel.files->hasEngine();
    }
    // The file manager's clipboard, in place once its owner answers its own read.
    void copyInFileManager(const std::string& target, const std::string& bytes) {
        fileManager->setContent({{target, bytes}});
        ASSERT_EQ(fileManager->readTarget(target, std::chrono::seconds(2)), bytes);
    }
    bool progressIs(ClipboardFilesPanelModel& panel, const std::string& text) {
        return loop().runUntil([&] { return panel.files->fileProgress.get() == text; }, seconds(20));
    }
    bool offered() const {
        for (const auto& m : toPC)
            if (m.find("\"offer\"") != std::string::npos) return true;
        return false;
    }
};

TEST_F(ClipboardFilesPanelTest, PastingSendsExactlyOneLocalFile) {
    put(scratch.path() / "desktop" / "사진.png", std::string(30000, 'p'));
    put(scratch.path() / "desktop" / "two.txt", "2");
    const std::string one = ClipboardPasteboard::fileURL(scratch.path() / "desktop" / "사진.png");
    const std::string two = ClipboardPasteboard::fileURL(scratch.path() / "desktop" / "two.txt");
    struct Row {
        const char* clipboard;
        std::string target, bytes;
        bool sent;
    };
    const std::vector<Row> rows{
        {"two files", "text/uri-list", one + "\r\n" + two + "\r\n", false},
        {"plain text", "UTF8_STRING", one, false},
        {"nothing", "text/uri-list", "", false},
        {"one local file", "text/uri-list", one + "\r\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clipboard);
        toPC.clear();
        auto panel = open();
        ASSERT_TRUE(ready(*panel));
        EXPECT_EQ(dismissed, 0);
        ASSERT_TRUE(panel->canPaste());
        copyInFileManager(row.target, row.bytes);
        panel->paste();
        EXPECT_EQ(panel->pasteError.get(), !row.sent);
        if (row.sent) {
            ASSERT_TRUE(progressIs(*panel, "파일 전송 완료"));
            EXPECT_EQ(get(scratch.path() / "pc" / "사진.png"), std::string(30000, 'p'));
        } else {
            loop().runUntil([] { return false; }, Platform::milliseconds(100));
            EXPECT_FALSE(offered());
        }
    }
    EXPECT_EQ(std::string(ClipboardFilesPanelModel::hintText), "사진이나 파일 하나를 복사한 뒤 다시 붙여넣어 주세요.");
    EXPECT_EQ(std::string(ClipboardFilesPanelModel::titleText), "파일 복사·붙여넣기");
}

TEST_F(ClipboardFilesPanelTest, ReadingWithoutWritingFetchesAndCopiesTheReceivedFile) {
    put(scratch.path() / "pc" / "report.pdf", std::string(20000, 'r'));
    pc->writeFiles = false;
    auto panel = open();
    ASSERT_TRUE(ready(*panel));
    EXPECT_FALSE(panel->canPaste());
    EXPECT_TRUE(panel->canRefresh());
    ASSERT_TRUE(loop().runUntil([&] { return !panel->files->remoteFiles.get().empty(); }, seconds(10)));
    EXPECT_EQ(panel->files->remoteFiles.get().front().id, "report.pdf");
    EXPECT_TRUE(panel->canFetch());
    EXPECT_FALSE(panel->canCopyReceived());
    panel->fetch("report.pdf");
    ASSERT_TRUE(loop().runUntil([&] { return panel->files->transferring.get() || panel->files->receivedFile.get(); }, seconds(10)));
    ASSERT_TRUE(progressIs(*panel, "파일 수신·SHA-256 검증 완료"));
    ASSERT_TRUE(panel->canCopyReceived());
    const fs::path received = *panel->files->receivedFile.get();
    // The received file sits in the clipboard folder, one component below the PC's own folder.
    EXPECT_EQ(received.filename(), "report.pdf");
    EXPECT_EQ(received.parent_path().parent_path(), scratch.path() / "clipboard");
    EXPECT_EQ(get(received), std::string(20000, 'r'));
    panel->copyReceived();
    std::vector<fs::path> onClipboard;
    for (int i = 0; i < 100 && onClipboard.empty(); ++i) {
        auto reader = ClipboardPasteboard::open(xvfb->displayName());
        onClipboard = reader->fileURLs();
        if (onClipboard.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(onClipboard, std::vector<fs::path>{received});
    EXPECT_EQ(fileManager->readTarget("text/uri-list", std::chrono::seconds(2)), ClipboardPasteboard::fileURL(received) + "\r\n");
}

TEST_F(ClipboardFilesPanelTest, WhileATransferRunsNothingElseStarts) {
    put(scratch.path() / "pc" / "big.bin", std::string(4 << 20, 'b'));
    put(scratch.path() / "desktop" / "one.txt", "1");
    auto panel = open();
    ASSERT_TRUE(ready(*panel));
    copyInFileManager("text/uri-list", ClipboardPasteboard::fileURL(scratch.path() / "desktop" / "one.txt"));
    panel->fetch("big.bin");
    ASSERT_TRUE(loop().runUntil([&] { return panel->files->transferring.get(); }, seconds(10)));
    EXPECT_FALSE(panel->canPaste());
    EXPECT_FALSE(panel->canFetch());
    EXPECT_TRUE(panel->canCancel());
    const auto sent = toPC.size();
    panel->paste();
    EXPECT_FALSE(panel->pasteError.get());
    EXPECT_FALSE(offered());
    EXPECT_GE(toPC.size(), sent);
    // Availability lost: the panel closes itself, and cancelling stays possible until then.
    pc->clipboard = false;
    EXPECT_TRUE(panel->canCancel());
    EXPECT_FALSE(panel->canResume());
    panel->update();
    EXPECT_EQ(dismissed, 1);
    // This session keeps no checkpoint, so the disappearance cancels the transfer before it unbinds.
    auto files = panel->files;
    std::vector<std::string> texts;
    auto watch = files->changes.observe([&] { texts.push_back(files->fileProgress.get()); });
    panel.reset();
    EXPECT_EQ(pc->fileUnbinds, 1);
    EXPECT_FALSE(pc->fileBinding);
    EXPECT_FALSE(files->transferring.get());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "전송 취소"), texts.end());
}

TEST_F(ClipboardFilesPanelTest, TheKeyedTaskAndTheDisappearances) {
    // Opened without clipboard rights: the first task closes it, nothing is bound.
    pc->clipboard = false;
    {
        auto panel = open();
        EXPECT_EQ(dismissed, 1);
        EXPECT_EQ(pc->fileBinds, 0);
        EXPECT_FALSE(panel->isAvailable());
    }
    // With the switch off the session is not asked, and the panel closes too.
    pc->clipboard = true;
    enabled = false;
    dismissed = 0;
    open();
    EXPECT_EQ(dismissed, 1);
    enabled = true;
    dismissed = 0;
    auto panel = open();
    ASSERT_TRUE(ready(*panel));
    EXPECT_EQ(pc->fileBinds, 1);
    // A permission change at the PC changes the key: bound and listed again.
    put(scratch.path() / "pc" / "later.txt", "l");
    pc->permissionsGeneration = 1;
    panel->update();
    EXPECT_EQ(dismissed, 0);
    ASSERT_TRUE(loop().runUntil([&] { return pc->fileBinds == 2; }, seconds(10)));
    ASSERT_TRUE(loop().runUntil([&] { return !panel->files->remoteFiles.get().empty(); }, seconds(10)));
    // An unchanged key runs nothing again.
    panel->update();
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    EXPECT_EQ(pc->fileBinds, 2);
    // Turning the switch off while open closes the panel; its disappearance unbinds.
    enabled = false;
    panel->update();
    EXPECT_EQ(dismissed, 1);
    const int unbinds = pc->fileUnbinds;
    panel.reset();
    EXPECT_EQ(pc->fileUnbinds, unbinds + 1);
}

} // namespace
} // namespace Kaldrevian::Interface
