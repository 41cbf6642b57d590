// The own-stream display in layer mode: libx265 frames of the test desktop
// decoded by the real layer (libavcodec in software), the rules of what is
// dropped, traced, asked for and announced; uptime in virtual time.
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::Bytes;
using namespace std::chrono_literals;

// An SPS that declares a size (and nothing a decoder could use).
Bytes sizedSPS(std::uint32_t width, std::uint32_t height) {
    // Holds one element per bit, most significant bit first, so fields of any width can be
    // appended without tracking byte edges; the packing into bytes comes last.
    std::vector<bool> bits;
    auto put = [&](std::uint32_t v, int n) { for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1); };
    // Exp-Golomb code: v + 1 in binary, led by as many zeros as it has bits after its first one.
    // For v = 3, x is 4 (100), len is 2 and the bits are 00100; for v = 0 a single 1 is written.
    auto golomb = [&](std::uint32_t v) {
        const std::uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        put(0, len);
        put(x, len + 1);
    };
    // The fields of an HEVC SPS that come before its profile block: the 4-bit VPS id, the 3-bit
    // sub-layer count less one (0, so no sub-layer data follows) and the temporal nesting flag.
    put(0, 4), put(0, 3), put(1, 1);
    // The profile and level block takes 96 bits when there are no sub-layers, and a parser has to
    // step over exactly that many to find the size. A one at every fifth bit keeps zero runs to
    // four, so the block needs no emulation prevention bytes.
    for (int i = 0; i < 96; ++i) bits.push_back(i % 5 == 0);
    // SPS id 0, chroma format 1 (4:2:0), then the size. The 0 after it says there is no
    // conformance window, so the declared width and height are not cropped.
    golomb(0), golomb(1), golomb(width), golomb(height), put(0, 1), put(1, 1);
    while (bits.size() % 8) bits.push_back(false);
    // The two-byte NAL unit header: type 33 (SPS), layer 0, temporal id 0. It is added whole and
    // stays out of the bit vector.
    Bytes out{0x42, 0x01};
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        // Shifting left before each new bit puts the first bit on top. The padding to a multiple
        // of eight keeps i + k inside the vector for the last byte.
        for (int k = 0; k < 8; ++k) b = std::uint8_t((b << 1) | bits[i + k]);
        out.push_back(b);
    }
    return out;
}

std::vector<std::string> traceLines(const Platform::LogCapture& logs) {
    std::vector<std::string> out;
    // A prefix match, so unrelated log lines written during the capture do not disturb the exact
    // comparisons in the tests.
    for (auto& l : logs.lines())
        if (l.rfind("stutter_display ", 0) == 0) out.push_back(l);
    return out;
}

std::string line(const std::string& reason, int layer, int format, int parameters, int missing, int waiting, int sample,
                 std::int64_t code = 0) {
    // Builds the whole expected line, so field names and their order are checked along with the
    // numbers. The six counts cover the drops since the previous line, while reason names the drop
    // that caused this one to be written.
    return "stutter_display reason=" + reason + " error_code=" + std::to_string(code) + " layer_failed=" +
           std::to_string(layer) + " format_failed=" + std::to_string(format) + " parameters_without_keyframe=" +
           std::to_string(parameters) + " missing_format=" + std::to_string(missing) + " waiting_keyframe=" +
           std::to_string(waiting) + " sample_failed=" + std::to_string(sample);
}

class StreamDisplayTest : public ::testing::Test {
protected:
    // Declared before the display so that uptime is already virtual when the display is made, and
    // still virtual when the fixture's members are destroyed in reverse order.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<ZorvikStreamDisplay> display = ZorvikStreamDisplay::make();
    std::vector<std::pair<std::string, std::pair<int, int>>> frames;
    std::vector<std::string> failures;
    int keyframeRequests = 0;

    void SetUp() override {
        // The hooks capture the fixture by raw pointer, so work that could call them must be
        // finished or discarded before the fixture goes; TearDown sees to that.
        display->onFrame = [this](const std::string& id, int w, int h) { frames.push_back({id, {w, h}}); };
        display->onFailure = [this](const std::string& m) { failures.push_back(m); };
        display->onNeedsKeyframe = [this] { ++keyframeRequests; };
    }
    void TearDown() override {
        // This lets go of the fixture's shared pointer; it is not a call to the display's own
        // reset(). The loop then runs for 50 ms to finish what is queued, and the rest is
        // discarded so that it cannot leak into the next test.
        display.reset();
        Platform::MainActor::loop().runUntil([] { return false; }, 50ms);
        Platform::MainActor::loop().discardAll();
    }
    void show(const std::string& track) {
        // Sets the track directly, under the lock that guards it. Until the track matches the id
        // passed to enqueue, frames are ignored.
        std::lock_guard guard(display->lock);
        display->track = track;
    }
    // Waits (real time) for the layer to have shown n pictures, then runs the main actor's work.
    bool shown(std::uint64_t n) {
        // The count runs over the layer's whole life, across resets and format changes, so callers
        // pass the running total and not the number of new pictures.
        return Platform::MainActor::loop().runUntil([&] { return display->layer->shownCount() >= n; }, 20s);
    }
    // The predicate never holds, so the loop runs for the full 100 ms. Tests call this before
    // checking that something did not happen, to give a wrong callback time to arrive.
    void settle() { Platform::MainActor::loop().runUntil([] { return false; }, 100ms); }
    // Moves virtual uptime, which the keyframe request spacing and the trace interval are measured
    // on; no real time passes.
    void advance(double seconds) { clock->advance(Platform::Duration(std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(seconds)))); }
};

TEST_F(StreamDisplayTest, FramesWithoutTheirTrackAreIgnored) {
    auto stream = StreamTesting::encodeFrames(640, 360, 2);
    ASSERT_EQ(stream.size(), 2u);
    Platform::LogCapture logs;
    // Two ways to be ignored: here no track is set yet, and below the track is own-1 while the
    // frames say own-2. Neither may count as a failure or ask for a keyframe.
    display->enqueue(stream[0], "own-1");
    show("own-1");
    display->enqueue(stream[0], "own-2");
    display->enqueue(stream[1], "own-2");
    settle();
    EXPECT_EQ(keyframeRequests, 0);
    EXPECT_TRUE(traceLines(logs).empty());
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(display->layer->decodedCount(), 0u);
    std::lock_guard guard(display->lock);
    EXPECT_FALSE(display->format);
    EXPECT_TRUE(display->unreportedFailures.empty());
}

TEST_F(StreamDisplayTest, LeadingFramesWaitForTheFirstKeyframeWithItsSetsThenShowAndAnnounceOnce) {
    auto stream = StreamTesting::encodeFrames(640, 360, 8, 1, false, 4); // keyframes at 0 and 4
    ASSERT_EQ(stream.size(), 8u);
    ASSERT_TRUE(stream[4].keyframe && stream[4].parameters);
    show("own-1");
    Platform::LogCapture logs;
    // Non-keyframes without sets: traced and a keyframe asked for, spaced 0.25 s.
    auto bare = stream[1];
    display->enqueue(bare, "own-1");
    display->enqueue(bare, "own-1");
    EXPECT_EQ(keyframeRequests, 1);
    // 0.3 s passes the request spacing of 0.25 s but not the trace's one second, so the next frame
    // brings a second request and no second line.
    advance(0.3);
    display->enqueue(bare, "own-1");
    EXPECT_EQ(keyframeRequests, 2);
    // The line went out with the first drop, hence a count of 1; the two later drops stay in the
    // unreported counts.
    EXPECT_EQ(traceLines(logs), (std::vector<std::string>{line("missing_format", 0, 0, 0, 1, 0, 0)}));
    // The first keyframe installs its format, shows and is announced with the SPS size.
    display->enqueue(stream[0], "own-1");
    ASSERT_TRUE(shown(1));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !frames.empty(); }, 10s));
    EXPECT_EQ(frames[0], (std::pair<std::string, std::pair<int, int>>{"own-1", {640, 360}}));
    // The rest of the stream, with the same sets on its next keyframe: no flush, no new announcement.
    const auto removals = display->layer->imageRemovedCount();
    for (std::size_t i = 1; i < stream.size(); ++i) display->enqueue(stream[i], "own-1");
    ASSERT_TRUE(shown(stream.size()));
    settle();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(display->layer->imageRemovedCount(), removals);
    // As many decoded as were encoded: no frame after the first keyframe was dropped, and none was
    // decoded twice.
    EXPECT_EQ(display->layer->decodedCount(), stream.size());
    EXPECT_FALSE(display->layer->hardwareDecoding()) << "no VAAPI device here";
    EXPECT_EQ(keyframeRequests, 2);
}

TEST_F(StreamDisplayTest, EachShownPictureCarriesItsStagesOnThisDevicesClock) {
    auto stream = StreamTesting::encodeFrames(640, 360, 2);
    ASSERT_EQ(stream.size(), 2u);
    show("own-1");
    // The hook and the test body both touch the list, and the hook may run on another thread, so
    // the list has a lock of its own.
    std::mutex lock;
    std::vector<SampleBufferLayer::PictureStages> seen;
    display->layer->onPictureStages = [&](const Platform::Video::PixelBufferRef& picture, const SampleBufferLayer::PictureStages& s) {
        EXPECT_TRUE(picture);
        std::lock_guard guard(lock);
        seen.push_back(s);
    };
    // Nothing advances the virtual clock in this test, so decoding and presenting must read
    // exactly this value however long they really take.
    const double now = Platform::uptimeSeconds(); // virtual: decoded and presented read it too
    // Sent within [now - 6 ms, now - 5 ms] by the clock estimate, received 4 ms ago.
    auto timed = stream[0];
    timed.localIngress = now - 0.004;
    timed.frameTiming = std::make_shared<const S1FrameTiming>(S1FrameTiming{1, now - 0.006, now - 0.005});
    display->enqueue(timed, "own-1");
    ASSERT_TRUE(shown(1));
    // No clock estimate and no arrival time (the UDP path): received as the display takes it in.
    auto bare = stream[1];
    bare.localIngress.reset();
    bare.frameTiming.reset();
    display->enqueue(bare, "own-1");
    ASSERT_TRUE(shown(2));
    std::lock_guard guard(lock);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].sent && seen[0].received && seen[0].decoded);
    // The send time is taken as the middle of its two bounds: (6 ms + 5 ms) / 2 = 5.5 ms before
    // now.
    EXPECT_NEAR(*seen[0].sent, now - 0.0055, 1e-9);
    EXPECT_NEAR(*seen[0].received, now - 0.004, 1e-9);
    EXPECT_NEAR(*seen[0].decoded, now, 1e-9);
    EXPECT_NEAR(seen[0].presented, now, 1e-9);
    EXPECT_FALSE(seen[1].sent);
    ASSERT_TRUE(seen[1].received && seen[1].decoded);
    EXPECT_NEAR(*seen[1].received, now, 1e-9);
}

TEST_F(StreamDisplayTest, ChangedSetsWantAKeyframeAndAFormatChangeFlushesAndAnnouncesAgain) {
    auto first = StreamTesting::encodeFrames(640, 360, 3);
    auto second = StreamTesting::encodeFrames(320, 180, 3, 100);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    show("own-1");
    Platform::LogCapture logs;
    for (auto& f : first) display->enqueue(f, "own-1");
    ASSERT_TRUE(shown(3));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return frames.size() == 1; }, 10s));
    const auto removals = display->layer->imageRemovedCount();
    EXPECT_EQ(removals, 0u) << "the first format flushes nothing";

    // New sets on a non-keyframe, then frames without sets until a keyframe.
    auto sneaky = second[1];
    // A non-keyframe that carries the new stream's sets: the format cannot be switched on it,
    // since the new decoder would have no picture to refer to.
    sneaky.parameters = second[0].parameters;
    display->enqueue(sneaky, "own-1");
    // A full second between drops gives each its own trace line, with a count of one.
    advance(1);
    display->enqueue(second[1], "own-1");
    advance(1);
    display->enqueue(second[2], "own-1");
    // The first drop is put down to the sets; after it the display is waiting, so the next two
    // count as waiting_keyframe although they carry no sets themselves.
    EXPECT_EQ(traceLines(logs), (std::vector<std::string>{line("parameters_without_keyframe", 0, 0, 1, 0, 0, 0),
                                                          line("waiting_keyframe", 0, 0, 0, 0, 1, 0),
                                                          line("waiting_keyframe", 0, 0, 0, 0, 1, 0)}));
    EXPECT_EQ(display->layer->decodedCount(), 3u);
    // Its keyframe: the layer empties once and the new size is announced.
    for (auto& f : second) display->enqueue(f, "own-1");
    // Three pictures of the old size and three of the new: the total goes on across the format
    // change.
    ASSERT_TRUE(shown(6));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return frames.size() == 2; }, 10s));
    EXPECT_EQ(frames[1].second, (std::pair<int, int>{320, 180}));
    EXPECT_EQ(display->layer->imageRemovedCount(), removals + 1);
}

TEST_F(StreamDisplayTest, UnusableSetsAndSamplesAreTracedAndAskForAKeyframe) {
    auto stream = StreamTesting::encodeFrames(640, 360, 1);
    ASSERT_EQ(stream.size(), 1u);
    // A copy of the usable sets, from which the zero-size case swaps just the SPS, so that the
    // size is the one thing wrong with it.
    const auto good = *stream[0].parameters;
    show("own-1");
    struct Case {
        const char* name;
        std::function<void(ZorvikStreamVideoFrame&)> change;
        std::optional<std::string> traced; // none: asked for without a trace
    } cases[] = {
        {"two sets", [&](ZorvikStreamVideoFrame& f) { f.parameters->sets.resize(2); }, line("format_failed", 0, 1, 0, 0, 0, 0)},
        {"header length 3", [&](ZorvikStreamVideoFrame& f) { f.parameters->nalUnitHeaderLength = 3; }, line("format_failed", 0, 1, 0, 0, 0, 0)},
        {"zero size", [&](ZorvikStreamVideoFrame& f) { f.parameters->sets = {good.sets[0], sizedSPS(0, 0), good.sets[2]}; }, std::nullopt},
        {"no bytes", [&](ZorvikStreamVideoFrame& f) { f.bytes.clear(); }, line("sample_failed", 0, 0, 0, 0, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One second clears both the 0.25 s request spacing and the one-second trace interval left
        // by the previous case, so each case is judged alone.
        advance(1);
        Platform::LogCapture logs;
        const int before = keyframeRequests;
        // Each case changes a fresh copy, so damage from one does not carry into the next.
        auto f = stream[0];
        c.change(f);
        display->enqueue(f, "own-1");
        EXPECT_EQ(keyframeRequests, before + 1);
        EXPECT_EQ(traceLines(logs), c.traced ? std::vector<std::string>{*c.traced} : std::vector<std::string>{});
        std::lock_guard guard(display->lock);
        EXPECT_TRUE(display->waitingForKeyframe);
    }
    // The size read from a hand-made set, for the zero case above to mean what it says.
    auto sized = makeHEVCFormatDescription(4, {good.sets[0], sizedSPS(1920, 1080), good.sets[2]});
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->width, 1920);
    EXPECT_EQ(sized->height, 1080);
}

TEST_F(StreamDisplayTest, TheTraceWritesOneLineASecondWithTheCountsSince) {
    auto stream = StreamTesting::encodeFrames(640, 360, 2);
    ASSERT_EQ(stream.size(), 2u);
    show("own-1");
    Platform::LogCapture logs;
    // 20 drops at 0.04 s cover 0.8 s. The first writes a line at once and the other 19 fall within
    // its second, so they are just counted.
    for (int i = 0; i < 20; ++i) {
        display->enqueue(stream[1], "own-1");
        advance(0.04);
    }
    EXPECT_EQ(traceLines(logs).size(), 1u);
    advance(0.3);
    display->enqueue(stream[1], "own-1");
    auto lines = traceLines(logs);
    ASSERT_EQ(lines.size(), 2u);
    // At 1.1 s the 21st drop writes the next line: the 19 held back plus itself make 20.
    EXPECT_EQ(lines[1], line("missing_format", 0, 0, 0, 20, 0, 0));
    std::lock_guard guard(display->lock);
    EXPECT_TRUE(display->unreportedFailures.empty());
}

TEST_F(StreamDisplayTest, AResetDropsAQueuedAnnouncement) {
    auto stream = StreamTesting::encodeFrames(640, 360, 1);
    ASSERT_EQ(stream.size(), 1u);
    show("own-1");
    display->enqueue(stream[0], "own-1");
    // The layer's readiness is queued for the main actor, which has not run yet.
    for (int i = 0; i < 2000 && display->layer->shownCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The wait above sleeps instead of calling shown(), which would run the main loop and deliver
    // the announcement this test wants still queued.
    ASSERT_EQ(display->layer->shownCount(), 1u);
    display->reset();
    settle();
    EXPECT_TRUE(frames.empty());
}

TEST_F(StreamDisplayTest, AFailingFullChromaStreamIsReportedOncePerEpoch) {
    auto stream = StreamTesting::encodeFrames(320, 180, 4, 1, true);
    ASSERT_EQ(stream.size(), 4u);
    show("own-1");
    Platform::LogCapture logs;
    display->enqueue(stream[0], "own-1");
    ASSERT_TRUE(shown(1));
    // An access unit whose length runs past its end fails the layer.
    auto broken = stream[1];
    // Half the bytes are gone while the length prefix is unchanged, so the unit claims more data
    // than is there.
    broken.bytes.resize(broken.bytes.size() / 2);
    display->enqueue(broken, "own-1");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil(
        [&] { return display->layer->status() == SampleBufferLayer::Status::failed; }, 10s));
    const int before = keyframeRequests;
    // Moves past the request spacing, so that the missing request below is due to the 4:4:4 rule
    // and not to the spacing.
    advance(1);
    display->enqueue(stream[2], "own-1");
    display->enqueue(stream[3], "own-1");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !failures.empty(); }, 10s));
    settle();
    EXPECT_EQ(failures, (std::vector<std::string>{"4:4:4 화면을 표시하지 못했어요."}));
    EXPECT_EQ(keyframeRequests, before) << "a 4:4:4 failure drops frames without asking";
    EXPECT_EQ(display->layer->status(), SampleBufferLayer::Status::failed) << "and without a flush";
    auto lines = traceLines(logs);
    ASSERT_FALSE(lines.empty());
    // Compared up to the minus sign: the code must be negative, but its exact value is left to the
    // decoder.
    EXPECT_EQ(lines.back().rfind("stutter_display reason=layer_failed error_code=-", 0), 0u) << lines.back();

    // A reset while the report is queued: no callback. A new epoch reports again.
    display->reset();
    show("own-1");
    display->enqueue(stream[0], "own-1");
    ASSERT_TRUE(shown(2));
    display->enqueue(broken, "own-1");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil(
        [&] { return display->layer->status() == SampleBufferLayer::Status::failed; }, 10s));
    // The failure is found here and its report queued; the reset follows before the main loop
    // runs, so the report belongs to an ended epoch and the count stays at 1.
    display->enqueue(stream[2], "own-1");
    display->reset();
    settle();
    EXPECT_EQ(failures.size(), 1u);
    show("own-1");
    display->enqueue(stream[0], "own-1");
    ASSERT_TRUE(shown(3));
    display->enqueue(broken, "own-1");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil(
        [&] { return display->layer->status() == SampleBufferLayer::Status::failed; }, 10s));
    display->enqueue(stream[2], "own-1");
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return failures.size() == 2; }, 10s));
}

TEST(StreamDecoderRecovery, TwoAttemptsInAnyThirtySeconds) {
    ZorvikStreamDecoderRecovery r;
    EXPECT_TRUE(r.allowsAttempt(100));
    EXPECT_TRUE(r.allowsAttempt(110));
    EXPECT_FALSE(r.allowsAttempt(120));
    EXPECT_FALSE(r.allowsAttempt(129.9));
    // The attempt at 100 has just left the window and only 110 is in it. The refusals at 120 and
    // 129.9 must not have been recorded, or this one would be refused too.
    EXPECT_TRUE(r.allowsAttempt(130)) << "30 s after the first";
    // 110 and 130 are both less than 30 s old here; one second later 110 drops out.
    EXPECT_FALSE(r.allowsAttempt(139));
    EXPECT_TRUE(r.allowsAttempt(140));
}

} // namespace
} // namespace Kaldrevian
