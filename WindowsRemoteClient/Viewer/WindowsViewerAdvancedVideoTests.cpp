// Advanced settings, pinned settings and their restore in virtual time over a
// stand-in channel: what is sent, how the PC's answers are judged, and which
// answers end the session.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include <algorithm>

namespace WindowsRemoteClient {
namespace {

struct WindowsAdvancedFixed : Testing::ViewerAttempt {
    static WindowsAdvancedVideoCapabilities encoder() {
        WindowsAdvancedVideoCapabilities a;
        a.codec = "hevc";
        a.pixelFormat = "nv12";
        a.adapter = "Test Adapter";
        a.encoderName = "Test Encoder";
        a.fields.quality = Fixture::tunableField(0, 100);
        a.fields.maxFrameKiB = Fixture::tunableField(256, 4096);
        a.configuration = {std::nullopt, 1920, 60, 10'000'000, false, false, std::nullopt};
        return a;
    }
    // A PC in "sillWebRTC" that takes advanced and fixed settings, without automatic video.
    static SessionReady pcReady() {
        auto r = ready();
        r.windowsConfigurationVersion = 2;
        r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60};
        r.windowsFixedVideoVersion = 1;
        r.windowsAdvancedVideoVersion = 1;
        r.windowsAdvancedVideo = encoder();
        r.windowsComparisonVersion = 1;
        return r;
    }
    static SessionReady automaticReady() {
        auto r = pcReady();
        r.windowsAutomaticVideoVersion = 1;
        r.windowsAutomaticVideoSettingsVersion = 2;
        r.windowsAutomaticVideoMaxLongEdge = 3840;
        r.windowsAutomaticVideoMaxBitrate = 20'000'000;
        r.windowsS2Version = 1;
        return r;
    }
    void open(SessionReady r = pcReady()) { openShowing(r, "sillWebRTC"); }
    std::vector<WindowsConfigure> requests() const { return sentConfigures(); }
    WindowsConfigurationResult answerTo(const WindowsConfigure& c) const {
        WindowsConfigurationResult a;
        a.sessionID = v->session->sessionID();
        a.requestID = c.requestID;
        a.requestEpoch = c.epoch;
        a.epoch = c.epoch;
        a.kind = "video";
        a.status = "unchanged";
        a.result = "matched";
        return a;
    }
    // The PC's answer to an advanced request: applied, read back as `readback`.
    WindowsConfigurationResult advancedAnswer(const WindowsConfigure& c, std::optional<std::int64_t> readback) const {
        auto a = answerTo(c);
        WindowsAdvancedVideoResult r;
        r.field = c.advancedVideo->field;
        r.requestedValue = c.advancedVideo->value;
        r.readbackValue = readback;
        r.rollback = "notNeeded";
        r.status = "applied";
        r.fields = encoder().fields;
        r.fields.quality.current = readback;
        r.configuration = {std::nullopt, 1280, 30, 5'000'000, false, false, std::nullopt};
        a.advancedVideo = r;
        return a;
    }
    // The answer to a pin or restore with what the PC applied.
    WindowsConfigurationResult appliedAnswer(const WindowsConfigure& c, std::int64_t edge, std::int64_t fps,
                                             std::int64_t bitrate) const {
        auto a = answerTo(c);
        a.fixedVideo = c.fixedVideo;
        a.appliedLongEdge = edge;
        a.appliedFPS = fps;
        a.appliedBitrate = bitrate;
        return a;
    }
    WindowsConfigure sendQuality80() {
        v->sendAdvancedVideoSetting("quality", 80);
        auto sent = requests();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? WindowsConfigure{} : sent.back();
    }
    // The last request after the 0.6 s pause.
    WindowsConfigure sentAfterPause() {
        advance(0.7);
        auto sent = requests();
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? WindowsConfigure{} : sent.back();
    }
    bool endedAt(unsigned site) const {
        return std::any_of(v->supportSteps.begin(), v->supportSteps.end(), [&](const std::string& step) {
            return step.ends_with(" source=" + std::to_string(site));
        });
    }
};

TEST_F(WindowsAdvancedFixed, TransportFieldsNeedTheTransportVersionEncoderFieldsDoNot) {
    open();
    ASSERT_TRUE(v->advancedVideoCapabilities());
    v->sendAdvancedVideoSetting("maxFrameKiB", 512);
    EXPECT_TRUE(requests().empty()) << "no transport version";
    EXPECT_FALSE(v->pendingAdvancedVideo);
    v->sendAdvancedVideoSetting("quality", 101);
    EXPECT_TRUE(requests().empty()) << "outside the range";

    const auto c = sendQuality80();
    ASSERT_TRUE(c.advancedVideo);
    EXPECT_EQ(c.advancedVideo->field, "quality");
    EXPECT_EQ(c.advancedVideo->value, 80);
    // The configuration in force is echoed; automatic is said either way.
    EXPECT_EQ(c.longEdge, 1920);
    EXPECT_EQ(c.fps, 60);
    EXPECT_EQ(c.bitrate, 10'000'000);
    EXPECT_EQ(c.automatic, std::optional<bool>(false));
    EXPECT_FALSE(c.automaticMaxLongEdge);
    EXPECT_FALSE(c.fixedVideo);
    EXPECT_EQ(c.epoch, v->readyRecord()->geometry.epoch);
    ASSERT_TRUE(v->pendingAdvancedVideo);
    EXPECT_EQ(v->pendingAdvancedVideo->id, c.requestID);
    EXPECT_EQ(*v->advancedVideoNotice, std::optional<std::string>("고급 설정을 적용하고 있어요."));
    // One at a time, and no quality request behind it either.
    v->sendAdvancedVideoSetting("quality", 70);
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false, UUID::random());
    EXPECT_EQ(requests().size(), 1u);

    // With the transport version the transport field goes.
    open([] {
        auto r = pcReady();
        r.windowsAdvancedTransportVersion = 1;
        return r;
    }());
    v->sendAdvancedVideoSetting("maxFrameKiB", 512);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(WindowsAdvancedFixed, ARefusedAdvancedSendLeavesNothingPending) {
    open();
    channel->open = false;
    v->sendAdvancedVideoSetting("quality", 80);
    EXPECT_FALSE(v->pendingAdvancedVideo);
    EXPECT_EQ(*v->advancedVideoNotice, std::optional<std::string>("고급 설정을 보내지 못했어요."));
}

TEST_F(WindowsAdvancedFixed, AReadBackOtherThanAskedIsNotAppliedAndTheSessionGoesOn) {
    open();
    auto c = sendQuality80();
    v->handleConfigurationResult(advancedAnswer(c, 70), v->session->sessionID());
    EXPECT_EQ(*v->advancedVideoNotice, std::optional<std::string>("설정을 적용하지 못했어요. 기존 값을 확인해 주세요."));
    EXPECT_FALSE(v->failure.get());
    EXPECT_FALSE(v->pendingAdvancedVideo);
    // The PC's description after the change is the one held now.
    ASSERT_TRUE(v->advancedVideoCapabilities());
    EXPECT_EQ(v->advancedVideoCapabilities()->configuration.longEdge, 1280);
    EXPECT_EQ(v->advancedVideoCapabilities()->encoderName, std::optional<std::string>("Test Encoder"));

    channel->sent.clear();
    c = sendQuality80();
    EXPECT_EQ(c.longEdge, 1280) << "the renewed configuration is echoed";
    v->handleConfigurationResult(advancedAnswer(c, 80), v->session->sessionID());
    EXPECT_EQ(*v->advancedVideoNotice, std::optional<std::string>("고급 설정이 적용됐어요."));
}

TEST_F(WindowsAdvancedFixed, AnswersThatCannotBelongToTheSettingEndTheSession) {
    struct Row {
        const char* name;
        std::function<void(WindowsConfigurationResult&)> change;
        const char* text;
        unsigned site;
    };
    const std::vector<Row> rows{
        {"another request epoch", [](auto& a) { a.requestEpoch = UUID::random(); }, "고급 영상 설정의 응답을 확인하지 못했어요.", 9011},
        {"another kind", [](auto& a) { a.kind = "displayFit"; }, "고급 영상 설정의 응답을 확인하지 못했어요.", 9011},
        {"another session", [](auto& a) { a.sessionID = UUID::random(); }, "고급 영상 설정의 응답을 확인하지 못했어요.", 9011},
        {"another value", [](auto& a) { a.advancedVideo->requestedValue = 81; }, "고급 영상 설정의 응답을 확인하지 못했어요.", 9011},
        {"no details", [](auto& a) { a.advancedVideo.reset(); }, "고급 영상 설정의 응답을 확인하지 못했어요.", 9011},
        {"rollback unknown", [](auto& a) { a.advancedVideo->rollback = "unknown"; }, "고급 영상 설정의 복구 여부를 확인하지 못했어요.", 9012},
        {"status unknown", [](auto& a) { a.advancedVideo->status = "unknown"; }, "고급 영상 설정의 복구 여부를 확인하지 못했어요.", 9012},
    };
    for (const auto& row : rows) {
        open();
        const auto c = sendQuality80();
        auto answer = advancedAnswer(c, 80);
        row.change(answer);
        v->handleConfigurationResult(answer, v->session->sessionID());
        EXPECT_EQ(*v->failure, std::optional<std::string>(row.text)) << row.name;
        EXPECT_TRUE(endedAt(row.site)) << row.name;
    }
}

TEST_F(WindowsAdvancedFixed, AMovedScreenOrAnotherBasisForgetsTheEncoder) {
    struct Row {
        std::function<void(WindowsConfigurationResult&)> change;
        const char* notice;
    };
    const std::vector<Row> rows{
        {[](auto& a) { a.epoch = UUID::random(); }, "화면 상태가 바뀌어 설정을 확인하지 못했어요. 다시 연결해 확인해 주세요."},
        {[](auto& a) {
             a.status = "rejected";
             a.result = "invalid";
             a.advancedVideo.reset();
         },
         "컴퓨터의 설정 기준이 달라 변경하지 못했어요. 다시 연결해 확인해 주세요."},
    };
    for (const auto& row : rows) {
        open();
        const auto c = sendQuality80();
        auto answer = advancedAnswer(c, 80);
        row.change(answer);
        v->handleConfigurationResult(answer, v->session->sessionID());
        EXPECT_FALSE(v->failure.get()) << row.notice;
        EXPECT_EQ(*v->advancedVideoNotice, std::optional<std::string>(row.notice));
        EXPECT_FALSE(v->advancedVideoCapabilities());
        EXPECT_FALSE(v->pendingAdvancedVideo);
        channel->sent.clear();
        v->sendAdvancedVideoSetting("quality", 80);
        EXPECT_TRUE(requests().empty()) << "nothing more until a new ready record";
    }
}

TEST_F(WindowsAdvancedFixed, AnAnswerMatchingNothingIsIgnored) {
    open();
    const auto c = sendQuality80();
    auto stray = advancedAnswer(c, 80);
    stray.requestID = UUID::random();
    v->handleConfigurationResult(stray, v->session->sessionID());
    EXPECT_TRUE(v->pendingAdvancedVideo);
    EXPECT_FALSE(v->failure.get());
    EXPECT_EQ(*v->advancedVideoNotice, std::optional<std::string>("고급 설정을 적용하고 있어요."));
}

TEST_F(WindowsAdvancedFixed, WithoutACeilingAPinIsHeldTo1920AndKeepsTheFirstBaseline) {
    open();
    ASSERT_TRUE(v->supportsFixedVideo());
    v->applyFixedVideo(2560, 60, 10'000'000, std::nullopt);
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("이 연결에서는 고정 설정을 지원하지 않아요."));
    EXPECT_FALSE(v->fixedVideoBaseline);
    EXPECT_FALSE(*v->fixedVideoRequested);
    for (auto [edge, fps, bitrate] : std::vector<std::tuple<int, int, int>>{{1600, 60, 10'000'000}, {1920, 90, 10'000'000}, {1920, 60, 8'000'000}}) {
        v->fixedVideoNotice = std::nullopt;
        v->applyFixedVideo(edge, fps, bitrate, std::nullopt);
        EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("이 연결에서는 고정 설정을 지원하지 않아요.")) << edge << " " << fps << " " << bitrate;
    }

    const auto before = *v->videoSettings;
    v->applyFixedVideo(1920, 60, 10'000'000, std::nullopt);
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("고정 설정 확인 중"));
    ASSERT_TRUE(v->fixedVideoBaseline);
    EXPECT_EQ(*v->fixedVideoBaseline, before);
    auto pin = sentAfterPause();
    EXPECT_EQ(pin.longEdge, 1920);
    EXPECT_EQ(pin.fixedVideo, std::optional<bool>(true));
    EXPECT_EQ(pin.automatic, std::optional<bool>(false));
    // A smaller long edge with the asked rate and bitrate is a confirmation.
    v->handleConfigurationResult(appliedAnswer(pin, 1280, 60, 10'000'000), v->session->sessionID());
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("요청 수락 · 긴 변 1280px · 60 FPS · 10 Mbps 목표"));
    EXPECT_TRUE(v->fixedVideoBaseline);
    EXPECT_FALSE(*v->videoSettingsFailed);

    // A second pin keeps the first baseline; the restore sends it with the current display.
    v->applyFixedVideo(1280, 30, 5'000'000, 2);
    EXPECT_FALSE(v->fixedVideoBaseline->displayID);
    v->ready = [] {
        auto r = pcReady();
        r.displays.push_back(Kaldrevian::RemoteDisplay{2, "Second", 1920, 1080});
        return r;
    }();
    v->applyFixedVideo(1280, 30, 5'000'000, 2);
    EXPECT_EQ(*v->fixedVideoBaseline, before);
    pin = sentAfterPause();
    v->handleConfigurationResult(appliedAnswer(pin, 1280, 30, 5'000'000), v->session->sessionID());
    v->restoreOriginalVideo();
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("원래 설정 복원 확인 중"));
    EXPECT_FALSE(*v->fixedVideoRequested);
    const auto restore = sentAfterPause();
    EXPECT_EQ(restore.longEdge, before.longEdge);
    EXPECT_EQ(restore.fps, before.fps);
    EXPECT_EQ(restore.bitrate, before.bitrate);
    EXPECT_EQ(restore.displayID, std::optional<std::uint32_t>(2));
    EXPECT_EQ(restore.fixedVideo, std::optional<bool>(false));
    EXPECT_TRUE(v->fixedVideoBaseline) << "until the PC confirms";
    // Without automatic video the restore must come back exactly.
    v->handleConfigurationResult(appliedAnswer(restore, before.longEdge, 30, before.bitrate), v->session->sessionID());
    EXPECT_EQ(*v->fixedVideoNotice,
              std::optional<std::string>("고정·복원 설정을 확인하지 못했어요. 응답의 목표값이 없거나 요청과 달라요."));
    EXPECT_TRUE(v->fixedVideoBaseline);
}

TEST_F(WindowsAdvancedFixed, APinAnswerOffByOneOrWithoutItsValuesIsUnconfirmed) {
    struct Row {
        const char* name;
        std::function<void(WindowsConfigurationResult&)> change;
    };
    const std::vector<Row> rows{
        {"bitrate off by one", [](auto& a) { a.appliedBitrate = 10'000'001; }},
        {"another rate", [](auto& a) { a.appliedFPS = 30; }},
        {"no long edge", [](auto& a) { a.appliedLongEdge.reset(); }},
        {"a long edge above the pin", [](auto& a) { a.appliedLongEdge = 2560; }},
        {"a long edge of 1", [](auto& a) { a.appliedLongEdge = 1; }},
        {"not fixed", [](auto& a) { a.fixedVideo = false; }},
        {"refused", [](auto& a) { a.result = "failed"; }},
    };
    for (const auto& row : rows) {
        open();
        v->applyFixedVideo(1920, 60, 10'000'000, std::nullopt);
        const auto pin = sentAfterPause();
        auto answer = appliedAnswer(pin, 1280, 60, 10'000'000);
        row.change(answer);
        v->handleConfigurationResult(answer, v->session->sessionID());
        EXPECT_EQ(*v->fixedVideoNotice,
                  std::optional<std::string>("고정·복원 설정을 확인하지 못했어요. 응답의 목표값이 없거나 요청과 달라요."))
            << row.name;
        EXPECT_TRUE(*v->videoSettingsFailed) << row.name;
    }
}

TEST_F(WindowsAdvancedFixed, ARestoreUnderAutomaticVideoMayComeLowerAndClearsTheBaseline) {
    open(automaticReady());
    ASSERT_TRUE(v->supportsAutomaticVideo());
    v->applyFixedVideo(2560, 30, 15'000'000, std::nullopt);
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("고정 설정 확인 중")) << "2560 is under the ceiling";
    auto pin = sentAfterPause();
    EXPECT_EQ(pin.automatic, std::optional<bool>(false));
    EXPECT_EQ(pin.bitrate, 15'000'000) << "not replaced by the automatic limits";
    v->handleConfigurationResult(appliedAnswer(pin, 2560, 30, 15'000'000), v->session->sessionID());
    v->restoreOriginalVideo();
    const auto restore = sentAfterPause();
    EXPECT_EQ(restore.fixedVideo, std::optional<bool>(false));
    EXPECT_EQ(restore.automatic, std::optional<bool>(true));
    EXPECT_EQ(restore.fps, 60);
    v->handleConfigurationResult(appliedAnswer(restore, restore.longEdge, 30, 4'000'000), v->session->sessionID());
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("원래 설정 복원 요청을 수락했어요."));
    EXPECT_FALSE(v->fixedVideoBaseline);
    EXPECT_FALSE(*v->videoSettingsFailed);
}

TEST_F(WindowsAdvancedFixed, ANewerChangeBeforeThePinAnswerMakesTheCheckDoNothing) {
    open();
    v->applyFixedVideo(1920, 60, 10'000'000, std::nullopt);
    const auto pin = sentAfterPause();
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false);
    v->handleConfigurationResult(appliedAnswer(pin, 1920, 30, 1), v->session->sessionID());
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("고정 설정 확인 중"));
    EXPECT_FALSE(*v->videoSettingsFailed);
}

TEST_F(WindowsAdvancedFixed, AComparisonsWaitingChangeIsCancelledOnlyByItsOwner) {
    open();
    const auto owner = UUID::random();
    channel->open = false;
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false, owner);
    ASSERT_TRUE(v->desiredVideoSettings);
    v->cancelPendingVideoChange(UUID::random());
    EXPECT_TRUE(v->desiredVideoSettings) << "another run";
    v->cancelPendingVideoChange(owner);
    EXPECT_FALSE(v->desiredVideoSettings);
    EXPECT_FALSE(v->videoComparisonOwner);
    EXPECT_EQ(*v->videoSettingsNotice, std::optional<std::string>("대기 중 변경을 취소했어요."));

    // While pinned nothing is cancelled.
    channel->open = true;
    v->applyFixedVideo(1920, 60, 10'000'000, std::nullopt, owner);
    channel->open = false;
    v->pendingVideoConfiguration.reset();
    v->applyVideoSettings(1920, 60, 10'000'000, std::nullopt, false, owner);
    v->cancelPendingVideoChange(owner);
    EXPECT_TRUE(v->desiredVideoSettings);
}

TEST_F(WindowsAdvancedFixed, ComparisonNeedsItsVersionTheFirstFrameAndTheMode) {
    open();
    EXPECT_TRUE(v->canCompareVideo());
    v->firstFrame = false;
    EXPECT_FALSE(v->canCompareVideo());
    v->firstFrame = true;
    v->requestedMode = "realtimeHEVC";
    EXPECT_FALSE(v->canCompareVideo());
    v->requestedMode = "sillWebRTC";
    auto r = pcReady();
    r.windowsComparisonVersion = 2;
    v->ready = r;
    EXPECT_FALSE(v->canCompareVideo());
    // Without a stream offer there is no sample.
    EXPECT_FALSE(v->comparisonStreamSample());

    WindowsComparisonRequest request;
    request.requestID = UUID::random();
    auto state = *v->comparison;
    state.setPending(request);
    v->comparison = state;
    v->clearComparisonRequest(UUID::random());
    EXPECT_TRUE(v->comparison->comparisonPending);
    v->clearComparisonRequest(request.requestID);
    EXPECT_FALSE(v->comparison->comparisonPending);
}

// What the interface's video settings view reads and asks through the facade.
TEST_F(WindowsAdvancedFixed, TheFacadeReadsAndForwardsTheVideoMembers) {
    open();
    auto facade = RemoteSession::make(v);
    EXPECT_TRUE(facade->supportsFixedVideo());
    EXPECT_TRUE(facade->canChangeVideoSettings());
    EXPECT_TRUE(facade->advancedVideoCapabilities());
    EXPECT_FALSE(facade->hasFixedVideoBaseline());
    facade->applyFixedVideo(1920, 60, 10'000'000, std::nullopt, UUID::random());
    EXPECT_TRUE(facade->hasFixedVideoBaseline());
    EXPECT_TRUE(facade->fixedVideoRequested());
    EXPECT_EQ(facade->fixedVideoNotice(), std::optional<std::string>("고정 설정 확인 중"));
    ASSERT_EQ(requests().size(), 1u) << "a comparison's change goes at once";
    v->handleConfigurationResult(appliedAnswer(requests()[0], 1920, 60, 10'000'001), v->session->sessionID());
    EXPECT_TRUE(facade->videoSettingsFailed());

    v->comparisonNetwork = WindowsViewer::ComparisonNetwork{v->environment().uptime(), "direct", 12.0};
    advance(3);
    EXPECT_TRUE(facade->comparisonNetworkSample());
    advance(0.1);
    EXPECT_FALSE(facade->comparisonNetworkSample()) << "older than 3 s";
    EXPECT_FALSE(facade->comparisonResult());
    EXPECT_FALSE(facade->comparisonRestoreUnconfirmed());
}

// The decode feedback under automatic video from the real display's paced
// presentation, its period set as the display link would have measured it
// (the link itself never measures outside 4 ms...100 ms).
struct WindowsFeedbackBounds : WindowsAdvancedFixed {
    std::shared_ptr<ZorvikStreamPacedDisplay> pacer;
    void present() {
        auto r = automaticReady();
        r.windowsAutomaticVideoFeedbackVersion = 1;
        open(r);
        v->zorvikStreamTrackID = std::optional<std::string>("video-1");
        v->zorvikStreamDisplay->setPendingPresentation({"video-1", 60, false, false});
        v->zorvikStreamDisplay->attach(nullptr);
        std::lock_guard guard(v->zorvikStreamDisplay->lock);
        pacer = v->zorvikStreamDisplay->pacer;
    }
    void measured(int periodUS, double decodeUS = 0) {
        std::lock_guard guard(pacer->lock);
        pacer->feedbackPeriodUS = periodUS;
        pacer->feedbackTickAt = ZorvikStreamDisplay::mediaTime();
        pacer->feedbackDecodeUS = decodeUS;
        pacer->feedbackDecodeCount = decodeUS > 0 ? 1 : 0;
    }
    std::vector<WindowsAutomaticFeedback> sent() const {
        std::vector<WindowsAutomaticFeedback> out;
        for (auto& [label, m] : channel->sent)
            if (auto* f = m.as<ControlMessage::AutomaticFeedback>()) out.push_back(f->_0);
        return out;
    }
};

TEST_F(WindowsFeedbackBounds, APeriodOutside4To100MillisecondsSendsNothingAndKeepsTheSequence) {
    present();
    ASSERT_TRUE(pacer);
    ASSERT_TRUE(v->canConfigureAutomaticVideo());
    for (int period : {3'999, 100'001}) {
        measured(period);
        v->sendAutomaticFeedback();
        EXPECT_TRUE(sent().empty()) << period;
        EXPECT_EQ(v->automaticFeedback.sequence, 0u) << period;
    }
    measured(4'000);
    v->sendAutomaticFeedback();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].periodUS, 4'000);
    EXPECT_EQ(sent()[0].sequence, 1u);
    EXPECT_EQ(sent()[0].epoch, v->readyRecord()->geometry.epoch);

    // Nothing while a display fit waits for its answer.
    advance(0.6);
    v->pendingDisplayFit = WindowsPendingDisplayFit{};
    measured(100'000);
    v->sendAutomaticFeedback();
    EXPECT_EQ(sent().size(), 1u);
    v->pendingDisplayFit.reset();
    v->sendAutomaticFeedback();
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].periodUS, 100'000);
    EXPECT_EQ(sent()[1].sequence, 2u);
    EXPECT_FALSE(v->latencyDecode) << "a decode time of 0 is none";

    // Half a second apart, and the decode time goes to the latency overlay.
    measured(16'667, 7'500);
    advance(0.4);
    v->sendAutomaticFeedback();
    EXPECT_EQ(sent().size(), 2u) << "0.4 s after the last";
    advance(0.15);
    v->sendAutomaticFeedback();
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2].decodeUS, 7'500);
    EXPECT_EQ(sent()[2].sessionID, v->session->sessionID());
    ASSERT_TRUE(v->latencyDecode);
    EXPECT_DOUBLE_EQ(v->latencyDecode->milliseconds, 7.5);
    EXPECT_EQ(v->latencyDecode->trackID, "video-1");
    EXPECT_DOUBLE_EQ(v->latencyDecode->at, v->environment().uptime());

    // Nothing while settings wait to be sent or a quality request is pending.
    advance(1);
    measured(16'667, 7'500);
    v->desiredVideoSettings = *v->videoSettings;
    v->sendAutomaticFeedback();
    v->desiredVideoSettings.reset();
    v->pendingVideoConfiguration = WindowsPendingVideoConfiguration{};
    v->sendAutomaticFeedback();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(v->automaticFeedback.sequence, 3u);
}

TEST_F(WindowsAdvancedFixed, APinnedSessionWhosePCNoLongerSaysItHoldsSettingsSendsNothing) {
    open();
    v->applyFixedVideo(1920, 60, 10'000'000, std::nullopt);
    const auto pin = sentAfterPause();
    v->handleConfigurationResult(appliedAnswer(pin, 1920, 60, 10'000'000), v->session->sessionID());
    ASSERT_TRUE(v->fixedVideoBaseline);
    // A new ready record without the fixed-settings version.
    auto r = pcReady();
    r.windowsFixedVideoVersion = std::nullopt;
    v->ready = r;
    v->applyVideoSettings(1280, 30, 5'000'000, std::nullopt, false);
    advance(0.7);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(*v->fixedVideoNotice, std::optional<std::string>("컴퓨터의 고정 설정 지원을 확인할 수 없어요."));
    EXPECT_TRUE(v->desiredVideoSettings) << "kept for a later send";
    EXPECT_FALSE(v->pendingVideoConfiguration);
}

} // namespace
} // namespace WindowsRemoteClient
