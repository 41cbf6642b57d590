// The paced display over the real decoder session on the shared decode
// queue: libx265 streams, virtual display links on the main actor's run loop
// and the virtual clock. Tests wait on the decode queue, never on sleeps.
#include "WindowsRemoteClient/Video/tests/DisplayTestFrames.h"
#include "WindowsRemoteClient/Video/PacedDisplay.h"
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Video/HEVCDecoder.h"
#include <filesystem>
#include <future>
#include "testing/QueueGate.h"
#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using namespace std::chrono_literals;
using Paced = ZorvikStreamPacedDisplay;
using WindowsDisplayTesting::formatOf;
using WindowsDisplayTesting::frames;

// The link's rate is the test's choice, apart from the display's fps. The maker ignores the
// surface, so make() can pass a null one.
Paced::LinkMaker virtualLinks(double hz) {
    return [hz](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
        return Platform::UI::DisplayLink::makeVirtual(hz, std::move(h));
    };
}

// Holds the decode queue until released, so that submitted samples stay queued.
class QueueGate : public ::Testing::QueueGate {
public:
    QueueGate() : ::Testing::QueueGate(Paced::decodeQueue(), 30s) {}
};

// The hooks made below write into these members through a raw this. Work still on the decode queue
// or the main loop must therefore end before the fixture goes, which TearDown sees to.
class WindowsPacedDisplayTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    std::vector<std::string> failures;
    // ticks counts calls of the ready hook, which is asked once on each refresh, so it stands for
    // the number of refreshes seen.
    int keyframes = 0, ticks = 0;
    bool layerReady = true;
    // Holds the value of ticks at each output, in step with shown, so the difference of two
    // neighbours is the number of refreshes between two pictures.
    std::vector<int> shownAt;
    std::vector<Kaldrevian::SampleRef> shown;

    // A new display's last report is at 0. With the clock this far on, its first tick is already
    // more than 5 s later and writes a report, which tests of the counters have to allow for.
    void SetUp() override { clock->advance(100s); }
    void TearDown() override {
        // The decode queue goes first, because its work can post failures to the main loop.
        // Draining then runs those while the fixture's members still exist, and whatever remains
        // is discarded.
        flushQueue();
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
    std::shared_ptr<Paced> make(int fps, double hz = 60) {
        return Paced::make(
            nullptr, fps,
            [this](Kaldrevian::SampleRef s, const UUID&) {
                shownAt.push_back(ticks);
                shown.push_back(std::move(s));
                return true;
            },
            [this] {
                // Counted before the answer, so a refresh refused by layerReady counts too.
                ++ticks;
                return layerReady;
            },
            [this] { ++keyframes; }, [this](const std::string& text) { failures.push_back(text); }, virtualLinks(hz));
    }
    static Kaldrevian::SampleRef sample(const Kaldrevian::ZorvikStreamVideoFrame& f, const HEVCFormat& format) {
        return Kaldrevian::makeImmediateSampleBuffer(f.bytes, format);
    }
    void submit(Paced& d, const Kaldrevian::ZorvikStreamVideoFrame& f, const HEVCFormat& format) {
        // The key flag comes from the frame itself. The tests rely on index 0 of a stream being a
        // keyframe and on indexes 1 and 2 not being one.
        d.submit(sample(f, format), format, f.keyframe, Paced::mediaTime(), nullptr);
    }
    // Real time: everything queued before now has been decoded.
    static void flushQueue() { Paced::decodeQueue().sync([] {}); }
    // Keyframe requests and failures arrive through this loop, so a test runs it before it reads
    // keyframes or failures.
    static void runMain() { Platform::MainActor::loop().drain(); }
    // Moves virtual time and runs the link ticks that fall due. Decoding runs in real time on its
    // own queue and is not waited for, so flushQueue comes first where a tick needs the picture.
    static void advance(Platform::Duration d) { Platform::MainActor::loop().advance(d); }
};

TEST_F(WindowsPacedDisplayTest, TheStreamsCadenceOnAFasterScreenShowsAPictureOnEverySecondTick) {
    const auto& stream = frames(1280, 720, 120);
    ASSERT_EQ(stream.size(), 120u);
    const auto format = formatOf(stream[0]);
    struct Case {
        int fps;
        double hz;
        std::size_t count;
    } cases[] = {{60, 120, 120}, {30, 60, 60}};
    for (auto c : cases) {
        SCOPED_TRACE(c.fps);
        ticks = 0, shownAt.clear(), shown.clear();
        auto d = make(c.fps, c.hz);
        {
            std::lock_guard guard(d->lock);
            EXPECT_DOUBLE_EQ(d->link->preferredFrameRate(), c.fps) << "the stream's rate is recorded on the link";
        }
        const auto tick = Platform::seconds(1.0 / c.hz);
        for (std::size_t i = 0; i < c.count; ++i) {
            submit(*d, stream[i], format);
            // Without this wait the real decode would race the virtual ticks, and a picture could
            // miss the refresh meant for it.
            flushQueue();
            // Two ticks make one period of the stream, so samples arrive exactly at the stream's
            // own rate.
            advance(tick);
            advance(tick);
        }
        // The allowance of four covers the ends of the run: the buffer holds back a single young
        // picture until a second arrives or it is one period old, and the last pictures may still
        // be waiting when the loop stops.
        ASSERT_GE(shownAt.size(), c.count - 4) << "nearly every picture is shown";
        for (std::size_t k = 1; k < shownAt.size(); ++k) EXPECT_EQ(shownAt[k] - shownAt[k - 1], 2) << k;
        std::optional<std::uint32_t> previous;
        for (auto& s : shown) {
            ASSERT_TRUE(s->picture);
            // The submitted samples were built for immediate display. What comes out must carry a
            // time instead, that of the refresh it is for.
            EXPECT_FALSE(s->displayImmediately);
            ASSERT_TRUE(s->presentationTime);
            EXPECT_EQ(s->picture->width(), 1280);
            auto number = WindowsDisplayTesting::pictureNumber(*s->picture);
            ASSERT_TRUE(number) << "the picture is the stream's";
            if (previous) {
                // Consecutive numbers show that between the first and last shown picture none was
                // dropped, repeated or reordered.
                EXPECT_EQ(*number, *previous + 1);
            }
            previous = number;
        }
        // Both cases share ticks and the shown lists, so this display has to stop before the next
        // one is made.
        d->close();
    }
}

// Eight compressed samples may wait. A ninth flushes them all and starts a new generation; it is
// then queued itself if it is a keyframe, otherwise it is refused too and a keyframe is requested.
TEST_F(WindowsPacedDisplayTest, ANinthQueuedSampleOverflows) {
    const auto& stream = frames(320, 180, 4);
    const auto format = formatOf(stream[0]);
    struct Case {
        const char* name;
        bool keyframe;
        std::size_t queuedAfter;
        int requests;
    } cases[] = {{"a keyframe ninth is queued", true, 1, 0}, {"a non-key ninth asks for a keyframe", false, 0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        keyframes = 0;
        auto d = make(60);
        // Declared after d, so it is released before d goes. While it holds the queue flushQueue
        // must not be called, since that waits on the same queue.
        QueueGate gate;
        submit(*d, stream[0], format);
        for (int i = 0; i < 7; ++i) submit(*d, stream[1], format);
        UUID before;
        {
            std::lock_guard guard(d->lock);
            ASSERT_EQ(d->compressed.size(), 8u);
            before = d->generation;
        }
        submit(*d, c.keyframe ? stream[0] : stream[2], format);
        // The keyframe request is delivered on the main loop, so the count is still 0 until this
        // runs.
        runMain();
        {
            std::lock_guard guard(d->lock);
            EXPECT_EQ(d->overflows, 1);
            EXPECT_EQ(d->compressed.size(), c.queuedAfter);
            EXPECT_NE(d->generation, before);
            EXPECT_EQ(d->awaitingKeyframe, !c.keyframe);
        }
        EXPECT_EQ(keyframes, c.requests);
        // After the flush non-key samples are refused until a keyframe.
        submit(*d, stream[1], format);
        {
            std::lock_guard guard(d->lock);
            EXPECT_EQ(d->compressed.size(), c.queuedAfter + (c.keyframe ? 1 : 0));
        }
        submit(*d, stream[0], format);
        submit(*d, stream[1], format);
        std::lock_guard guard(d->lock);
        // After a keyframe ninth: 1 queued, then all three later samples join it, giving 4. After
        // a non-key ninth: 0 queued, stream[1] is refused, then the keyframe and its follower make
        // 2.
        EXPECT_EQ(d->compressed.size(), c.queuedAfter + (c.keyframe ? 3 : 2));
    }
}

TEST_F(WindowsPacedDisplayTest, TicksCountBlockedAndEmptyRefreshes) {
    auto d = make(60);
    {
        std::lock_guard guard(d->lock);
        d->lastReport = Paced::mediaTime(); // no report zeroes the counts here
    }
    // The first tick finds the layer not ready and counts as blocked only. The second finds it
    // ready but has no picture, and counts as an underrun.
    layerReady = false;
    advance(Platform::seconds(1.0 / 60));
    layerReady = true;
    advance(Platform::seconds(1.0 / 60));
    std::lock_guard guard(d->lock);
    EXPECT_EQ(ticks, 2) << "ready is asked on every tick";
    EXPECT_EQ(d->blockedTicks, 1);
    EXPECT_EQ(d->underruns, 1);
    ASSERT_TRUE(d->lastTick);
}

TEST_F(WindowsPacedDisplayTest, ANewFormatFlushesAndMakesANewSession) {
    const auto& small = frames(320, 180, 4);
    const auto& other = frames(640, 360, 2);
    const auto f1 = formatOf(small[0]), f2 = formatOf(other[0]);
    auto d = make(60);
    // Room for more than the two pictures decoded below, so that capacity cannot be what removes
    // them.
    d->setMaximumPictures(4);
    Platform::LogCapture logs;
    submit(*d, small[0], f1);
    submit(*d, small[1], f1);
    flushQueue();
    UUID first;
    {
        std::lock_guard guard(d->lock);
        // The main loop has not been advanced, so no tick has taken a picture and both are still
        // here.
        EXPECT_EQ(d->pictures.pictures.size(), 2u);
        first = d->generation;
        // decoderGeneration belongs to the decode queue. It can be read here because flushQueue
        // has returned and nothing was submitted since.
        EXPECT_EQ(d->decoderGeneration, first);
    }
    // A non-key sample of the new format already triggers the flush, inside submit and before any
    // decode. The sample itself is not queued, as the new run needs a keyframe.
    submit(*d, other[1], f2);
    {
        std::lock_guard guard(d->lock);
        EXPECT_TRUE(d->pictures.pictures.empty()) << "decoded pictures of the old format go";
        EXPECT_NE(d->generation, first);
        EXPECT_TRUE(d->awaitingKeyframe);
    }
    submit(*d, other[0], f2);
    flushQueue();
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->decoderGeneration, d->generation);
    ASSERT_EQ(d->pictures.pictures.size(), 1u);
    EXPECT_EQ(d->pictures.pictures[0].picture.image->width(), 640);
    int created = 0;
    // rfind with position 0 tests for a prefix. One such line is expected for each format, so the
    // refused non-key sample must not have made a session of its own.
    for (auto& line : logs.lines()) created += line.rfind("stutter_pacing decoder_created actual_hardware=", 0) == 0;
    EXPECT_EQ(created, 2);
    EXPECT_TRUE(logs.contains("hardware_query_status=0"));
}

TEST_F(WindowsPacedDisplayTest, ACorruptSampleFailsOnceAndLaterSubmitsDoNothing) {
    const auto& stream = frames(320, 180, 4);
    const auto format = formatOf(stream[0]);
    auto d = make(60);
    Platform::LogCapture logs;
    submit(*d, stream[0], format);
    flushQueue();
    auto broken = stream[0];
    // Cutting the frame in half leaves data that the decoder rejects, while its format and key
    // flag stay those of a good keyframe.
    broken.bytes.resize(broken.bytes.size() / 2);
    submit(*d, broken, format);
    // The error arises on the decode queue and its text is delivered on the main loop, so the two
    // waits are needed in this order.
    flushQueue();
    runMain();
    ASSERT_EQ(failures, std::vector<std::string>{"영상 디코딩에 실패했어요. 다시 연결해 주세요."});
    EXPECT_TRUE(logs.contains("stutter_pacing decoder_error=-"));
    // This is an intact keyframe, which an open display would take. It is ignored because the
    // failure has closed the display.
    submit(*d, stream[0], format);
    flushQueue();
    runMain();
    EXPECT_EQ(failures.size(), 1u);
    std::lock_guard guard(d->lock);
    EXPECT_TRUE(d->closed);
    EXPECT_TRUE(d->compressed.empty());
    EXPECT_FALSE(d->link->valid());
}

TEST_F(WindowsPacedDisplayTest, TheFiveSecondReportWritesThreeLinesAndZeroesAllButTheDropTotal) {
    auto d = make(60);
    Platform::LogCapture logs;
    auto reports = [&] {
        std::vector<std::string> got;
        for (auto& r : logs.records())
            if (r.category == "ZorvikStreamPacing" && r.subsystem == "com.telvorani.kaldrevian.windows") got.push_back(r.line);
        return got;
    };
    advance(Platform::seconds(1.0 / 60)); // the first tick reports: 0 was the last report
    ASSERT_EQ(reports().size(), 3u);
    {
        // Set by hand after the first report, which would otherwise have zeroed the three
        // counters. The values differ so that a mixed-up column shows.
        std::lock_guard guard(d->lock);
        d->pictures.dropped = 7;
        d->decoded = 3, d->overflows = 2, d->decoderDrops = 1;
    }
    // Still short of 5 s since the first report. The next 150 ms cross that limit and leave room
    // for several 16.7 ms ticks.
    advance(4900ms);
    EXPECT_EQ(reports().size(), 3u);
    ASSERT_TRUE(Platform::MainActor::loop().advanceUntil([&] { return reports().size() == 6; }, 150ms));
    const auto lines = reports();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3].rfind("stutter_pacing decoded=3 submit_attempts=0 decoder_drops=1 decoded_drops_total=7 "
                             "empty_or_skipped_ticks=",
                             0),
              0u)
        << lines[3];
    EXPECT_NE(lines[3].find(" layer_blocked_ticks=0 compressed_overflows=2 queue_frames=0 queue_age_max_ms="), std::string::npos);
    EXPECT_NE(lines[3].find(" target_hz=60.0"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4].rfind("stutter_intervals stage=decoded ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("stutter_intervals stage=display_tick ", 0), 0u);
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->decoded, 0);
    EXPECT_EQ(d->overflows, 0);
    EXPECT_EQ(d->decoderDrops, 0);
    // Empty ticks did count here until the report. This also needs the loop to have stopped at the
    // reporting tick, since one more empty tick would make it 1.
    EXPECT_EQ(d->underruns, 0);
    EXPECT_EQ(d->pictures.dropped, 7);
}

TEST_F(WindowsPacedDisplayTest, OnlyRefreshIntervalsOf4To100MsFeedTheFeedback) {
    auto d = make(60);
    // A tick carries its own time and the time of the refresh it is for; the difference is the
    // interval under test.
    auto at = [](double t, double interval) {
        return Platform::UI::DisplayLink::Tick{Platform::seconds(t), Platform::seconds(t + interval)};
    };
    const double now = Paced::mediaTime();
    d->handleTick(at(now, 1.0 / 60));
    {
        std::lock_guard guard(d->lock);
        ASSERT_TRUE(d->feedbackPeriodUS);
        // 1/60 s is 16666.67 microseconds, rounded to the nearest whole one.
        EXPECT_EQ(*d->feedbackPeriodUS, 16667);
    }
    // 3 ms and 120 ms lie just outside the accepted range, so the earlier 16667 has to survive
    // both.
    for (double interval : {0.003, 0.12}) {
        d->handleTick(at(now, interval));
        std::lock_guard guard(d->lock);
        EXPECT_EQ(d->feedbackPeriodUS, std::optional<int>(16667)) << interval;
    }
    auto read = d->feedbackRead();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (ZorvikStreamFeedback{0, 16667}));
    // Moves the clock without running the main loop, so no link tick renews the period meanwhile.
    clock->advance(2100ms);
    EXPECT_FALSE(d->feedbackRead()) << "a period older than 2 s is not fed back";
}

TEST_F(WindowsPacedDisplayTest, ClosingDuringADecodePushesNothing) {
    const auto& stream = frames(320, 180, 4);
    const auto format = formatOf(stream[0]);
    auto d = make(60);
    std::weak_ptr<Paced> weak = d;
    // The hook is stored in the display itself. A shared pointer captured here would make a cycle
    // and the display would never be destroyed.
    d->afterDecodeForTesting = [weak] {
        // Runs on the decode queue between the decode's return and the push, so the display must
        // look at its state again after decoding. It calls close(), which needs the lock, so the
        // hook has to run without it.
        if (auto self = weak.lock()) self->close();
    };
    submit(*d, stream[0], format);
    flushQueue();
    std::lock_guard guard(d->lock);
    EXPECT_TRUE(d->closed);
    EXPECT_TRUE(d->pictures.pictures.empty());
    EXPECT_EQ(d->decoded, 0);
}

TEST_F(WindowsPacedDisplayTest, SuspendingStopsTicksAndResumingWaitsForAKeyframe) {
    const auto& stream = frames(320, 180, 4);
    const auto format = formatOf(stream[0]);
    auto d = make(60);
    submit(*d, stream[0], format);
    flushQueue();
    advance(50ms);
    const int before = ticks;
    EXPECT_GT(before, 0);
    d->setSuspended(true);
    advance(100ms);
    EXPECT_EQ(ticks, before) << "no tick while suspended";
    {
        std::lock_guard guard(d->lock);
        // Suspending keeps the link and only stops its ticks, so resuming can go on with the same
        // one. The decoded pictures are dropped.
        EXPECT_TRUE(d->link->valid());
        EXPECT_TRUE(d->pictures.pictures.empty());
    }
    submit(*d, stream[0], format);
    {
        std::lock_guard guard(d->lock);
        EXPECT_TRUE(d->compressed.empty()) << "nothing is taken while suspended";
    }
    d->setSuspended(false);
    advance(50ms);
    EXPECT_GT(ticks, before);
    // Resuming does not continue the old run: a frame that depends on earlier ones is refused
    // until a keyframe comes.
    submit(*d, stream[1], format);
    {
        std::lock_guard guard(d->lock);
        EXPECT_TRUE(d->awaitingKeyframe);
        EXPECT_TRUE(d->compressed.empty());
    }
    submit(*d, stream[0], format);
    flushQueue();
    std::lock_guard guard(d->lock);
    EXPECT_EQ(d->pictures.pictures.size(), 1u);
}

TEST_F(WindowsPacedDisplayTest, AFourFourFourStreamDecodesToBGRA) {
    const auto& stream = frames(320, 180, 2, true);
    ASSERT_EQ(stream.size(), 2u);
    const auto format = formatOf(stream[0]);
    auto d = make(60);
    submit(*d, stream[0], format);
    flushQueue();
    std::lock_guard guard(d->lock);
    ASSERT_EQ(d->pictures.pictures.size(), 1u);
    EXPECT_EQ(d->pictures.pictures[0].picture.image->format(), Platform::Video::PixelFormat::bgra);
}

TEST_F(WindowsPacedDisplayTest, RequiredHardwareWithoutADeviceFailsTheCreation) {
    // With a device present the session would be created and there would be no failure to check.
    if (Platform::Video::HEVCDecoderSession::hardwareAvailable())
        GTEST_SKIP() << "a VAAPI device opens here: a hardware session would be made";
    const auto dir = std::filesystem::temp_directory_path() / ("zorvik-wvideo-" + UUID::random().uuidString());
    std::filesystem::create_directories(dir);
    // The setting lives in a file of its own under a random name, so neither the user's settings
    // nor a parallel run is touched.
    Platform::UserDefaults defaults(dir / "defaults.json");
    defaults.set(kWindowsVideoDecoderKey, Platform::Json::Value("hardware"));
    useDefaultsForVideoDecoder(&defaults);
    const auto& stream = frames(320, 180, 4);
    const auto format = formatOf(stream[0]);
    auto d = make(60);
    Platform::LogCapture logs;
    submit(*d, stream[0], format);
    // The session is made on the decode queue for the first sample, not in make(). The setting
    // must therefore stay installed until this returns.
    flushQueue();
    runMain();
    // Must come before defaults goes out of scope, as only its address was handed over. For the
    // same reason no ASSERT may stand between the two calls: its early return would leave the
    // address behind.
    useDefaultsForVideoDecoder(nullptr);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(failures, std::vector<std::string>{"영상 디코더를 준비하지 못했어요. 기존 표시 방식으로 자동 전환하지 않습니다."});
    EXPECT_TRUE(logs.contains("stutter_pacing decoder_create_error=-19"));
}

} // namespace
} // namespace WindowsRemoteClient
