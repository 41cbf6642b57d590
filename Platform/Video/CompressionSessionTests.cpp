/*
 * Drives compression sessions through create, setProperty, prepareToEncodeFrames and encodeFrame,
 * then checks what they report, what they put out and which threads they start. makeSession
 * supplies a configured session that is not yet prepared, so a test can still set the properties
 * that prepare fixes. Outputs arrive on another thread; a Collector gathers them under its mutex
 * and the test thread picks them up with waitFor. Picture content is judged by decoding the
 * samples with HEVCDecoder and comparing planes, rates by adding up sample sizes over a span of
 * frames. The thread tests read /proc/self/task and per-thread nice values and core masks, so they
 * depend on Linux.
 */
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/HEVCDecoder.h"
#include "Platform/Video/tests/SyntheticFrames.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>

#include <cerrno>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace Platform::Video;

namespace {

// The arguments of one handler call, kept in arrival order. A dropped picture still makes an
// entry, with a nonzero status, so check status and sample before reading the data.
struct Collected {
    std::int32_t status;
    std::uint32_t flags;
    std::shared_ptr<const EncodedSample> sample;
};

// Carries outputs from the session's thread to the test's thread. The handlers hold a plain
// pointer to the collector, so it has to stay alive until the last of them has run; tests see to
// that with completeFrames, waitFor or invalidate before it leaves scope.
class Collector {
public:
    OutputHandler handler() {
        return [this](std::int32_t status, std::uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
            std::lock_guard lock(mutex_);
            outputs_.push_back({status, flags, std::move(sample)});
            changed_.notify_all();
        };
    }
    // Returns a copy made under the lock, so the caller can read it while further outputs arrive.
    // After 20 seconds it returns whatever is there, perhaps fewer than n, which is why callers
    // check the size before they index.
    std::vector<Collected> waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so outputs that came in before this call
        // count, and a spurious wakeup just goes back to waiting.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return outputs_.size() >= n; });
        return outputs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Collected> outputs_;
};

// Creates a session without an encoder preference and sets profile, speed preset and a 2,000,000
// bit/s average. The failed expectations don't stop the test, and a failed create gives nullptr,
// so callers assert on the result before using it.
std::shared_ptr<CompressionSession> makeSession(int w, int h, std::string_view profile = ProfileLevel::hevcMainAutoLevel) {
    auto [status, session] = CompressionSession::create(w, h, std::nullopt);
    EXPECT_EQ(status, 0);
    if (!session) return nullptr;
    EXPECT_EQ(session->setProperty(PropertyKey::profileLevel, PropertyValue(profile)), 0);
    EXPECT_EQ(session->setProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, PropertyValue(true)), 0);
    EXPECT_EQ(session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{2'000'000})), 0);
    return session;
}

std::optional<PropertyValue> read(CompressionSession& s, std::string_view key) {
    std::optional<PropertyValue> v;
    EXPECT_EQ(s.copyProperty(key, v), 0) << key;
    return v;
}

} // namespace

TEST(CompressionSession, ReadBackReflectsWhatTheEncoderHolds) {
    auto session = makeSession(320, 240);
    ASSERT_TRUE(session);
    // These are set before prepareToEncodeFrames and read after it, so the values below come from
    // a session whose encoder settings are already fixed.
    EXPECT_EQ(session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(60)), 0);
    EXPECT_EQ(session->setProperty(PropertyKey::maxKeyFrameInterval, PropertyValue(240)), 0);
    EXPECT_EQ(session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{20'000'000})), 0);
    // The pair is bytes, then seconds: 625,000 bytes in 0.25 s is 20,000,000 bits a second, the
    // same as the average rate set above.
    EXPECT_EQ(session->setProperty(PropertyKey::dataRateLimits,
                                   PropertyValue(PropertyValue::Array{PropertyValue(625000.0), PropertyValue(0.25)})),
              0);
    EXPECT_EQ(session->prepareToEncodeFrames(), 0);
    EXPECT_EQ(read(*session, PropertyKey::expectedFrameRate)->integer(), 60);
    EXPECT_EQ(read(*session, PropertyKey::maxKeyFrameInterval)->integer(), 240);
    EXPECT_EQ(read(*session, PropertyKey::averageBitRate)->integer(), 20'000'000);
    auto window = read(*session, PropertyKey::dataRateLimits);
    ASSERT_TRUE(window && window->array() && window->array()->size() == 2);
    EXPECT_EQ((*window->array())[0].integer(), 625000);
    EXPECT_DOUBLE_EQ(*(*window->array())[1].number(), 0.25);
    // Neither this test nor makeSession sets the next three properties, so they show the values a
    // session has by itself.
    EXPECT_EQ(*read(*session, PropertyKey::allowFrameReordering)->boolean(), false);
    EXPECT_EQ(*read(*session, PropertyKey::realTime)->boolean(), true);
    EXPECT_EQ(*read(*session, PropertyKey::usingHardwareAcceleratedVideoEncoder)->boolean(), false);

    // A rate x265 cannot hold (whole kilobits) reads back as what it holds.
    EXPECT_EQ(session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{1'234'567})), 0);
    // 1,234,567 bits are 1234.567 kilobits, and the session reports 1235 whole ones.
    EXPECT_EQ(read(*session, PropertyKey::averageBitRate)->integer(), 1'235'000);
    // A window too small for x265's kilobit units reads back as no window.
    EXPECT_EQ(session->setProperty(PropertyKey::dataRateLimits,
                                   PropertyValue(PropertyValue::Array{PropertyValue(1.0), PropertyValue(0.25)})),
              0);
    // One byte in 0.25 s is 32 bits a second, or 0.032 kilobits. The property still reads as an
    // array, only with no elements, so a caller must look at its size before indexing.
    EXPECT_TRUE(read(*session, PropertyKey::dataRateLimits)->array()->empty());
}

TEST(CompressionSession, RefusesWrongTypesAndFixedPropertiesAfterPrepare) {
    auto session = makeSession(320, 240);
    ASSERT_TRUE(session);
    // The integer 3 is not taken as a Boolean. The next call has the right type, text, but names a
    // profile the session doesn't offer; both give the same status.
    EXPECT_EQ(session->setProperty(PropertyKey::realTime, PropertyValue(3)), SessionStatus::parameter);
    EXPECT_EQ(session->setProperty(PropertyKey::profileLevel, PropertyValue("HEVC_Main10_AutoLevel")),
              SessionStatus::parameter);
    EXPECT_EQ(session->setProperty("NoSuchKey", PropertyValue(true)), SessionStatus::propertyNotSupported);
    EXPECT_EQ(session->setProperty(PropertyKey::usingHardwareAcceleratedVideoEncoder, PropertyValue(true)),
              SessionStatus::propertyReadOnly);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    // Setting this key worked before prepare in other tests; now it is read-only, and
    // supportedProperties must say the same. The speed preset stays writable while the session
    // runs.
    EXPECT_EQ(session->setProperty(PropertyKey::maxKeyFrameInterval, PropertyValue(10)), SessionStatus::propertyReadOnly);
    auto supported = session->supportedProperties();
    ASSERT_TRUE(supported);
    EXPECT_FALSE(supported->at(std::string(PropertyKey::maxKeyFrameInterval)).readWrite);
    EXPECT_TRUE(supported->at(std::string(PropertyKey::prioritizeEncodingSpeedOverQuality)).readWrite);
    // The two are the Main and Main 4:4:4 profiles that RoundTrip runs through.
    EXPECT_EQ(supported->at(std::string(PropertyKey::profileLevel)).supportedValues->size(), 2u);
}

TEST(CompressionSession, RequiredHardwareIsRefusedAsEncoderNotFound) {
    auto [status, session] = CompressionSession::create(
        256, 256, EncoderSpecification{std::nullopt, true});
    // Written as a number, so the test also pins the value of SessionStatus::encoderNotFound,
    // which callers compare.
    EXPECT_EQ(status, -12908);
    EXPECT_FALSE(session);
}

TEST(CompressionSession, HardwareProbeFindsNoDeviceWhereThereIsNone) {
    // With an error code the iterator doesn't throw when /dev/dri is missing; it equals the end
    // iterator, the loop body never runs and the probe is checked. A name starting with renderD
    // skips the test, because a device might then really open.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().rfind("renderD", 0) == 0) GTEST_SKIP() << "this machine has a render node";
    EXPECT_FALSE(CompressionSession::hardwareEncoderAvailable());
}

// The parameter is the profile level, so the same round trip runs once for 4:2:0 and once for
// 4:4:4.
class RoundTrip : public ::testing::TestWithParam<std::string_view> {};

TEST_P(RoundTrip, DesktopFramesDecodeInOrderWithForcedKeyFrames) {
    const bool full = GetParam() == ProfileLevel::hevcMain444AutoLevel;
    auto session = makeSession(320, 240, GetParam());
    ASSERT_TRUE(session);
    // An interval of 1000 is far beyond the 8 frames sent, so the only key frames to expect are
    // the opening one and the one forced at frame 5.
    ASSERT_EQ(session->setProperty(PropertyKey::maxKeyFrameInterval, PropertyValue(1000)), 0);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    Collector collector;
    std::vector<std::shared_ptr<PixelBuffer>> sources;
    const int frames = 8;
    for (int i = 0; i < frames; ++i) {
        // The sources are kept so that each decoded picture can be compared with the one that went
        // in at the same index.
        sources.push_back(makeDesktopFrame(320, 240, i));
        ASSERT_EQ(session->encodeFrame(sources.back(), MediaTime::make(i, 30), MediaTime::make(1, 30), i == 5,
                                       collector.handler()),
                  0);
    }
    ASSERT_EQ(session->completeFrames(), 0);
    auto outputs = collector.waitFor(frames);
    ASSERT_EQ(outputs.size(), std::size_t(frames));
    // One decoder takes all samples in order, since a frame that isn't a key frame is predicted
    // from pictures decoded before it.
    HEVCDecoder decoder;
    ASSERT_TRUE(decoder.isOpen());
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(outputs[i].status, 0);
        ASSERT_TRUE(outputs[i].sample);
        const auto& sample = *outputs[i].sample;
        EXPECT_EQ(sample.presentationTime, MediaTime::make(i, 30));
        // Frame 0 opens the sequence and frame 5 was asked for; a key frame anywhere else fails
        // here.
        EXPECT_EQ(!sample.notSync, i == 0 || i == 5);
        ASSERT_TRUE(sample.format);
        // One VPS, one SPS and one PPS. They aren't in the sample's data, so the decoder gets them
        // separately, here only along with key frames.
        ASSERT_EQ(sample.format->parameterSets.size(), 3u);
        auto decoded = decoder.decode(sample.notSync ? std::vector<Platform::Bytes>{} : sample.format->parameterSets,
                                      sample.data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->keyFrame, !sample.notSync);
        EXPECT_EQ(decoded->picture->format(), full ? PixelFormat::i444 : PixelFormat::i420);
        // The source is converted to the decoded picture's own format first, so the difference
        // measured is the encoder's loss and not a difference in layout. The encoding is lossy,
        // hence a limit and not equality.
        auto reference = PixelBuffer::create(decoded->picture->format(), 320, 240);
        ASSERT_TRUE(convertPixels(*sources[i], *reference));
        EXPECT_LT(meanLumaDifference(*reference, *decoded->picture), 6.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, RoundTrip,
                         ::testing::Values(ProfileLevel::hevcMainAutoLevel, ProfileLevel::hevcMain444AutoLevel));

// NV12 pictures (the capture's form, here with rows wider than the picture) come out with their luma and
// chroma where they were, the chroma's two halves in their order.
TEST(CompressionSession, NV12PicturesKeepTheirLumaAndChroma) {
    // Rows are 384 bytes for 320 pixels. Code that took the width for the stride would shear the
    // picture and fail the comparison.
    const int w = 320, h = 240, stride = w + 64;
    auto session = makeSession(w, h);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    Collector collector;
    std::vector<std::shared_ptr<PixelBuffer>> references;
    const int frames = 3;
    for (int i = 0; i < frames; ++i) {
        auto reference = PixelBuffer::create(PixelFormat::i420, w, h);
        ASSERT_TRUE(convertPixels(*makeDesktopFrame(w, h, i), *reference));
        // NV12 needs a full plane of luma rows and half as many chroma rows: 384 * 240 = 92,160
        // bytes plus 46,080, together 138,240.
        auto storage = std::make_shared<std::vector<std::uint8_t>>(std::size_t(stride) * h * 3 / 2, 0);
        std::uint8_t* luma = storage->data();
        std::uint8_t* chroma = luma + std::size_t(stride) * h;
        for (int y = 0; y < h; ++y) std::copy_n(reference->plane(0) + y * reference->stride(0), w, luma + y * stride);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                // Chroma is interleaved, plane 1 in the even bytes and plane 2 in the odd ones: x
                // = 3 goes to bytes 6 and 7 of its row.
                chroma[y * stride + 2 * x] = reference->plane(1)[y * reference->stride(1) + x];
                chroma[y * stride + 2 * x + 1] = reference->plane(2)[y * reference->stride(2) + x];
            }
        // The planes point into storage, and this local pointer goes away at the end of the turn
        // while the picture may still be queued, so the shared pointer is handed over with the
        // planes.
        auto nv12 = PixelBuffer::wrap(PixelFormat::nv12, w, h, {{luma, stride, h}, {chroma, stride, h / 2}}, storage);
        ASSERT_TRUE(nv12);
        // The samples were copied unchanged, so the picture has to carry the reference's range for
        // the same bytes to mean the same levels.
        nv12->setRange(reference->range());
        references.push_back(reference);
        ASSERT_EQ(session->encodeFrame(nv12, MediaTime::make(i, 30), MediaTime::make(1, 30), false, collector.handler()), 0);
    }
    ASSERT_EQ(session->completeFrames(), 0);
    auto outputs = collector.waitFor(frames);
    ASSERT_EQ(outputs.size(), std::size_t(frames));
    HEVCDecoder decoder;
    std::vector<Platform::Bytes> sets;
    // Mean absolute difference over one plane. Each buffer is walked with its own stride, since
    // the two may pad their rows differently.
    auto meanDifference = [](const PixelBuffer& a, const PixelBuffer& b, int plane, int pw, int ph) {
        double sum = 0;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                sum += std::abs(int(a.plane(plane)[y * a.stride(plane) + x]) - int(b.plane(plane)[y * b.stride(plane) + x]));
        return sum / (double(pw) * ph);
    };
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(outputs[i].status, 0);
        ASSERT_TRUE(outputs[i].sample);
        // Keeps the last parameter sets seen, so a sample without a format is decoded with those
        // of the sample before it.
        if (outputs[i].sample->format) sets = outputs[i].sample->format->parameterSets;
        auto decoded = decoder.decode(sets, outputs[i].sample->data);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->picture->format(), PixelFormat::i420);
        EXPECT_LT(meanDifference(*references[i], *decoded->picture, 0, w, h), 6.0);
        // The two chroma planes are compared one by one, so an exchange of the halves shows up
        // where a luma check would pass.
        EXPECT_LT(meanDifference(*references[i], *decoded->picture, 1, w / 2, h / 2), 3.0) << "blue-difference half";
        EXPECT_LT(meanDifference(*references[i], *decoded->picture, 2, w / 2, h / 2), 3.0) << "red-difference half";
    }
}

TEST(CompressionSession, BitRateChangesInPlaceAndInvalidateDropsQueuedFrames) {
    auto session = makeSession(320, 240);
    ASSERT_TRUE(session);
    // 250,000 bytes in one second is 2,000,000 bits a second, the average makeSession set. Opening
    // with a window lets the later rate change happen in place.
    ASSERT_EQ(session->setProperty(PropertyKey::dataRateLimits,
                                   PropertyValue(PropertyValue::Array{PropertyValue(250000), PropertyValue(1)})),
              0);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    EXPECT_EQ(session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{4'000'000})), 0);
    EXPECT_EQ(session->setProperty(PropertyKey::dataRateLimits,
                                   PropertyValue(PropertyValue::Array{PropertyValue(125000.0), PropertyValue(0.25)})),
              0);
    EXPECT_EQ(read(*session, PropertyKey::averageBitRate)->integer(), 4'000'000);
    EXPECT_EQ((*read(*session, PropertyKey::dataRateLimits)->array())[0].integer(), 125000);
    // The preset changes by reopening; the next frame starts a new sequence.
    EXPECT_EQ(session->setProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, PropertyValue(false)), 0);
    // The preset is read back before any frame is queued, so the new value has to be visible
    // without encoding.
    EXPECT_EQ(*read(*session, PropertyKey::prioritizeEncodingSpeedOverQuality)->boolean(), false);

    Collector collector;
    auto frame = makeDesktopFrame(320, 240, 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(session->encodeFrame(frame, MediaTime::make(i, 30), MediaTime::invalid(), false, collector.handler()), 0);
    // There is no completeFrames before this, so pictures are likely to be still queued; those are
    // what the call drops.
    session->invalidate();
    auto outputs = collector.waitFor(20);
    ASSERT_EQ(outputs.size(), 20u) << "every queued frame gets its handler once";
    // How many the worker finished before the call is the scheduler's choice;
    // that nothing is encoded after a dropped frame is the session's.
    auto firstDropped = std::find_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.status != 0; });
    // If the worker finished all 20 first, firstDropped is the end iterator and nothing is checked
    // here. Otherwise a success after the first drop is an error.
    for (auto it = firstDropped; it != outputs.end(); ++it) EXPECT_EQ(it->status, SessionStatus::invalidSession);
    // After invalidate the refusal comes back as the return value. The second invalidate further
    // down checks that a repeated call does no harm.
    EXPECT_EQ(session->encodeFrame(frame, MediaTime::make(30, 30), MediaTime::invalid(), false, collector.handler()),
              SessionStatus::invalidSession);
    session->invalidate();
}

namespace {

// A BGRA picture of seeded noise over a grey ramp: every frame new detail, the
// hardest kind of picture for a rate limit.
std::shared_ptr<PixelBuffer> makeNoiseFrame(int width, int height, std::uint32_t seed, int amplitude) {
    auto buffer = PixelBuffer::create(PixelFormat::bgra, width, height);
    // The +1 gives seed 0 a nonzero start. The xorshift below maps 0 to 0, so a start at 0 would
    // give a picture with no noise.
    std::uint32_t x = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->stride(0);
        for (int i = 0; i < width; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            // The ramp runs from 64 at the left edge to 191 at the right: with width 1280, i =
            // 1279 adds 127.
            const int base = 64 + (i * 128) / width;
            // With amplitude 24 the remainder is 0 to 48, so the noise is -24 to 24 and v stays
            // within 40 to 215. The remainder is taken unsigned and made int before the
            // subtraction, so it can go below zero; the clamp matters for larger amplitudes.
            const int v = std::clamp(base + int(x % unsigned(2 * amplitude + 1)) - amplitude, 0, 255);
            row[4 * i + 0] = row[4 * i + 1] = row[4 * i + 2] = std::uint8_t(v);
            row[4 * i + 3] = 255;
        }
    }
    return buffer;
}

// An S2-style session: average rate with a quarter-second window.
void setRate(CompressionSession& s, std::int64_t bitrate) {
    // A quarter second at the given rate is bitrate / 4 bits, or bitrate / 32 bytes: 8,000,000
    // gives a window of 250,000 bytes.
    EXPECT_EQ(s.setProperty(PropertyKey::averageBitRate, PropertyValue(bitrate)), 0);
    EXPECT_EQ(s.setProperty(PropertyKey::dataRateLimits,
                            PropertyValue(PropertyValue::Array{PropertyValue(double(bitrate / 32)), PropertyValue(0.25)})),
              0);
}

// Queues `count` noise pictures from number `first` on and waits until they are out.
void encodeNoise(CompressionSession& s, Collector& collector, int first, int count, int amplitude, int fps) {
    // The frame number is both the noise seed and the timestamp, so consecutive calls must
    // continue the count to keep times rising and pictures new. The pictures are 1280x720, and the
    // session must be too. A failed ASSERT leaves only this helper; the calling test goes on.
    for (int n = first; n < first + count; ++n)
        ASSERT_EQ(s.encodeFrame(makeNoiseFrame(1280, 720, std::uint32_t(n), amplitude), MediaTime::make(n, fps), MediaTime::invalid(), false,
                                collector.handler()),
                  0);
    ASSERT_EQ(s.completeFrames(), 0);
}

struct RateRun {
    std::vector<Collected> outputs;
    // Averages over frames from up to but not including to; to must be greater than from and no
    // more than the number of outputs. Example: 30 frames with 1,000,000 bytes in all at 30 fps
    // give 8,000,000 bits a second. A frame without a sample adds no bytes but still counts as
    // time.
    double bitsPerSecond(std::size_t from, std::size_t to, int fps) const {
        double bytes = 0;
        for (std::size_t i = from; i < to; ++i)
            if (outputs[i].sample) bytes += double(outputs[i].sample->data.size());
        return bytes * 8 * fps / double(to - from);
    }
};

} // namespace

// A running rate change takes effect without a key frame: none of the 30
// frames after it is one, the rate it asks for is the rate that comes out
// over the next three seconds, and a key frame asked for still comes.
TEST(CompressionSession, ARateChangeTakesEffectWithoutAKeyFrame) {
    constexpr int w = 1280, h = 720, fps = 30;
    auto session = makeSession(w, h);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(fps)), 0);
    setRate(*session, 8'000'000);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    Collector collector;
    // Two seconds at 8,000,000 bits a second. encodeNoise waits for all of them, so the change
    // below falls exactly between frames 59 and 60.
    encodeNoise(*session, collector, 0, 60, 24, fps);
    setRate(*session, 4'000'000);
    EXPECT_EQ(read(*session, PropertyKey::averageBitRate)->integer(), 4'000'000);
    auto window = read(*session, PropertyKey::dataRateLimits);
    ASSERT_TRUE(window && window->array() && window->array()->size() == 2u);
    EXPECT_EQ((*window->array())[0].integer(), 125'000);
    EXPECT_NEAR(*(*window->array())[1].number(), 0.25, 0.001);
    encodeNoise(*session, collector, 60, 90, 24, fps);
    RateRun run{collector.waitFor(150)};
    ASSERT_EQ(run.outputs.size(), 150u);
    for (std::size_t i = 60; i < 90; ++i) {
        ASSERT_TRUE(run.outputs[i].sample) << i;
        EXPECT_TRUE(run.outputs[i].sample->notSync) << "frame " << i << " after the change is a key frame";
    }
    // The first second is left out of the earlier rate, because the opening key frame distorts it.
    const double before = run.bitsPerSecond(30, 60, fps), after = run.bitsPerSecond(60, 150, fps);
    // More than 6,000,000 here shows that the noise really uses up the higher rate; otherwise the
    // later 3,000,000 to 5,000,000 could come from easy pictures and not from the change.
    EXPECT_GT(before, 8'000'000 * 0.75) << before;
    EXPECT_GT(after, 4'000'000 * 0.75) << after;
    EXPECT_LT(after, 4'000'000 * 1.25) << after;
    // A collector of its own puts the forced frame at index 0, apart from the 150 earlier outputs.
    Collector forced;
    ASSERT_EQ(session->encodeFrame(makeNoiseFrame(w, h, 999, 24), MediaTime::make(150, fps), MediaTime::invalid(), true, forced.handler()), 0);
    auto key = forced.waitFor(1);
    ASSERT_EQ(key.size(), 1u);
    ASSERT_TRUE(key[0].sample);
    EXPECT_FALSE(key[0].sample->notSync);
    session->invalidate();
}

// At a steady target on noise the short window holds the rate near it.
TEST(CompressionSession, ASteadyTargetHoldsOnNoise) {
    constexpr int w = 1280, h = 720, fps = 30;
    auto session = makeSession(w, h);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(fps)), 0);
    setRate(*session, 6'000'000);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    Collector collector;
    // Three seconds with twice the noise amplitude of the rate-change test, which makes the target
    // harder to keep.
    encodeNoise(*session, collector, 0, 90, 48, fps);
    RateRun run{collector.waitFor(90)};
    ASSERT_EQ(run.outputs.size(), 90u);
    // Past the first second (the opening key frame and the buffer filling).
    const double rate = run.bitsPerSecond(30, 90, fps);
    // The upper limit is 7,500,000 bits a second. The lower check only makes sure that something
    // came out.
    EXPECT_LE(rate, 6'000'000 * 1.25) << rate;
    EXPECT_GT(rate, 0);
    session->invalidate();
}

// What a running change costs: a rate change on an encoder opened with a rate
// window is taken in place; one that must turn the window on or change the
// preset opens the encoder again, so its next frame starts a new sequence.
TEST(CompressionSession, WhichRunningChangesStartANewSequence) {
    struct Case {
        const char* name;
        // Whether a rate window is set before prepare. It decides if a later setRate can be taken
        // in place or has to open the encoder again.
        bool windowAtOpen;
        // Runs on the prepared session just before frame 3 is queued.
        std::function<void(CompressionSession&)> change;
        bool nextIsKey;
    };
    const std::vector<Case> cases{
        {"rate with window", true, [](CompressionSession& s) { setRate(s, 1'000'000); }, false},
        {"rate alone with window", true,
         [](CompressionSession& s) {
             // Only the average moves; the window from the opening stays at 62,500 bytes in 0.25
             // s.
             EXPECT_EQ(s.setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{3'000'000})), 0);
         },
         false},
        {"window turned on", false, [](CompressionSession& s) { setRate(s, 1'000'000); }, true},
        {"preset", true,
         [](CompressionSession& s) {
             // makeSession turned this on, so false is a real change of preset.
             EXPECT_EQ(s.setProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, PropertyValue(false)), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = makeSession(320, 240);
        ASSERT_TRUE(session);
        if (c.windowAtOpen) setRate(*session, 2'000'000);
        ASSERT_EQ(session->prepareToEncodeFrames(), 0);
        Collector collector;
        for (int i = 0; i < 6; ++i) {
            if (i == 3) c.change(*session);
            ASSERT_EQ(session->encodeFrame(makeDesktopFrame(320, 240, i), MediaTime::make(i, 30), MediaTime::invalid(),
                                           false, collector.handler()),
                      0);
            // Each frame is out before the next is queued, so at i == 3 the change meets an idle
            // encoder and frame 3 is certainly the first one encoded after it.
            ASSERT_EQ(session->completeFrames(), 0);
        }
        auto outputs = collector.waitFor(6);
        ASSERT_EQ(outputs.size(), 6u);
        // Frame 0 is left out, as it opens the sequence in every case. Of the rest only frame 3
        // may be a key frame, and only where the case expects one; frames 4 and 5 show that a
        // reopening costs a single key frame.
        for (int i = 1; i < 6; ++i) {
            ASSERT_TRUE(outputs[i].sample) << i;
            EXPECT_EQ(!outputs[i].sample->notSync, i == 3 && c.nextIsKey) << "frame " << i;
        }
        session->invalidate();
    }
}

// A software session's pool follows its pixel rate, not the machine's cores: a pool of every core cost more CPU a
// frame at a desktop's rate than it saved.
TEST(CompressionSession, ASoftwarePoolFollowsThePixelRate) {
    struct Row {
        int width, height;
        double fps;
        unsigned cores;
        int threads;
    };
    // 1920x1080 at 30 fps is 62.2 million pixels a second, nearly four times 16 million, so 4
    // threads. 3840x2160 at 60 would need over 31 and is cut to the 15 cores. The minimum of 2
    // wins over the core limit, as the row with one core shows, and also covers a rate of 0.
    for (const auto& r : {Row{1280, 720, 30, 15, 2}, Row{1920, 1080, 30, 15, 4}, Row{1920, 1080, 60, 15, 8},
                          Row{3840, 2160, 60, 15, 15}, Row{320, 240, 5, 15, 2}, Row{1920, 1080, 30, 1, 2},
                          Row{1920, 1080, 0, 15, 2}})
        EXPECT_EQ(CompressionSession::softwareWorkerThreadsFor(r.width, r.height, r.fps, r.cores), r.threads)
            << r.width << "x" << r.height << " at " << r.fps << " on " << r.cores << " cores";

    // What an opened 1080p30 session starts: its pool of four and x265's few threads of its own, not one per core.
    if (std::thread::hardware_concurrency() < 12) GTEST_SKIP() << "too few cores to tell the pool from one per core";
    // Linux keeps one entry in /proc/self/task for each thread of the process. Taking the
    // difference from an earlier count leaves out the threads that were already running.
    auto threads = [] {
        std::error_code ec;
        return std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), std::filesystem::directory_iterator{});
    };
    const auto before = threads();
    auto session = makeSession(1920, 1080);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(std::int64_t{30})), 0);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    // Counted after prepare and before any encodeFrame, and before invalidate can end the threads.
    const auto opened = threads() - before;
    session->invalidate();
    // At least the pool of four, and at most three more beside it. One thread per core would be 12
    // or more on the machines that get this far.
    EXPECT_GE(opened, 4);
    EXPECT_LE(opened, 4 + 3);
}

namespace {

// The entry names are the kernel's thread numbers, which getpriority and sched_getaffinity accept.
// Comparing two such sets tells which threads began in between.
std::set<pid_t> taskIDs() {
    std::set<pid_t> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) ids.insert(pid_t(std::stoi(e.path().filename().string())));
    return ids;
}

// Whether this process may raise a thread back after it lowered itself.
bool mayRaisePriority() {
    bool may = false;
    // On Linux a nice value belongs to a single thread, so the attempt is made on a throwaway one;
    // if raising is refused, the test's own thread hasn't been left lowered. The join comes before
    // may is read.
    std::thread([&] {
        // getpriority can rightly return -1, so only errno tells a failure, and it has to be
        // cleared first.
        errno = 0;
        const int was = ::getpriority(PRIO_PROCESS, 0);
        // 19 is the lowest priority there is, so from there a thread cannot step down and try to
        // come back.
        if (errno != 0 || was >= 19) return;
        if (::setpriority(PRIO_PROCESS, 0, was + 1) != 0) return;
        may = ::setpriority(PRIO_PROCESS, 0, was) == 0;
    }).join();
    return may;
}

} // namespace

// libx265's pool workers lower themselves by nice 10 and spread over every core of their node: the session's
// encoder then starves whenever the machine is busy, and leaves the cores the process was kept to.
TEST(CompressionSession, ItsWorkersKeepTheOpenersPriorityAndCores) {
    const bool raise = mayRaisePriority();
    std::string failure;
    // New threads inherit nice value and core mask from their creator. A separate opener thread
    // keeps the narrowed mask away from the test runner and the tests that follow.
    std::thread([&] {
        // The opener keeps to all but one of its cores, so that a worker spread over the node shows.
        cpu_set_t allowed;
        ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
        cpu_set_t kept = allowed;
        // Takes out the lowest allowed core only. With a single core nothing is removed, as an
        // empty mask would be refused.
        if (CPU_COUNT(&allowed) >= 2)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &kept)) { CPU_CLR(c, &kept); break; }
        ASSERT_EQ(::sched_setaffinity(0, sizeof kept, &kept), 0);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        ASSERT_EQ(errno, 0);

        // Taken inside the opener thread, so the opener itself counts as old and isn't checked as
        // one of the session's.
        const auto before = taskIDs();
        auto session = makeSession(1280, 720);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->prepareToEncodeFrames(), 0);
        Collector collector;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(session->encodeFrame(makeDesktopFrame(1280, 720, std::uint32_t(i)), MediaTime::make(i, 30), MediaTime::invalid(),
                                           i == 0, collector.handler()),
                      0);
        ASSERT_EQ(collector.waitFor(3).size(), 3u);
        int fresh = 0;
        for (const pid_t id : taskIDs()) {
            // Threads from before the session belong to the test process and may have another
            // mask.
            if (before.count(id)) continue;
            errno = 0;
            const int n = ::getpriority(PRIO_PROCESS, id_t(id));
            if (errno != 0) continue; // gone meanwhile
            ++fresh;
            // Without the right to raise a priority, a worker that has lowered itself cannot be
            // brought back, so only the cores are checked then.
            if (raise) {
                EXPECT_EQ(n, nice) << "thread " << id;
            }
            cpu_set_t cpus;
            if (::sched_getaffinity(id, sizeof cpus, &cpus) == 0) {
                EXPECT_TRUE(CPU_EQUAL(&cpus, &kept)) << "thread " << id;
            }
        }
        session->invalidate();
        EXPECT_GE(fresh, 2) << "the pool's workers and the session's own thread";
    }).join();
    // The skip comes last so that the core checks have already run and their failures count.
    if (!raise) GTEST_SKIP() << "cores checked; this process may not raise a thread's priority again";
}

// The pool does the work of the thread that encodes: when that thread runs ahead of the one that opened the
// session (its queue is user-interactive), the workers run at its priority, not the opener's.
TEST(CompressionSession, ItsWorkersTakeThePriorityOfTheThreadThatEncodes) {
    errno = 0;
    const int opener = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // A smaller nice value means a higher priority: an opener at 0 gives -5 here.
    const int ahead = opener - 5;
    bool may = false;
    // Tried on a throwaway thread, so a success doesn't raise the test's own thread, from which
    // later threads would inherit.
    std::thread([&] { may = ::setpriority(PRIO_PROCESS, 0, ahead) == 0; }).join();
    if (!may) GTEST_SKIP() << "this process may not run a thread ahead of its default";
    std::thread([&] {
        const auto before = taskIDs();
        auto session = makeSession(1280, 720);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->prepareToEncodeFrames(), 0);
        // Taken between prepare and the first encodeFrame: the pool exists by now, but the
        // session's own thread doesn't yet. The ids in here and not in before are therefore those
        // that prepare started at the opener's priority.
        const auto opened = taskIDs();
        Collector collector;
        std::thread encoding([&] {
            // The session's own thread starts from the first caller of encodeFrame, as it does from an encode queue.
            ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, ahead), 0);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(session->encodeFrame(makeDesktopFrame(1280, 720, std::uint32_t(i)), MediaTime::make(i, 30),
                                               MediaTime::invalid(), i == 0, collector.handler()),
                          0);
        });
        // The encoding thread must be done before the outputs are counted, and its lambda uses
        // session and collector by reference.
        encoding.join();
        ASSERT_EQ(collector.waitFor(3).size(), 3u);
        int workers = 0;
        // Goes through the earlier list and not a fresh one, which would also include the
        // session's own thread; that one starts at the raised priority anyway and would prove
        // nothing about the pool.
        for (const pid_t id : opened) {
            if (before.count(id)) continue;
            errno = 0;
            const int n = ::getpriority(PRIO_PROCESS, id_t(id));
            if (errno != 0) continue; // gone meanwhile
            ++workers;
            // These threads began at the opener's nice value, so reading ahead here means they
            // were moved after encoding started.
            EXPECT_EQ(n, ahead) << "pool worker " << id << " (the opener runs at " << opener << ")";
        }
        session->invalidate();
        // Without this count the loop could pass with no thread looked at.
        EXPECT_GE(workers, 2) << "the pool's workers";
    }).join();
}
