// Peer attachment: a host and a viewer session with real WebRTC peers on
// loopback, the host side handed to the model as a connection object hands
// it; what the viewer receives on its control channel is what is checked.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;
using State = NativePeer::State;

class AttachmentTest : public Testing::AgentViewerHome {
protected:
    void connect(bool account = true, bool filesOnly = false) {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model, account, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
    }
    size_t count(const std::string& key) const { return viewer.messages(key).size(); }
    bool waitFor(const std::string& key, size_t n, double s = 5) {
        return loop().runUntil([&] { return count(key) >= n; }, Platform::milliseconds(int(s * 1000)));
    }
    std::vector<bool> lockStates() const {
        std::vector<bool> out;
        for (const auto& r : viewer.messages("lockState")) out.push_back(r.message.get<ControlMessage::LockState>()->_0);
        return out;
    }
};

TEST_F(AttachmentTest, TheViewerLearnsTheLockStateAndItsChanges) {
    connect();
    ASSERT_TRUE(waitFor("lockState", 1));
    EXPECT_EQ(lockStates(), std::vector<bool>{false});
    EXPECT_EQ(viewer.messages("lockState")[0].channel, "control-reliable");
    lockState = 1;
    ASSERT_TRUE(waitFor("lockState", 2, 3));
    EXPECT_EQ(lockStates(), (std::vector<bool>{false, true}));
    loop().runUntil([] { return false; }, Platform::milliseconds(1300)); // a tick with nothing changed
    EXPECT_EQ(count("lockState"), 2u);
    lockState = 0;
    ASSERT_TRUE(waitFor("lockState", 3, 3));
    EXPECT_EQ(lockStates(), (std::vector<bool>{false, true, false}));
}

TEST_F(AttachmentTest, TheFileStatusIsSentOnceUntilItChanges) {
    connect();
    ASSERT_TRUE(waitFor("fileStatus", 1));
    const auto first = viewer.messages("fileStatus")[0].message.get<ControlMessage::FileStatus>()->_0;
    EXPECT_EQ(first.sessionID, viewer.sessionID);
    EXPECT_FALSE(first.filesOnly);
    // The connection's connected report makes the next status go out again.
    ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "● Phone 연결됨"; }, seconds(5)));
    // The status carries the path, known from the first statistics: on
    // loopback it ends direct, with the file channel open.
    ASSERT_TRUE(loop().runUntil(
        [&] {
            model->sendFileSessionStatus();
            return model->lastFileStatus && model->lastFileStatus->direct && model->lastFileStatus->channelReady;
        },
        seconds(15)));
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    const size_t sent = count("fileStatus");
    model->sendFileSessionStatus();
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(count("fileStatus"), sent) << "an unchanged status is not sent again";
    model->lastFileStatus.reset();
    model->sendFileSessionStatus();
    ASSERT_TRUE(waitFor("fileStatus", sent + 1, 3));
}

TEST_F(AttachmentTest, AFilesOnlySessionStartsNoCapture) {
    connect(true, true);
    ASSERT_TRUE(model->session->filesOnly);
    ASSERT_TRUE(waitFor("fileStatus", 1));
    EXPECT_TRUE(viewer.messages("fileStatus")[0].message.get<ControlMessage::FileStatus>()->_0.filesOnly);
    EXPECT_FALSE(model->frames->peer());
    EXPECT_FALSE(model->frames->audioPeer());
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->capture->activeDisplay);
    loop().runUntil([] { return false; }, Platform::milliseconds(1300));
    EXPECT_EQ(count("lockState"), 0u) << "a files-only session is told its file status, not the lock state";
}

TEST_F(AttachmentTest, ACodeSessionEndsWhenTheMacLocks) {
    connect(false);
    EXPECT_TRUE(model->assistanceActive.get());
    lockState = 1;
    ASSERT_TRUE(loop().runUntil([&] { return !model->session; }, seconds(3)));
    EXPECT_EQ(model->status.get(), "Mac이 잠겨 코드 연결을 종료했어요.");
    EXPECT_EQ(viewer.connection->closes, 1);
}

TEST_F(AttachmentTest, ConnectionStates) {
    connect();
    ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "● Phone 연결됨"; }, seconds(5))) << model->status.get();
    EXPECT_GE(viewer.connection->establishedMarks, 1);
    auto peer = viewer.hostPeer;
    peer->onConnection(State::disconnected);
    EXPECT_EQ(model->status.get(), "네트워크 연결 복구 중");
    // Failed without a connection object: recoverable, a restart 2 s later.
    model->manual = AgentModel::Connection{};
    Platform::LogCapture logs;
    peer->onConnection(State::failed);
    EXPECT_EQ(model->status.get(), "연결 복구 중");
    EXPECT_TRUE(model->session);
    EXPECT_FALSE(logs.contains("ice_restart_unavailable"));
    EXPECT_TRUE(loop().runUntil([&] { return logs.contains("ice_restart_unavailable"); }, seconds(5)));
    // Failed with one: the session ends with the path texts.
    model->manual = viewer.connection;
    peer->onConnection(State::failed);
    EXPECT_TRUE(model->status.get().starts_with("화면 연결 경로 실패 · ")) << model->status.get();
    EXPECT_NE(model->status.get().find(viewer.connection->candidates), std::string::npos);
    EXPECT_FALSE(model->session);
}

TEST_F(AttachmentTest, ClosedEndsTheSessionAndAStaleInputStatusSendsNothing) {
    connect();
    RemoteInputSourceStatus status;
    status.sessionID = viewer.sessionID;
    status.epoch = UUID::random(); // no geometry: stale
    status.notice = std::string("입력 소스 바뀜");
    model->input->onInputSourceStatus(status);
    model->geometry = DisplayGeometry{};
    model->geometry->epoch = UUID::random();
    status.epoch = model->geometry->epoch;
    model->input->onInputSourceStatus(status);
    ASSERT_TRUE(waitFor("inputSourceStatus", 1));
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    EXPECT_EQ(count("inputSourceStatus"), 1u);
    EXPECT_EQ(model->status.get(), "입력 소스 바뀜");
    viewer.hostPeer->onConnection(State::closed);
    EXPECT_EQ(model->status.get(), "연결 종료");
    EXPECT_FALSE(model->session);
    // A callback of a peer that is no longer current changes nothing.
    viewer.hostPeer->onConnection(State::connected);
    EXPECT_EQ(model->status.get(), "연결 종료");
}

// ---- state kept and reset between peers (no connection needed) ----

TEST_F(AttachmentTest, TheGamePadStatusGoesToThePeer) {
    connect();
    ASSERT_TRUE(model->input->gamepad);
    ASSERT_TRUE(model->input->gamepad->onStatus);
    RemoteGamepadStatus status;
    status.sessionID = viewer.sessionID;
    status.sequence = 7;
    status.available = true;
    status.message = "게임패드 연결됨";
    model->input->gamepad->onStatus(status);
    ASSERT_TRUE(waitFor("gamepadStatus", 1));
    const auto sent = viewer.messages("gamepadStatus")[0];
    EXPECT_EQ(sent.channel, "control-reliable");
    const auto& got = sent.message.get<ControlMessage::GamepadStatus>()->_0;
    EXPECT_EQ(got.sessionID, viewer.sessionID);
    EXPECT_EQ(got.sequence, 7u);
    EXPECT_TRUE(got.available);
    EXPECT_EQ(got.message, "게임패드 연결됨");
}

class AttachmentStateTest : public Testing::AgentHome {
protected:
    static std::shared_ptr<NativePeer> hostPeer() {
        SessionPeerConfiguration c;
        c.host = true;
        return NativePeer::create(c);
    }
};

TEST_F(AttachmentStateTest, ASecondPeerOfTheSameSessionKeepsTheMonitorChoice) {
    Platform::ScopedVirtualClock clock;
    auto model = makeModel();
    drain();
    model->session = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
    auto a = hostPeer(), b = hostPeer(), c = hostPeer();
    model->preferredCaptureDisplayID = 7;
    model->attachPeer(a);
    EXPECT_FALSE(model->preferredCaptureDisplayID) << "a new session clears the choice";
    EXPECT_TRUE(model->captureSelectionPending);
    model->preferredCaptureDisplayID = 7;
    model->pendingMonitor = std::pair<std::uint32_t, std::weak_ptr<NativePeer>>{3, a};
    model->captureSelectionPending = false;
    model->lastReportedLockState = true;
    model->attachPeer(b);
    EXPECT_EQ(model->preferredCaptureDisplayID, std::optional<std::uint32_t>(7));
    EXPECT_TRUE(model->pendingMonitor);
    EXPECT_FALSE(model->captureSelectionPending);
    EXPECT_FALSE(model->lastReportedLockState) << "each peer hears the lock state anew";
    EXPECT_TRUE(model->lockStateTimer.isActive());
    model->session = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
    model->attachPeer(c);
    EXPECT_FALSE(model->preferredCaptureDisplayID);
    EXPECT_FALSE(model->pendingMonitor);
    for (auto& p : {a, b, c}) p->close();
}

TEST_F(AttachmentStateTest, CallbacksOfAReleasedModelDoNothing) {
    Platform::ScopedVirtualClock clock;
    auto model = makeModel();
    drain();
    model->session = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
    auto peer = hostPeer();
    model->attachPeer(peer);
    auto input = model->input; // the executor outlives the model here
    std::weak_ptr<AgentModel> weak = model;
    model.reset();
    drain();
    ASSERT_TRUE(weak.expired());
    peer->onChannelReady();
    peer->onMediaReady();
    peer->onConnection(State::failed);
    peer->onMetrics(StreamMetrics::initial());
    Platform::Json::Value record = Platform::Json::Value::object();
    record.set("cause", "session_failure");
    peer->onUnexpectedEnd(record);
    RemoteInputSourceStatus status;
    input->onInputSourceStatus(status);
    input->onControlAvailabilityChanged();
    EXPECT_FALSE(input->displayWindowGeometry(1));
    loop().advance(seconds(3)); // a timer tick or a restart after the model went does nothing
    peer->close();
    drain();
}

TEST_F(AttachmentStateTest, CurrentQualityDecision) {
    Platform::ScopedVirtualClock clock;
    auto model = makeModel();
    drain();
    QualitySettings custom;
    custom.longEdge = 1280;
    custom.fps = 30;
    custom.bitrate = 4'000'000;
    struct Case {
        QualityProfile profile;
        std::optional<QualitySettings> settings;
        QualityDecision expected;
    };
    const Case cases[] = {
        {QualityProfile::custom, std::nullopt, QualityDecision::defaults(QualityProfile::automatic)},
        {QualityProfile::custom, custom, QualityDecision::fromSettings(custom)},
        {QualityProfile::automatic, custom, QualityDecision::defaults(QualityProfile::automatic)},
    };
    for (const auto& c : cases) {
        model->quality = c.profile;
        model->customQuality = c.settings;
        EXPECT_EQ(model->currentQualityDecision(), c.expected);
    }
}

TEST_F(AttachmentStateTest, QualityToTheStreamNeverLowersAFixedSession) {
    Platform::ScopedVirtualClock clock;
    auto model = makeModel();
    drain();
    auto peer = hostPeer();
    QualitySettings fixed;
    fixed.longEdge = 1920;
    fixed.fps = 60;
    fixed.bitrate = 20'000'000;
    fixed.fixedVideo = true;
    model->quality = QualityProfile::custom;
    model->customQuality = fixed;
    model->capture->sourceWidth = 1920;
    model->capture->sourceHeight = 1080;
    auto ordinary = QualityDecision::defaults(QualityProfile::automatic);
    model->applyQualityToStream(ordinary, peer);
    EXPECT_FALSE(peer->lastQuality());
    EXPECT_FALSE(model->captureOperation);

    // Same size, rate and mode as the capture: the peer follows, no capture change.
    model->customQuality.reset();
    model->quality = QualityProfile::automatic;
    const auto size = ordinary.encoderParameters(1920, 1080);
    model->capture->width = int(size.width);
    model->capture->height = int(size.height);
    model->capture->frameRate = int(size.fps);
    model->capture->zorvikStreamMode = ordinary.zorvikStreamMode;
    model->applyQualityToStream(ordinary, peer);
    EXPECT_TRUE(peer->lastQuality());
    EXPECT_FALSE(model->captureOperation);
    // Another rate: a capture change is queued.
    model->capture->frameRate = int(size.fps) + 1;
    model->applyQualityToStream(ordinary, peer);
    EXPECT_TRUE(model->captureOperation);
    peer->close();
    drain();
}

} // namespace
} // namespace Kaldrevian
