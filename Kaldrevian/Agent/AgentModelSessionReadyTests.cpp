// The ready record as a viewer peer on loopback receives it: a host and a
// viewer session with real WebRTC peers, the model's capture state, geometry
// and displays set by the test (capture itself is not started: the capture
// check is left unproven, so the session's capture attempt stops at once).
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Platform/Core/Json.h"

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;
using State = NativePeer::State;

class SessionReadyTest : public Testing::AgentViewerHome {
protected:
    bool rebootRecovery = true;
    void connect(bool filesOnly = false) {
        plistValues.set("ZorvikRebootRecoveryEnabled", Platform::Json::Value(rebootRecovery));
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model, true, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
        ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "● Phone 연결됨"; }, seconds(5)));
        // The accessibility grant of the executor (XTEST itself is not needed here).
        model->input->services.inputAccess = [] { return true; };
    }
    // What a live capture of display 5 publishes.
    void live() {
        model->captureSelectionPending = false;
        model->availableDisplays = {RemoteDisplay{5, "Built-in", 2560, 1440}, RemoteDisplay{9, "Side", 1920, 1080}};
        DisplayGeometry g;
        g.epoch = UUID::random();
        g.displayID = 5;
        g.logicalWidth = 1280;
        g.logicalHeight = 720;
        g.pixelWidth = 2560;
        g.pixelHeight = 1440;
        model->geometry = g;
        model->captureActive = true;
    }
    size_t count() const { return viewer.messages("ready").size(); }
    // A refresh also queues the audio switch on the capture chain, whose end
    // sends the record again: wait until the chain has passed it, then until a
    // marker sent after it on the same ordered channel is in, so that record
    // has arrived too (a loaded machine outlasts any fixed wait).
    //
    // live() sets a geometry without a running capture, so the peer's first
    // quality decision, whenever its statistics bring it, sizes the capture
    // and resends the record with that size: the decision in force is applied
    // here first, on the same chain.
    void settle() {
        model->applyQualityToStream(model->decisionInForce(), viewer.hostPeer);
        auto passed = std::make_shared<bool>(false);
        model->chainCaptureOperation([passed](std::shared_ptr<AgentModel>) -> Platform::Task<void> {
            *passed = true;
            co_return;
        });
        ASSERT_TRUE(loop().runUntil([passed] { return *passed; }, Platform::seconds(10)));
        const std::string marker = "settled " + UUID::random().uuidString();
        ASSERT_TRUE(viewer.hostPeer->sendControl(
            ControlMessage{ControlMessage::ClipboardText{viewer.sessionID, marker}}, "control-reliable"));
        ASSERT_TRUE(loop().runUntil(
            [&] {
                for (const auto& r : viewer.messages("clipboardText"))
                    if (auto t = r.message.get<ControlMessage::ClipboardText>(); t && t->_1 == marker) return true;
                return false;
            },
            Platform::seconds(10)));
    }
    // Refreshes and returns the record of this refresh (its geometry epoch is
    // new, so records of earlier refreshes still in flight are told apart);
    // none when it did not come within 3 s.
    std::optional<SessionReady> refresh(std::optional<std::uint32_t> rejected = std::nullopt) {
        model->refreshSessionPermissions(rejected);
        if (!model->geometry) return std::nullopt;
        const UUID epoch = model->geometry->epoch;
        std::optional<SessionReady> found;
        loop().runUntil(
            [&] {
                for (const auto& r : viewer.messages("ready"))
                    if (auto m = r.message.get<ControlMessage::Ready>(); m && m->_0.geometry.epoch == epoch) found = m->_0;
                return found.has_value();
            },
            seconds(3));
        return found;
    }
    void grant(SessionCapabilities g) {
        model->activeCloudKey = std::string("viewer-key");
        model->cloudGrants["viewer-key"] = g;
    }
};

TEST_F(SessionReadyTest, TheViewerReceivesTheRecord) {
    connect();
    live();
    const auto first = refresh();
    ASSERT_TRUE(first);
    ASSERT_EQ(count(), 1u);
    const auto r = viewer.messages("ready").back();
    EXPECT_EQ(r.channel, "control-reliable");
    // The wire form, keys as the viewer reads them.
    const auto json = Platform::Json::parse(r.message.encode());
    static const Platform::Json::Value none;
    auto at = [](const Platform::Json::Value& v, const char* key) -> const Platform::Json::Value& {
        const auto* found = v.isObject() ? v.find(key) : nullptr;
        return found ? *found : none;
    };
    const auto& body = at(at(json, "ready"), "_0");
    ASSERT_TRUE(body.isObject()) << Platform::toString(r.message.encode());
    for (const char* key : {"supportsSessionEnd", "supportsGamepad", "supportsImmediateClicks", "supportsMiddleMouse",
                            "supportsInputSourceToggle", "supportsDisplayFit", "supportsVideoTiming",
                            "supportsLowLatencyQuality", "supportsExperimentalLatency", "supportsExperimentalPerformance",
                            "supportsMediaLibrary", "supportsCurtain", "supportsExistingDesktopFit",
                            "supportsDisplayFitRequestID", "pencilTablet"})
        EXPECT_TRUE(at(body, key).isBool() && at(body, key).asBool()) << key;
    for (const char* key : {"desktopInputVersion", "macAdvancedVideoVersion", "macAdvancedQueueVersion", "s1ReportVersion",
                            "rebootRecoveryVersion"})
        EXPECT_TRUE(at(body, key).isNumber() && at(body, key).asDouble() == 1) << key;
    EXPECT_TRUE(at(body, "supportsDesktopScale").isBool() && !at(body, "supportsDesktopScale").asBool());
    EXPECT_TRUE(at(body, "currentDisplayID").isNumber() && at(body, "currentDisplayID").asDouble() == 5);
    EXPECT_TRUE(at(body, "videoTrackID").isString() && at(body, "videoTrackID").asString() == viewer.hostPeer->videoTrackID());
    EXPECT_TRUE(at(at(body, "capabilities"), "view").isBool() && at(at(body, "capabilities"), "view").asBool());
    EXPECT_FALSE(body.find("monitorFrameFloor")) << "only in own-stream mode";
    EXPECT_FALSE(body.find("rejectedMonitorID"));
    ASSERT_TRUE(at(body, "windowDisplayIDs").isArray());
    EXPECT_TRUE(at(body, "windowDisplayIDs").asArray().empty());

    EXPECT_EQ(first->displays, model->availableDisplays);
    EXPECT_EQ(first->geometry.displayID, 5u);
    EXPECT_EQ(first->geometry.pixelWidth, 2560);
    EXPECT_EQ(first->geometry.epoch, model->geometry->epoch);
    EXPECT_EQ(first->screenLocked, false);
    EXPECT_EQ(first->supportsNativeGamepad, AgentModel::nativeGamepadSupported());
    EXPECT_TRUE(first->isValid());

    // Each refresh gives the geometry a new epoch.
    const auto second = refresh();
    ASSERT_TRUE(second);
    EXPECT_NE(second->geometry.epoch, first->geometry.epoch);

    // A rejected monitor travels in the record.
    const auto rejected = refresh(77);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->rejectedMonitorID, std::optional<std::uint32_t>(77));
}

TEST_F(SessionReadyTest, TheFileManagerInFrontOffersPastingIntoIt) {
    activeWindowClass = std::string("Firefox");
    connect();
    live();
    auto r = refresh();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->finderPhotoPaste, std::optional<bool>(false));
    EXPECT_EQ(r->finderFilePaste, std::optional<bool>(false));
    activeWindowClass = std::string("org.gnome.Nautilus");
    model->onApplicationActivated();
    r = refresh();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->finderPhotoPaste, std::optional<bool>(true));
    EXPECT_EQ(r->finderFilePaste, std::optional<bool>(true));
}

TEST_F(SessionReadyTest, CapabilitiesOverSwitchesGrantAndLock) {
    connect();
    live();
    ASSERT_TRUE(model->fileEngine) << "a new installation shares its Downloads folder";
    SessionCapabilities full{true, true, true, true, true, true};
    SessionCapabilities viewOnly{true, false, false, false, false, false};
    SessionCapabilities viewAndFiles{true, false, false, false, true, true};
    struct Row {
        const char* name;
        std::optional<SessionCapabilities> grant; // none: no active key
        bool missingGrant, assistance, locked, control, clipboard, audio;
        bool capControl, capClipboard, capAudio, capFileRead, capFileWrite, macFileRead, assistanceFields;
    };
    const Row rows[] = {
        {"switches on, no key", std::nullopt, false, false, false, true, true, true,
         true, true, true, true, true, true, false},
        {"control and clipboard switched off", std::nullopt, false, false, false, false, false, true,
         false, false, true, true, true, true, false},
        {"a full grant", full, false, false, false, true, true, true, true, true, true, true, true, true, false},
        {"a key without a grant", std::nullopt, true, false, false, true, true, true,
         false, false, true, false, false, false, false},
        // Viewing alone does not open the Mac's files.
        {"a grant to view only", viewOnly, false, false, false, true, true, true,
         false, false, true, false, false, false, false},
        {"a grant to view and move files", viewAndFiles, false, false, false, true, true, true,
         false, false, true, true, true, true, false},
        // No remote unlock yet: control is false while locked.
        {"locked", std::nullopt, false, false, true, true, true, true, false, false, false, true, true, true, false},
        {"a code connection", std::nullopt, false, true, false, false, true, true,
         true, false, true, false, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        model->activeCloudKey.reset();
        model->cloudGrants.clear();
        if (row.grant) grant(*row.grant);
        if (row.missingGrant) model->activeCloudKey = std::string("unknown-key");
        model->assistanceActive = row.assistance;
        lockState = row.locked ? 1 : 0;
        model->setAllowControl(row.control);
        model->setAllowClipboard(row.clipboard);
        model->audioActive = row.audio;
        const auto r = refresh();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->capabilities.control, row.capControl);
        EXPECT_EQ(model->input->sessionAllowsControl && !row.locked, row.capControl)
            << "the executor's session begins with the control flag";
        EXPECT_EQ(r->capabilities.clipboard, row.capClipboard);
        EXPECT_EQ(r->capabilities.audio, row.capAudio);
        EXPECT_EQ(r->capabilities.fileRead, row.capFileRead);
        EXPECT_EQ(r->capabilities.fileWrite, row.capFileWrite);
        EXPECT_EQ(model->fileEngine->readAllowed(), row.capFileRead);
        EXPECT_EQ(model->fileEngine->writeAllowed(), row.capFileWrite);
        EXPECT_EQ(r->macFileRead, row.macFileRead);
        EXPECT_EQ(r->screenLocked, row.locked);
        EXPECT_EQ(r->supportsMediaLibrary, !row.assistanceFields);
        EXPECT_EQ(r->supportsCurtain, !row.assistanceFields);
        EXPECT_EQ(r->rebootRecoveryVersion.has_value(), !row.assistanceFields);
        if (row.locked) {
            EXPECT_FALSE(model->input->enabled) << "remote input ends while locked";
        }
    }
}

TEST_F(SessionReadyTest, WhenNothingIsSent) {
    rebootRecovery = false;
    connect();
    live();
    ASSERT_TRUE(refresh());
    struct Row {
        const char* name;
        std::function<void(AgentModel&)> change;
    };
    const Row rows[] = {
        {"the geometry's display is not listed", [](AgentModel& m) { m.availableDisplays.erase(m.availableDisplays.begin()); }},
        {"capture not running", [](AgentModel& m) { m.captureActive = false; }},
        {"no geometry", [](AgentModel& m) { m.geometry.reset(); }},
        {"the session is being ended", [](AgentModel& m) { m.endingSessionID = UUID::random(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        live();
        model->endingSessionID.reset();
        settle();
        row.change(*model);
        const size_t before = count();
        model->refreshSessionPermissions();
        model->sendSessionReady();
        loop().runUntil([] { return false; }, Platform::milliseconds(400));
        EXPECT_EQ(count(), before);
    }
    model->endingSessionID.reset();
    live();
    const auto again = refresh();
    ASSERT_TRUE(again) << "sent again once the limits allow it";
    EXPECT_FALSE(again->rebootRecoveryVersion) << "switched off in the property list";
}

// A display that no login session holds: the record serves the viewer with
// input, and leaves the lock state out (the host cannot tell).
TEST_F(SessionReadyTest, AnUnknownLockStateIsLeftOutOfTheRecord) {
    captureWithoutLoginSession = true;
    lockState = 2;
    connect();
    live();
    model->setAllowControl(true);
    const auto r = refresh();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->screenLocked.has_value());
    const auto json = Platform::Json::parse(viewer.messages("ready").back().message.encode());
    const auto* body = json.find("ready") ? json.find("ready")->find("_0") : nullptr;
    ASSERT_TRUE(body && body->isObject());
    EXPECT_FALSE(body->find("screenLocked"));
    EXPECT_TRUE(r->capabilities.control);
    EXPECT_TRUE(r->capabilities.clipboard);
    EXPECT_TRUE(model->input->enabled) << "input goes on without a login session";
    EXPECT_TRUE(r->isValid());
}

TEST_F(SessionReadyTest, InputEndsWhileThePeerRecovers) {
    connect();
    live();
    ASSERT_TRUE(refresh());
    ASSERT_TRUE(model->input->enabled);
    viewer.hostPeer->connectionStateChanged(State::disconnected);
    ASSERT_TRUE(viewer.hostPeer->recoveringConnection());
    EXPECT_EQ(model->connectionStatusText(), "재연결 중");
    settle();
    const size_t before = count();
    model->refreshSessionPermissions();
    EXPECT_FALSE(model->input->enabled);
    loop().runUntil([] { return false; }, Platform::milliseconds(400));
    EXPECT_EQ(count(), before);
    viewer.hostPeer->connectionStateChanged(State::connected);
    EXPECT_EQ(model->connectionStatusText(), "접속 중");
    ASSERT_TRUE(refresh());
    EXPECT_TRUE(model->input->enabled);
}

TEST_F(SessionReadyTest, ConnectionStatusOfThePeer) {
    model = makeModel();
    drain();
    model->sharing = true;
    viewer.start(*model, true, false);
    ASSERT_TRUE(viewer.hostPeer);
    EXPECT_EQ(model->connectionStatusText(), "연결 준비 중") << "new";
    // Connected before the control channel has opened (no loop turn has run yet).
    viewer.hostPeer->connectionStateChanged(State::connected);
    ASSERT_FALSE(viewer.hostPeer->isControlReady());
    EXPECT_EQ(model->connectionStatusText(), "연결 준비 중");
    ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
    EXPECT_EQ(model->connectionStatusText(), "접속 중");
    // The states fed to the peer with the model's handler detached, so the model does not end the session.
    viewer.hostPeer->onConnection = nullptr;
    struct Row {
        State state;
        const char* text;
    };
    const Row rows[] = {
        {State::disconnected, "재연결 중"}, // recovering
        {State::connected, "접속 중"},      {State::failed, "재연결 중"},
        {State::connecting, "연결 준비 중"}, {State::closed, "연결 종료 중"},
        {State::connected, "접속 중"},
    };
    for (const auto& row : rows) {
        viewer.hostPeer->connectionStateChanged(row.state);
        EXPECT_EQ(model->connectionStatusText(), row.text) << int(row.state);
    }
    // A session being ended reads so while its peer is still connected.
    model->endingSessionID = UUID::random();
    EXPECT_EQ(model->connectionStatusText(), "연결 종료 중");
}

// A folder chosen during a session sends the record again, even when the
// viewer's file rights come out as before: the viewer learns the new folder.
TEST_F(SessionReadyTest, ChoosingAFolderSendsTheRecordAgain) {
    ::Testing::TempDir scratch{"ready-folder"};
    std::filesystem::create_directory(scratch.path() / "first");
    std::filesystem::create_directory(scratch.path() / "second");
    connect();
    live();
    ASSERT_TRUE(refresh());
    std::optional<std::filesystem::path> answer = scratch.path() / "first";
    model->folderPanel = [&answer](const std::string&) { return answer; };
    for (const char* folder : {"first", "second"}) {
        SCOPED_TRACE(folder);
        answer = scratch.path() / folder;
        settle();
        const size_t before = count();
        model->chooseReceivedFilesFolder();
        ASSERT_EQ(model->fileFolder.get(), answer->string());
        ASSERT_TRUE(loop().runUntil([&] { return count() > before; }, seconds(3)));
        // Named: the pointer points into the list.
        const auto readies = viewer.messages("ready");
        const auto r = readies.back().message.get<ControlMessage::Ready>();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->_0.capabilities.fileRead);
        EXPECT_TRUE(r->_0.capabilities.fileWrite);
    }
    // A cancelled panel changes nothing and sends nothing.
    answer.reset();
    settle();
    const size_t before = count();
    model->chooseReceivedFilesFolder();
    loop().runUntil([] { return false; }, Platform::milliseconds(400));
    EXPECT_EQ(count(), before);
}

TEST_F(SessionReadyTest, AFilesOnlySessionGetsNoRecord) {
    connect(true);
    live();
    model->refreshSessionPermissions();
    model->sendSessionReady();
    loop().runUntil([] { return false; }, Platform::milliseconds(500));
    EXPECT_EQ(count(), 0u);
    EXPECT_FALSE(model->input->enabled);
    EXPECT_GE(viewer.messages("fileStatus").size(), 1u);
}

} // namespace
} // namespace Kaldrevian
