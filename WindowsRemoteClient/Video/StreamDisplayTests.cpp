// The stream display per path against libx265 frames: the layer decodes
// (plain), the paced display decodes on virtual links, the realtime decoder
// decodes on its queue. Time is virtual; tests wait on the queues.
#include "WindowsRemoteClient/Video/tests/DisplayTestFrames.h"
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using namespace std::chrono_literals;
using Display = ZorvikStreamDisplay;
using WindowsDisplayTesting::frames;
using Frame = Kaldrevian::ZorvikStreamVideoFrame;

// The SPS of a size, in the sets of a libx265 stream: a format of that size without pictures.
Platform::Bytes spsOfSize(int width, int height) {
    // general profile Main, level 6.2, 4:2:0, one sub-layer, no reordering.
    std::vector<int> bits;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(int((v >> i) & 1));
    };
    auto ue = [&](std::uint64_t v) {
        const std::uint64_t x = v + 1;
        int k = 0;
        while ((x >> (k + 1)) != 0) ++k;
        put(0, k), put(x, k + 1);
    };
    put(0, 4), put(0, 3), put(1, 1), put(0, 2), put(0, 1), put(1, 5), put(0x60000000, 32), put(0x900000000000ull, 48),
        put(186, 8);
    ue(0), ue(1), ue(std::uint64_t(width)), ue(std::uint64_t(height)), put(0, 1), ue(0), ue(0), ue(4), put(1, 1);
    ue(4), ue(0), ue(0);
    for (int i = 0; i < 12; ++i) ue(0); // log2 sizes and the rest, read by nobody here
    put(1, 1);
    while (bits.size() % 8) bits.push_back(0);
    Platform::Bytes out{0x42, 0x01};
    int zeros = 0;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        for (int j = 0; j < 8; ++j) b = std::uint8_t(b << 1 | bits[i + std::size_t(j)]);
        if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

Frame keyframeOfSize(int width, int height) {
    Frame f = frames(320, 180, 1)[0];
    for (auto& s : f.parameters->sets)
        if ((s[0] & 0x7E) == 0x42) s = spsOfSize(width, height);
    return f;
}

class WindowsStreamDisplayTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<Display> display = Display::make();
    std::vector<std::string> announced, statuses, failures, measuredFailures;
    std::vector<UUID> failureEpochs, measuredEpochs, measuredRequests;
    int requests = 0;

    void SetUp() override {
        clock->advance(100s);
        display->linkMaker = [](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
            return Platform::UI::DisplayLink::makeVirtual(60, std::move(h));
        };
        display->onFrame = [this](int w, int h, const std::string& t) {
            announced.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + t);
        };
        display->onNeedsKeyframe = [this] { ++requests; };
        display->onPacingStatus = [this](const std::string& s) { statuses.push_back(s); };
        display->onPresentationFailure = [this](const std::string& text, const UUID& e) {
            failures.push_back(text);
            failureEpochs.push_back(e);
        };
        display->onMeasuredFailure = [this](const std::string& text, const UUID& e) {
            measuredFailures.push_back(text);
            measuredEpochs.push_back(e);
        };
        display->onMeasuredNeedsKeyframe = [this](const UUID& e) { measuredRequests.push_back(e); };
    }
    void TearDown() override {
        display->reset();
        settle();
        Platform::MainActor::loop().discardAll();
    }
    void start(bool realtime, bool measured, int fps = 60) {
        display->reset();
        display->setPendingPresentation({"video0", fps, realtime, measured});
        display->attach(nullptr);
        requests = 0;
        measuredRequests.clear();
    }
    // Every queue has run what it was given, and the main actor what they posted.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            ZorvikStreamRealtimeDecoder::decodeQueue().sync([] {});
            ZorvikStreamPacedDisplay::decodeQueue().sync([] {});
            Platform::MainActor::loop().drain();
        }
    }
    // The layer's own decode queue has no handle: wait, bounded, until it has shown n pictures.
    bool shownAtLeast(std::uint64_t n) {
        return Platform::MainActor::loop().runUntil([&] { return display->layer->shownCount() >= n; }, 20s);
    }
    std::optional<std::uint32_t> shownNumber() {
        auto p = display->layer->shownPicture();
        return p ? WindowsDisplayTesting::pictureNumber(*p) : std::nullopt;
    }
};

TEST_F(WindowsStreamDisplayTest, FramesThatDoNotBelongChangeNothingAndAskForNothing) {
    const auto& stream = frames(320, 180, 4);
    start(false, false);
    const UUID epoch = display->currentEpoch();
    display->enqueue(stream[0], "video1");
    display->setSuspended(true);
    display->enqueue(stream[0], "video0");
    display->setSuspended(false);
    settle();
    EXPECT_EQ(requests, 0);
    {
        std::lock_guard guard(display->lock);
        EXPECT_FALSE(display->format);
        EXPECT_EQ(display->epoch, epoch);
    }
    // After a refused measured format.
    const auto& reordered = WindowsDisplayTesting::reorderedFrames(320, 180, 30);
    ASSERT_FALSE(reordered.empty());
    start(true, true);
    const UUID measured = display->currentEpoch();
    display->enqueue(reordered[0], "video0");
    settle();
    EXPECT_EQ(measuredFailures, std::vector<std::string>{"이 PC 영상의 즉시 표시 정렬 조건을 확인하지 못했어요. 최고화질 모드로 연결해 주세요."});
    EXPECT_EQ(measuredEpochs, std::vector<UUID>{measured});
    display->enqueue(stream[0], "video0");
    display->enqueue(stream[1], "video0");
    settle();
    EXPECT_TRUE(measuredRequests.empty());
    EXPECT_EQ(requests, 0);
    {
        std::lock_guard guard(display->lock);
        EXPECT_TRUE(display->measuredFormatRejected);
        EXPECT_FALSE(display->format);
    }
    // Until the next reset.
    start(true, true);
    display->enqueue(stream[0], "video0");
    settle();
    std::lock_guard guard(display->lock);
    EXPECT_FALSE(display->measuredFormatRejected);
    EXPECT_TRUE(display->format);
}

TEST_F(WindowsStreamDisplayTest, RefusalsRecordAReasonAndAskForAKeyframe) {
    const auto& stream = frames(320, 180, 4);
    start(false, false);
    Platform::LogCapture logs;
    display->enqueue(stream[1], "video0");
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(logs.contains("stutter_display reason=missing_format error_code=0 layer_failed=0 format_failed=0 "
                              "parameters_without_keyframe=0 missing_format=1 waiting_keyframe=0 sample_failed=0"));
    EXPECT_TRUE(display->presentationState().waitingForKeyframe);
    // Sizes: 8,193 refused, 8,192 taken without a realtime decoder.
    clock->advance(2s);
    display->enqueue(keyframeOfSize(8193, 100), "video0");
    EXPECT_EQ(requests, 2);
    EXPECT_TRUE(logs.contains("stutter_display reason=dimensions_refused error_code=0 "));
    {
        std::lock_guard guard(display->lock);
        EXPECT_FALSE(display->format);
    }
    display->enqueue(keyframeOfSize(8192, 8192), "video0");
    EXPECT_EQ(requests, 2);
    {
        std::lock_guard guard(display->lock);
        EXPECT_EQ(display->width, 8192);
        EXPECT_EQ(display->height, 8192);
        EXPECT_FALSE(display->waitingForKeyframe);
    }
    // New sets on a non-key frame; then a non-key frame while waiting.
    clock->advance(2s);
    auto nonKeyWithSets = stream[1];
    nonKeyWithSets.parameters = stream[0].parameters;
    display->enqueue(nonKeyWithSets, "video0");
    EXPECT_EQ(requests, 3);
    EXPECT_TRUE(logs.contains("stutter_display reason=parameters_without_keyframe error_code=0 layer_failed=0 "
                              "format_failed=0 parameters_without_keyframe=1"));
    display->enqueue(stream[1], "video0");
    EXPECT_EQ(requests, 4);
    // With a realtime decoder a side above 3,840 never reaches it: the ordering check refuses it first.
    start(true, true);
    display->enqueue(keyframeOfSize(3841, 2160), "video0");
    settle();
    EXPECT_EQ(measuredFailures.size(), 1u);
    std::lock_guard guard(display->lock);
    EXPECT_FALSE(display->format);
}

TEST_F(WindowsStreamDisplayTest, TwoFailuresInASecondShareOneLine) {
    const auto& stream = frames(320, 180, 2);
    start(false, false);
    Platform::LogCapture logs;
    auto lines = [&] {
        std::vector<std::string> got;
        for (auto& r : logs.records())
            if (r.category == "ZorvikStreamDisplay" && r.subsystem == "com.telvorani.kaldrevian.windows") got.push_back(r.line);
        return got;
    };
    display->enqueue(stream[1], "video0");
    clock->advance(400ms);
    display->enqueue(stream[1], "video0");
    clock->advance(400ms);
    display->enqueue(stream[1], "video0");
    ASSERT_EQ(lines().size(), 1u);
    clock->advance(300ms);
    display->enqueue(stream[1], "video0");
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find(" missing_format=3 "), std::string::npos) << lines()[1];
}

TEST_F(WindowsStreamDisplayTest, PlainPathSameSetsDoNotFlushAndNewSetsAnnounceTheNewSize) {
    // 640 wide: the frame number's 32 blocks fit.
    const auto& stream = frames(640, 360, 6, false, 2);
    const auto& bigger = frames(1280, 720, 2);
    start(true, false);
    for (std::uint64_t i = 0; i < 6; ++i) {
        display->enqueue(stream[i], "video0");
        ASSERT_TRUE(shownAtLeast(i + 1));
    }
    settle();
    EXPECT_EQ(shownNumber(), std::optional<std::uint32_t>(6));
    EXPECT_EQ(announced, std::vector<std::string>{"640x360 video0"});
    EXPECT_TRUE(statuses.empty()) << "no pacing status without a paced display";
    EXPECT_EQ(requests, 0);
    const auto removed = display->layer->imageRemovedCount();
    {
        std::lock_guard guard(display->lock);
        EXPECT_TRUE(display->thumbnailKeyframe);
    }
    display->enqueue(stream[2], "video0"); // a keyframe with the same sets
    ASSERT_TRUE(shownAtLeast(7));
    EXPECT_EQ(display->layer->imageRemovedCount(), removed);
    display->enqueue(bigger[0], "video0");
    EXPECT_EQ(display->layer->imageRemovedCount(), removed + 1);
    ASSERT_TRUE(shownAtLeast(8));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return announced.size() == 2; }, 20s));
    EXPECT_EQ(announced[1], "1280x720 video0");
    EXPECT_EQ(shownNumber(), std::optional<std::uint32_t>(1));
    EXPECT_TRUE(display->presentsRecently());
}

TEST_F(WindowsStreamDisplayTest, PacedPathAnnouncesItsStatusAndShowsTheStream) {
    const auto& stream = frames(640, 360, 20);
    start(false, false);
    {
        std::lock_guard guard(display->lock);
        ASSERT_TRUE(display->pacer);
        EXPECT_TRUE(display->layer->controlTimebase);
    }
    EXPECT_EQ(display->currentEpoch(), display->currentEpoch());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        display->enqueue(stream[i], "video0");
        settle();
        Platform::MainActor::loop().advance(Platform::seconds(1.0 / 60));
    }
    Platform::MainActor::loop().advance(100ms);
    settle();
    EXPECT_EQ(announced, std::vector<std::string>{"640x360 video0"});
    EXPECT_EQ(statuses, std::vector<std::string>{"화면 간격 맞춤 표시 준비 완료"});
    auto number = shownNumber();
    ASSERT_TRUE(number);
    EXPECT_GE(*number, 15u);
    EXPECT_TRUE(display->admitsInput());
    // Picture limits: 0 and 5 change nothing, 3 reaches the paced buffer.
    for (int limit : {0, 5, 3}) display->setPictureLimit(limit);
    std::lock_guard guard(display->lock);
    EXPECT_EQ(display->requestedPictureLimit, 3);
    std::lock_guard paced(display->pacer->lock);
    EXPECT_EQ(display->pacer->pictures.maximumPictures, 3);
}

// A viewer without a window: no view ever attaches, each offer's presentation
// starts at once and the stream is shown on the layer all the same, on both paths.
TEST_F(WindowsStreamDisplayTest, AnOffscreenDisplayStartsEachPresentationWithoutAView) {
    const auto& stream = frames(640, 360, 20);
    for (bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "measured realtime" : "paced");
        display->reset();
        settle();
        // Without the flag a pending presentation waits for its view.
        display->setPendingPresentation({"video0", 60, realtime, realtime});
        {
            std::lock_guard guard(display->lock);
            EXPECT_FALSE(display->pacer || display->realtimeDecoder);
        }
        display->offscreen = true;
        display->reset();
        display->setPendingPresentation({"video0", 60, realtime, realtime});
        {
            std::lock_guard guard(display->lock);
            EXPECT_TRUE(realtime ? bool(display->realtimeDecoder) : bool(display->pacer));
        }
        const auto before = display->layer->shownCount();
        for (const auto& f : stream) {
            display->enqueue(f, "video0");
            settle();
            Platform::MainActor::loop().advance(Platform::seconds(1.0 / 60));
        }
        Platform::MainActor::loop().advance(100ms);
        settle();
        EXPECT_TRUE(shownAtLeast(before + 5));
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(measuredFailures.empty());
        display->offscreen = false;
    }
}

TEST_F(WindowsStreamDisplayTest, MeasuredRealtimeShowsTheStreamAndReferenceLossWaitsWithoutAsking) {
    const auto& stream = frames(640, 360, 10);
    start(true, true);
    EXPECT_TRUE(display->realtimeDecoderWaiting(display->currentEpoch()));
    for (std::size_t i = 0; i < stream.size(); ++i) {
        display->enqueue(stream[i], "video0");
        settle();
    }
    ASSERT_TRUE(shownAtLeast(10));
    settle();
    EXPECT_EQ(shownNumber(), std::optional<std::uint32_t>(10));
    EXPECT_EQ(announced, std::vector<std::string>{"640x360 video0"});
    EXPECT_FALSE(display->realtimeDecoderWaiting(display->currentEpoch()));
    EXPECT_FALSE(display->realtimeDecoderWaiting(UUID::random()));
    display->referenceLost("video0");
    settle();
    EXPECT_TRUE(measuredRequests.empty()) << "no keyframe request on a reference loss";
    EXPECT_TRUE(display->realtimeDecoderWaiting(display->currentEpoch()));
    EXPECT_EQ(display->presentationState().admissionAgeMS, -1);
    EXPECT_TRUE(display->presentationState().waitingForKeyframe);
    // The next non-key frame is refused with a request carrying the epoch.
    display->enqueue(stream[1], "video0");
    EXPECT_EQ(measuredRequests, std::vector<UUID>{display->currentEpoch()});
}

TEST_F(WindowsStreamDisplayTest, InputIsAdmittedWhileFreshAndForAGraceAfterwards) {
    const auto& stream = frames(320, 180, 2);
    start(false, false);
    display->setPictureLimit(1);
    EXPECT_FALSE(display->admitsInput()) << "nothing admitted yet";
    // Plain presentation of a realtime offer (not measured).
    start(true, false);
    display->enqueue(stream[0], "video0");
    ASSERT_TRUE(shownAtLeast(1));
    settle();
    EXPECT_TRUE(display->admitsInput());
    clock->advance(1900ms);
    EXPECT_TRUE(display->admitsInput()) << "fresh for 2 s";
    clock->advance(150ms); // 2.05 s: stale; the last usable admission was 2.05 s ago
    EXPECT_FALSE(display->admitsInput());
    // A usable admission, then the video stops being fresh at once (a reference
    // loss forgets the admission): the grace runs 0.75 s from that admission.
    start(true, true);
    display->enqueue(stream[0], "video0");
    ASSERT_TRUE(shownAtLeast(2));
    settle();
    EXPECT_TRUE(display->admitsInput());
    display->referenceLost("video0");
    EXPECT_TRUE(display->admitsInput());
    clock->advance(700ms);
    EXPECT_TRUE(display->admitsInput()) << "0.7 s into the grace";
    clock->advance(50ms);
    EXPECT_FALSE(display->admitsInput()) << "0.75 s: over";
    start(true, false);
    // A failed layer: false at once.
    display->enqueue(stream[0], "video0");
    ASSERT_TRUE(shownAtLeast(3));
    settle();
    EXPECT_TRUE(display->admitsInput());
    auto broken = stream[1];
    broken.bytes.assign(broken.bytes.size(), 0xFF);
    display->enqueue(broken, "video0");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return display->presentationState().failed; }, 20s));
    EXPECT_FALSE(display->admitsInput());
}

TEST_F(WindowsStreamDisplayTest, LateOutputOfAnOldEpochIsDropped) {
    start(false, false);
    std::shared_ptr<ZorvikStreamPacedDisplay> oldPacer;
    {
        std::lock_guard guard(display->lock);
        oldPacer = display->pacer;
    }
    start(true, true);
    std::shared_ptr<ZorvikStreamRealtimeDecoder> oldDecoder;
    {
        std::lock_guard guard(display->lock);
        oldDecoder = display->realtimeDecoder;
    }
    start(true, false);
    auto picture = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::bgra, 320, 180);
    auto sample = std::make_shared<Kaldrevian::ImmediateSample>();
    sample->picture = picture;
    const auto shownBefore = display->layer->shownCount();
    EXPECT_FALSE(oldPacer->output(sample, oldPacer->generation));
    oldDecoder->output(sample, UUID::random());
    settle();
    EXPECT_EQ(display->layer->shownCount(), shownBefore);
    EXPECT_TRUE(announced.empty());
}

// The owner's callbacks and the paced output take the owner's own lock and
// call back into the display: with any callback under the display's lock this
// inverts (ThreadSanitizer in the sanitizer preset reports it; here it would hang).
TEST_F(WindowsStreamDisplayTest, CallbacksRunWithoutTheDisplaysLock) {
    const auto& stream = frames(320, 180, 12);
    std::mutex owner;
    int calls = 0;
    auto reenter = [&] {
        std::lock_guard g(owner);
        ++calls;
        (void)display->admitsInput();
        (void)display->presentationState();
    };
    display->onNeedsKeyframe = reenter;
    display->onFrame = [&](int, int, const std::string&) { reenter(); };
    display->onPacingStatus = [&](const std::string&) { reenter(); };
    start(false, false);
    // The frames come from another thread, as the receiver's do; the main
    // actor takes the owner's lock and then the display's, and the callbacks
    // (from either thread) take the owner's lock and then the display's.
    std::thread frames([&] {
        // First a frame before any format: a keyframe request from this thread.
        for (std::size_t i = 0; i <= stream.size(); ++i) display->enqueue(stream[i == 0 ? 1 : i - 1], "video0");
    });
    auto ownerReads = [&] {
        std::lock_guard g(owner);
        (void)display->presentsRecently();
    };
    for (int i = 0; i < 30; ++i) {
        ownerReads();
        Platform::MainActor::loop().advance(Platform::seconds(1.0 / 60));
    }
    frames.join();
    settle();
    for (int i = 0; i < 30; ++i) {
        ownerReads();
        Platform::MainActor::loop().advance(Platform::seconds(1.0 / 60));
    }
    EXPECT_GE(calls, 2);
}

} // namespace
} // namespace WindowsRemoteClient
