/*
 * Checks the host side of the video stream piece by piece: which captured frames the intake takes,
 * how BGRA frames pass a scaler, and how encoders are built, replaced, found hung and moved
 * between software and hardware. Frames enter through acceptCapture or acceptReferenceCapture, and
 * the newest waits in latestCapture while an encoder is built in the background. Scripted scalers,
 * sessions and hardware answers stand in for the real ones, and the tests look straight at the
 * stream's fields. Those shared between threads are read under its lock, after posted work has
 * been drained.
 */
#include "Kaldrevian/Encoding/tests/FakeCompressionSession.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Log.h"
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using Platform::seconds;
namespace SC = Platform::ScreenCapture;

namespace {

// Makes one captured frame of a flat grey. BGRA gets equal blue, green and red with full alpha;
// the planar formats get luma in plane 0 and 128, the neutral chroma value, in the rest. Planar
// rows are filled over their whole stride, padding included.
SC::SampleBuffer sample(int width, int height, SC::PixelFormat format = SC::PixelFormat::yuv420FullRange, std::uint8_t luma = 100,
                        double time = 1.0) {
    auto image = SC::PixelBuffer::make(format, width, height);
    if (format == SC::PixelFormat::bgra) {
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; ++x) {
                auto* px = image->planes[0].data + std::size_t(row) * image->planes[0].stride + std::size_t(x) * 4;
                px[0] = px[1] = px[2] = luma;
                px[3] = 255;
            }
    } else {
        for (std::size_t p = 0; p < image->planes.size(); ++p)
            for (int row = 0; row < image->planes[p].height; ++row)
                std::fill_n(image->planes[p].data + std::size_t(row) * image->planes[p].stride, image->planes[p].stride,
                            p == 0 ? luma : std::uint8_t{128});
    }
    SC::SampleBuffer s;
    s.imageBuffer = image;
    s.presentationTime = time;
    return s;
}

// A scaler that answers as the test says, on the caller's thread.
struct ScriptedScaler : ZorvikQualityImages {
    bool fail = false;
    int calls = 0;
    std::vector<std::function<void()>> held; // answers the test releases
    bool hold = false;
    void scaleImage(Image source, int width, int height, bool fullChroma, std::function<void(Image)> completion) override {
        ++calls;
        // The answer copies its arguments because a held one runs after scaleImage has returned;
        // the copied image pointer keeps the source alive. The scaler itself is captured as a bare
        // this, so it must outlive the answers in held.
        auto answer = [=, this] {
            if (fail) return completion(nullptr);
            completion(SC::scaleToFullRangeYUV(*source, width, height, fullChroma));
        };
        if (hold) held.push_back(answer);
        else answer();
    }
};

// Adds to the stream fixture a log capture, a counter of host video stops and helpers that look at
// the running encoder. The log covers the whole test, so tests that create several hosts count
// lines from all of them together.
struct HostVideo : StreamFixture {
    Platform::LogCapture logs;
    // Shared with the stream's callback, so that a report posted by a build
    // that finishes late never writes into an ended fixture.
    std::shared_ptr<std::atomic<int>> unavailableCount = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& unavailable = *unavailableCount;

    // A ready host whose start-up policy exchange and initial probe are done:
    // on the software encoder, intake open.
    std::shared_ptr<ZorvikStreamStream> host(ZorvikStreamStutterTest test = ZorvikStreamStutterTest::off) {
        auto s = readyHost(test);
        EXPECT_TRUE(settle(*s));
        // Captures the shared counter by value and not the fixture, which is what lets a late
        // report land in live memory.
        s->onHostVideoUnavailable = [count = unavailableCount] { ++*count; };
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
        return s;
    }
    // Counts the log lines that contain the text, not the occurrences, so a line that holds it
    // twice counts once.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto& line : logs.lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // Returns an owning pointer taken under the lock. The encoder stays alive for the caller even
    // if the stream drops it right afterwards, which also lets tests compare old and new encoders.
    static std::shared_ptr<ZorvikStreamHEVCEncoder> running(ZorvikStreamStream& s) {
        std::lock_guard guard(s.lock);
        return s.encoder;
    }
    bool waitForEncoder(ZorvikStreamStream& s) {
        return loop().runUntil([&] { return running(s) != nullptr; }, seconds(20));
    }
};

} // namespace

// The first frame starts a preparation and the second only replaces the waiting picture. The two
// frames differ in luma and in buffer, so comparing the buffer pointers shows which of them was
// kept.
TEST_F(HostVideo, TwoFramesBeforeAnEncoderMakeOnePreparationFromTheSecond) {
    auto s = host();
    auto first = sample(128, 72, SC::PixelFormat::yuv420FullRange, 40);
    auto second = sample(128, 72, SC::PixelFormat::yuv420FullRange, 200);
    s->acceptCapture(first, std::nullopt);
    s->acceptCapture(second, std::nullopt);
    {
        std::lock_guard guard(s->lock);
        ASSERT_TRUE(s->latestCapture);
        EXPECT_EQ(s->latestCapture->imageBuffer, second.imageBuffer);
        EXPECT_TRUE(s->preparingEncoder);
        // The cadence counts both arrivals, including the frame that was replaced before it could
        // be encoded.
        EXPECT_EQ(s->captureCadence.count, 2);
    }
    ASSERT_TRUE(waitForEncoder(*s));
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(count("encoder_prepared software=1 width=128 height=72"), 1u);
    auto made = running(*s);
    EXPECT_EQ(made->configuration().width, 128);
    EXPECT_TRUE(made->configuration().software);
    std::lock_guard guard(s->lock);
    EXPECT_FALSE(s->latestCapture) << "the install took the waiting frame";
    EXPECT_EQ(s->encoderDescription, "128×72 · 인코더 목표 60 fps · 목표 비트레이트 8 Mbps · 소프트웨어 HEVC 4:2:0");
}

TEST_F(HostVideo, IntakeDropsWhatDoesNotFit) {
    auto s = host();
    struct Case {
        const char* name;
        std::function<void(ZorvikStreamStream&)> setUp;
        SC::SampleBuffer frame;
        std::optional<UUID> revision;
    };
    // A random revision that cannot match the stream's current one, as a scale started before a
    // settings change would carry.
    const auto stale = UUID::random();
    std::vector<Case> cases{
        {"4:4:4 while the capture chroma is 4:2:0", nullptr, sample(128, 72, SC::PixelFormat::yuv444FullRange), std::nullopt},
        {"video-range 4:2:0", nullptr, sample(128, 72, SC::PixelFormat::yuv420VideoRange), std::nullopt},
        {"BGRA on the YUV road", nullptr, sample(128, 72, SC::PixelFormat::bgra), std::nullopt},
        {"no image (idle sample)", nullptr, SC::SampleBuffer{}, std::nullopt},
        {"intake closed", [](ZorvikStreamStream& t) { t.captureAllowed = false; }, sample(128, 72), std::nullopt},
        {"scaled under a revision that no longer holds",
         [](ZorvikStreamStream& t) { t.referenceEnabled = true; }, sample(128, 72), stale},
        {"scaled after reference pixels were switched off",
         [](ZorvikStreamStream& t) { t.referenceEnabled = false; }, sample(128, 72), std::nullopt /* set below */},
    };
    // Each case starts from an open intake without reference pixels and changes one condition. A
    // dropped frame must neither wait in latestCapture nor start a preparation, so the same host
    // serves the whole table.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<UUID> revision = c.revision;
        {
            std::lock_guard guard(s->lock);
            s->captureAllowed = true;
            s->referenceEnabled = false;
            if (c.setUp) c.setUp(*s);
            // This case gets the revision that is current at this moment, so the frame can be
            // refused only because reference pixels are off, not because the revision is stale.
            if (std::string(c.name).starts_with("scaled after")) revision = s->referenceRevision;
        }
        s->acceptCapture(c.frame, revision);
        std::lock_guard guard(s->lock);
        EXPECT_FALSE(s->latestCapture);
        EXPECT_FALSE(s->preparingEncoder);
    }
    // The current revision with reference pixels on is taken.
    UUID current;
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = s->referenceEnabled = true;
        current = s->referenceRevision;
    }
    s->acceptCapture(sample(128, 72), current);
    std::lock_guard guard(s->lock);
    EXPECT_TRUE(s->latestCapture);
}

// Walks through the three answers to a frame whose size differs from the encoder's: held during a
// policy change, replacing the encoder otherwise, and merely waiting while a replacement is
// already being built.
TEST_F(HostVideo, ASizeChangeReplacesTheEncoderExceptDuringAPolicyChange) {
    auto s = host();
    s->acceptCapture(sample(128, 72), std::nullopt);
    ASSERT_TRUE(waitForEncoder(*s));
    ASSERT_TRUE(settle(*s));
    auto first = running(*s);

    {
        std::lock_guard guard(s->lock);
        s->changingEncoderPolicy = true;
    }
    s->acceptCapture(sample(192, 108), std::nullopt);
    {
        std::lock_guard guard(s->lock);
        // The 192×108 frame does not fit the 128×72 encoder, yet the encoder stays and no build
        // starts; the frame waits for the rebuild that ends the policy change.
        EXPECT_EQ(s->encoder, first) << "a policy change keeps the encoder";
        EXPECT_FALSE(s->preparingEncoder);
        ASSERT_TRUE(s->latestCapture);
        EXPECT_EQ(s->latestCapture->imageBuffer->width, 192);
        // A matching frame is submitted and still kept for the rebuild.
        s->changingEncoderPolicy = true;
    }
    auto matching = sample(128, 72);
    s->acceptCapture(matching, std::nullopt);
    {
        std::lock_guard guard(s->lock);
        EXPECT_EQ(s->latestCapture->imageBuffer, matching.imageBuffer);
        s->changingEncoderPolicy = false;
    }

    // The same size that was only held before now takes effect, because the policy flag has been
    // cleared. The old encoder goes at once, so for a while the stream has none.
    s->acceptCapture(sample(192, 108), std::nullopt);
    {
        std::lock_guard guard(s->lock);
        EXPECT_FALSE(s->encoder) << "invalidated and dropped";
        EXPECT_TRUE(s->preparingEncoder);
    }
    s->acceptCapture(sample(192, 108), std::nullopt); // no second preparation
    ASSERT_TRUE(waitForEncoder(*s));
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(running(*s)->configuration().width, 192);
    EXPECT_EQ(count("encoder_prepared software=1 width=192"), 1u);
}

TEST_F(HostVideo, ReferenceScalingRules) {
    auto s = host();
    auto scaler = std::make_shared<ScriptedScaler>();
    s->referenceScaler = scaler;
    // The values are: enabled, target 32×24, expected source 128×72, and the maximum. The update
    // is drained before frames are offered, so they meet the new settings.
    s->updateReference({true, 32, 24, 128, 72, 128});
    loop().drain();
    auto bgra = sample(128, 72, SC::PixelFormat::bgra, 128);

    // The wrong source size and a target under 16 pixels drop before the scaler.
    s->acceptReferenceCapture(bgra, SC::PixelBuffer::make(SC::PixelFormat::bgra, 80, 48));
    s->updateReference({true, 8, 24, 128, 72, 128});
    s->acceptReferenceCapture(bgra, bgra.imageBuffer);
    EXPECT_EQ(scaler->calls, 0);
    s->updateReference({true, 32, 24, 128, 72, 128});
    loop().drain();

    // One scale in flight at a time.
    scaler->hold = true;
    s->acceptReferenceCapture(bgra, bgra.imageBuffer);
    s->acceptReferenceCapture(bgra, bgra.imageBuffer);
    EXPECT_EQ(scaler->calls, 1);
    // A reference change while it scales: its result is dropped.
    s->updateReference({true, 32, 24, 128, 72, 72});
    // The answer runs here on the test's thread. Its result is discarded, but referenceScaling
    // must still be cleared, or no later frame would ever be scaled.
    scaler->held.front()();
    scaler->held.clear();
    {
        std::lock_guard guard(s->lock);
        EXPECT_FALSE(s->referenceScaling);
        EXPECT_FALSE(s->latestCapture);
    }

    // A slow scale (40 ms) is used only with the first-frame flag. (A policy
    // change holds frames without preparing encoders, so what arrives stays.)
    {
        std::lock_guard guard(s->lock);
        s->changingEncoderPolicy = true;
    }
    // The case without the flag runs first, and latestCapture is emptied before each round, so the
    // picture found after the loop comes from the second round.
    for (bool firstFrame : {false, true}) {
        SCOPED_TRACE(firstFrame);
        UUID revision;
        {
            std::lock_guard guard(s->lock);
            revision = s->referenceRevision;
            s->latestCapture.reset();
        }
        auto scaled = SC::scaleToFullRangeYUV(*bgra.imageBuffer, 32, 24, false);
        // The last argument is the moment the scale began. Set 0.04 s back, it gives a duration of
        // 40 ms; the tight tolerance below relies on the clock standing still between the two
        // readings.
        s->finishReferenceScale(scaled, revision, VideoChroma::yuv420, firstFrame, bgra, Platform::uptimeSeconds() - 0.04);
        loop().drain();
        std::lock_guard guard(s->lock);
        EXPECT_EQ(bool(s->latestCapture), firstFrame);
        EXPECT_NEAR(s->referenceScaleMS, 40, 1e-6) << "the duration is recorded either way";
    }
    // A scaled frame taken into the YUV road carries the source's time.
    {
        std::lock_guard guard(s->lock);
        ASSERT_TRUE(s->latestCapture);
        // The scaler's output is a bare image, so the presentation time has to be carried over
        // from the BGRA sample.
        EXPECT_EQ(s->latestCapture->presentationTime, bgra.presentationTime);
        EXPECT_EQ(s->latestCapture->imageBuffer->format, SC::PixelFormat::yuv420FullRange);
        EXPECT_EQ(s->latestCapture->imageBuffer->width, 32);
    }
    // After reference pixels were switched off, a finished scale is dropped.
    UUID revision;
    {
        std::lock_guard guard(s->lock);
        s->latestCapture.reset();
        revision = s->referenceRevision;
        s->referenceEnabled = false;
    }
    // The revision still matches, the first-frame flag is set and the scale took no time, so the
    // switched-off setting is the one reason left for dropping it.
    s->finishReferenceScale(SC::scaleToFullRangeYUV(*bgra.imageBuffer, 32, 24, false), revision, VideoChroma::yuv420, true, bgra,
                            Platform::uptimeSeconds());
    std::lock_guard guard(s->lock);
    EXPECT_FALSE(s->latestCapture);
}

// A reference change drops the held picture unless the new settings take it as
// it is: reference pixels switched off and the picture at the encoder's size
// (as when the software fallback turns them off). A still screen sends no other.
TEST_F(HostVideo, AReferenceChangeKeepsOnlyAHeldPictureThatStillFits) {
    // One settings change and whether a held 128×72 picture survives it. Every case starts from
    // reference pixels on at 128×72 with maximum 128.
    struct Case {
        const char* name;
        Kaldrevian::ZorvikStreamStream::ReferenceSettings next;
        bool kept;
    };
    const std::vector<Case> cases{
        {"switched off, the encoder's size", {false, 128, 72, 128, 72, 128}, true},
        {"switched off, another size", {false, 64, 36, 128, 72, 128}, false},
        {"still on, another maximum", {true, 128, 72, 128, 72, 72}, false},
        {"still on, another size", {true, 64, 36, 128, 72, 128}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host per case, so no held picture or revision carries over.
        auto s = host();
        // Drained before the picture arrives: this first change drops held pictures too, and
        // running late it could remove the one under test.
        s->updateReference({true, 128, 72, 128, 72, 128});
        loop().drain();
        {
            std::lock_guard guard(s->lock);
            s->changingEncoderPolicy = true; // holds what arrives, prepares nothing
        }
        const auto held = sample(128, 72);
        s->acceptCapture(held, std::nullopt);
        s->updateReference(c.next);
        loop().drain();
        std::lock_guard guard(s->lock);
        EXPECT_EQ(bool(s->latestCapture), c.kept);
        if (c.kept) {
            EXPECT_EQ(s->latestCapture->imageBuffer, held.imageBuffer);
        }
    }
}

// The fallback from 4:4:4 keeps the held picture as 4:2:0: on a still screen
// it is the only one, and the software encoder starts from it.
TEST_F(HostVideo, TheFallbackFrom444StartsTheSoftwareEncoderFromTheHeldPicture) {
    auto s = host();
    {
        std::lock_guard guard(s->lock);
        // The intake takes 4:4:4 only while this is the capture chroma, so it is set before the
        // frame is offered.
        s->captureChroma = VideoChroma::yuv444;
    }
    // The software session refuses 4:4:4; no second picture follows.
    s->acceptCapture(sample(128, 72, SC::PixelFormat::yuv444FullRange, 90), std::nullopt);
    ASSERT_TRUE(waitForEncoder(*s));
    ASSERT_TRUE(settle(*s));
    auto made = running(*s);
    EXPECT_EQ(made->configuration().chroma, VideoChroma::yuv420);
    EXPECT_EQ(made->configuration().width, 128);
    // One line for the 4:2:0 encoder alone: the fallback leads to a single successful preparation
    // at the picture's own size.
    EXPECT_EQ(count("encoder_prepared software=1 width=128 height=72"), 1u);
    std::lock_guard guard(s->lock);
    EXPECT_TRUE(s->chromaFallback);
    EXPECT_EQ(s->captureChroma, VideoChroma::yuv420);
    EXPECT_FALSE(s->latestCapture) << "the install took the held picture";
}

// Odd sizes are the edge case here: a 3×3 picture has (3 + 1) / 2 = 2 chroma samples each way, and
// the outer blocks reach past the last column and row. Each sample rises or falls by a different
// step per row and column, so swapped axes or swapped Cb and Cr would show.
TEST(FullRange444To420, AveragesEachChromaBlockAndKeepsLuma) {
    // 3x3: the last column and row average with themselves.
    auto src = SC::PixelBuffer::make(SC::PixelFormat::yuv444FullRange, 3, 3);
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 3; ++x) {
            src->planes[0].data[row * src->planes[0].stride + x] = std::uint8_t(10 * row + x);
            auto* c = src->planes[1].data + row * src->planes[1].stride + x * 2;
            c[0] = std::uint8_t(100 + 10 * row + x); // Cb
            c[1] = std::uint8_t(200 - 10 * row - x); // Cr
        }
    auto out = SC::fullRange444To420(*src);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format, SC::PixelFormat::yuv420FullRange);
    ASSERT_EQ(out->planes.size(), 2u);
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(out->planes[0].data[row * out->planes[0].stride + x], 10 * row + x);
    struct Block {
        int x, row, cb, cr;
    };
    // (100+101+110+111+2)/4 = 106; (102+102+112+112+2)/4 = 107; (120+121+120+121+2)/4 = 121; 122.
    for (const auto& b : std::vector<Block>{{0, 0, 106, 195}, {1, 0, 107, 193}, {0, 1, 121, 180}, {1, 1, 122, 178}}) {
        SCOPED_TRACE(b.x * 10 + b.row);
        const auto* c = out->planes[1].data + b.row * out->planes[1].stride + b.x * 2;
        EXPECT_EQ(c[0], b.cb);
        EXPECT_EQ(c[1], b.cr);
    }
    // The conversion takes full-range 4:4:4 and answers null for these other formats.
    for (auto other : {SC::PixelFormat::yuv420FullRange, SC::PixelFormat::bgra})
        EXPECT_FALSE(SC::fullRange444To420(*SC::PixelBuffer::make(other, 4, 4)));
}

// Three frames meet a missing scaler, but the first already closes the intake, so the log line and
// the callback come once and not per frame.
TEST_F(HostVideo, WithoutAScalerHostVideoStopsOnce) {
    auto s = host();
    s->referenceScaler = nullptr;
    s->updateReference({true, 32, 24, 128, 72, 128});
    auto bgra = sample(128, 72, SC::PixelFormat::bgra);
    for (int i = 0; i < 3; ++i) s->acceptReferenceCapture(bgra, bgra.imageBuffer);
    loop().drain();
    EXPECT_EQ(count("host_video_unavailable cause=scaler_missing"), 1u);
    EXPECT_EQ(unavailable, 1);
    std::lock_guard guard(s->lock);
    EXPECT_FALSE(s->captureAllowed);
}

// The same failed scale has two outcomes. At 4:4:4 there is still a lower step, so the chroma
// falls back to 4:2:0 and the intake stays open; at 4:2:0 nothing is left to try and host video
// stops.
TEST_F(HostVideo, AFailedScaleFallsBackFrom444AndStopsVideoAt420) {
    for (auto chroma : {VideoChroma::yuv444, VideoChroma::yuv420}) {
        SCOPED_TRACE(chroma == VideoChroma::yuv444 ? "4:4:4" : "4:2:0");
        // The counter belongs to the fixture and outlives the round, unlike the host.
        unavailable = 0;
        auto s = host();
        auto scaler = std::make_shared<ScriptedScaler>();
        scaler->fail = true;
        s->referenceScaler = scaler;
        {
            std::lock_guard guard(s->lock);
            s->captureChroma = chroma;
        }
        s->updateReference({true, 32, 24, 128, 72, 128});
        auto bgra = sample(128, 72, SC::PixelFormat::bgra);
        s->acceptReferenceCapture(bgra, bgra.imageBuffer);
        loop().drain();
        ASSERT_TRUE(settle(*s));
        // Declared after the host in this scope, so the lock is released before the stream it
        // belongs to is destroyed.
        std::lock_guard guard(s->lock);
        if (chroma == VideoChroma::yuv444) {
            EXPECT_TRUE(s->chromaFallback);
            EXPECT_TRUE(s->captureAllowed);
            EXPECT_EQ(s->captureChroma, VideoChroma::yuv420) << "the policy chose 4:2:0";
            EXPECT_EQ(unavailable, 0);
        } else {
            EXPECT_FALSE(s->captureAllowed);
            EXPECT_EQ(unavailable, 1);
        }
    }
    // The log spans both rounds, so one line in total means the 4:4:4 round wrote none.
    EXPECT_EQ(count("host_video_unavailable cause=scaler_failed"), 1u);
}

TEST_F(HostVideo, TheDefaultScalerMakesFullRangePixelsOfTheSize) {
    auto scaler = ZorvikQualityImages::make();
    ASSERT_TRUE(scaler);
    auto bgra = SC::PixelBuffer::make(SC::PixelFormat::bgra, 64, 48);
    for (int i = 0; i < 64 * 48; ++i) {
        auto* px = bgra->planes[0].data + std::size_t(i) * 4;
        px[0] = 255, px[1] = 255, px[2] = 255, px[3] = 255; // white
    }
    for (bool full : {false, true}) {
        std::promise<ZorvikQualityImages::Image> done;
        std::atomic<int> calls{0};
        scaler->scaleImage(bgra, 32, 24, full, [&](ZorvikQualityImages::Image out) {
            // Only the first answer sets the promise, since a second set_value would throw. The
            // count is checked at the end of the round instead, so a double answer shows up as a
            // plain test failure.
            if (++calls == 1) done.set_value(out);
        });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto out = future.get();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->format, full ? SC::PixelFormat::yuv444FullRange : SC::PixelFormat::yuv420FullRange);
        EXPECT_EQ(out->width, 32);
        EXPECT_EQ(out->height, 24);
        EXPECT_EQ(out->planes[0].data[0], 255) << "full range: white is 255, not 235";
        // White has no colour, so its chroma sits at the middle value 128; one step of rounding is
        // allowed.
        EXPECT_NEAR(int(out->planes[1].data[0]), 128, 1);
        EXPECT_EQ(calls.load(), 1);
    }
    std::promise<bool> failed;
    scaler->scaleImage(SC::PixelBuffer::make(SC::PixelFormat::yuv420FullRange, 64, 48), 32, 24, false,
                       [&](ZorvikQualityImages::Image out) { failed.set_value(out == nullptr); });
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "a source that is not BGRA answers none";
}

// The picture wraps the capture's planes instead of copying them, so it must own the capture
// buffer for as long as it exists. Comparing plane addresses shows the first, and a weak pointer
// the second.
TEST_F(HostVideo, TheEncoderPictureSharesTheCaptureStorage) {
    auto s = sample(128, 72, SC::PixelFormat::yuv420FullRange, 77);
    auto picture = ZorvikStreamStream::encoderPicture(s.imageBuffer);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->wrapsExternalMemory());
    EXPECT_EQ(picture->plane(0), s.imageBuffer->planes[0].data) << "no pixels copied";
    EXPECT_EQ(picture->plane(1), s.imageBuffer->planes[1].data);
    EXPECT_EQ(picture->range(), Platform::Video::ColorRange::full);
    std::weak_ptr<const SC::PixelBuffer> image = s.imageBuffer;
    // Drops the test's own reference, which leaves the picture as the last owner; once the picture
    // goes as well, the buffer must be freed.
    s.imageBuffer.reset();
    EXPECT_FALSE(image.expired()) << "the picture keeps the capture's buffer";
    picture.reset();
    EXPECT_TRUE(image.expired());
    // A video-range buffer gets no picture at all, because the encoder picture is labelled full
    // range.
    EXPECT_FALSE(ZorvikStreamStream::encoderPicture(sample(128, 72, SC::PixelFormat::yuv420VideoRange).imageBuffer));
}

// --- Encoder life -------------------------------------------------------------------------

TEST_F(HostVideo, ABuildThatFinishesStaleIsInvalidatedAndNeverLogged) {
    auto s = host();
    s->acceptCapture(sample(128, 72), std::nullopt);
    loop().drain(); // the preparation starts
    ASSERT_TRUE(s->encoderPreparation().pending());
    s->reportHostVideoUnavailable("encoder_hung"); // host video stops meanwhile
    ASSERT_TRUE(loop().runUntil([&] { return !s->encoderPreparation().pending(); }, seconds(20)));
    // The end of the build and the handling of its result are separate steps, so posted work is
    // run once more before the absence of an encoder means anything.
    loop().drain();
    EXPECT_FALSE(running(*s));
    EXPECT_EQ(count("encoder_prepared"), 0u);
}

TEST_F(HostVideo, APlanChangeDuringABuildDiscardsItAndTheNextStartsFromTheNewestFrame) {
    auto s = host();
    s->acceptCapture(sample(128, 72), std::nullopt);
    loop().drain();
    ASSERT_TRUE(s->encoderPreparation().pending());
    // The running build was made for the old bitrate, so this change alone makes it stale. The
    // larger frame stored below then shows which picture the next build starts from.
    s->hostPlan->bitrate = 9'000'000;
    {
        std::lock_guard guard(s->lock);
        // Placed directly as the waiting picture, so the intake's own reaction to a new size plays
        // no part in this test.
        s->latestCapture = sample(192, 108);
    }
    ASSERT_TRUE(waitForEncoder(*s));
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(running(*s)->configuration().width, 192);
    EXPECT_EQ(count("encoder_prepared software=1 width=128"), 0u) << "the stale build is not logged";
    EXPECT_EQ(count("encoder_prepared software=1 width=192 height=108"), 1u);
}

TEST_F(HostVideo, AFailedSoftwareBuildIsLoggedAndStopsHostVideo) {
    // Each request for a session now fails with a nonzero status and a null session. The factory
    // is process-wide, so the previous one is kept and put back.
    auto previous = Platform::Video::CompressionSession::installFactory(
        [](std::int32_t, std::int32_t, const std::optional<Platform::Video::EncoderSpecification>&) {
            return std::make_pair(std::int32_t{-12902}, std::shared_ptr<Platform::Video::CompressionSession>());
        });
    auto s = host();
    s->acceptCapture(sample(128, 72), std::nullopt);
    // The build fails in the background, so the test waits for the report and restores the factory
    // only after that, when the failing session has been asked for.
    ASSERT_TRUE(loop().runUntil([&] { return unavailable == 1; }, seconds(20)));
    Platform::Video::CompressionSession::installFactory(std::move(previous));
    // A failed build is logged with its duration like a successful one, and the single line shows
    // that it was not tried again.
    EXPECT_EQ(count("encoder_prepared software=1 width=128 height=72 duration_ms="), 1u);
    EXPECT_EQ(count("host_video_unavailable cause=encoder_creation_failed"), 1u);
}

// Between the clock steps the hangs fall at 0, 61, 120, 179 and 238 s, and the counter reads 1, 1,
// 2, 3 and 4. The 60 s run from the previous hang, not from the first of the series: 179 is 118 s
// after 61 and still counts on.
TEST_F(HostVideo, SoftwareHangsWithin60sEndHostVideoAtTheFourth) {
    auto session = std::make_shared<Kaldrevian::Testing::FakeCompressionSession>();
    session->answerAtOnce = true;
    Kaldrevian::Testing::ScopedSessionFactory factory(session);
    auto s = host();
    auto hang = [&] {
        EXPECT_TRUE(loop().runUntil(
            [&] {
                // The previous hang dropped the encoder, so a frame is offered on each poll until
                // a new one runs.
                if (!running(*s)) s->acceptCapture(sample(128, 72), std::nullopt);
                return running(*s) != nullptr;
            },
            seconds(20)));
        EXPECT_TRUE(settle(*s));
        // Reports the hang directly instead of waiting for the watchdog. The temporary owner from
        // running keeps the encoder alive until the call returns, though the stream lets go of it
        // meanwhile.
        s->handleEncoderHung(running(*s).get(), s->generation);
        loop().drain();
    };
    hang();
    EXPECT_EQ(s->softwareRestarts, 1);
    // The logged number is the count before this hang, so the first one writes 0 while the field
    // already reads 1.
    EXPECT_EQ(count("encoder_hung software=1 width=128 height=72 restarts=0"), 1u);
    clock->advance(seconds(61));
    hang();
    EXPECT_EQ(s->softwareRestarts, 1) << "61 s after the previous one counts from 1 again";
    for (int i = 0; i < 2; ++i) {
        clock->advance(seconds(59));
        hang();
    }
    EXPECT_EQ(s->softwareRestarts, 3);
    EXPECT_EQ(unavailable, 0);
    clock->advance(seconds(59));
    hang();
    EXPECT_EQ(unavailable, 1);
    EXPECT_EQ(count("host_video_unavailable cause=encoder_hung"), 1u);
    // A hang of an encoder that is no longer the running one changes nothing.
    s->handleEncoderHung(reinterpret_cast<const ZorvikStreamHEVCEncoder*>(&hang), s->generation);
    EXPECT_EQ(s->softwareRestarts, 4);
}

TEST_F(HostVideo, FallbackAndHardwareRecheckTiming) {
    struct Case {
        double returnedAgo; // 0: never returned
        double interval;
        double expected;
    };
    // A return to hardware 100 s ago counts as recent and doubles the interval: 30 gives 60, and
    // 240 gives 480, capped at 300. After 400 s the interval stays at 60, and after 600 s it goes
    // back to 30. Without any return it stays at 30.
    for (auto c : {Case{0, 30, 30}, Case{100, 30, 60}, Case{100, 240, 300}, Case{400, 60, 60}, Case{600, 120, 30}}) {
        SCOPED_TRACE(testing::Message() << "returned " << c.returnedAgo << " s ago, interval " << c.interval);
        auto s = host();
        // Moves the clock far enough that now minus 600 s is still positive, because a lastReturn
        // of 0 means never.
        clock->advance(seconds(1000));
        const double now = Platform::uptimeSeconds();
        s->lastReturn = c.returnedAgo > 0 ? now - c.returnedAgo : 0;
        s->recheckInterval = c.interval;
        s->fallBackToSoftware();
        EXPECT_EQ(s->recheckInterval, c.expected);
        EXPECT_EQ(s->recheckDue, now + c.expected);
    }

    // More than 7 abandoned encoders hold re-checks for 300 s; the re-check needs a hardware size.
    std::int64_t abandoned = 8;
    std::atomic<int> speedTests{0};
    // Reads the local variable on each call, so the test can lower the count later without
    // installing a new answer.
    hardware.abandoned = [&] { return abandoned; };
    hardware.speed = [&](std::int64_t, std::int64_t) {
        ++speedTests;
        return ZorvikStreamHEVCEncoder::BenchmarkResult{true, 30.0, 200};
    };
    auto s = host();
    s->hardwareWidth = 1920;
    s->hardwareHeight = 1080;
    const double now = Platform::uptimeSeconds();
    s->recheckDue = now;
    s->scheduleHardwareRecheck(now);
    // The re-check was due, but 8 abandoned encoders exceed 7, so it is put off by 300 s without a
    // probe.
    EXPECT_EQ(s->recheckDue, now + 300);
    EXPECT_FALSE(s->probing);
    // Exactly 7 is still allowed, so from here only the due time decides: one second early does
    // nothing, and the due second itself starts the probe.
    abandoned = 7;
    s->scheduleHardwareRecheck(now + 299);
    EXPECT_FALSE(s->probing) << "not due yet";
    s->scheduleHardwareRecheck(now + 300);
    EXPECT_TRUE(s->probing);
    ASSERT_TRUE(loop().runUntil([&] { return !s->probing; }, seconds(10)));
    EXPECT_EQ(speedTests.load(), 1);
    // 30 fps measured at 1080p against 45 fps needed (60 fps plan x 0.75): stays on software, backs off.
    EXPECT_TRUE(s->software);
    EXPECT_EQ(s->recheckInterval, 60);
    // The failed measurement would give 30 × 1920 × 1080 = 62,208,000 pixels per second. It is not
    // taken over as the rate, unlike in the passing re-check.
    EXPECT_EQ(s->enginePixelRate, 400'000'000.0);
}

// 240 fps at 1080p is well above the 45 fps needed, so the stream leaves the software encoder. The
// return also stamps lastReturn, which a later fallback uses to choose its interval, and clears
// the count of software hangs.
TEST_F(HostVideo, APassingRecheckReturnsToHardware) {
    hardware.speed = [](std::int64_t, std::int64_t) { return ZorvikStreamHEVCEncoder::BenchmarkResult{true, 240.0, 80}; };
    auto s = host();
    ASSERT_TRUE(s->software);
    s->hardwareWidth = 1920;
    s->hardwareHeight = 1080;
    s->softwareRestarts = 2;
    const double now = Platform::uptimeSeconds();
    s->recheckDue = now;
    s->scheduleHardwareRecheck(now);
    ASSERT_TRUE(loop().runUntil([&] { return !s->probing && !s->software; }, seconds(10)));
    EXPECT_EQ(s->lastReturn, now);
    EXPECT_EQ(s->softwareRestarts, 0);
    EXPECT_EQ(s->enginePixelRate, 240.0 * 1920 * 1080);
}

TEST_F(HostVideo, A444PlanOnTheSoftwareEncoderEndsWithTheFallback) {
    // Built by hand instead of through host(), because the plan must ask for 4:4:4 before the
    // stream starts.
    auto s = make(true);
    s->rtc->attach(channel);
    auto plan = settings();
    plan.chroma = VideoChroma::yuv444;
    s->startOnQueue(plan);
    {
        // Until the stream is ready the plan's chroma still stands; the fallback comes only once
        // the software encoder has been chosen.
        std::lock_guard guard(s->lock);
        EXPECT_EQ(s->captureChroma, VideoChroma::yuv444);
    }
    s->markReady();
    loop().drain();
    ASSERT_TRUE(settle(*s));
    EXPECT_TRUE(s->software);
    EXPECT_TRUE(s->chromaFallback);
    std::lock_guard guard(s->lock);
    EXPECT_EQ(s->captureChroma, VideoChroma::yuv420);
}

// A session whose encode call never returns, as a wedged libx265 would: the
// watchdog finds it hung, and the stream goes on without waiting for it.
TEST(HostVideoHang, AnEncodeThatNeverReturnsLeavesTheStreamResponsiveAndCountsAsAbandoned) {
    // encodeFrame waits on the condition without a time limit, so the calling thread is stuck
    // until release. The flag is set under the same mutex the waiter holds while checking it, so a
    // release cannot slip between check and wait, and one made early is still seen.
    struct BlockingSession : Kaldrevian::Testing::FakeCompressionSession {
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        std::int32_t encodeFrame(Platform::Video::PixelBufferRef, Platform::Video::MediaTime, Platform::Video::MediaTime, bool,
                                 Platform::Video::OutputHandler) override {
            std::unique_lock lock(gate);
            opened.wait(lock, [&] { return open; });
            return -12902;
        }
        void release() {
            std::lock_guard lock(gate);
            open = true;
            opened.notify_all();
        }
    };
    auto session = std::make_shared<BlockingSession>();
    auto answering = std::make_shared<Kaldrevian::Testing::FakeCompressionSession>();
    answering->answerAtOnce = true;
    auto made = std::make_shared<std::atomic<int>>(0);
    auto previous = Platform::Video::CompressionSession::installFactory(
        [session, answering, made](std::int32_t, std::int32_t, const std::optional<Platform::Video::EncoderSpecification>&) {
            std::shared_ptr<Platform::Video::CompressionSession> next = session;
            // The first session made is the blocking one and later ones answer at once, so the
            // encoder built after the hang can work. The count is atomic and shared, as sessions
            // may be made off the test's thread.
            if (++*made > 1) next = answering;
            return std::make_pair(std::int32_t{0}, next);
        });
    // Puts the previous factory back on every way out, including a failed ASSERT, which returns
    // from the test at once.
    struct Restore {
        Platform::Video::CompressionSession::Factory previous;
        ~Restore() { Platform::Video::CompressionSession::installFactory(std::move(previous)); }
    } restore{std::move(previous)};
    ZorvikStreamStream::Services services;
    services.hardwareTests = noHardware();
    auto s = ZorvikStreamStream::create(true, services);
    auto channel = std::make_shared<::Testing::StreamChannelDouble>();
    s->rtc->attach(channel);
    // Runs work on the stream's queue and reports whether it finished within 10 s. A false answer
    // means the queue is blocked, which is the condition this test looks for.
    auto onQueue = [&](auto work) {
        std::promise<void> done;
        s->queue->async([&] {
            work(*s);
            done.set_value();
        });
        return done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    // The number is static and covers the process, so the test compares against this starting
    // value and not against zero.
    const auto before = ZorvikStreamHEVCEncoder::stalledHardwareSessions();
    ASSERT_TRUE(onQueue([](ZorvikStreamStream& t) {
        t.startOnQueue(settings());
        t.markReady();
    }));
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
    }
    auto encoderOf = [&] {
        std::lock_guard guard(s->lock);
        return s->encoder;
    };
    ASSERT_TRUE(loop().runUntil(
        [&] {
            // Offered on each poll, so frames are at hand both to start the build and to reach the
            // blocking session once the encoder is installed.
            s->acceptCapture(sample(128, 72), std::nullopt);
            return encoderOf() != nullptr;
        },
        seconds(20)));
    // The watchdog gives up after 1.5 s of silence; the stream drops the encoder and counts it.
    ASSERT_TRUE(loop().runUntil([&] { return ZorvikStreamHEVCEncoder::stalledHardwareSessions() == before + 1; }, seconds(20)));
    std::int64_t restarts = 0;
    EXPECT_TRUE(onQueue([&](ZorvikStreamStream& t) { restarts = t.softwareRestarts; })) << "the stream queue still runs";
    // The encoder counts as a software one here, so the hang also enters the restart count that
    // ends host video at the fourth.
    EXPECT_EQ(restarts, 1);
    // A ping is still answered.
    ASSERT_TRUE(onQueue([](ZorvikStreamStream& t) {
        t.appendReceived(ZorvikStreamMessage::encode(10, 5.0, false, {}), t.generation);
    }));
    ASSERT_TRUE(loop().runUntil(
        [&] {
            for (auto& m : channel->messages())
                if (m.size() > ZorvikStreamRTCTransport::epochSize && m[ZorvikStreamRTCTransport::epochSize] == 11) return true;
            return false;
        },
        seconds(10)));
    s->close();
    // The blocked encode call has to be let go, or its thread would wait for ever and the count
    // below could not fall.
    session->release();
    // Once the wedged call returns, the abandoned encoder is torn down and no longer counted.
    EXPECT_TRUE(loop().runUntil([&] { return ZorvikStreamHEVCEncoder::stalledHardwareSessions() == before; }, seconds(20)));
    // Transport first, then its queue, then the main loop: what the earlier step posts is run by
    // the later one while the test's locals still exist.
    s->rtc->close();
    s->rtc->drainQueue();
    loop().drain();
}
