// The copy-paste panel over the viewer of a Mac host: a scripted host on
// loopback with real WebRTC peers, whose file channel is served by a
// file-transfer engine and pump attached as the host's agent attaches them;
// the clipboard is a private X server's.
#include "Kaldrevian/Interface/ClipboardFilesPanel.h"

#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Platform/X11/Clipboard.h"
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;
using CM = ControlMessage;
using Platform::X11::Clipboard;
using Platform::X11::ClipboardPasteboard;

// Puts three parties on one machine: the viewer under test, a host whose file channel is answered
// by a real engine, and a second clipboard client acting as the file manager. A test calls ready()
// and serveFiles() before openPanel(), because the panel's first update needs the rights in place
// and asks for a listing.
class ClipboardFilesPanelMacHost : public ViewerTesting::HostSessionHarness {
protected:
    ClipboardFilesPanelMacHost() : HostSessionHarness(false) {}
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<Clipboard> fileManager;
    std::shared_ptr<ClipboardPasteboard> pasteboard;
    std::shared_ptr<FileTransferEngine> hostEngine;
    std::shared_ptr<FileChannelPump> hostPump;
    int dismissed = 0;

    void SetUp() override {
        HostSessionHarness::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        // Two separate clients of the same display, so a copied file has to cross the X server in
        // both directions instead of being handed over within one object.
        fileManager = Clipboard::open(xvfb->displayName(), {});
        pasteboard = ClipboardPasteboard::open(xvfb->displayName());
        ASSERT_TRUE(fileManager && pasteboard);
        // Only the host's folders and the source folder are made here; "clipboard" and "journals",
        // which openPanel() names, are not.
        for (const char* folder : {"host", "host-journals", "desktop"}) fs::create_directory(tmp / folder);
    }
    void TearDown() override {
        // The handler comes off the peer before the pump and engine are released, and the base
        // harness goes last because host belongs to it. The null checks cover a setup that stopped
        // early.
        if (host && host->peer()) host->peer()->onFile = nullptr;
        hostPump.reset();
        hostEngine.reset();
        HostSessionHarness::TearDown();
    }
    // The temporary stream closes at the end of the statement, so the content is on disk when
    // put() returns.
    static void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void ready(bool clipboard) {
        auto r = ViewerTesting::readyRecord(UUID::random());
        // The fourth value is the clipboard right, the one a test varies; the others stay fixed,
        // so ready(false) withdraws the clipboard alone.
        r.capabilities = SessionCapabilities{true, true, false, clipboard, true, true};
        ASSERT_TRUE(host->send(CM{CM::Ready{r}}));
        ASSERT_TRUE(settle([&] { return viewer->fileCapabilities->clipboard == clipboard && viewer->geometry; }, 10));
    }
    // The host's end of the file channel.
    void serveFiles() {
        hostEngine = std::make_shared<FileTransferEngine>(SafeFileStore::open(tmp / "host"), false, tmp / "host-journals",
                                                          FileEngineExecutor::mainActor());
        hostEngine->setPermissions(true, true);
        hostPump = std::make_shared<FileChannelPump>(std::weak_ptr<NativePeer>(host->peer()));
        const std::string owner(64, 'e');
        // Both callbacks hold weak pointers, so neither the engine nor the peer keeps the other
        // side alive, and a message arriving after the resets in TearDown is dropped.
        std::weak_ptr<FileChannelPump> pump = hostPump;
        hostEngine->attach(owner, [pump](ByteView m) {
            if (auto p = pump.lock()) p->enqueue(m);
        });
        std::weak_ptr<FileTransferEngine> engine = hostEngine;
        host->peer()->onFile = [engine, owner](const Bytes& data) {
            if (auto e = engine.lock()) e->receive(data, owner);
        };
    }
    std::unique_ptr<ClipboardFilesPanelModel> openPanel() {
        ClipboardFilesPanelModel::Options o;
        std::weak_ptr<MacAssistanceViewer> weak = viewer;
        o.enabled = [weak] {
            auto v = weak.lock();
            return v && v->filePasteOn();
        };
        o.pasteboard = pasteboard;
        o.dismiss = [this] { ++dismissed; };
        o.filesFolder = tmp / "clipboard";
        o.journalFolder = tmp / "journals";
        o.executor = FileEngineExecutor::mainActor();
        auto panel = std::make_unique<ClipboardFilesPanelModel>(std::static_pointer_cast<WindowsTransferConnection>(viewer), std::move(o));
        // Stands in for the panel being shown. If the switch or a right were missing at this
        // point, the model would close at once and dismissed would be 1.
        panel->update();
        return panel;
    }
    bool progressIs(ClipboardFilesPanelModel& panel, const std::string& text) {
        // The match is on the exact text. Sending and receiving end with different texts, so the
        // wait for a fetch cannot be met by the text left from an earlier paste.
        return settle([&] { return panel.files->fileProgress.get() == text; }, 30);
    }
};

TEST_F(ClipboardFilesPanelMacHost, PastesToTheMacFetchesFromItAndClosesWhenTheClipboardGoes) {
    reachByAccount();
    ASSERT_TRUE(settle([&] { return open(viewer->currentPeer(), "file-transfer") && open(host->peer(), "file-transfer"); }, 20));
    defaults.set("viewer.labs.filePaste", Platform::Json::Value(true));
    ready(true);
    serveFiles();
    std::string report(70000, '\0');
    // The bytes run 0, 7, 14 and so on, wrapping from 252 at i = 36 to 6 at i = 37, and repeat
    // only every 253 bytes, so a lost or shifted piece shows up in the comparison.
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = char(i * 7 % 253);
    put(tmp / "host" / "report.pdf", report);
    put(tmp / "desktop" / "사진.png", std::string(50000, 'p'));

    auto panel = openPanel();
    EXPECT_EQ(dismissed, 0);
    // Either outcome ends the wait, so a failed preparation is reported by the next assertion
    // without using up the ten seconds.
    ASSERT_TRUE(settle([&] { return panel->files->hasEngine() || panel->files->preparationFailed(); }, 10));
    ASSERT_TRUE(panel->files->hasEngine());
    // The first task lists the Mac's files.
    ASSERT_TRUE(settle([&] { return !panel->files->remoteFiles->empty(); }, 20));
    EXPECT_EQ(panel->files->remoteFiles->front().id, "report.pdf");

    // One file copied in the file manager reaches the Mac.
    const std::string url = ClipboardPasteboard::fileURL(tmp / "desktop" / "사진.png") + "\r\n";
    fileManager->setContent({{"text/uri-list", url}});
    // Reading the content back proves the file manager owns the clipboard before the panel looks
    // at it.
    ASSERT_EQ(fileManager->readTarget("text/uri-list", std::chrono::seconds(2)), url);
    ASSERT_TRUE(panel->canPaste());
    panel->paste();
    // Tells only that exactly one file was found and handed on; the transfer itself is judged by
    // the progress text.
    EXPECT_FALSE(panel->pasteError.get());
    ASSERT_TRUE(progressIs(*panel, "파일 전송 완료")) << panel->files->fileProgress.get();
    EXPECT_EQ(get(tmp / "host" / "사진.png"), std::string(50000, 'p'));

    // The Mac's file fetched, then offered to the file manager.
    ASSERT_TRUE(panel->canFetch());
    panel->fetch("report.pdf");
    ASSERT_TRUE(progressIs(*panel, "파일 수신·SHA-256 검증 완료")) << panel->files->fileProgress.get();
    ASSERT_TRUE(panel->files->receivedFile.get());
    const fs::path received = *panel->files->receivedFile.get();
    // The file lies one folder below "clipboard", hence the two steps up.
    EXPECT_EQ(received.parent_path().parent_path(), tmp / "clipboard");
    EXPECT_EQ(get(received), report);
    panel->copyReceived();
    // The file manager reads it once the clipboard has changed hands.
    const std::string offered = ClipboardPasteboard::fileURL(received) + "\r\n";
    std::optional<std::string> read;
    // read starts empty, so the loop runs at least once; it pauses 20 ms after each miss and gives
    // up after 100 tries, leaving the last value for the check below.
    for (int i = 0; i < 100 && read != offered; ++i) {
        read = fileManager->readTarget("text/uri-list", std::chrono::seconds(2));
        if (read != offered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read, offered);

    // The Mac withdraws its clipboard: the panel closes itself and unbinds as it goes.
    ready(false);
    // Nothing observes the viewer on the model's behalf in this fixture, so the change takes
    // effect only through this call.
    panel->update();
    EXPECT_EQ(dismissed, 1);
    // Destroying the model runs disappear(), which releases the binding checked next; the
    // dismissal alone leaves it in place.
    panel.reset();
    EXPECT_FALSE(viewer->fileBinding);
}

} // namespace
} // namespace Kaldrevian::Interface
