// Attaching a session's video: the current-peer rule of the handlers, the
// renderer's switch between a WebRTC track and the own stream, the audio
// switch and the decoder-failure rule.
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "Platform/Core/Log.h"
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using Platform::WebRTC::RemoteAudioTrack;
using Platform::WebRTC::RemoteVideoTrack;
using Platform::WebRTC::VideoFrameView;

class ViewerAttachTest : public ViewerHarness {
protected:
    Loose l;
    void SetUp() override {
        ViewerHarness::SetUp();
        makeViewer();
        l = adoptLoose();
    }
    static std::shared_ptr<RemoteVideoTrack> videoTrack(const std::string& id) {
        return std::make_shared<RemoteVideoTrack>(id, std::vector<std::string>{"desktop"});
    }
};

TEST_F(ViewerAttachTest, EventsOfAPreviousOrGonePeerChangeNothing) {
    auto old = l.peer;
    viewer->finishSession(kEnded);
    l = adoptLoose();
    const std::string status = viewer->status;
    auto track = videoTrack("screen-old");
    struct Case {
        const char* what;
        std::weak_ptr<NativePeer> from;
    } senders[] = {{"previous peer", old}, {"gone peer", std::weak_ptr<NativePeer>{}}};
    for (auto& c : senders) {
        viewer->handleStreamStart("own-1", c.from);
        viewer->handleVideoTrack(track, c.from);
        viewer->handleDisplayTrack(2, track, c.from);
        viewer->handleAudioTrack(std::make_shared<RemoteAudioTrack>("system-audio", std::vector<std::string>{}), c.from);
        viewer->handleStreamFailure("실패", c.from);
        EXPECT_FALSE(viewer->presentationTrack) << c.what;
        EXPECT_EQ(viewer->status, status) << c.what;
        EXPECT_FALSE(viewer->renderer->track) << c.what;
        EXPECT_TRUE(viewer->displayTracks.empty()) << c.what;
        EXPECT_FALSE(viewer->audio) << c.what;
        EXPECT_FALSE(viewer->videoRetryAvailable) << c.what;
    }
    // With no session at all, a gone peer's track still reaches nothing.
    viewer->finishSession(kEnded);
    viewer->handleVideoTrack(track, std::weak_ptr<NativePeer>{});
    viewer->handleMetrics(StreamMetrics{}, std::weak_ptr<NativePeer>{});
    EXPECT_FALSE(viewer->renderer->track);
}

TEST_F(ViewerAttachTest, TheCurrentPeersTracksAttach) {
    auto track = videoTrack("screen-1");
    viewer->handleVideoTrack(track, l.peer);
    EXPECT_EQ(viewer->renderer->track, track);
    // A stream start while the peer does not run the own stream changes nothing.
    viewer->handleStreamStart("own-1", l.peer);
    EXPECT_FALSE(viewer->presentationTrack);
    EXPECT_EQ(viewer->renderer->track, track);
    // A stream end detaches.
    viewer->presentationTrack = "own-1";
    viewer->videoRetryAvailable = true;
    viewer->hasVideo = true;
    viewer->handleStreamEnd(l.peer);
    EXPECT_FALSE(viewer->presentationTrack);
    EXPECT_FALSE(viewer->videoRetryAvailable);
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->renderer->track);
    // A stream failure offers the retry with the message.
    viewer->hasVideo = true;
    viewer->handleStreamFailure("화면 표시 시계를 준비하지 못했어요.", l.peer);
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_EQ(viewer->status, "화면 표시 시계를 준비하지 못했어요.");
}

TEST_F(ViewerAttachTest, ADiagnosisIsShownAndExplainsTheEndAfterAnInactiveTick) {
    viewer->hasVideo = true;
    auto tick = [&](double lossPercent) {
        StreamMetrics m;
        m.connectionHealth.path = "pair-1";
        m.connectionHealth.lossPercent = lossPercent;
        viewer->handleMetrics(m, l.peer);
        (*clock)->advance(Platform::seconds(1));
    };
    tick(6);
    tick(7);
    EXPECT_FALSE(viewer->connectionDiagnosis.get());
    tick(8);
    EXPECT_EQ(viewer->connectionDiagnosis.get(), std::optional<std::string>("네트워크 패킷 손실이 반복돼요 · 최근 손실 평균 7.0% (3회)"));
    EXPECT_TRUE(viewer->networkSlow);
    // The picture goes before the end: the tick in between hides the diagnosis
    // but the end still names it.
    viewer->hasVideo = false;
    tick(0);
    EXPECT_FALSE(viewer->connectionDiagnosis.get());
    EXPECT_FALSE(viewer->networkSlow);
    viewer->localViewerFlow = OperationalDiagnostics::Flow{};
    viewer->finishSession("실패");
    const auto notice = viewer->connectionNotice.get().value_or("");
    EXPECT_TRUE(notice.starts_with("실패\n\n종료 직전 관찰: 네트워크 패킷 손실이 반복돼요 · 최근 손실 평균 7.0% (3회)\n"
                                   "두 기기 사이에서 측정한 값이며")) << notice;
    EXPECT_FALSE(viewer->connectionHealth.lastFinding) << "reset after the end";
}

TEST_F(ViewerAttachTest, TheAudioTrackFollowsTheLockState) {
    // Over WebRTC the audio follows the lock (the own stream over TCP keeps it
    // off; that path needs the own stream running on the viewer).
    auto audio = std::make_shared<RemoteAudioTrack>("system-audio", std::vector<std::string>{"desktop"});
    struct Case {
        bool locked, enabled;
    } cases[] = {{false, true}, {true, false}, {false, true}};
    for (auto& c : cases) {
        viewer->screenLocked = c.locked;
        viewer->handleAudioTrack(audio, l.peer);
        EXPECT_EQ(viewer->audio, audio);
        EXPECT_EQ(viewer->audioEnabled, c.enabled) << c.locked;
    }
    EXPECT_EQ(viewer->audioPolicy, l.peer->receiveLatencyPolicy());
}

TEST_F(ViewerAttachTest, ADecoderFailureWithoutAnActiveStreamOrTrackChangesNothing) {
    viewer->hasVideo = true;
    viewer->status = std::string("연결됨");
    // No own stream active.
    viewer->presentationTrack = "own-1";
    viewer->handleDecoderFailure("디코더 실패", l.peer);
    EXPECT_TRUE(viewer->hasVideo);
    EXPECT_EQ(viewer->status, "연결됨");
    // Active, but no track.
    viewer->renderer->attachStream("own-1", false, 60);
    viewer->presentationTrack.reset();
    viewer->handleDecoderFailure("디코더 실패", l.peer);
    EXPECT_TRUE(viewer->hasVideo);
    EXPECT_EQ(viewer->status, "연결됨");
    // Both: the display cannot recover here, so the retry is offered with the message.
    viewer->presentationTrack = "own-1";
    viewer->handleDecoderFailure("디코더 실패", l.peer);
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status, "디코더 실패");
}

// The renderer alone, its main actor drained by the test.
TEST(RendererAttach, SwitchingToTheOwnStreamDropsTheOldTracksFrames) {
    auto renderer = MacAssistanceRenderer::make();
    auto track = std::make_shared<RemoteVideoTrack>("screen-1", std::vector<std::string>{});
    renderer->attach(track);
    auto oldSink = renderer->sink;
    auto oldGeneration = renderer->generation;
    renderer->attachStream("own-1", false, 60);
    EXPECT_TRUE(renderer->zorvikStreamActive);
    EXPECT_FALSE(renderer->track);
    EXPECT_NE(renderer->generation, oldGeneration);
    {
        std::lock_guard guard(renderer->zorvikStreamDisplay->lock);
        EXPECT_EQ(renderer->zorvikStreamDisplay->track, std::optional<std::string>("own-1"));
    }
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 9);
    VideoFrameView view;
    view.data = pixels.data(), view.width = 16, view.height = 16, view.stride = 64, view.timestampNS = 1;
    track->deliver(view);     // the track's handler is gone
    oldSink->renderFrame(view); // and the old sink is stale
    EXPECT_EQ(renderer->decodedCount, 0);
    EXPECT_FALSE(renderer->scheduled);
    // The display's shown frame reaches onFrame while the own stream is active.
    std::vector<std::string> shown;
    renderer->onFrame = [&](const std::string& id) { shown.push_back(id); };
    renderer->zorvikStreamDisplay->onFrame("own-1", 1920, 1080);
    EXPECT_EQ(shown, std::vector<std::string>{"own-1"});
    renderer->detach();
    EXPECT_FALSE(renderer->zorvikStreamActive);
    renderer->zorvikStreamDisplay->onFrame("own-1", 1920, 1080);
    EXPECT_EQ(shown.size(), 1u);
}

TEST(RendererAttach, APacedStartSetsTheClockOnTheMainThreadOnly) {
    struct Case {
        bool onMain;
        std::optional<std::string> failure;
    } cases[] = {{true, std::nullopt}, {false, "화면 표시 준비에 실패했어요. 다시 연결해 주세요."}};
    for (auto& c : cases) {
        auto renderer = MacAssistanceRenderer::make();
        std::optional<std::string> failure;
        renderer->zorvikStreamDisplay->onFailure = [&](const std::string& m) { failure = m; };
        if (c.onMain) renderer->attachStream("own-2", true, 60);
        else std::thread([&] { renderer->attachStream("own-2", true, 60); }).join();
        EXPECT_EQ(failure, c.failure) << c.onMain;
        std::lock_guard guard(renderer->zorvikStreamDisplay->lock);
        EXPECT_EQ(renderer->zorvikStreamDisplay->track, std::optional<std::string>("own-2")) << c.onMain;
        auto timebase = renderer->zorvikStreamDisplay->layer->controlTimebase;
        EXPECT_EQ(bool(timebase), c.onMain);
        if (timebase) {
            EXPECT_EQ(timebase->rate(), 1.0);
        }
    }
}

} // namespace
} // namespace Kaldrevian
