// The first frame, the window's background state and the one-second tick, in
// virtual time over a stand-in control channel.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

using namespace WindowsRemoteClient;
using WindowsRemoteClient::Testing::ViewerAttempt;

namespace {

const std::string kVideoNoAnswer = "화질 설정 변경 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.";
const std::string kFitNoAnswer = "화면 설정 변경 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.";
const std::string kWaiting = "최신 컴퓨터 측정값을 기다리고 있어요.";

struct WindowsViewerTick : ViewerAttempt {
    // A running own-stream attempt: connected, the ready and the offer of one track.
    void running() {
        begin(false);
        v->connected = true;
        v->ready = ready();
        v->zorvikStreamOffer = Fixture::offer();
        v->zorvikStreamTrackID = std::optional<std::string>("video-1");
    }
    std::size_t sent(std::string_view key) const {
        std::size_t n = 0;
        for (const auto& [label, m] : channel->sent) n += m.caseKey() == key;
        return n;
    }
};

TEST_F(WindowsViewerTick, BackgroundAndTheForegroundGrace) {
    begin(false);
    EXPECT_FALSE(v->setBackgrounded(false));
    v->metrics = std::string("x");
    EXPECT_TRUE(v->setBackgrounded(true));
    EXPECT_TRUE(v->backgrounded);
    EXPECT_EQ(*v->metrics, "");
    EXPECT_FALSE(v->setBackgrounded(true));
    const double back = Platform::wallSecondsSince1970();
    EXPECT_TRUE(v->setBackgrounded(false));
    ASSERT_TRUE(v->foregroundRecoveryUntil);
    EXPECT_DOUBLE_EQ(*v->foregroundRecoveryUntil, back + 12);
    // A failure inside the grace stops the attempt but tells the owner nothing.
    advance(11.5);
    v->fail("x", v->generation, false, WindowsRemoteOutcome::unknown, 1);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(*v->failure, std::optional<std::string>("x"));
    EXPECT_FALSE(v->session);
}

TEST_F(WindowsViewerTick, ALongBackgroundDoesNotTimeOutAPendingFit) {
    running();
    v->pendingDisplayFit = WindowsPendingDisplayFit{Fixture::kEpoch, {}, Platform::uptimeSeconds(), std::nullopt};
    // The owner's scene handling: in the background the window is not interactive.
    v->interactive = false;
    v->setBackgrounded(true);
    advance(600);
    v->tick(v->generation);
    v->setBackgrounded(false);
    v->interactive = true;
    v->restartForegroundClocks();
    v->tick(v->generation);
    EXPECT_FALSE(*v->failure);
    advance(8);
    v->tick(v->generation);
    EXPECT_FALSE(*v->failure);
    advance(0.01);
    Platform::LogCapture log;
    v->tick(v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>(kFitNoAnswer));
    EXPECT_TRUE(log.contains("session_failure source_line=1923 "));
}

TEST_F(WindowsViewerTick, AVideoConfigurationWaitsEightSeconds) {
    running();
    v->pendingVideoConfiguration = WindowsPendingVideoConfiguration{UUID::random(), Fixture::kEpoch,
                                                                    WindowsViewer::defaultVideoSettings(), Platform::uptimeSeconds()};
    advance(8.0);
    v->tick(v->generation);
    EXPECT_FALSE(*v->failure);
    advance(0.01);
    Platform::LogCapture log;
    v->tick(v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>(kVideoNoAnswer));
    EXPECT_TRUE(log.contains("session_failure source_line=1917 "));
}

TEST_F(WindowsViewerTick, AnAdvancedSettingWaitsEightSeconds) {
    running();
    v->pendingAdvancedVideo = WindowsPendingAdvancedVideo{UUID::random(), Fixture::kEpoch, {"quality", 80}, Platform::uptimeSeconds()};
    advance(8.0);
    v->tick(v->generation);
    EXPECT_FALSE(*v->failure);
    advance(0.01);
    Platform::LogCapture log;
    v->tick(v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>("고급 영상 설정 응답이 없어 연결을 종료했어요. 다시 연결해 주세요."));
    EXPECT_TRUE(log.contains("session_failure source_line=1920 "));
}

TEST_F(WindowsViewerTick, AnOlderTickDoesNothing) {
    running();
    v->pendingVideoConfiguration = WindowsPendingVideoConfiguration{UUID::random(), Fixture::kEpoch,
                                                                    WindowsViewer::defaultVideoSettings(), Platform::uptimeSeconds()};
    advance(20);
    v->tick(UUID::random());
    EXPECT_FALSE(*v->failure);
    v->canConnect = [] { return false; };
    Platform::LogCapture log;
    v->tick(v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>("기존 연결을 보호하기 위해 컴퓨터 연결을 종료했습니다."));
    EXPECT_TRUE(log.contains("session_failure source_line=1977 "));
}

TEST_F(WindowsViewerTick, KeyframeNudgeAndThePictureTimeouts) {
    running();
    v->frameRendered("video-1");
    ASSERT_TRUE(*v->firstFrame);
    EXPECT_EQ(outcomes, std::vector<WindowsRemoteOutcome>{WindowsRemoteOutcome::frame});
    // A later frame only moves the clock.
    advance(1);
    v->frameRendered("video-1");
    EXPECT_EQ(outcomes.size(), 1u);
    std::size_t firstFrames = 0;
    for (const auto& s : v->supportSteps) firstFrames += s.ends_with(" first_frame");
    EXPECT_EQ(firstFrames, 1u);
    // Two seconds without a frame and since the last request: one nudge.
    advance(1.5);
    v->tick(v->generation);
    EXPECT_EQ(keyframeSignals(), 0u);
    advance(0.5);
    v->tick(v->generation);
    EXPECT_EQ(keyframeSignals(), 1u);
    advance(1);
    v->tick(v->generation);
    EXPECT_EQ(keyframeSignals(), 1u);
    // More than 10 s without a frame ends the attempt.
    advance(7);
    v->tick(v->generation);
    EXPECT_FALSE(*v->failure);
    advance(0.5);
    Platform::LogCapture log;
    v->tick(v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>("화면 수신이 멈췄습니다. 다시 연결해 주세요."));
    EXPECT_TRUE(log.contains("session_failure source_line=1964 category=other"));
}

TEST_F(WindowsViewerTick, TheFirstPictureWaitsThreeMinutes) {
    struct Row {
        const char* name;
        bool ready;
        WindowsRemoteOutcome outcome;
    };
    for (const auto& row : {Row{"no ready", false, WindowsRemoteOutcome::firstFrameDeadline},
                            Row{"a ready", true, WindowsRemoteOutcome::unknown}}) {
        SCOPED_TRACE(row.name);
        running();
        if (!row.ready) v->ready = std::nullopt;
        outcomes.clear();
        advance(180);
        v->checkTimeouts(Platform::wallSecondsSince1970());
        EXPECT_FALSE(*v->failure);
        advance(0.5);
        EXPECT_TRUE(v->checkTimeouts(Platform::wallSecondsSince1970()));
        EXPECT_EQ(*v->failure, std::optional<std::string>("연결 시간이 초과되었습니다."));
        EXPECT_EQ(outcomes, std::vector<WindowsRemoteOutcome>{row.outcome});
        TearDown();
    }
}

TEST_F(WindowsViewerTick, AFilesOnlySessionWithAPausedScreen) {
    running();
    auto m = *v->sessionModes;
    m.negotiated = true;
    m.fileStatus = FileSessionStatus{v->session->sessionID(), true, true, false, true, true, 1, std::nullopt, std::nullopt};
    m.pausedScreenFailure = "연결 시간이 초과되었습니다.";
    m.wantsScreen = false;
    v->sessionModes = m;
    for (int i = 0; i < 200; ++i) {
        advance(1);
        v->tick(v->generation);
    }
    EXPECT_FALSE(*v->failure);
    EXPECT_EQ(keyframeSignals(), 0u);
    // One heartbeat at least 3 s apart.
    EXPECT_GE(sent("fileHeartbeat"), 60u);
    EXPECT_LE(sent("fileHeartbeat"), 67u);
}

TEST_F(WindowsViewerTick, Metrics) {
    running();
    auto r = ready();
    r.windowsVideoStatisticsVersion = 1;
    v->ready = r;
    SenderVideoTiming timing;
    timing.trackID = "video-1";
    timing.encodeMS = 4;
    timing.sendQueueMS = 1;
    timing.windowsEpoch = Fixture::kEpoch;
    v->videoStatistics.latest = WindowsVideoStatistics::Latest{timing, Platform::uptimeSeconds()};
    advance(2.5);
    v->tick(v->generation);
    EXPECT_EQ(*v->metrics, timing.statisticsText());
    EXPECT_EQ(v->metrics->find("목표 "), std::string::npos);
    advance(0.5);
    v->tick(v->generation);
    EXPECT_EQ(*v->metrics, "목표 60 FPS (실측 표시 FPS 아님)\n" + kWaiting);
    v->videoStatistics = {};
    v->tick(v->generation);
    EXPECT_EQ(*v->metrics, "목표 60 FPS (실측 표시 FPS 아님)\n" + kWaiting);
    r.windowsVideoStatisticsVersion.reset();
    v->ready = r;
    v->tick(v->generation);
    EXPECT_EQ(*v->metrics, "목표 60 FPS (실측 표시 FPS 아님)");
}

} // namespace
