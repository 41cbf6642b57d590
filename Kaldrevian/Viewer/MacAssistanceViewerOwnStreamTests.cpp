// The viewer in an own-stream session: the session's peer (made in stream
// mode) wired to the renderer's stream display, libx265 pictures of the test
// desktop decoded by the real layer, the stream's channel a double so that
// the keyframe requests it carries can be counted (the real data channel
// drains on its own timing); the thumbnail store in a scratch cache folder;
// time virtual.
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "Platform/Core/Log.h"
#include "testing/StreamChannelDouble.h"
#include <cstdlib>
#include <future>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
namespace fs = std::filesystem;

ZorvikStreamOffer offerFor(const std::string& track) {
    ZorvikStreamOffer o;
    o.id = UUID::random();
    o.port = 4000;
    o.serverFingerprint = Bytes(32, 9);
    o.trackID = track;
    o.transport = ZorvikStreamTransport::webRTC;
    o.directOnly = true;
    return o;
}

class ViewerOwnStreamTest : public ViewerHarness {
protected:
    static void SetUpTestSuite() { setOwnStreamSessions(true); }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }

    Loose l;
    std::shared_ptr<Testing::StreamChannelDouble> channel = std::make_shared<Testing::StreamChannelDouble>();
    std::optional<std::string> oldCache;
    static constexpr int kWidth = 640, kHeight = 360;

    void SetUp() override {
        ViewerHarness::SetUp();
        if (const char* v = std::getenv("XDG_CACHE_HOME")) oldCache = v;
        fs::create_directories(tmp / "cache");
        ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
        makeViewer();
        l = adoptLoose("Studio Mac", {}, [](SessionPeerConfiguration& c) {
            QualitySettings initial;
            initial.fps = 30;
            initial.bitrate = 8'000'000;
            initial.zorvikStreamMode = true;
            initial.zorvikStreamTransport = ZorvikStreamTransport::webRTC;
            c.initialZorvikStream = initial;
        });
        ASSERT_TRUE(l.peer && l.peer->zorvikStreamMode());
    }
    void TearDown() override {
        ViewerHarness::TearDown();
        if (oldCache) ::setenv("XDG_CACHE_HOME", oldCache->c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
    }
    // The host's offer by signal, and the stream's channel open. The loose
    // session's control channel never opens, so the viewer's answer to the
    // stream's readiness (its quality request) would fail and end the
    // session: that one slot is taken out.
    void offered() {
        l.peer->onChannelReady = {};
        l.peer->handleSignal("sill-offer", offerFor("screen-1").encode());
        l.peer->zorvikStream()->rtc->attach(channel);
        ASSERT_TRUE(settle([&] {
            std::lock_guard guard(l.peer->zorvikStream()->lock);
            return l.peer->zorvikStream()->ready;
        }, 10));
    }
    // What the stream's queue and then its channel's queue were given so far has run.
    std::size_t keyframeRequests() {
        auto passed = std::make_shared<std::promise<void>>();
        auto done = passed->get_future();
        l.peer->zorvikStream()->queue->async([passed] { passed->set_value(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        l.peer->zorvikStream()->rtc->drainQueue();
        std::size_t n = 0;
        for (auto& m : channel->messages())
            if (m.size() > ZorvikStreamRTCTransport::epochSize && m[ZorvikStreamRTCTransport::epochSize] == ZorvikStreamKind::keyFrameRequest)
                ++n;
        return n;
    }
    // The stream's receive path hands frames to the slot the viewer installed.
    void deliver(const std::vector<ZorvikStreamVideoFrame>& frames) {
        std::thread([&] {
            for (const auto& f : frames) l.peer->onZorvikStreamVideo(f, "screen-1");
        }).join();
    }
    bool layerShown(std::uint64_t n) {
        return settle([&] { return viewer->renderer->zorvikStreamDisplay->layer->shownCount() >= n; }, 20);
    }
    // The ready record's track and geometry, as the host's ready record sets them.
    void hostReady() {
        auto r = readyRecord(UUID::random(), "screen-1");
        viewer->readyTrack = r.videoTrackID;
        viewer->geometry = r.geometry;
    }
};

TEST_F(ViewerOwnStreamTest, TheStreamsSlotsReachTheStreamDisplay) {
    offered();
    EXPECT_EQ(viewer->presentationTrack, std::optional<std::string>("screen-1"));
    EXPECT_TRUE(viewer->renderer->zorvikStreamActive);
    EXPECT_EQ(viewer->status, "화면 연결 중…");
    hostReady();
    auto frames = StreamTesting::encodeFrames(kWidth, kHeight, 3, 1, false, 0);
    ASSERT_EQ(frames.size(), 3u);
    // A picture that is no keyframe before any: the display asks the host's stream for one.
    const auto before = keyframeRequests();
    deliver({frames[1]});
    EXPECT_EQ(keyframeRequests(), before + 1);
    EXPECT_EQ(viewer->renderer->zorvikStreamDisplay->layer->shownCount(), 0u);
    // The pictures are shown and the first one marks the session as showing.
    deliver(frames);
    ASSERT_TRUE(layerShown(3));
    ASSERT_TRUE(settle([&] { return viewer->hasVideo.get(); }, 10));
    EXPECT_EQ(viewer->frameTrack, std::optional<std::string>("screen-1"));
    EXPECT_FALSE(l.peer->zorvikStreamPresentationPending()) << "the peer's first picture is noted";
    // Another track's frames are not shown.
    const auto shown = viewer->renderer->zorvikStreamDisplay->layer->shownCount();
    std::thread([&] { l.peer->onZorvikStreamVideo(frames[0], "screen-9"); }).join();
    settle([] { return false; }, 0.3);
    EXPECT_EQ(viewer->renderer->zorvikStreamDisplay->layer->shownCount(), shown);
    // The stream's end detaches it.
    l.peer->onZorvikStreamEnd();
    EXPECT_FALSE(viewer->presentationTrack);
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->renderer->zorvikStreamActive);
}

TEST_F(ViewerOwnStreamTest, AFailureStopsWaitingForTheFirstPictureAndTheRetryStartsAgain) {
    offered();
    EXPECT_TRUE(l.peer->zorvikStreamPresentationPending());
    viewer->handleStreamFailure("화면 표시를 준비하지 못했어요.", l.peer);
    EXPECT_FALSE(l.peer->zorvikStreamPresentationPending());
    EXPECT_TRUE(viewer->videoRetryAvailable);
    // Locked or ending: nothing.
    const UUID epoch = l.peer->zorvikStreamPresentationEpoch();
    const auto asked = keyframeRequests();
    viewer->screenLocked = true;
    viewer->retryVideo();
    viewer->screenLocked = false;
    viewer->ending = true;
    viewer->retryVideo();
    viewer->ending = false;
    EXPECT_EQ(l.peer->zorvikStreamPresentationEpoch(), epoch);
    EXPECT_EQ(keyframeRequests(), asked);
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status, "화면 표시를 준비하지 못했어요.");
    // The retry: a new presentation of the offered track, a keyframe asked for,
    // the deadline armed again; the presentation's start takes the offer away.
    viewer->retryVideo();
    EXPECT_NE(l.peer->zorvikStreamPresentationEpoch(), epoch);
    EXPECT_TRUE(l.peer->zorvikStreamPresentationPending());
    EXPECT_GE(keyframeRequests(), asked + 1);
    EXPECT_TRUE(viewer->firstFrameDeadline.isValid());
    EXPECT_FALSE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status, "화면 연결 중…");
    EXPECT_EQ(viewer->presentationTrack, std::optional<std::string>("screen-1"));
    EXPECT_TRUE(viewer->renderer->zorvikStreamActive);
    // The restarted presentation shows the stream's pictures.
    hostReady();
    deliver(StreamTesting::encodeFrames(kWidth, kHeight, 2));
    ASSERT_TRUE(layerShown(2));
    EXPECT_TRUE(settle([&] { return viewer->hasVideo.get(); }, 10));
}

TEST_F(ViewerOwnStreamTest, TheHostsPictureThroughTheOwnStreamIsStoredAsTheThumbnail) {
    signIn("user-1");
    viewer->reloadThumbnails(account);
    viewer->activeAccount = account;
    viewer->accountOwner = accountOwnerText(*account->credential.get());
    CloudDevice mac;
    mac.id = "d1";
    mac.name = "Studio Mac";
    mac.platform = "macOS";
    mac.publicKey = Platform::base64Encode(Bytes(32, 7));
    viewer->connectedMac = mac;
    offered();
    hostReady();
    deliver(StreamTesting::encodeFrames(kWidth, kHeight, 5, 41));
    ASSERT_TRUE(layerShown(5));
    ASSERT_TRUE(settle([&] { return viewer->thumbnailTask.isValid(); }, 10)) << "the first picture schedules the capture";
    loop().advance(seconds(1.6));
    ASSERT_TRUE(settle([&] { return viewer->thumbnailSaved; }, 20));
    auto stored = viewer->thumbnailStore.load("user-1", "d1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->image.width, std::uint32_t(kWidth));
    EXPECT_EQ(stored->image.height, std::uint32_t(kHeight));
    // The picture on screen, read back from the JPEG (the blocks are black or white).
    const auto& img = stored->image;
    EXPECT_EQ(Testing::SyntheticDesktop::readNumber(img.rgba.data(), int(img.width), int(img.height), int(img.width * 4)),
              std::optional<std::uint32_t>(45));
}

} // namespace
} // namespace Kaldrevian
