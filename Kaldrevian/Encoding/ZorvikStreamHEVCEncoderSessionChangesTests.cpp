/*
 * Drives the HEVC encoder through its public calls and checks the answers that come back through
 * callbacks, printed lines and the property values recorded by a fake compression session. Three
 * groups follow each other: the blocking hardware probe and benchmark, run-time rate and speed
 * changes, and the replacement of a slow session. Tests that need real HEVC output use a software
 * session, the others install a session factory that hands out fakes. Factories and hardware
 * checks are process-wide, so scoped objects put the previous one back, and they must be in place
 * before an encoder is created. The slow-session tests also run on a virtual clock that moves only
 * when a test advances it.
 */
#include "Kaldrevian/Encoding/tests/FakeCompressionSession.h"
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Platform/Core/Clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

using namespace Kaldrevian;
using namespace Platform::Video;
using Encoder = ZorvikStreamHEVCEncoder;
using Kaldrevian::Testing::FakeCompressionSession;
using Kaldrevian::Testing::ScopedSessionFactory;

namespace {

PixelBufferRef grey(int w = 320, int h = 240) {
    auto p = PixelBuffer::create(PixelFormat::nv12, w, h);
    p->fill({100, 128});
    return p;
}

// Polls every 2 ms against the real steady clock, so the limit still works while a test holds the
// virtual clock still. The predicate runs on the calling thread and must do its own locking. A
// timeout gives false and no failure of its own, so callers wrap the call in an assertion.
template <class P> bool waitUntil(P predicate, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The fake sessions stand in for a hardware encoder, which this machine has none of.
class ScopedHardwareCheck {
public:
    // The check captures the flag by value because it is stored beyond this constructor. Keeping
    // the returned previous check lets scopes nest, as long as they end in reverse order.
    explicit ScopedHardwareCheck(bool available)
        : previous_(Encoder::installHardwareCheck([available] { return available; })) {}
    ~ScopedHardwareCheck() { Encoder::installHardwareCheck(previous_); }

private:
    std::function<bool()> previous_;
};

// With responding false a frame stays inside the session until a test answers it or the session is
// invalidated, which is how a hung encoder is played.
std::shared_ptr<FakeCompressionSession> hardwareFake(bool responding) {
    auto fake = std::make_shared<FakeCompressionSession>();
    fake->hardware = true;
    fake->answerAtOnce = responding;
    return fake;
}

// --- Probe and benchmark ------------------------------------------------------------------

TEST(HardwareEncoderProbe, NoDeviceHereAnswersAtOnceAndSilently) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Encoder::probeHardware(1));
    // The elapsed time is filled in even without an answer, while the frame rate stays empty.
    const auto result = Encoder::benchmarkHardware(1920, 1080, 7, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(result.answered);
    EXPECT_FALSE(result.fps);
    EXPECT_GE(result.elapsedMS, 0);
}

TEST(HardwareEncoderProbe, RespondingAndSilentSessions) {
    ScopedHardwareCheck hardware(true);
    {
        ScopedSessionFactory factory(hardwareFake(true));
        ::testing::internal::CaptureStdout();
        // The regular expression has to match the whole captured text, so a second printed line
        // would fail the test as well as a wrong one.
        EXPECT_TRUE(Encoder::probeHardware(1));
        const auto out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(out, std::regex("Hardware encoder probe: responding after [0-9]+ ms\n"))) << out;
    }
    // The counter is shared by the whole process, so the test compares with the value found here
    // and not with zero.
    const auto before = Encoder::stalledHardwareSessions();
    {
        auto silent = hardwareFake(false);
        ScopedSessionFactory factory(silent);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(Encoder::probeHardware(0.2));
        const auto out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(out, std::regex("Hardware encoder probe: no answer after [0-9]+ ms\n"))) << out;
        // Exactly one frame went in, stamped 0/30, so silence is judged from a single picture
        // without a second attempt.
        EXPECT_EQ(silent->calls.size(), 1u);
        EXPECT_EQ(silent->calls[0].pts, MediaTime::make(0, 30));
    }
    // The abandoned encoder is gone; its teardown invalidates the session, which
    // returns the stuck frame, and the count comes down again.
    EXPECT_TRUE(waitUntil([&] { return Encoder::stalledHardwareSessions() == before; }));
}

TEST(HardwareEncoderProbe, Benchmark) {
    ScopedHardwareCheck hardware(true);
    struct Row {
        std::int64_t frames;
        std::size_t submissions;
    };
    // The submissions follow max(frames, 1) + 3: 7 frames give 10, while 0 and 1 both give 4. A
    // count of zero therefore still measures something.
    for (const auto& r : std::vector<Row>{{7, 10}, {0, 4}, {1, 4}}) {
        auto fake = hardwareFake(true);
        ScopedSessionFactory factory(fake);
        ::testing::internal::CaptureStdout();
        const auto result = Encoder::benchmarkHardware(320, 240, r.frames, 1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a quiet encoder prints nothing";
        EXPECT_TRUE(result.answered) << r.frames;
        ASSERT_EQ(fake->calls.size(), r.submissions) << r.frames;
        // The stamps count up without gaps at 60 per second, starting from 0/60, across all
        // submissions including the three extra ones.
        for (std::size_t i = 0; i < fake->calls.size(); ++i) EXPECT_EQ(fake->calls[i].pts, MediaTime::make(std::int64_t(i), 60));
        // The session made by hand, with the fixed values.
        EXPECT_EQ(fake->properties.at(std::string(PropertyKey::maxKeyFrameInterval)), PropertyValue(std::int64_t{240}));
        EXPECT_EQ(fake->properties.at(std::string(PropertyKey::expectedFrameRate)), PropertyValue(std::int64_t{60}));
        EXPECT_EQ(fake->properties.at(std::string(PropertyKey::averageBitRate)), PropertyValue(std::int64_t{15'000'000}));
        // The limit is a pair of bytes and seconds: 15,000,000 bits per second / 8 = 1,875,000
        // bytes in 1 second.
        EXPECT_EQ(fake->properties.at(std::string(PropertyKey::dataRateLimits)),
                  PropertyValue(PropertyValue::Array{PropertyValue(std::int64_t{1'875'000}), PropertyValue(std::int64_t{1})}));
        EXPECT_EQ(fake->properties.at(std::string(PropertyKey::allowFrameReordering)), PropertyValue(false));
    }
    // A frame that never comes back: no answer, one stalled session until teardown.
    const auto before = Encoder::stalledHardwareSessions();
    {
        auto silent = hardwareFake(false);
        ScopedSessionFactory factory(silent);
        const auto result = Encoder::benchmarkHardware(320, 240, 7, 0.1);
        EXPECT_FALSE(result.answered);
        EXPECT_FALSE(result.fps);
        // The benchmark has to use up its 0.1 s limit before it gives up, so less than 100 ms
        // would mean that it stopped waiting early.
        EXPECT_GE(result.elapsedMS, 100);
    }
    EXPECT_TRUE(waitUntil([&] { return Encoder::stalledHardwareSessions() == before; }));
    // Pictures that cannot be made (odd sizes for 4:2:0) measure nothing: no answer.
    auto fake = hardwareFake(true);
    // The fake would answer at once here, so the missing answer can come only from the picture:
    // 321 is odd, and the empty call list shows that nothing reached the session.
    ScopedSessionFactory factory(fake);
    const auto odd = Encoder::benchmarkHardware(321, 240, 7, 1);
    EXPECT_FALSE(odd.answered);
    EXPECT_FALSE(odd.fps);
    EXPECT_TRUE(fake->calls.empty());
}

TEST(HardwareEncoderProbe, ProbePictures) {
    struct Row {
        std::int64_t width, index, barStart, barWidth;
    };
    // The rows fit a bar of a twentieth of the width, but at least 8, that moves a tenth of the
    // width per index. Width 1920 gives a bar of 96 and steps of 192; width 100 would give 5, so 8
    // applies, and index 5 starts at 5 * 10 = 50. In the last row 9 * 16 = 144 is still below 160
    // - 8 = 152, so the bar does not wrap.
    for (const auto& r : std::vector<Row>{{1920, 0, 0, 96}, {1920, 1, 192, 96}, {1920, 2, 384, 96},
                                          {100, 0, 0, 8}, {100, 5, 50, 8}, {160, 9, 144 % 152, 8}}) {
        auto p = Encoder::makeProbePicture(r.width, 64, r.index);
        ASSERT_TRUE(p) << r.width;
        // The first and last rows stand for the whole height of 64. Rows are found through the
        // stride because it may be larger than the width.
        for (int row : {0, 63}) {
            const auto* line = p->plane(0) + row * p->stride(0);
            for (std::int64_t x = 0; x < r.width; ++x) {
                const bool inBar = x >= r.barStart && x < r.barStart + r.barWidth;
                ASSERT_EQ(line[x], inBar ? 235 : 96) << r.width << " index " << r.index << " x " << x;
            }
        }
        // The range covers stride times plane height, so any padding at the end of a chroma row
        // must hold the neutral 128 too.
        const auto* chroma = p->plane(1);
        EXPECT_TRUE(std::all_of(chroma, chroma + p->stride(1) * p->planeHeight(1), [](std::uint8_t v) { return v == 128; }));
    }
    // A picture narrower than the bar is all bar, and nothing is written past it.
    auto tiny = Encoder::makeProbePicture(4, 4, 3);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->plane(0)[0], 235);
    // An empty or odd width gives a null picture, which is what lets the benchmark above end
    // without an answer.
    EXPECT_FALSE(Encoder::makeProbePicture(0, 64, 0));
    EXPECT_FALSE(Encoder::makeProbePicture(99, 64, 0));
}

// --- Run-time changes on libx265 ----------------------------------------------------------

Encoder::Configuration softwareS2() {
    Encoder::Configuration c;
    c.width = 320;
    c.height = 240;
    c.fps = 30;
    c.bitrate = 2'000'000;
    c.software = true;
    c.stutterTest = ZorvikStreamStutterTest::s2;
    return c;
}

// Turns the asynchronous change into a blocking call. The callback refers to locals of this
// function, so it must have run before the function returns: the 20 s limit only records a
// failure, and get() then goes on waiting.
bool changeRate(Encoder& e, std::int64_t rate, bool* atOnce = nullptr) {
    std::promise<bool> done;
    std::atomic<bool> returned{false};
    std::atomic<bool> before{false};
    e.setS2Bitrate(rate, [&](bool ok) {
        // The flag is still false while setS2Bitrate runs, so a callback made from inside that
        // call stores true. A change done on the encode queue may finish on either side of the
        // return, so atOnce is checked only for refusals.
        before = !returned;
        done.set_value(ok);
    });
    returned = true;
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (atOnce) *atOnce = before;
    return f.get();
}

TEST(EncoderSessionChanges, S2BitrateOnARunningEncoder) {
    auto encoder = Encoder::create(softwareS2());
    std::atomic<int> frames{0};
    encoder->setOnEncoded([&](Platform::Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) {
        frames++;
        done();
    });
    auto picture = grey();
    encoder->submit(picture, MediaTime::make(0, 30));
    // Waits for a first frame so that the rate changes below meet a session that is already
    // encoding.
    ASSERT_TRUE(waitUntil([&] { return frames >= 1; }, 20));

    bool atOnce = false;
    // One value below the accepted range and one exactly 1 above it; both must be refused inside
    // the call. The next loop takes the two limits themselves, which are accepted.
    for (std::int64_t rate : {400'000, 30'000'001}) {
        EXPECT_FALSE(changeRate(*encoder, rate, &atOnce)) << rate;
        EXPECT_TRUE(atOnce) << rate;
    }
    for (std::int64_t rate : {500'000, 30'000'000}) {
        EXPECT_TRUE(changeRate(*encoder, rate)) << rate;
        EXPECT_EQ(encoder->bitrate(), rate);
    }
    encoder->submit(picture, MediaTime::make(1, 30));
    EXPECT_TRUE(waitUntil([&] { return frames >= 2; }, 20)) << "the encoder keeps running";
    encoder->invalidate();
    // 1,000,000 lies within the range, so the refusal comes from the invalidated encoder alone,
    // and the last accepted rate stays readable.
    EXPECT_FALSE(changeRate(*encoder, 1'000'000)) << "a closed mailbox";
    EXPECT_EQ(encoder->bitrate(), 30'000'000);
}

// Each frame comes back with the presentation time it was submitted with,
// though an S2 session stamps its own frame count: the host's frame stages
// find the frame's capture by it.
TEST(EncoderSessionChanges, EachFrameComesBackWithTheTimeItWasSubmittedWith) {
    auto encoder = Encoder::create(softwareS2());
    std::mutex m;
    std::vector<double> times;
    // The additional double parameter selects the timed overload of setOnEncoded; a callback with
    // four parameters selects the other one.
    encoder->setOnEncoded([&](Platform::Bytes, bool, std::optional<ZorvikStreamParameterSets>, double submitted,
                              std::function<void()> done) {
        {
            std::lock_guard lock(m);
            times.push_back(submitted);
        }
        done();
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return times.size();
    };
    auto picture = grey();
    // The times lie a thirtieth of a second apart but start far from zero, so a frame count such
    // as 0/30, 1/30, 2/30 could not pass for them. With a time scale of 1,000,000 each is kept to
    // the microsecond, which the 1e-6 tolerance below allows for.
    const std::vector<double> submitted{5000.25, 5000.283333, 5000.316667};
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        encoder->submit(picture, MediaTime::fromSeconds(submitted[i], 1'000'000));
        // Each frame must be back before the next goes in, so no submission can replace a waiting
        // one and index i of both lists means the same frame.
        ASSERT_TRUE(waitUntil([&] { return count() > i; }, 20)) << i;
    }
    encoder->invalidate();
    std::lock_guard lock(m);
    ASSERT_EQ(times.size(), submitted.size());
    for (std::size_t i = 0; i < submitted.size(); ++i) EXPECT_NEAR(times[i], submitted[i], 1e-6) << i;
}

// A rate change on a running 1280x720 libx265 encoder starts no new
// sequence: none of the next 30 frames is a key frame until one is asked for.
TEST(EncoderSessionChanges, S2BitrateChangeIsNoKeyFrame) {
    auto c = softwareS2();
    c.width = 1280;
    c.height = 720;
    c.bitrate = 8'000'000;
    auto encoder = Encoder::create(c);
    std::mutex m;
    std::vector<bool> keys;
    encoder->setOnEncoded([&](Platform::Bytes, bool key, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) {
        {
            std::lock_guard lock(m);
            keys.push_back(key);
        }
        done();
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return keys.size();
    };
    int n = 0;
    auto encodeOne = [&] {
        const auto before = count();
        auto picture = PixelBuffer::create(PixelFormat::nv12, 1280, 720);
        // The luma changes with every frame and stays within 60...179: n = 17 gives 60 + 119 =
        // 179, and n = 18 wraps to 60 + 6 = 66. The encoder thus gets changing pictures, not one
        // still image.
        picture->fill({std::uint8_t(60 + (n * 7) % 120), 128});
        encoder->submit(picture, MediaTime::make(n++, 30));
        ASSERT_TRUE(waitUntil([&] { return count() > before; }, 20)) << "frame " << n;
    };
    // Gets the opening key frame and a few frames after it out of the way, so that a key frame
    // found later can only follow from a rate change.
    for (int i = 0; i < 10; ++i) encodeOne();
    for (std::int64_t rate : {4'000'000, 6'000'000}) {
        ASSERT_TRUE(changeRate(*encoder, rate)) << rate;
        const auto from = count();
        for (int i = 0; i < 30; ++i) encodeOne();
        // The lock is taken only after the 30 frames are back. Both the callback and count() take
        // the same non-recursive mutex, so holding it during the loop would block them.
        std::lock_guard lock(m);
        for (std::size_t i = from; i < from + 30; ++i) EXPECT_FALSE(keys[i]) << "frame " << i << " after " << rate;
    }
    encoder->requestKeyframe();
    // The number of frames so far is the index of the next one, the first that can carry out the
    // request.
    const auto asked = count();
    encodeOne();
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(keys[asked]) << "a key frame asked for still comes";
    }
    encoder->invalidate();
}

TEST(EncoderSessionChanges, S2BitrateOutsideS2TouchesNothing) {
    auto fake = std::make_shared<FakeCompressionSession>();
    ScopedSessionFactory factory(fake);
    auto c = softwareS2();
    c.stutterTest = ZorvikStreamStutterTest::off;
    auto encoder = Encoder::create(c);
    // Creating the encoder sets properties of its own, so the count is taken afterwards. The rate
    // asked for is within the S2 range, which leaves the switched-off mode as the only reason to
    // refuse.
    const auto sets = fake->sets.size();
    bool atOnce = false;
    EXPECT_FALSE(changeRate(*encoder, 20'000'000, &atOnce));
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(fake->sets.size(), sets);
    EXPECT_EQ(encoder->bitrate(), 2'000'000);
}

TEST(EncoderSessionChanges, S2BitrateRefusedRestoresTheOldRate) {
    // A session that reads the average bit rate back as something else refuses
    // the change; the old rate is set again.
    struct Stubborn : FakeCompressionSession {
        std::int32_t copyProperty(std::string_view key, std::optional<PropertyValue>& out) override {
            // Every read of the rate gives the configured 2,000,000 whatever was set, so the
            // 5,000,000 asked for below never reads back.
            if (key == PropertyKey::averageBitRate) {
                out = PropertyValue(std::int64_t{2'000'000});
                return 0;
            }
            return FakeCompressionSession::copyProperty(key, out);
        }
    };
    auto fake = std::make_shared<Stubborn>();
    ScopedSessionFactory factory(fake);
    auto encoder = Encoder::create(softwareS2());
    EXPECT_FALSE(changeRate(*encoder, 5'000'000));
    EXPECT_EQ(encoder->bitrate(), 2'000'000);
    ASSERT_FALSE(fake->sets.empty());
    // The recorded sets are in order, so the last write of this key is the rate the session ends
    // up with. If there were none, the empty optional would fail the comparison.
    std::optional<PropertyValue> lastRate;
    for (const auto& [key, value] : fake->sets)
        if (key == PropertyKey::averageBitRate) lastRate = value;
    EXPECT_EQ(lastRate, PropertyValue(std::int64_t{2'000'000}));
}

// An empty value with clear left false only reads the state and gives "current"; true or false
// asks for a change. Blocks like changeRate, and the callback again refers to a local.
Encoder::SpeedResult speed(Encoder& e, std::optional<bool> value, bool clear = false) {
    std::promise<Encoder::SpeedResult> done;
    e.applySpeedRequest(value, clear, [&](Encoder::SpeedResult r) { done.set_value(std::move(r)); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
}

TEST(EncoderSessionChanges, SpeedRequestsOnLibx265) {
    auto c = softwareS2();
    c.stutterTest = ZorvikStreamStutterTest::off;
    auto encoder = Encoder::create(c);
    auto current = speed(*encoder, std::nullopt);
    EXPECT_EQ(current.status, "current");
    EXPECT_EQ(current.prioritizeSpeed, true) << "software sessions prefer speed";
    EXPECT_EQ(current.speedModifiable, true);
    // 120 frames at 30 fps are 4 seconds, the same span as the benchmark's 240 frames at 60 fps.
    EXPECT_EQ(current.keyframeInterval, 120);
    EXPECT_EQ(current.hardware, false);
    ASSERT_TRUE(current.diagnostics);
    EXPECT_EQ(current.diagnostics->realtime, true);
    EXPECT_EQ(current.diagnostics->allowsReordering, false);
    // 2,000,000 bits per second / 8 = 250,000 bytes, over the one second checked below.
    EXPECT_EQ(current.diagnostics->dataRateBytes, 250'000);
    ASSERT_TRUE(current.diagnostics->dataRateSeconds);
    EXPECT_DOUBLE_EQ(*current.diagnostics->dataRateSeconds, 1.0);
    EXPECT_FALSE(current.diagnostics->speedOverride);
    EXPECT_FALSE(current.diagnostics->supportsOverrideRestore);

    auto applied = speed(*encoder, false);
    EXPECT_EQ(applied.status, "applied");
    EXPECT_EQ(applied.prioritizeSpeed, false);
    EXPECT_EQ(speed(*encoder, true, true).status, "applied");
    EXPECT_EQ(speed(*encoder, std::nullopt).prioritizeSpeed, true);
    encoder.reset();
}

TEST(EncoderSessionChanges, SpeedRequestOnAReadOnlyOrMissingProperty) {
    auto fake = std::make_shared<FakeCompressionSession>();
    // The property is listed but marked as not modifiable, unlike the missing table further down.
    // The first must give false, the second an empty value.
    fake->supported = std::map<std::string, SupportedProperty>{
        {std::string(PropertyKey::prioritizeEncodingSpeedOverQuality), SupportedProperty{false, std::nullopt}}};
    fake->properties[std::string(PropertyKey::prioritizeEncodingSpeedOverQuality)] = PropertyValue(false);
    ScopedSessionFactory factory(fake);
    auto c = softwareS2();
    c.stutterTest = ZorvikStreamStutterTest::off;
    c.software = false;
    auto encoder = Encoder::create(c);
    const auto sets = fake->sets.size();
    auto r = speed(*encoder, true);
    EXPECT_EQ(r.status, "unavailable");
    EXPECT_EQ(r.speedModifiable, false);
    // These fields are optionals, so EXPECT_FALSE tests that they hold no value, not that they
    // hold false. The fake does have a false value for the speed property, and the refusal still
    // reports none.
    EXPECT_FALSE(r.prioritizeSpeed);
    EXPECT_FALSE(r.keyframeInterval);
    EXPECT_FALSE(r.hardware);
    EXPECT_FALSE(r.diagnostics);
    EXPECT_EQ(fake->sets.size(), sets) << "nothing was set";
    // No supported-property table at all: modifiable is unknown.
    fake->supported.reset();
    auto unknown = speed(*encoder, std::nullopt);
    EXPECT_EQ(unknown.status, "current");
    EXPECT_FALSE(unknown.speedModifiable);
    EXPECT_EQ(unknown.hardware, false);
    encoder->invalidate();
}

// --- Slow sessions and replacements on the virtual clock ----------------------------------

// Makes the first session, then holds every later one (the replacement) until released.
class ReplacementFactory {
public:
    // The installed function keeps a pointer to this object, so the object must not move and has
    // to take the function out again before it dies.
    ReplacementFactory(std::shared_ptr<FakeCompressionSession> first, std::shared_ptr<FakeCompressionSession> second)
        : first_(std::move(first)), second_(std::move(second)) {
        previous_ = CompressionSession::installFactory(
            [this](std::int32_t, std::int32_t, const std::optional<EncoderSpecification>&) {
                std::unique_lock lock(mutex_);
                if (made_++ == 0) return std::make_pair(std::int32_t{0}, std::shared_ptr<CompressionSession>(first_));
                asked_ = true;
                changed_.notify_all();
                // Waiting gives up the mutex, which lets waitAsked() and release() in while the
                // maker is held. After 20 s it goes on regardless, so a test that fails early
                // cannot hang for good.
                changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
                return std::make_pair(std::int32_t{0}, std::shared_ptr<CompressionSession>(second_));
            });
    }
    ~ReplacementFactory() {
        // Wakes a maker that is still held before the previous factory comes back.
        release();
        CompressionSession::installFactory(std::move(previous_));
    }
    bool waitAsked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return asked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<FakeCompressionSession> first_, second_;
    CompressionSession::Factory previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int made_ = 0;
    bool asked_ = false, released_ = false;
};

class SlowSession : public ::testing::Test {
protected:
    void SetUp() override {
        first->hardware = true;
        second->hardware = true;
        // Both sessions offer a modifiable speed property that starts as false, so that a speed
        // request in the tests below is answered with "applied".
        for (auto& f : {first, second}) {
            f->supported = std::map<std::string, SupportedProperty>{
                {std::string(PropertyKey::prioritizeEncodingSpeedOverQuality), SupportedProperty{true, std::nullopt}}};
            f->properties[std::string(PropertyKey::prioritizeEncodingSpeedOverQuality)] = PropertyValue(false);
        }
        Encoder::Configuration c;
        c.width = 320;
        c.height = 240;
        c.fps = 60;
        c.bitrate = 4'000'000;
        encoder = Encoder::create(c);
        encoder->setOnEncoded([](Platform::Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) { done(); });
    }
    void TearDown() override {
        // The release comes first so that a replacement still being made does not sit out its 20 s
        // wait while the encoder shuts down.
        factory.release();
        if (encoder) encoder->invalidate();
    }
    void submit() {
        encoder->submit(picture, MediaTime::make(frame++, 60));
    }
    // One capture tick: the frame two ticks old comes back (33 ms), then a new one goes in.
    void tick(FakeCompressionSession& session, std::size_t& answered) {
        // One tick at 60 fps is 16.67 ms. pending() also counts frames already answered: with
        // answered = 1 and 2 calls made, 2 >= 3 is false and only a new frame goes in; on the next
        // tick 3 >= 3 holds and call 1 comes back after two ticks, 33 ms.
        clock->advance(std::chrono::nanoseconds(16'666'667));
        // Two frames in flight: each comes back two capture ticks after it went in.
        if (session.pending() >= answered + 2) session.answer(answered++);
        submit();
        // The frame number equals the count of submissions, so this waits until the newest one is
        // inside either session. Without it the virtual clock could move on before the hand-off
        // and falsify the measured turnaround.
        const auto calls = std::size_t(frame);
        ASSERT_TRUE(waitUntil([&] { return std::size_t(first->pending() + second->pending()) >= calls; }));
    }
    // A fast frame, then motion with 33 ms turnarounds until an attempt is asked for.
    void runUntilAttempt() {
        submit();
        ASSERT_TRUE(waitUntil([&] { return first->pending() == 1; }));
        // Gives the first frame a turnaround of 10 ms, so that the later 33 ms stand out against a
        // fast frame.
        clock->advance(std::chrono::milliseconds(10));
        first->answer(0);
        answered = 1;
        submit();
        ASSERT_TRUE(waitUntil([&] { return first->pending() == 2; }));
        // At most 240 ticks, 4 s of virtual time, so a state that never changes ends in the
        // assertion below and not in an endless loop.
        for (int i = 0; i < 240 && !(encoder->slowState() && encoder->slowState()->isMaking()); ++i) tick(*first, answered);
        ASSERT_TRUE(encoder->slowState()->isMaking());
        // On return the maker is held inside the factory, so a test can act while the attempt is
        // still open and decide itself when it ends.
        ASSERT_TRUE(factory.waitAsked());
    }

    // The order of these members matters. The clock is in place before the sessions and the
    // encoder use it, the factory needs both sessions, and destruction in reverse lets go of the
    // encoder before the factory and the clock.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<FakeCompressionSession> first = std::make_shared<FakeCompressionSession>();
    std::shared_ptr<FakeCompressionSession> second = std::make_shared<FakeCompressionSession>();
    ReplacementFactory factory{first, second};
    std::shared_ptr<Encoder> encoder;
    PixelBufferRef picture = grey();
    std::int64_t frame = 0;
    std::size_t answered = 0; // calls of the first session answered
};

TEST_F(SlowSession, OnlyHardwareEncodersOutsideS2AreJudged) {
    EXPECT_TRUE(encoder->slowState());
    // Replaces the fixture's factory for this scope, since that one would hold every further
    // create() for up to 20 s.
    ScopedSessionFactory plain(std::make_shared<FakeCompressionSession>());
    auto c = softwareS2();
    EXPECT_FALSE(Encoder::create(c)->slowState()) << "S2";
    c.stutterTest = ZorvikStreamStutterTest::off;
    EXPECT_FALSE(Encoder::create(c)->slowState()) << "software";
    c.software = false;
    c.quiet = true;
    EXPECT_FALSE(Encoder::create(c)->slowState()) << "quiet";
}

TEST_F(SlowSession, AReadyReplacementTakenOutGoesBackToWatching) {
    runUntilAttempt();
    factory.release();
    ASSERT_TRUE(waitUntil([&] { return encoder->hasReplacement(); }));
    // The speed request takes the ready session out, although it was never used for a frame.
    EXPECT_EQ(speed(*encoder, true).status, "applied");
    EXPECT_FALSE(encoder->hasReplacement());
    auto state = encoder->slowState();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->isMaking()) << "without this the encoder would never judge again";
    // The exact comparison of times works because the virtual clock stands still between the
    // request and this line.
    EXPECT_EQ(state->lastAttempt, Platform::uptimeSeconds());
    EXPECT_TRUE(waitUntil([&] { return second->invalidated; }));
}

TEST_F(SlowSession, ASpeedChangeWhileMakingDropsTheNewSession) {
    runUntilAttempt();
    // The request must come before the release: the attempt is then closed while its session is
    // still being made, and the session that arrives late is invalidated and not kept.
    EXPECT_EQ(speed(*encoder, true).status, "applied");
    factory.release();
    ASSERT_TRUE(waitUntil([&] { return second->invalidated; }));
    EXPECT_FALSE(encoder->hasReplacement());
    auto state = encoder->slowState();
    EXPECT_FALSE(state->isMaking());
    EXPECT_EQ(state->lastAttempt, Platform::uptimeSeconds());
}

TEST_F(SlowSession, TheReplacementTakesOverWithAKeyFrameAndIsJudged) {
    runUntilAttempt();
    factory.release();
    ASSERT_TRUE(waitUntil([&] { return encoder->hasReplacement(); }));
    // The old session's frames come back; the next hand-off swaps.
    while (first->pending() > answered) {
        // The frames still inside the old session are answered one by one, so that it is empty
        // when the next frame is handed over.
        clock->advance(std::chrono::milliseconds(5));
        first->answer(answered++);
    }
    ::testing::internal::CaptureStdout();
    submit();
    ASSERT_TRUE(waitUntil([&] { return second->pending() == 1; }));
    EXPECT_TRUE(second->calls[0].force) << "a new session starts with a key frame";
    EXPECT_TRUE(encoder->slowState()->isJudging());
    EXPECT_TRUE(waitUntil([&] { return first->invalidated; }));
    // The new session is fast: 10 ms per frame while the motion goes on.
    std::size_t newAnswered = 0;
    // Each round makes up one 60 fps tick: 10 ms until the answer, then 6.67 ms until the next
    // frame. The limit of 40 rounds ends the loop if no verdict comes.
    for (int i = 0; i < 40 && encoder->slowState()->isJudging(); ++i) {
        clock->advance(std::chrono::milliseconds(10));
        second->answer(newAnswered++);
        clock->advance(std::chrono::nanoseconds(6'666'667));
        submit();
        ASSERT_TRUE(waitUntil([&] { return second->pending() > newAnswered; }));
    }
    EXPECT_FALSE(encoder->slowState()->isJudging());
    // The judging ended in favour of the new session, 10 ms against 33 ms, so the encoder has not
    // given up on replacements.
    EXPECT_FALSE(encoder->slowState()->gaveUp);
    const auto out = ::testing::internal::GetCapturedStdout();
    // StartsWith also demands that nothing was printed before this line since the swap. The 33 ms
    // are the two ticks per frame of the old session, and the parts of the text that depend on the
    // run are left unchecked.
    EXPECT_THAT(out, ::testing::StartsWith("Encoder (hardware HEVC 320×240): frames took 33 ms each ("));
    EXPECT_THAT(out, ::testing::HasSubstr("; a new session takes 10 ms (a 0 kB keyframe, "));
}

} // namespace
