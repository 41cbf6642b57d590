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

// The scripted PC, able to resume transfers once a test gives it a storage key.
struct ResumingPC : ::Testing::ScriptedWindowsSession {
    std::optional<std::string> fileStorage;
    bool supportsFileResume() const override { return fileStorage.has_value(); }
    std::optional<std::string> fileStorageKey() const override { return fileStorage; }
};

struct ClipboardFilesPanelTest : ::testing::Test {
    ::Testing::TempDir scratch{"clipboard-files"};
    std::shared_ptr<ResumingPC> pc = std::make_shared<ResumingPC>();
    std::shared_ptr<FileTransferEngine> pcEngine;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<Clipboard> fileManager; // another client that owns the clipboard as a file manager does
    std::shared_ptr<ClipboardPasteboard> pasteboard;
    bool enabled = true;
    // Off: the messages of that direction are lost, as on a link that stalled.
    bool pcHears = true, viewerHears = true;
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
        attachPC();
        pc->sendsToPC = [this](const Platform::Bytes& m) {
            toPC.push_back(std::string(m.begin(), m.end()));
            if (!pcHears) return true;
            std::weak_ptr<FileTransferEngine> engine = pcEngine;
            loop().post([engine, m, peer = viewerPeer] {
                if (auto e = engine.lock()) e->receive(m, peer);
            });
            return true;
        };
    }
    // The PC's engine meets the viewer, as it does on each connection.
    void attachPC() {
        pcEngine->attach(viewerPeer, [this](Platform::ByteView m) {
            if (!viewerHears) return;
            Platform::Bytes copy(m.begin(), m.end());
            loop().post([this, copy] { pc->deliverFromPC(copy); });
        });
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
    bool offered() const { return sentToPC("offer"); }
    bool sentToPC(const std::string& kind, std::size_t from = 0) const {
        for (std::size_t i = from; i < toPC.size(); ++i)
            if (toPC[i].find("\"" + kind + "\"") != std::string::npos) return true;
        return false;
    }
    // Every file below the folder, by its path relative to it.
    static std::vector<std::string> filesUnder(const fs::path& folder) {
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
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
        {"an image", "image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'i'), false},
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

TEST_F(ClipboardFilesPanelTest, ClosingMidTransferKeepsTheCheckpointForTheNextPanelsResume) {
    // A PC that resumes transfers: its checkpoints live under this key.
    const std::string key(64, 'a');
    pc->fileStorage = key;
    std::string big(600000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
    put(scratch.path() / "pc" / "big.bin", big);
    const fs::path intent = scratch.path() / "journals" / key / "intent.json";
    const fs::path folder = scratch.path() / "clipboard" / key;
    {
        auto panel = open();
        ASSERT_TRUE(ready(*panel));
        ASSERT_TRUE(panel->files->isDurable());
        panel->fetch("big.bin");
        ASSERT_TRUE(loop().runUntil([&] { return panel->files->checkpoint.get() && panel->files->checkpoint->manifest; }, seconds(10)));
        // The link stalls mid-way, and the panel is closed.
        pcHears = viewerHears = false;
        ASSERT_TRUE(panel->files->transferring.get());
        const auto sent = toPC.size();
        panel.reset();
        EXPECT_EQ(pc->fileUnbinds, 1);
        EXPECT_FALSE(sentToPC("cancel", sent)) << "a transfer with a saved checkpoint is kept, not cancelled";
    }
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    EXPECT_TRUE(fs::exists(intent));
    // Nothing but the engine's own partial file of that transfer in the files folder.
    for (const auto& f : filesUnder(folder)) EXPECT_TRUE(f.front() == '.' && f.ends_with(".partial")) << f;
    EXPECT_FALSE(fs::exists(folder / "big.bin"));

    // The next panel offers "전송 재개", and the PC, met again, sends the rest.
    pcHears = viewerHears = true;
    attachPC();
    auto next = open();
    ASSERT_TRUE(ready(*next));
    ASSERT_TRUE(progressIs(*next, "이전 전송이 있어요. 전송 재개를 눌러 주세요."));
    ASSERT_TRUE(next->canResume());
    next->resume();
    ASSERT_TRUE(progressIs(*next, "파일 수신·SHA-256 검증 완료")) << next->files->fileProgress.get();
    EXPECT_EQ(get(folder / "big.bin"), big);
    EXPECT_EQ(filesUnder(folder), std::vector<std::string>{"big.bin"});
    EXPECT_FALSE(fs::exists(intent));
}

TEST_F(ClipboardFilesPanelTest, ARemoteNameThatClimbsOutIsNeverWritten) {
    auto panel = open();
    ASSERT_TRUE(ready(*panel));
    // The PC answers by hand from here: a listing with a name that would leave the folder.
    pcHears = false;
    using Kaldrevian::FileManifest;
    using Kaldrevian::FileMessage;
    using Kaldrevian::RemoteFile;
    panel->refresh();
    ASSERT_TRUE(loop().runUntil([&] { return sentToPC("list"); }, seconds(5)));
    pc->deliverFromPC(FileMessage{FileMessage::Listing{{RemoteFile{"../../x", 5}, RemoteFile{"x", 5}}}}.encode());
    // The list leaves it out.
    ASSERT_TRUE(loop().runUntil([&] { return !panel->files->remoteFiles->empty(); }, seconds(5)));
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    ASSERT_EQ(panel->files->remoteFiles->size(), 1u);
    EXPECT_EQ(panel->files->remoteFiles->front().id, "x");
    // Fetching it anyway asks the PC for nothing.
    auto sent = toPC.size();
    panel->fetch("../../x");
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    EXPECT_FALSE(sentToPC("get", sent));
    EXPECT_FALSE(panel->files->transferring.get());
    // An answer to "x" under the climbing name is not taken either.
    sent = toPC.size();
    panel->fetch("x");
    ASSERT_TRUE(loop().runUntil([&] { return sentToPC("get", sent); }, seconds(5)));
    const FileManifest climbing{Platform::UUID::random(), "../../x", 5, std::string(64, 'e')};
    pc->deliverFromPC(FileMessage{FileMessage::Offer{climbing}}.encode());
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    ASSERT_TRUE(panel->files->checkpoint.get());
    EXPECT_FALSE(panel->files->checkpoint->manifest) << "the offer was not taken";
    EXPECT_TRUE(panel->files->transferring.get()) << "still waiting for the file asked for";
    // Its data goes nowhere.
    pc->deliverFromPC(FileMessage{FileMessage::Chunk{climbing.id, 0, Platform::toBytes("xxxxx")}}.encode());
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    panel->cancel();
    panel.reset();
    // Nothing named x anywhere: not beside the folder, not above it.
    for (const auto& f : filesUnder(scratch.path())) EXPECT_NE(fs::path(f).filename(), "x") << f;
}

} // namespace
} // namespace Kaldrevian::Interface
