// The stream display's read side (renderer rows, feedback, thumbnails), the
// thumbnail decoder and the 4:4:4 probe: libx265 frames and the probe's own
// built-in stream through libavcodec, time virtual.
#include "WindowsRemoteClient/Video/tests/DisplayTestFrames.h"
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/ThumbnailDecoder.h"
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Video/HEVCDecoder.h"
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace WindowsRemoteClient {
namespace {

using namespace std::chrono_literals;
using WindowsDisplayTesting::formatOf;
using WindowsDisplayTesting::frames;

TEST(WindowsThumbnailDecoder, OneKeyframeOrNothing) {
    const auto& stream = frames(320, 180, 2);
    const int before = ZorvikStreamThumbnailDecoder::decodersMade;
    EXPECT_FALSE(ZorvikStreamThumbnailDecoder::decode(Kaldrevian::makeImmediateSampleBuffer(stream[0].bytes, nullptr)));
    auto bare = std::make_shared<Kaldrevian::ImmediateSample>();
    bare->bytes = stream[0].bytes;
    EXPECT_FALSE(ZorvikStreamThumbnailDecoder::decode(bare));
    EXPECT_EQ(ZorvikStreamThumbnailDecoder::decodersMade, before) << "no decoder without a format";
    auto picture = ZorvikStreamThumbnailDecoder::decode(Kaldrevian::makeImmediateSampleBuffer(stream[0].bytes, formatOf(stream[0])));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 320);
    EXPECT_EQ(picture->height(), 180);
    EXPECT_EQ(ZorvikStreamThumbnailDecoder::decodersMade, before + 1);
    EXPECT_EQ(ZorvikStreamThumbnailDecoder::queue().label(), "zorvik.windows.thumbnail");
}

class WindowsChromaProbeTest : public ::testing::Test {
protected:
    void TearDown() override {
        VideoChromaCapability::replaceDecodeForTesting(nullptr);
        VideoChromaCapability::forgetAnswerForTesting();
        useDefaultsForVideoDecoder(nullptr);
    }
    static bool checkNow() {
        std::promise<bool> p;
        VideoChromaCapability::check([&p](bool v) { p.set_value(v); });
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        return f.get();
    }
};

TEST_F(WindowsChromaProbeTest, TheBuiltInStreamIsFourFourFourAndDecodesAsTheDisplaysWould) {
    ASSERT_EQ(VideoChromaCapability::probeParameterSets().size(), 3u);
    EXPECT_EQ(VideoChromaCapability::probeParameterSets()[0].size(), 23u);
    EXPECT_EQ(VideoChromaCapability::probeParameterSets()[1].size(), 34u);
    EXPECT_EQ(VideoChromaCapability::probeParameterSets()[2].size(), 7u);
    EXPECT_EQ(VideoChromaCapability::probeAccessUnit().size(), 109u);
    if (Platform::Video::HEVCDecoderSession::hardwareAvailable()) GTEST_SKIP() << "a VAAPI device opens here";
    Platform::LogCapture logs;
    VideoChromaCapability::forgetAnswerForTesting();
    const int before = VideoChromaCapability::probesRun;
    EXPECT_TRUE(checkNow()) << "software decodes 4:4:4 into BGRA of the SPS's size";
    EXPECT_TRUE(logs.contains("chroma_probe hardware=0 result=1"));
    EXPECT_TRUE(checkNow()) << "the same answer";
    EXPECT_EQ(VideoChromaCapability::probesRun, before + 1) << "without probing again";
    // "hardware" on a machine without VAAPI: false, and nothing is decoded.
    const auto dir = std::filesystem::temp_directory_path() / ("zorvik-wvideo-" + UUID::random().uuidString());
    std::filesystem::create_directories(dir);
    Platform::UserDefaults defaults(dir / "defaults.json");
    defaults.set(kWindowsVideoDecoderKey, Platform::Json::Value("hardware"));
    useDefaultsForVideoDecoder(&defaults);
    EXPECT_FALSE(VideoChromaCapability::probe(VideoChromaCapability::probeParameterSets(), VideoChromaCapability::probeAccessUnit()));
    EXPECT_TRUE(logs.contains("chroma_probe hardware=1 result=0")) << "no session on the GPU: no decode";
    useDefaultsForVideoDecoder(nullptr);
    std::filesystem::remove_all(dir);
    // A 4:2:0 stream is not probed.
    const auto& plain = frames(320, 180, 1);
    EXPECT_FALSE(VideoChromaCapability::probe(plain[0].parameters->sets, plain[0].bytes));
}

TEST_F(WindowsChromaProbeTest, ADecoderThatAnswersLateGivesFalse) {
    auto late = std::make_shared<std::promise<void>>();
    VideoChromaCapability::replaceDecodeForTesting(
        [late](const std::vector<Platform::Bytes>&, const Platform::Bytes&, std::function<void(Platform::Video::PixelBufferRef)> answer) {
            std::this_thread::sleep_for(4s); // well past the 2 s wait, even on a loaded machine
            answer(Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::bgra, 16, 16));
            late->set_value();
        });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(VideoChromaCapability::probe(VideoChromaCapability::probeParameterSets(), VideoChromaCapability::probeAccessUnit()));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms) << "it waited its 2 s";
    EXPECT_EQ(late->get_future().wait_for(10s), std::future_status::ready);
}

TEST(WindowsRendererRows, TheRules) {
    S1RendererProbe probe;
    EXPECT_TRUE(ZorvikStreamDisplay::rendererRows(probe, 100, 10, 1.0, 10).empty()) << "no previous sample";
    auto rows = ZorvikStreamDisplay::rendererRows(probe, 160, 13, 1.57, 11);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_DOUBLE_EQ(rows.at("렌더러 처리 FPS"), 57);
    EXPECT_DOUBLE_EQ(rows.at("렌더러 누락률"), 5);
    EXPECT_NEAR(rows.at("예정 시각 초과 평균"), 10, 1e-9);
    // Fewer frames than the last: no rows, and it becomes the reference.
    EXPECT_TRUE(ZorvikStreamDisplay::rendererRows(probe, 50, 0, 0, 12).empty());
    EXPECT_EQ(probe.last->total, 50);
    EXPECT_EQ(ZorvikStreamDisplay::rendererRows(probe, 110, 0, 0, 13).size(), 3u);
    // More than 3 s apart; a bad sample clears the reference.
    EXPECT_TRUE(ZorvikStreamDisplay::rendererRows(probe, 200, 0, 0, 16.5).empty());
    EXPECT_TRUE(ZorvikStreamDisplay::rendererRows(probe, 10, 11, 0, 17).empty());
    EXPECT_FALSE(probe.last);
    // A lateness above 60 s per picture gives nothing.
    ZorvikStreamDisplay::rendererRows(probe, 0, 0, 0, 20);
    EXPECT_TRUE(ZorvikStreamDisplay::rendererRows(probe, 1, 0, 61, 21).empty());
}

class WindowsReadSideTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<ZorvikStreamDisplay> display = ZorvikStreamDisplay::make();

    void SetUp() override {
        clock->advance(100s);
        display->linkMaker = [](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
            return Platform::UI::DisplayLink::makeVirtual(60, std::move(h));
        };
    }
    void TearDown() override {
        display->reset();
        settle();
        Platform::MainActor::loop().discardAll();
    }
    void start(bool realtime, bool measured) {
        display->reset();
        display->setPendingPresentation({"video0", 60, realtime, measured});
        display->attach(nullptr);
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            ZorvikStreamRealtimeDecoder::decodeQueue().sync([] {});
            ZorvikStreamPacedDisplay::decodeQueue().sync([] {});
            ZorvikStreamThumbnailDecoder::queue().sync([] {});
            Platform::MainActor::loop().drain();
        }
    }
    bool shownAtLeast(std::uint64_t n) {
        return Platform::MainActor::loop().runUntil([&] { return display->layer->shownCount() >= n; }, 20s);
    }
};

TEST_F(WindowsReadSideTest, StatisticsWithoutATrackAreEmptyAndPollNothing) {
    EXPECT_TRUE(display->statisticsValues().empty());
    std::lock_guard guard(display->lock);
    EXPECT_FALSE(display->s1RequestID);
    EXPECT_TRUE(std::isinf(display->s1PollAt));
}

TEST_F(WindowsReadSideTest, RendererRowsAreKeptTwoSecondsAndPolledOncePerSecond) {
    start(false, false);
    auto rows = display->statisticsValues();
    EXPECT_EQ(rows.count("복구 감지"), 1u) << "the paced display's rows";
    {
        std::lock_guard guard(display->lock);
        EXPECT_TRUE(display->s1RequestID) << "a poll";
    }
    // The layer has no surface: its answer (on the layer's own queue) is none, and the rows are empty.
    EXPECT_TRUE(Platform::MainActor::loop().runUntil(
        [&] {
            std::lock_guard guard(display->lock);
            return !display->s1RequestID;
        },
        20s));
    {
        std::lock_guard guard(display->lock);
        display->s1RendererValues = {{"렌더러 처리 FPS", 57}};
        display->s1RendererAt = ZorvikStreamDisplay::mediaTime();
    }
    EXPECT_EQ(display->statisticsValues().count("렌더러 처리 FPS"), 1u);
    clock->advance(2100ms);
    EXPECT_EQ(display->statisticsValues().count("렌더러 처리 FPS"), 0u) << "older than 2 s";
}

TEST_F(WindowsReadSideTest, FeedbackFromThePacedDisplayOrTheClock) {
    start(false, false);
    EXPECT_FALSE(display->feedbackSample("video0")) << "the paced display has no period yet";
    EXPECT_FALSE(display->feedbackSample("video1"));
    // Realtime without the measured decoder: the clock's period and decode time 0.
    start(true, false);
    auto fb = ZorvikStreamRealtimeFeedbackClock::make(nullptr, 60, nullptr);
    const auto now = Platform::Clock::current().uptime();
    fb->handleTick({now, now + Platform::seconds(1.0 / 60)});
    {
        std::lock_guard guard(display->lock);
        display->realtimeFeedbackClock = fb;
    }
    EXPECT_FALSE(display->feedbackSample("video0")) << "no admission yet";
    const auto& stream = frames(320, 180, 1);
    display->enqueue(stream[0], "video0");
    ASSERT_TRUE(shownAtLeast(1));
    clock->advance(1s);
    fb->handleTick({Platform::Clock::current().uptime(), Platform::Clock::current().uptime() + Platform::seconds(1.0 / 60)});
    auto sample = display->feedbackSample("video0");
    ASSERT_TRUE(sample);
    EXPECT_EQ(*sample, (ZorvikStreamFeedback{0, 16667}));
    display->setSuspended(true);
    EXPECT_FALSE(display->feedbackSample("video0"));
    display->setSuspended(false);
}

TEST_F(WindowsReadSideTest, ThumbnailsFromTheDecodedPictureOrOneKeyframeDecode) {
    const auto& stream = frames(320, 180, 2);
    start(true, false);
    EXPECT_FALSE(display->thumbnailImage("video0")) << "the layer is not ready";
    display->enqueue(stream[0], "video0");
    ASSERT_TRUE(shownAtLeast(1));
    settle();
    EXPECT_TRUE(display->thumbnailImage("video0")) << "the layer's picture";
    EXPECT_FALSE(display->thumbnailImage("video1"));
    // Without the shown picture (a seam: a ready layer always has one here): one decode of the kept keyframe.
    display->displayedPicture = [] { return Platform::Video::PixelBufferRef(); };
    const int before = ZorvikStreamThumbnailDecoder::decodersMade;
    {
        std::promise<void> hold;
        auto held = hold.get_future().share();
        ZorvikStreamThumbnailDecoder::queue().async([held] { held.wait_for(20s); });
        EXPECT_FALSE(display->thumbnailImage("video0"));
        EXPECT_FALSE(display->thumbnailImage("video0")) << "a second request while it runs";
        hold.set_value();
    }
    settle();
    EXPECT_EQ(ZorvikStreamThumbnailDecoder::decodersMade, before + 1) << "one decode";
    auto image = display->thumbnailImage("video0");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 320);
    // A result after a reset is dropped.
    start(true, false);
    display->enqueue(stream[0], "video0");
    ASSERT_TRUE(shownAtLeast(2));
    settle();
    {
        std::promise<void> hold;
        auto held = hold.get_future().share();
        ZorvikStreamThumbnailDecoder::queue().async([held] { held.wait_for(20s); });
        EXPECT_FALSE(display->thumbnailImage("video0"));
        display->reset();
        hold.set_value();
    }
    settle();
    std::lock_guard guard(display->lock);
    EXPECT_FALSE(display->thumbnailBuffer);
    EXPECT_FALSE(display->thumbnailDecodeID);
}

} // namespace
} // namespace WindowsRemoteClient
