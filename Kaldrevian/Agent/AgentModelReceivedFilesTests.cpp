// The received-files folder, the file session's handlers and photo paste
// against a live session on loopback. The engine records what reaches it
// (the transfer engine itself comes with the files subsystem); folders and
// links are real, in a scratch directory.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Files/FileMessage.h"
#include "Kaldrevian/Files/tests/FilesTestSupport.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An environment variable set for one test, restored after it.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> before;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) before = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (before) ::setenv(name.c_str(), before->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

class RecordingEngine : public FileTransferEngine {
public:
    using FileTransferEngine::FileTransferEngine;
    std::vector<std::pair<Bytes, std::string>> received;
    std::vector<std::string> owners;
    int cancels = 0, detaches = 0, closes = 0;
    Transmit attached;
    void attach(const std::string& owner, Transmit t) override {
        owners.push_back(owner);
        attached = t;
        FileTransferEngine::attach(owner, std::move(t));
    }
    void detach() override {
        ++detaches;
        FileTransferEngine::detach();
    }
    void receive(ByteView message, const std::string& owner) override {
        received.emplace_back(Bytes(message.begin(), message.end()), owner);
    }
    void cancel() override { ++cancels; }
    void close(std::function<void()> completion) override {
        ++closes;
        FileTransferEngine::close(std::move(completion));
    }
};

class ReceivedFilesTest : public Testing::AgentViewerHome {
protected:
    ::Testing::TempDir scratch{"received-files"};
    std::vector<std::shared_ptr<RecordingEngine>> engines;
    std::vector<std::string> panelMessages;
    std::optional<std::filesystem::path> panelAnswer;
    std::optional<std::filesystem::path> pasteTarget;
    std::shared_ptr<std::vector<Bytes>> viewerFiles = std::make_shared<std::vector<Bytes>>();

    void SetUp() override {
        AgentViewerHome::SetUp();
        std::filesystem::create_directory(scratch.path() / "inbox");
        std::filesystem::create_directory(scratch.path() / "other");
        std::filesystem::create_directory(scratch.path() / "finder");
        std::filesystem::create_directory_symlink(scratch.path() / "inbox", scratch.path() / "link");
    }
    bool recordEngines = true; // false: the product's own engines, journals in the scratch folder
    void makeReady() {
        model = makeModel();
        drain();
        model->environment.transferJournalRoot = scratch.path() / "journals";
        if (recordEngines) model->makeTransferEngine = [this](std::shared_ptr<SafeFileStore> store, bool temporary) {
            auto e = std::make_shared<RecordingEngine>(std::move(store), temporary);
            engines.push_back(e);
            return e;
        };
        model->folderPanel = [this](const std::string& message) {
            panelMessages.push_back(message);
            return panelAnswer;
        };
        model->sharing = true;
        model->setAllowClipboard(true);
    }
    void connect(bool filesOnly = false) {
        makeReady();
        ASSERT_TRUE(model->setFileRoot(scratch.path() / "inbox"));
        viewer.start(*model, true, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(loop().runUntil([&] { return !model->captureResumePeerID; }, seconds(10)));
        std::weak_ptr<std::vector<Bytes>> sink = viewerFiles;
        viewer.viewerPeer->onFile = [sink](const Bytes& b) {
            if (auto s = sink.lock()) s->push_back(b);
        };
        // The file channel is open both ways once a send of the host arrives.
        ASSERT_TRUE(loop().runUntil([&] { return viewer.hostPeer->sendFileData(Bytes{'{', '}'}); }, seconds(10)));
        ASSERT_TRUE(loop().runUntil([&] { return !viewerFiles->empty(); }, seconds(10)));
        viewerFiles->clear();
        model->input->enabled = true;
    }
    RecordingEngine& engine() { return static_cast<RecordingEngine&>(*model->fileEngine); }
    std::string owner() const { return hexDigest(Platform::Crypto::sha256(viewer.viewerIdentity.publicKey())); }
    static std::string refusal(const UUID& batch) {
        return std::string("\xFE") + batch.uuidString() +
               R"({"failure":{"_0":"Finder에서 저장할 폴더를 열고 다시 붙여넣으세요."}})";
    }
    bool viewerGot(size_t n) {
        return loop().runUntil([&] { return viewerFiles->size() >= n; }, seconds(5));
    }
    void sendFromViewer(const Bytes& frame) {
        ASSERT_TRUE(loop().runUntil([&] { return viewer.viewerPeer->sendFileData(frame); }, seconds(10)));
    }
    void photos(const UUID& batch, const Bytes& payload) {
        model->receiveFinderPhotos(batch, payload, owner(), model->filePump);
    }
    std::string offer(const std::string& name) {
        return R"({"offer":{"_0":{"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","name":")" + name +
               R"(","size":3,"sha256":")" + std::string(64, 'a') + R"("}}})";
    }
    std::string chunk() const {
        return R"({"chunk":{"_0":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","_1":0,"_2":"aGk="}})";
    }
};

TEST_F(ReceivedFilesTest, TheFolderPanel) {
    makeReady();
    model->fileProgress = std::string("earlier");
    const auto storedBefore = defaults->data("media.sharedFolder");
    const auto folderBefore = model->fileFolder.get();
    const auto engineBefore = model->fileEngine;
    // Cancelled: nothing changes.
    model->chooseReceivedFilesFolder();
    ASSERT_EQ(panelMessages, std::vector<std::string>{"iPhone·iPad에서 보낸 파일을 저장할 폴더를 선택하세요."});
    EXPECT_EQ(model->fileProgress.get(), "earlier");
    EXPECT_EQ(defaults->data("media.sharedFolder"), storedBefore);
    EXPECT_EQ(model->fileFolder.get(), folderBefore);
    EXPECT_EQ(model->fileEngine, engineBefore);
    // A link to a folder is refused, the last component is not followed.
    panelAnswer = scratch.path() / "link";
    model->chooseReceivedFilesFolder();
    EXPECT_EQ(model->fileProgress.get(), "폴더를 안전하게 열 수 없습니다.");
    EXPECT_EQ(model->fileEngine, engineBefore);
    EXPECT_EQ(defaults->data("media.sharedFolder"), storedBefore);
    // A real folder: bookmark and choice stored, the engine made over it.
    panelAnswer = scratch.path() / "other";
    model->chooseReceivedFilesFolder();
    ASSERT_TRUE(model->fileEngine);
    EXPECT_EQ(model->fileFolder.get(), (scratch.path() / "other").string());
    EXPECT_EQ(model->fileRoot, std::optional<std::string>((scratch.path() / "other").string()));
    ASSERT_TRUE(engine().store);
    EXPECT_EQ(engine().store->url, scratch.path() / "other");
    EXPECT_FALSE(engine().temporaryTransfer);
    auto stored = SharedFolderBookmark::decode(*defaults->data("media.sharedFolder"));
    EXPECT_EQ(stored.path, (scratch.path() / "other").string());
    EXPECT_EQ(defaults->boolean("media.sharedFolderInitialized"), std::optional<bool>(true));
}

TEST_F(ReceivedFilesTest, ChoosingDuringASessionAttachesTheNewEngine) {
    connect();
    auto& first = engine();
    panelAnswer = scratch.path() / "other";
    model->chooseReceivedFilesFolder();
    ASSERT_NE(&engine(), &first);
    EXPECT_EQ(first.cancels, 1);
    EXPECT_GE(first.detaches, 1);
    EXPECT_EQ(engine().owners, std::vector<std::string>{owner()});
    // The new engine takes the viewer's messages.
    sendFromViewer(bytes(R"({"list":{}})"));
    ASSERT_TRUE(loop().runUntil([&] { return !engine().received.empty(); }, seconds(5)));
    EXPECT_EQ(engine().received[0].second, owner());
    EXPECT_TRUE(first.received.empty());
}

TEST_F(ReceivedFilesTest, ClearingTheFolder) {
    connect();
    auto old = model->fileEngine;
    auto pump = model->filePump;
    defaults->setData("media.sharedFolder", Bytes{1});
    const auto pumpGeneration = pump->generation();
    model->clearReceivedFilesFolder();
    EXPECT_FALSE(model->allowFileRead.get());
    EXPECT_FALSE(model->allowFileWrite.get());
    EXPECT_EQ(defaults->boolean("media.allowRead"), std::optional<bool>(false));
    EXPECT_EQ(defaults->boolean("media.allowWrite"), std::optional<bool>(false));
    EXPECT_FALSE(model->fileEngine);
    EXPECT_EQ(static_cast<RecordingEngine&>(*old).cancels, 1);
    EXPECT_FALSE(model->filePump);
    EXPECT_NE(pump->generation(), pumpGeneration);
    EXPECT_FALSE(model->fileRoot);
    EXPECT_EQ(model->fileFolder.get(), "폴더 선택 안 됨");
    EXPECT_EQ(model->fileProgress.get(), "");
    EXPECT_FALSE(defaults->value("media.sharedFolder"));
    EXPECT_EQ(defaults->boolean("media.sharedFolderInitialized"), std::optional<bool>(true));
}

TEST_F(ReceivedFilesTest, TheStatusLine) {
    EXPECT_EQ(AgentModel::fileProgressText("a.png", 0.999), "a.png · 99%");
    EXPECT_EQ(AgentModel::fileProgressText("a.png", 0.5), "a.png · 50%");
    EXPECT_EQ(AgentModel::fileProgressText("a.png", std::numeric_limits<double>::quiet_NaN()), "a.png · 0%");
    EXPECT_EQ(AgentModel::fileProgressText("a.png", -1), "a.png · 0%");
    EXPECT_EQ(AgentModel::fileProgressText("a.png", 2), "a.png · 100%");
    EXPECT_EQ(AgentModel::fileProgressText("a.png", std::numeric_limits<double>::infinity()), "a.png · 100%");
    makeReady();
    ASSERT_TRUE(model->setFileRoot(scratch.path() / "inbox"));
    engine().onProgress("b.mov", 0.25);
    EXPECT_EQ(model->fileProgress.get(), "b.mov · 25%");
    engine().onFailure("디스크 공간이 부족합니다.", false);
    EXPECT_EQ(model->fileProgress.get(), "디스크 공간이 부족합니다.");
    // The peer's own words are shown after its name, never as the host's.
    engine().onFailure("disk full", true);
    EXPECT_EQ(model->fileProgress.get(), "Viewer: disk full");
    engine().onComplete(scratch.path() / "inbox" / "b.mov");
    EXPECT_EQ(model->fileProgress.get(), "b.mov 수신 검증 완료");
    // The callbacks hold the model weakly.
    auto progress = engine().onProgress;
    model.reset();
    progress("c", 0.1);
}

TEST_F(ReceivedFilesTest, SessionHandlers) {
    connect();
    // The media library: direct path, unlocked, whole-Mac reading allowed.
    ASSERT_TRUE(model->mediaHost);
    ASSERT_TRUE(loop().runUntil([&] { return viewer.hostPeer->selectedPath() == "Direct"; }, seconds(10)))
        << viewer.hostPeer->selectedPath();
    EXPECT_TRUE(model->mediaHost->authorized());
    lockState = 1;
    EXPECT_FALSE(model->mediaHost->authorized());
    lockState = 0;
    model->setAllowMacFileRead(false);
    EXPECT_FALSE(model->mediaHost->authorized());
    model->setAllowMacFileRead(true);
    model->endingSessionID = UUID::random();
    EXPECT_FALSE(model->mediaHost->authorized());
    model->endingSessionID.reset();
    EXPECT_TRUE(model->mediaHost->authorized());
    // A grant that lets the viewer see but not read files opens no library.
    model->activeCloudKey = std::string("viewer-key");
    SessionCapabilities grant;
    grant.view = true;
    model->cloudGrants["viewer-key"] = grant;
    EXPECT_FALSE(model->mediaHost->authorized());
    grant.fileRead = true;
    model->cloudGrants["viewer-key"] = grant;
    EXPECT_TRUE(model->mediaHost->authorized());
    model->activeCloudKey.reset();
    // A blocked pump detaches the engine and asks the owner to resume.
    const int detaches = engine().detaches;
    model->filePump->onBlocked();
    EXPECT_EQ(engine().detaches, detaches + 1);
    EXPECT_EQ(model->fileProgress.get(), "파일 전송 일시 중단 · Viewer에서 재개하세요.");
}

// The peer takes direct paths only: it hands the stack no relay server and
// closes on a relay candidate, so no live relayed path can be selected here.
// The test therefore drives the peer's own statistics entry point with the
// stack's last real report, its selected pair re-typed as relayed, and
// before that puts the peer's path back to the value it holds until a report
// names a direct pair.
TEST_F(ReceivedFilesTest, TheMediaLibraryIsServedOnlyOnADirectPath) {
    connect();
    auto peer = viewer.hostPeer;
    ASSERT_TRUE(loop().runUntil([&] { return peer->selectedPath() == "Direct"; }, seconds(10))) << peer->selectedPath();
    ASSERT_TRUE(model->mediaHost->authorized());
    peer->statistics().selectedPath = "Unknown";
    EXPECT_FALSE(model->mediaHost->authorized());
    peer->statistics().selectedPath = "Direct";
    ASSERT_TRUE(model->mediaHost->authorized());

    auto report = peer->lastStatisticsReport();
    auto pair = PeerStatistics::selectedPair(report);
    ASSERT_TRUE(pair && pair->local) << "the stack's report names its selected pair";
    const std::string localID = pair->local->id;
    for (auto& e : report.entries)
        if (e.id == localID) e.values["candidateType"] = std::string("relay");
    // The session's failure reaches the model as the connection passes it on.
    std::vector<std::string> failures;
    viewer.host->onFailure = [&](const std::string& text) {
        failures.push_back(text);
        viewer.connection->onFailure(text);
    };
    auto media = model->mediaHost;
    peer->applyStatisticsReport(report, 0, 0);
    EXPECT_TRUE(peer->closed());
    const std::string directOnly = "추천 모드는 직접 연결만 지원해요. 설정에서 대안 모드를 직접 선택해 다시 시도해 주세요.";
    ASSERT_TRUE(loop().runUntil([&] { return !failures.empty(); }, seconds(5)));
    EXPECT_EQ(failures, std::vector<std::string>{directOnly});
    ASSERT_TRUE(loop().runUntil([&] { return !model->session; }, seconds(5)));
    EXPECT_EQ(model->status.get(), directOnly);
    EXPECT_FALSE(media->authorized());
    EXPECT_FALSE(model->mediaHost);
}

TEST_F(ReceivedFilesTest, AFilesOnlySessionsFramesReachTheEngine) {
    connect(true);
    ASSERT_TRUE(model->session->filesOnly);
    EXPECT_FALSE(model->captureActive.get());
    sendFromViewer(bytes(R"({"list":{}})"));
    ASSERT_TRUE(loop().runUntil([&] { return !engine().received.empty(); }, seconds(5)));
    EXPECT_EQ(Platform::toString(engine().received[0].first), R"({"list":{}})");
}

TEST_F(ReceivedFilesTest, PhotoPasteOverTheChannel) {
    connect();
    // With no file-manager folder in front every begin is refused, byte for byte.
    const UUID batch = UUID::random();
    sendFromViewer(FileFrame::frame(Bytes{0x01}, batch));
    ASSERT_TRUE(viewerGot(1));
    EXPECT_EQ(Platform::toString((*viewerFiles)[0]), refusal(batch));
    EXPECT_FALSE(model->finderPhotoBatch);
    // A provider's folder opens a batch; its messages reach the temporary engine.
    model->pasteTargetProvider = [this] { return std::optional(scratch.path() / "finder"); };
    sendFromViewer(FileFrame::frame(Bytes{0x01}, batch));
    ASSERT_TRUE(loop().runUntil([&] { return model->finderPhotoBatch == batch; }, seconds(5)));
    auto receiver = std::static_pointer_cast<RecordingEngine>(model->finderPhotoReceiver);
    EXPECT_TRUE(receiver->temporaryTransfer);
    EXPECT_EQ(receiver->store->url, scratch.path() / "finder");
    EXPECT_FALSE(receiver->readAllowed());
    EXPECT_TRUE(receiver->writeAllowed());
    EXPECT_EQ(receiver->owners, std::vector<std::string>{owner()});
    sendFromViewer(FileFrame::frame(bytes(offer("a.png")), batch));
    ASSERT_TRUE(loop().runUntil([&] { return receiver->received.size() == 1; }, seconds(5)));
    EXPECT_EQ(Platform::toString(receiver->received[0].first), offer("a.png"));
    // The receiver's answers go back framed with the batch id.
    receiver->attached(bytes(R"({"ready":{}})"));
    ASSERT_TRUE(viewerGot(2));
    EXPECT_EQ(Platform::toString((*viewerFiles)[1]), "\xFE" + batch.uuidString() + R"({"ready":{}})");
    // A frame of exactly 37 bytes is the batch's end: an empty payload.
    sendFromViewer(FileFrame::frame({}, batch));
    ASSERT_TRUE(loop().runUntil([&] { return !model->finderPhotoBatch; }, seconds(5)));
    EXPECT_EQ(receiver->closes, 1);
    receiver->attached(bytes(R"({"ack":{}})")); // late sends after the end are dropped
    loop().runUntil([] { return false; }, milliseconds(200));
    EXPECT_EQ(viewerFiles->size(), 2u);
    // Bare messages still go to the session's engine.
    EXPECT_TRUE(engine().received.empty());
}

// The paste target from the desktop: the active X window names its
// application's bus name and its own object path, and the file manager
// (a stand-in of GNOME Files on a private session bus, none being installed
// here) tells that window's folder.
TEST_F(ReceivedFilesTest, PhotoPasteIntoTheFrontmostFileManagerWindow) {
    std::string why;
    auto xvfb = ::Testing::Xvfb::start(320, 240, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    auto bus = ::Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    ::Testing::FakeFileManager files(bus->address());
    ASSERT_TRUE(files.ok());
    const std::string windowPath = "/org/gnome/Nautilus/window/1";
    files.setWindows({{windowPath, {"file://" + (scratch.path() / "finder").string()}}});
    ::Testing::XDrawing x(xvfb->displayName());
    const auto window = x.createWindow(0, 0, 100, 100, 0xFFFFFF);
    x.setTextProperty(window, "_GTK_APPLICATION_ID", "org.gnome.Nautilus");
    x.setTextProperty(window, "_GTK_UNIQUE_BUS_NAME", files.uniqueName());
    x.setTextProperty(window, "_GTK_WINDOW_OBJECT_PATH", windowPath);
    const auto editor = x.createWindow(100, 0, 100, 100, 0x000000);
    connect();
    model->environment.fileManagerFolder = [display = xvfb->displayName(), address = bus->address()] {
        return frontmostFileManagerFolder(display, address);
    };
    const UUID batch = UUID::random();
    // Another application's window in front: refused.
    x.activate(editor);
    sendFromViewer(FileFrame::frame(Bytes{0x01}, batch));
    ASSERT_TRUE(viewerGot(1));
    EXPECT_EQ(Platform::toString((*viewerFiles)[0]), refusal(batch));
    EXPECT_FALSE(model->finderPhotoBatch);
    // The file manager's window in front: the batch opens over its folder.
    x.activate(window);
    sendFromViewer(FileFrame::frame(Bytes{0x01}, batch));
    ASSERT_TRUE(loop().runUntil([&] { return model->finderPhotoBatch == batch; }, seconds(5)));
    auto receiver = std::static_pointer_cast<RecordingEngine>(model->finderPhotoReceiver);
    EXPECT_EQ(receiver->store->url, scratch.path() / "finder");
    EXPECT_EQ(viewerFiles->size(), 1u);
}

TEST_F(ReceivedFilesTest, PhotoPasteRules) {
    connect();
    model->pasteTargetProvider = [this] { return std::optional(scratch.path() / "finder"); };
    const UUID batch = UUID::random(), other = UUID::random();
    size_t replies = 0;
    auto refused = [&](const UUID& id) {
        if (!viewerGot(++replies)) return false;
        return Platform::toString(viewerFiles->back()) == refusal(id);
    };
    auto begin = [&] {
        photos(batch, Bytes{0x01});
        return model->finderPhotoBatch == batch;
    };
    ASSERT_TRUE(begin());
    auto receiver = std::static_pointer_cast<RecordingEngine>(model->finderPhotoReceiver);
    // A second begin is refused; the running batch goes on.
    photos(other, Bytes{0x01});
    EXPECT_TRUE(refused(other));
    EXPECT_EQ(model->finderPhotoBatch, batch);
    // An invalid manifest is refused before it reaches the receiver.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3), std::string(241, 'n')}) {
        std::string json = offer("N");
        json.replace(json.find("\"N\""), 3, Platform::toString(Platform::Json::writeBytes(Platform::Json::Value(name))));
        photos(batch, bytes(json));
        EXPECT_TRUE(refused(batch)) << name;
    }
    EXPECT_TRUE(receiver->received.empty());
    // A chunk of another batch is refused; this batch is unaffected.
    photos(other, bytes(chunk()));
    EXPECT_TRUE(refused(other));
    photos(batch, bytes(chunk()));
    EXPECT_EQ(receiver->received.size(), 1u);
    // Other cases and undecodable payloads are ignored silently.
    photos(batch, bytes(R"({"failure":{"_0":"x"}})"));
    photos(batch, bytes(R"({"ready":{"_0":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","_1":0}})"));
    photos(batch, bytes("not json"));
    loop().runUntil([] { return false; }, milliseconds(200));
    EXPECT_EQ(viewerFiles->size(), replies);
    EXPECT_EQ(receiver->received.size(), 1u);
    // An end for another batch changes nothing.
    photos(other, {});
    EXPECT_EQ(model->finderPhotoBatch, batch);

    // Each gate refuses and discards the running batch.
    struct Row {
        const char* name;
        std::function<void()> change, undo;
    } rows[] = {
        {"file writing off", [&] { model->setAllowFileWrite(false); }, [&] { model->setAllowFileWrite(true); }},
        {"clipboard off", [&] { model->setAllowClipboard(false); }, [&] { model->setAllowClipboard(true); }},
        {"input off", [&] { model->input->enabled = false; }, [&] { model->input->enabled = true; }},
        {"locked", [&] { lockState = 1; }, [&] { lockState = 0; }},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(model->finderPhotoBatch || begin()) << row.name;
        auto running = std::static_pointer_cast<RecordingEngine>(model->finderPhotoReceiver);
        row.change();
        photos(batch, bytes(chunk()));
        EXPECT_TRUE(refused(batch)) << row.name;
        EXPECT_FALSE(model->finderPhotoBatch) << row.name;
        EXPECT_EQ(running->closes, 1) << row.name;
        row.undo();
    }
    // A target that is a link to a folder does not open.
    model->pasteTargetProvider = [this] { return std::optional(scratch.path() / "link"); };
    photos(batch, Bytes{0x01});
    EXPECT_TRUE(refused(batch));
    EXPECT_FALSE(model->finderPhotoBatch);
}

// The session's own engine: a viewer's bare offer, chunk and finish put the
// file into the received-files folder, and the host tells of it.
TEST_F(ReceivedFilesTest, AViewersFileLandsInTheReceivedFilesFolder) {
    recordEngines = false;
    std::vector<AgentModel::FileEvent> events;
    connect();
    model->onFileEvent = [&](const AgentModel::FileEvent& e) { events.push_back(e); };
    const std::string id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    const std::string content = "hi!";
    sendFromViewer(bytes(R"({"offer":{"_0":{"id":")" + id + R"(","name":"note.txt","size":3,"sha256":")" +
                         Platform::hexString(Platform::Crypto::sha256(Platform::view(content))) + R"("}}})"));
    ASSERT_TRUE(viewerGot(1));
    EXPECT_EQ(Platform::toString((*viewerFiles)[0]), R"({"ready":{"_0":")" + id + R"(","_1":0}})");
    sendFromViewer(bytes(R"({"chunk":{"_0":")" + id + R"(","_1":0,"_2":"aGkh"}})"));
    ASSERT_TRUE(viewerGot(2));
    EXPECT_EQ(Platform::toString((*viewerFiles)[1]), R"({"ack":{"_0":")" + id + R"(","_1":3}})");
    sendFromViewer(bytes(R"({"finish":{"_0":")" + id + R"("}})"));
    ASSERT_TRUE(viewerGot(3));
    EXPECT_EQ(Platform::toString((*viewerFiles)[2]), R"({"complete":{"_0":")" + id + R"("}})");
    ASSERT_TRUE(loop().runUntil([&] { return !events.empty() && events.back().kind == AgentModel::FileEvent::Kind::received; },
                                seconds(5)));
    EXPECT_EQ(Testing::get(scratch.path() / "inbox" / "note.txt"), content);
    EXPECT_EQ(events.back().name, "note.txt");
    EXPECT_EQ(events.back().bytes, 3);
    EXPECT_EQ(events.back().folder, scratch.path() / "inbox");
    EXPECT_EQ(model->fileProgress.get(), "note.txt 수신 검증 완료");
}

// Pasted photos never go into a hidden folder or one the desktop reads its
// settings or autostart entries from, however the path is spelled.
TEST_F(ReceivedFilesTest, PhotoPasteIntoHiddenOrConfigurationFoldersIsRefused) {
    recordEngines = false;
    const auto root = scratch.path();
    for (const char* folder : {".hidden", "visible/.dots/inner", "config/autostart", "data", "state", "host-state/sub", "plain"})
        std::filesystem::create_directories(root / folder);
    std::filesystem::create_directory_symlink(root / "config" / "autostart", root / "innocent");
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
    ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
    ScopedEnv state("XDG_STATE_HOME", (root / "state").string());
    std::vector<AgentModel::FileEvent> events;
    connect();
    model->environment.stateFolder = root / "host-state";
    model->onFileEvent = [&](const AgentModel::FileEvent& e) { events.push_back(e); };
    const std::filesystem::path refusedTargets[] = {
        root / ".hidden", root / "visible" / ".dots" / "inner", root / "config" / "autostart", root / "config",
        root / "innocent", root / "plain" / ".." / "config" / "autostart", root / "data", root / "state",
        root / "host-state" / "sub",
    };
    size_t replies = 0;
    for (const auto& target : refusedTargets) {
        model->pasteTargetProvider = [target] { return std::optional(target); };
        const UUID batch = UUID::random();
        sendFromViewer(FileFrame::frame(Bytes{0x01}, batch));
        ASSERT_TRUE(viewerGot(++replies)) << target;
        EXPECT_EQ(Platform::toString(viewerFiles->back()), refusal(batch)) << target;
        EXPECT_FALSE(model->finderPhotoBatch) << target;
        sendFromViewer(FileFrame::frame(bytes(offer("a.png")), batch));
        ASSERT_TRUE(viewerGot(++replies)) << target;
        EXPECT_EQ(Platform::toString(viewerFiles->back()), refusal(batch)) << target;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target))
            EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
    EXPECT_TRUE(events.empty());
    // A plain folder takes the batch, and the host tells where it goes.
    model->pasteTargetProvider = [&] { return std::optional(root / "plain"); };
    const UUID batch = UUID::random();
    sendFromViewer(FileFrame::frame(Bytes{0x01}, batch));
    ASSERT_TRUE(loop().runUntil([&] { return model->finderPhotoBatch == batch; }, seconds(5)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, AgentModel::FileEvent::Kind::photoPaste);
    EXPECT_EQ(events[0].folder, root / "plain");
}

} // namespace
} // namespace Kaldrevian
