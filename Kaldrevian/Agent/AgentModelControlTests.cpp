// The control-message dispatcher against a live session: a host and a viewer
// session with real WebRTC peers on loopback, the host side handed to the
// model as a connection object hands it.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/FakeSystemd.h"
#include "testing/RequireServer.h"
#include "testing/ScriptedRebootDaemon.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

#include <fstream>
#include <unistd.h>

#include <functional>
#include <set>

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;
using M = ControlMessage;
using Route = AgentModel::ControlRoute;

class ControlTest : public Testing::AgentViewerHome {
protected:
    void connect(bool filesOnly = false) {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model, true, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
    }
    size_t count(const std::string& key) const { return viewer.messages(key).size(); }
    bool waitFor(const std::string& key, size_t n, double s = 5) {
        return loop().runUntil([&] { return count(key) >= n; }, Platform::milliseconds(int(s * 1000)));
    }
    void settle(int ms = 300) { loop().runUntil([] { return false; }, Platform::milliseconds(ms)); }
};

// One row per case of the message, written from the host's table of cases:
// the route in a live screen session, whether it passes the files-only gate
// (C) and the lock-and-capture gate (D).
struct Row {
    const char* wireKey;
    std::function<ControlMessage(const UUID& session)> make;
    Route route;
    bool filesOnly, locked;
};

InputEvent inputOf(InputKind kind, const UUID& session) {
    InputEvent e;
    e.sessionID = session;
    e.kind = kind;
    e.sequence = 1;
    if (kind == InputKind::mouseMove) e.point = NormalizedPoint{0.5, 0.5};
    return e;
}

std::vector<Row> rows() {
    auto plain = [](auto c) { return [c](const UUID&) { return ControlMessage{c}; }; };
    DisplayFitRequest fit;
    fit.width = 1280;
    fit.height = 720;
    fit.enabled = true;
    M::QualitySettings fixed;
    fixed._0.fixedVideo = true;
    return {
        {"inputSourceStatus", plain(M::InputSourceStatus{}), Route::dropped, false, false},
        {"gamepadStatus", plain(M::GamepadStatus{}), Route::dropped, false, false},
        {"sillOffer", plain(M::ZorvikStreamOffer{}), Route::dropped, false, false},
        {"screenSharing", [](const UUID& s) { return ControlMessage{M::ScreenSharing{{s, UUID::random(), true}}}; }, Route::screenSharing,
         true, true},
        {"screenSharingChanged", plain(M::ScreenSharingChanged{}), Route::dropped, false, false},
        {"curtain", [](const UUID& s) { return ControlMessage{M::Curtain{{s, true}}}; }, Route::curtain, false, false},
        {"curtainStatus", plain(M::CurtainStatus{}), Route::dropped, false, false},
        {"fileStatus", plain(M::FileStatus{}), Route::dropped, false, false},
        {"fileHeartbeat", [](const UUID& s) { return ControlMessage{M::FileHeartbeat{s}}; }, Route::fileHeartbeat, true,
         true},
        {"hostPointer", plain(M::HostPointer{}), Route::dropped, false, false},
        {"sessionStatus", plain(M::SessionStatus{}), Route::dropped, false, false},
        // Routed only while capture is off and the Mac unlocked: see the state override below.
        {"retryCapture", [](const UUID& s) { return ControlMessage{M::RetryCapture{s}}; }, Route::dropped, false, true},
        {"ready", plain(M::Ready{}), Route::dropped, false, false},
        {"lockState", plain(M::LockState{}), Route::dropped, false, false},
        {"unlock", plain(M::Unlock{"pw"}), Route::unlock, false, true},
        // Signed out here: see RebootRecovery below.
        {"rebootRecoveryRequest", plain(M::RebootRecoveryRequest{UUID::random()}), Route::dropped, false, false},
        {"rebootRecoveryReply", plain(M::RebootRecoveryReply{}), Route::dropped, false, false},
        {"liveLockInput", plain(M::LiveLockInput{}), Route::liveLockInput, false, true},
        {"changingDisplay", plain(M::ChangingDisplay{}), Route::dropped, false, false},
        {"selectDisplay", plain(M::SelectDisplay{7}), Route::selectDisplay, false, false},
        {"displayFit", plain(M::DisplayFit{fit}), Route::displayFit, false, false},
        {"displayFitResult", plain(M::DisplayFitResult{}), Route::dropped, false, false},
        {"sessionSignal", plain(M::SessionSignal{}), Route::sessionSignal, true, true},
        {"input", [](const UUID& s) { return ControlMessage{M::Input{inputOf(InputKind::mouseMove, s)}}; }, Route::input,
         false, false},
        {"input", [](const UUID& s) { return ControlMessage{M::Input{inputOf(InputKind::heartbeat, s)}}; }, Route::input,
         false, true},
        {"clipboardRequest", plain(M::ClipboardRequest{UUID::random()}), Route::clipboardRequest, false, false},
        {"clipboardText", plain(M::ClipboardText{UUID::random(), "t"}), Route::clipboardText, false, false},
        {"quality", plain(M::Quality{QualityProfile::economy}), Route::quality, false, true},
        {"qualitySettings", plain(M::QualitySettings{}), Route::qualitySettings, false, true},
        {"qualitySettings", plain(fixed), Route::fixedVideo, false, true},
        {"fixedVideoResult", plain(M::FixedVideoResult{}), Route::dropped, false, false},
        {"macAdvancedVideoRequest", plain(M::MacAdvancedVideoRequest{}), Route::advancedVideo, false, false},
        {"macAdvancedVideoResult", plain(M::MacAdvancedVideoResult{}), Route::dropped, false, false},
        {"focusedTextInput", plain(M::FocusedTextInput{}), Route::dropped, false, false},
        {"focusedTextRegion", plain(M::FocusedTextRegion{}), Route::dropped, false, false},
        {"videoTiming", plain(M::VideoTiming{}), Route::dropped, false, false},
        {"endSession", [](const UUID& s) { return ControlMessage{M::EndSession{s}}; }, Route::endSession, true, true},
        {"sessionEnded", plain(M::SessionEnded{}), Route::dropped, false, false},
        {"s1ReportEntry", plain(M::S1ReportEntry{}), Route::s1Report, false, false},
        {"s1ReportAck", plain(M::S1ReportAck{}), Route::dropped, false, false},
        {"s2Feedback", plain(M::S2Feedback{}), Route::dropped, false, false},
        {"inputClock", plain(M::InputClock{}), Route::dropped, false, false},
    };
}

enum class State { screen, filesOnly, locked, captureOff };

// What the dispatcher must do with a row in a state, on a channel.
Route expected(const Row& row, State state, bool pointerFast) {
    const std::string key = row.wireKey;
    if (pointerFast && key != "input") return Route::dropped;
    switch (state) {
    case State::screen: return row.route;
    case State::filesOnly: return row.filesOnly && key != "input" ? row.route : Route::dropped;
    case State::locked: return row.locked ? (key == "retryCapture" ? Route::dropped : row.route) : Route::dropped;
    case State::captureOff: return row.locked ? (key == "retryCapture" ? Route::retryCapture : row.route) : Route::dropped;
    }
    return Route::dropped;
}

const char* stateName(State s) {
    switch (s) {
    case State::screen: return "screen";
    case State::filesOnly: return "files-only";
    case State::locked: return "locked";
    case State::captureOff: return "capture off";
    }
    return "";
}

void checkRows(const AgentModel& model, const Testing::LoopbackViewer& viewer, State state) {
    for (const auto& r : rows())
        for (bool fast : {false, true}) {
            const auto message = r.make(viewer.sessionID);
            EXPECT_EQ(model.controlRoute(viewer.hostPeer.get(), message, fast), expected(r, state, fast))
                << r.wireKey << " in " << stateName(state) << (fast ? " on pointer-fast" : " on control-reliable");
        }
}

TEST_F(ControlTest, EveryCaseInEveryStateOnBothChannels) {
    std::set<std::string> keys;
    for (const auto& r : rows()) {
        keys.insert(r.wireKey);
        EXPECT_EQ(ControlMessage::wireKey(r.make(UUID::random()).codingKey()), r.wireKey);
    }
    EXPECT_EQ(keys.size(), 40u) << "every case of the message has a row";
    connect();
    model->input->enabled = true;
    model->captureActive = true;
    lockState = 0;
    checkRows(*model, viewer, State::screen);
    lockState = 1;
    checkRows(*model, viewer, State::locked);
    lockState = 2; // unknown counts as unlocked
    model->captureActive = false;
    checkRows(*model, viewer, State::captureOff);
}

TEST_F(ControlTest, AFilesOnlySessionTakesOnlyItsCases) {
    connect(true);
    ASSERT_TRUE(model->session->filesOnly);
    model->input->enabled = true;
    checkRows(*model, viewer, State::filesOnly);
    // Its file heartbeat is taken: the time stamp moves.
    model->fileHeartbeatAt = 0;
    viewer.viewerPeer->sendControl(ControlMessage{M::FileHeartbeat{viewer.sessionID}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return model->fileHeartbeatAt > 0; }, seconds(5)));
}

TEST_F(ControlTest, EntryChecksAndCaseConditions) {
    connect();
    model->input->enabled = true;
    model->captureActive = true;
    const auto* peer = viewer.hostPeer.get();
    const ControlMessage curtain{M::Curtain{{viewer.sessionID, true}}};
    ASSERT_EQ(model->controlRoute(peer, curtain, false), Route::curtain);
    // Another session's id, a peer that is not the session's, control switched off.
    EXPECT_EQ(model->controlRoute(peer, ControlMessage{M::Curtain{{UUID::random(), true}}}, false), Route::dropped);
    EXPECT_EQ(model->controlRoute(viewer.viewerPeer.get(), curtain, false), Route::dropped);
    EXPECT_EQ(model->controlRoute(nullptr, curtain, false), Route::dropped);
    model->input->enabled = false;
    EXPECT_EQ(model->controlRoute(peer, curtain, false), Route::dropped);
    // An invalid fit never reaches the debouncer.
    DisplayFitRequest fit;
    fit.width = 720;
    fit.height = 1280;
    fit.enabled = true;
    EXPECT_EQ(model->controlRoute(peer, ControlMessage{M::DisplayFit{fit}}, false), Route::dropped);
    fit.enabled = false;
    EXPECT_EQ(model->controlRoute(peer, ControlMessage{M::DisplayFit{fit}}, false), Route::displayFit);
    // A code session takes no screen-sharing switch.
    model->assistanceActive = true;
    EXPECT_EQ(model->controlRoute(peer, ControlMessage{M::ScreenSharing{{viewer.sessionID, UUID::random(), false}}}, false),
              Route::dropped);
    model->assistanceActive = false;
    // Once the viewer's end is under way, nothing of the session acts.
    model->endingSessionID = viewer.sessionID;
    EXPECT_EQ(model->controlRoute(peer, ControlMessage{M::Input{inputOf(InputKind::mouseMove, viewer.sessionID)}}, true),
              Route::dropped);
    EXPECT_EQ(model->controlRoute(peer, ControlMessage{M::EndSession{viewer.sessionID}}, false), Route::dropped);
}

TEST_F(ControlTest, RetryCaptureRestartsCaptureAndAnswersTheStatus) {
    connect();
    ASSERT_TRUE(loop().runUntil([&] { return !model->captureResumePeerID; }, seconds(10)));
    model->captureActive = false;
    const size_t before = count("sessionStatus");
    viewer.viewerPeer->sendControl(ControlMessage{M::RetryCapture{viewer.sessionID}}, "control-reliable");
    ASSERT_TRUE(waitFor("sessionStatus", before + 1));
    EXPECT_EQ(viewer.messages("sessionStatus").back().channel, "control-reliable");
}

TEST_F(ControlTest, TwoFitsWithinTheDelayApplyOnlyTheSecond) {
    connect();
    model->captureActive = true;
    // A display change runs, so the fit that reaches its entry waits as the pending fit.
    model->displayChanging = true;
    Platform::LogCapture logs;
    DisplayFitRequest fit;
    fit.width = 1280;
    fit.height = 720;
    fit.enabled = true;
    Platform::ScopedVirtualClock clock;
    model->onControl(viewer.hostPeer, ControlMessage{M::DisplayFit{fit}}, false);
    loop().advance(Platform::milliseconds(100));
    fit.width = 1600;
    model->onControl(viewer.hostPeer, ControlMessage{M::DisplayFit{fit}}, false);
    loop().advance(Platform::milliseconds(150));
    drain();
    EXPECT_FALSE(model->pendingDisplayFit) << "0.25 s after the first, nothing has run yet";
    loop().advance(Platform::milliseconds(100));
    drain();
    ASSERT_TRUE(model->pendingDisplayFit);
    loop().advance(Platform::milliseconds(500));
    drain();
    EXPECT_EQ(model->pendingDisplayFit->first.width, 1600);
    int queued = 0;
    for (const auto& line : logs.lines()) queued += line.find("fit_request queued_during_display_change") != std::string::npos;
    EXPECT_EQ(queued, 1);
}

TEST_F(ControlTest, AFailingSessionSignalEndsTheSession) {
    connect();
    model->captureActive = true;
    SignedSignal forged;
    forged.body = Platform::toBytes(R"({"kind":"x"})");
    forged.signature = Bytes(64, 1);
    viewer.viewerPeer->sendControl(ControlMessage{M::SessionSignal{forged}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return !model->session; }, seconds(5)));
    EXPECT_EQ(model->status.get(), "모니터 전환 연결 정보 검증 실패");
}

TEST_F(ControlTest, AMessageOfAnotherPeerChangesNothing) {
    connect();
    model->captureActive = true;
    model->onControl(viewer.viewerPeer, ControlMessage{M::SelectDisplay{9}}, false);
    EXPECT_FALSE(model->pendingMonitor);
    model->onControl(viewer.hostPeer, ControlMessage{M::SelectDisplay{9}}, false);
    ASSERT_TRUE(model->pendingMonitor);
    EXPECT_EQ(model->pendingMonitor->first, 9u);
    EXPECT_EQ(model->pendingMonitor->second.lock(), viewer.hostPeer);
}

// A preset profile from the viewer, through the dispatcher.
TEST_F(ControlTest, APresetProfileIsStoredInItsCanonicalForm) {
    connect();
    QualitySettings custom;
    custom.longEdge = 1280;
    custom.fps = 30;
    custom.bitrate = 4'000'000;
    struct Case {
        QualityProfile sent;
        std::optional<QualityProfile> stored; // none: refused, nothing changes
    } cases[] = {
        {QualityProfile::economy, QualityProfile::economy}, {QualityProfile::automatic, QualityProfile::automatic},
        {QualityProfile::text, QualityProfile::automatic},  {QualityProfile::smooth, QualityProfile::automatic},
        {QualityProfile::custom, std::nullopt},             {QualityProfile::s2, std::nullopt},
        {QualityProfile::zorvikStreamTCP, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto raw = std::string(QualityProfiles::rawValue(c.sent));
        model->quality = QualityProfile::custom;
        model->customQuality = custom;
        const UUID fixed = UUID::random();
        model->fixedVideoOperationID = fixed;
        model->onControl(viewer.hostPeer, ControlMessage{M::Quality{c.sent}}, false);
        if (c.stored) {
            EXPECT_EQ(model->quality, *c.stored) << raw;
            EXPECT_FALSE(model->customQuality) << raw;
            EXPECT_FALSE(model->fixedVideoOperationID) << raw;
        } else {
            EXPECT_EQ(model->quality, QualityProfile::custom) << raw;
            EXPECT_EQ(model->customQuality, std::optional(custom)) << raw;
            EXPECT_EQ(model->fixedVideoOperationID, std::optional(fixed)) << raw;
        }
    }
}

// The reboot-recovery answer needs a signed-in account: the account fixture
// issues the host's credential.
class RebootRecoveryTest : public ControlTest {
protected:
    ::Testing::ServiceOrigin origin;
    void SetUp() override {
        ControlTest::SetUp();
        auto key = DeviceIdentity::load(*keychain);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Platform::Json::Value(origin.baseURL()));
    }
    void request() {
        viewer.viewerPeer->sendControl(ControlMessage{M::RebootRecoveryRequest{requestID}}, "control-reliable");
    }
    UUID requestID = UUID::random();
};

TEST_F(RebootRecoveryTest, RefusedStatesGetNoAnswer) {
    connect();
    model->captureActive = true;
    ASSERT_TRUE(model->cloud->isSignedIn());
    ASSERT_TRUE(model->identity);
    model->setAllowControl(true);
    struct Case {
        const char* what;
        std::function<void()> apply, undo;
    } cases[] = {
        {"an assistance session", [&] { model->assistanceActive = true; }, [&] { model->assistanceActive = false; }},
        {"sharing off", [&] { model->sharing = false; }, [&] { model->sharing = true; }},
        {"the Mac locked", [&] { lockState = 1; }, [&] { lockState = 0; }},
        {"no identity", [&] { model->identity.reset(); }, [&, id = *model->identity] { model->identity = id; }},
        {"control off", [&] { model->setAllowControl(false); }, [&] { model->setAllowControl(true); }},
        {"an account viewer without the control grant",
         [&] {
             model->activeCloudKey = "k";
             model->cloudGrants["k"] = SessionCapabilities{true, false, true, true, true, true};
         },
         [&] { model->activeCloudKey.reset(); }},
    };
    for (const auto& c : cases) {
        c.apply();
        EXPECT_EQ(model->controlRoute(viewer.hostPeer.get(), ControlMessage{M::RebootRecoveryRequest{requestID}}, false),
                  Route::dropped)
            << c.what;
        c.undo();
    }
    lockState = 1;
    request();
    settle(500);
    EXPECT_EQ(count("rebootRecoveryReply"), 0u);
    lockState = 0;
    // Not set up on this Mac: the notice, no profile.
    request();
    ASSERT_TRUE(waitFor("rebootRecoveryReply", 1));
    const auto first = viewer.messages("rebootRecoveryReply")[0];
    EXPECT_EQ(first.channel, "control-reliable");
    const auto& reply = first.message.get<M::RebootRecoveryReply>()->_0;
    EXPECT_EQ(reply.requestID, requestID);
    EXPECT_FALSE(reply.profile);
    EXPECT_EQ(reply.notice, std::optional<std::string>("Mac에서 재부팅 후 원격 복구 설정을 완료해 주세요."));
}

// Recovery set up on this computer (a stand-in systemd on a private bus, a
// scripted reboot helper, scratch SSH host keys): the profile goes only to
// a device of the owner's account whose grant allows control.
TEST_F(RebootRecoveryTest, OnlyTheOwnersDeviceGetsTheProfile) {
    if (::geteuid() != 0) GTEST_SKIP() << "the reboot helper's clients speak only to a root server: this test runs as root";
    std::string why;
    auto bus = ::Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    ::Testing::FakeSystemd systemd(bus->address());
    ASSERT_TRUE(systemd.ok());
    systemd.setUnitFileState("zorvik-reboot-helper.service", "enabled");
    ::Testing::TempDir scratch("zorvik-recovery-answer");
    ::Testing::ScriptedRebootDaemon daemon(scratch / "reboot-helper.sock");
    std::filesystem::create_directories(scratch / "ssh");
    std::ofstream(scratch / "ssh/ssh_host_ed25519_key.pub")
        << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl root@studio\n";
    Platform::Json::Value gate = Platform::Json::Value::object();
    gate.set("ZorvikRebootRecoveryEnabled", Platform::Json::Value(true));
    Platform::InfoPlist info(gate);
    Platform::UserDefaults recoveryDefaults(scratch / "defaults.json");
    RebootRecoveryServices services;
    services.defaults = &recoveryDefaults;
    services.infoPlist = &info;
    services.systemBus = bus->address();
    services.daemonSocket = daemon.socket();
    services.sshFolder = scratch / "ssh";
    services.autostartFolder = scratch / "autostart";
    services.executable = scratch / "zorvik";
    services.installedApplication = [&] { return std::optional<std::filesystem::path>(scratch / "zorvik"); };
    services.arguments = std::vector<std::string>{"zorvik", "host"};
    services.userName = "owner";

    model = makeModel();
    drain();
    model->sharing = true;
    viewer.start(*model, true);
    ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
    // The viewer's device key has an entry of the account's grants, control included.
    const std::string viewerKey = hexDigest(Platform::Crypto::sha256(viewer.viewerIdentity.publicKey()));
    model->cloudGrants[viewerKey] = SessionCapabilities{true, true, true, true, true, true};
    // The loopback viewer hands the session over before its hello: the key the account connection would have set.
    model->activeCloudKey = viewerKey;
    model->captureActive = true;
    model->setAllowControl(true);
    model->rebootRecovery = MacRebootRecovery::create(services);
    Platform::runBlocking(model->rebootRecovery->enable());
    ASSERT_TRUE(model->rebootRecovery->enabled.get());
    model->rebootRecovery->endpoint = std::string("home.example.net");
    model->rebootRecovery->port = std::int64_t(2222);
    model->rebootRecovery->saveEndpoint();

    request();
    ASSERT_TRUE(waitFor("rebootRecoveryReply", 1));
    const auto owner = viewer.messages("rebootRecoveryReply")[0].message.get<M::RebootRecoveryReply>()->_0;
    EXPECT_EQ(owner.requestID, requestID);
    ASSERT_TRUE(owner.profile);
    EXPECT_FALSE(owner.notice);
    EXPECT_TRUE(owner.profile->isValid(model->identity->publicKey(), referenceDateSecondsNow()));
    EXPECT_EQ(owner.profile->endpoint, "home.example.net");
    EXPECT_EQ(owner.profile->port, 2222);
    EXPECT_EQ(owner.profile->username, "owner");

    // The same session without its account key (no grant entry for it): the notice only.
    model->activeCloudKey.reset();
    request();
    ASSERT_TRUE(waitFor("rebootRecoveryReply", 2));
    const auto keyless = viewer.messages("rebootRecoveryReply")[1].message.get<M::RebootRecoveryReply>()->_0;
    EXPECT_FALSE(keyless.profile);
    EXPECT_EQ(keyless.notice, std::optional<std::string>("Mac에서 재부팅 후 원격 복구 설정을 완료해 주세요."));

    // A key of the account whose grant leaves control out: no answer at all.
    model->activeCloudKey = viewerKey;
    model->cloudGrants[viewerKey].control = false;
    request();
    settle(500);
    EXPECT_EQ(count("rebootRecoveryReply"), 2u);

    // A code session is never answered.
    model->cloudGrants[viewerKey].control = true;
    model->assistanceActive = true;
    request();
    settle(500);
    EXPECT_EQ(count("rebootRecoveryReply"), 2u);
    model->assistanceActive = false;
    request();
    ASSERT_TRUE(waitFor("rebootRecoveryReply", 3));
    EXPECT_TRUE(viewer.messages("rebootRecoveryReply")[2].message.get<M::RebootRecoveryReply>()->_0.profile);
}

} // namespace
} // namespace Kaldrevian
