/*
 * Exercises HEVC encoding at two levels: the static helpers that make and tune a compression
 * session, and the encoder object that feeds pictures into one. Some tests run a real software
 * session, and one of them decodes the output again; others install a FakeCompressionSession
 * through ScopedSessionFactory, so the test decides when an encode is answered. A picture goes
 * from submit into the session, returns through the encoded callback, usually into a Sink, and
 * gives up its delivery slot when its completion runs. Encoding happens on other threads, so
 * results are awaited with a time limit. Timing rules are driven by advancing a virtual clock by
 * hand, while short real sleeps give those threads time to show something that must not happen.
 */
#include "Kaldrevian/Encoding/tests/FakeCompressionSession.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Video/HEVCDecoder.h"
#include "Platform/Video/tests/SyntheticFrames.h"

#include <gtest/gtest.h>
#include <future>

#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <cerrno>
#include <thread>

using namespace Kaldrevian;
using namespace Platform::Video;
using Encoder = ZorvikStreamHEVCEncoder;
using Kaldrevian::Testing::FakeCompressionSession;
using Kaldrevian::Testing::ScopedSessionFactory;

namespace {

struct Received {
    Platform::Bytes bytes;
    bool key;
    std::optional<ZorvikStreamParameterSets> sets;
    // Null when the sink has already completed the delivery itself, so test it before calling.
    std::function<void()> completion;
};

// Collects deliveries arriving on the encoder's threads; the mutex guards frames_ against the test
// thread reading it.
class Sink {
public:
    // With complete set to false the completion is stored, not run, so the delivery stays
    // outstanding until the test calls it.
    explicit Sink(bool complete = true) : complete_(complete) {}
    Encoder::EncodedCallback callback() {
        return [this](Platform::Bytes b, bool key, std::optional<ZorvikStreamParameterSets> sets, std::function<void()> done) {
            {
                std::lock_guard lock(mutex_);
                // done is copied and not moved, because it may still have to be called below.
                frames_.push_back({std::move(b), key, std::move(sets), complete_ ? nullptr : done});
                cv_.notify_all();
            }
            // Runs after the lock is released: a completion that led straight to another delivery
            // would otherwise block on mutex_, which is not recursive.
            if (complete_) done();
        };
    }
    // Returns a copy of what has arrived, even after a timeout. The result can therefore be
    // shorter than n, or longer, and callers check its size before they index it.
    std::vector<Received> waitFor(std::size_t n, double seconds = 20) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return frames_.size() >= n; });
        return frames_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    bool complete_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> frames_;
};

Encoder::Configuration softwareConfiguration(int w = 320, int h = 240) {
    Encoder::Configuration c;
    c.width = w;
    c.height = h;
    c.fps = 30;
    c.bitrate = 2'000'000;
    c.software = true;
    return c;
}

// Polls against the real steady clock, so the limit still expires while a virtual clock stands
// still. The predicate is tested before the deadline, so a condition that already holds succeeds
// whatever the limit. A timeout is only returned as false; the caller has to assert on it.
template <class P> bool waitUntil(P predicate, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

// --- Sessions ---------------------------------------------------------------------------

TEST(HEVCSession, SoftwareWith444FailsBeforeAnySessionIsMade) {
    auto fake = std::make_shared<FakeCompressionSession>();
    // Sessions come from the fake while this object is in scope.
    ScopedSessionFactory factory(fake);
    try {
        Encoder::makeSession(320, 240, 60, 10'000'000, false, true, false, ZorvikStreamStutterTest::off, true, 1, false,
                             false, VideoChroma::yuv444);
        // FAIL returns from the test, so a call that does not throw cannot slip past the checks in
        // the catch block.
        FAIL() << "no error";
    } catch (const Encoder::EncoderError& e) {
        EXPECT_EQ(e.status(), -12902);
        EXPECT_STREQ(e.what(), "create");
    }
    // The exception alone would not show how early the refusal came; the untouched fake does.
    EXPECT_TRUE(fake->sets.empty());
}

// Covers two different refusals. Without a hardware encoder the creation itself fails with
// encoderNotFound; with a hardware session that does not offer the profile, the session exists
// first and is then rejected with -12902. The fake is installed between the two, so the first call
// still uses the built-in factory.
TEST(HEVCSession, HardwareFullChromaIsAbsentWithoutAnEncoderThatListsIt) {
    // Built-in factory: no hardware encoder path here.
    try {
        Encoder::makeSession(320, 240, 60, 10'000'000, false, false, false, ZorvikStreamStutterTest::off, true, 1, false,
                             false, VideoChroma::yuv444);
        FAIL() << "no error";
    } catch (const Encoder::EncoderError& e) {
        EXPECT_EQ(e.status(), SessionStatus::encoderNotFound);
    }
    // A hardware session whose profile list lacks Main 4:4:4.
    auto fake = std::make_shared<FakeCompressionSession>();
    fake->hardware = true;
    ScopedSessionFactory factory(fake);
    try {
        Encoder::makeSession(320, 240, 60, 10'000'000, false, false, false, ZorvikStreamStutterTest::off, true, 1, false,
                             false, VideoChroma::yuv444);
        FAIL() << "no error";
    } catch (const Encoder::EncoderError& e) {
        EXPECT_EQ(e.status(), -12902);
    }
    // The caller gets an exception and no session, so makeSession itself has to close the one it
    // created.
    EXPECT_TRUE(fake->invalidated);
}

TEST(HEVCSession, DataRateWindowFollowsModeAndIsLogged) {
    struct Case {
        bool gameMode;
        ZorvikStreamStutterTest test;
        // Bytes, then seconds. At 20,000,000 bit/s one second is 20,000,000 / 8 = 2,500,000 bytes,
        // and a quarter of a second is 625,000. With nullopt no window may be set.
        std::optional<std::vector<double>> window;
        const char* requested;
        const char* shortWindow;
    };
    // Game mode drops the one-second window that the off mode otherwise gets, but s2 keeps its
    // quarter-second window in both. The encoder and combined modes go without a window even
    // outside game mode.
    const std::vector<Case> cases = {
        {false, ZorvikStreamStutterTest::off, std::vector<double>{2'500'000, 1}, "true", "false"},
        {false, ZorvikStreamStutterTest::pacedBacklog, std::vector<double>{2'500'000, 1}, "true", "false"},
        {false, ZorvikStreamStutterTest::s2, std::vector<double>{625'000, 0.25}, "false", "true"},
        {false, ZorvikStreamStutterTest::encoder, std::nullopt, "false", "false"},
        {false, ZorvikStreamStutterTest::combined, std::nullopt, "false", "false"},
        {true, ZorvikStreamStutterTest::off, std::nullopt, "false", "false"},
        {true, ZorvikStreamStutterTest::s2, std::vector<double>{625'000, 0.25}, "false", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.test));
        Platform::LogCapture capture;
        auto session = Encoder::makeSession(320, 240, 60, 20'000'000, false, true, c.gameMode, c.test, false, 7, false,
                                            true, VideoChroma::yuv420);
        ASSERT_TRUE(session);
        std::optional<PropertyValue> window;
        session->copyProperty(PropertyKey::dataRateLimits, window);
        if (c.window) {
            ASSERT_TRUE(window && window->array() && window->array()->size() == 2);
            EXPECT_EQ(*(*window->array())[0].number(), (*c.window)[0]);
            EXPECT_DOUBLE_EQ(*(*window->array())[1].number(), (*c.window)[1]);
        } else {
            // A missing property, a value that is not an array and an empty array all count as no
            // window.
            EXPECT_TRUE(!window || !window->array() || window->array()->empty());
        }
        // The property reads back true although the log entry of this same session says
        // prioritize_speed=false; the two are checked separately.
        EXPECT_EQ(*Encoder::readBoolProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, *session), true);
        EXPECT_EQ(Encoder::propertyEquals(PropertyKey::maxKeyFrameInterval, 240, *session), true);
        const auto lines = capture.lines();
        // rfind with position 0 matches at the start of the string only, so this finds the first
        // entry that begins with the prefix.
        auto line = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("encoder_session", 0) == 0; });
        ASSERT_NE(line, lines.end());
        // The expected text stops at create_ms= because the measured time after it varies. The
        // fields that follow are matched by a second search.
        EXPECT_NE(line->find(fmt::format("serial=7 replacement=false requested_software=true actual_hardware=false "
                                         "hardware_query_status=0 stutter_test={} rate_window_requested={} "
                                         "s2_short_window={} rate_window_set_status=0 create_ms=",
                                         static_cast<int>(c.test), c.requested, c.shortWindow)),
                  std::string::npos)
            << *line;
        // The session benchmark builds its bare encoder from these.
        EXPECT_NE(line->find(fmt::format("prepare_status=0 width=320 height=240 fps=60 bitrate=20000000 prioritize_speed=false "
                                         "game_mode={} strict_targets=true chroma=0",
                                         c.gameMode ? "true" : "false")),
                  std::string::npos)
            << *line;
        session->invalidate();
    }
}

TEST(HEVCSession, QuietSuppressesOnlyTheLog) {
    Platform::LogCapture capture;
    auto session = Encoder::makeSession(320, 240, 30, 2'000'000, false, true, false, ZorvikStreamStutterTest::off, true,
                                        1, false, false, VideoChroma::yuv420);
    EXPECT_FALSE(capture.contains("encoder_session"));
    // The bit rate reads back as requested, so the quiet flag left the session's setup alone.
    EXPECT_TRUE(Encoder::propertyEquals(PropertyKey::averageBitRate, 2'000'000, *session));
    session->invalidate();
}

TEST(HEVCSession, ShortWindowBudgetAndRefusals) {
    // The budget is the bytes of a quarter second, rate / 8 * 0.25 = rate / 32, and at least 1. So
    // 32 gives 1, 64 gives 2 and 20,000,000 gives 625,000, while 31 would fall below one byte and
    // is given 1.
    for (auto [rate, budget] : std::vector<std::pair<std::int64_t, double>>{{31, 1}, {32, 1}, {64, 2}, {20'000'000, 625'000}}) {
        FakeCompressionSession fake;
        EXPECT_EQ(Encoder::setShortRateWindow(rate, fake), 0) << rate;
        EXPECT_EQ(fake.properties.at(std::string(PropertyKey::dataRateLimits)),
                  PropertyValue(PropertyValue::Array{PropertyValue(budget), PropertyValue(0.25)}));
    }
    // libx265 holds whole kilobits: a two-byte window reads back as none and is refused.
    auto [status, real] = CompressionSession::create(320, 240, std::nullopt);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Encoder::setShortRateWindow(64, *real), -12902);
    EXPECT_EQ(Encoder::setShortRateWindow(4'000'000, *real), 0);
    EXPECT_TRUE(Encoder::applyShortWindowBitrate(4'000'000, *real));
    EXPECT_TRUE(Encoder::applyShortWindowBitrate(1'234'567, *real)) << "reads back 1,235,000: the same at kbit/s";
    EXPECT_TRUE(Encoder::setSpeedOverQuality(false, *real));
    EXPECT_EQ(Encoder::readBoolProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, *real), false);
    // A property that yields no boolean gives nullopt and not false, so a caller can tell "no
    // answer" from "off".
    EXPECT_EQ(Encoder::readBoolProperty(PropertyKey::maxKeyFrameInterval, *real), std::nullopt);
    EXPECT_FALSE(Encoder::isUsingHardware(real.get()));
    EXPECT_FALSE(Encoder::isUsingHardware(nullptr));
    real->invalidate();
}

TEST(HEVCSession, StrictTargetsRefuseAFrameRateThatReadsBackDifferently) {
    auto fake = std::make_shared<FakeCompressionSession>();
    // Requested is 60 and the session answers 59. The two calls below differ only in the strict
    // flag: with it the mismatch throws, without it the same session is accepted.
    fake->expectedFrameRateReadsBack = 59;
    ScopedSessionFactory factory(fake);
    EXPECT_THROW(Encoder::makeSession(320, 240, 60, 10'000'000, false, false, false, ZorvikStreamStutterTest::off, true,
                                      1, false, true, VideoChroma::yuv420),
                 Encoder::EncoderError);
    EXPECT_TRUE(fake->invalidated);
    // The same fake serves the second call, so the flag left by the first has to be cleared.
    fake->invalidated = false;
    EXPECT_TRUE(Encoder::makeSession(320, 240, 60, 10'000'000, false, false, false, ZorvikStreamStutterTest::off, true,
                                     1, false, false, VideoChroma::yuv420));
    EXPECT_FALSE(fake->invalidated);
}

// --- The encoder with libx265 -------------------------------------------------------------

TEST(HEVCEncoder, DesktopFramesComeOutInOrderAndDecode) {
    // The media clock stands still: a key-frame request always finds the last
    // picture "just submitted", so it waits for the next picture instead of
    // re-encoding the last one however slowly the machine encodes.
    Platform::ScopedVirtualClock clock;
    auto encoder = Encoder::create(softwareConfiguration());
    EXPECT_FALSE(encoder->actualHardware());
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    std::vector<double> turnarounds;
    // Turnarounds may be reported from another thread than the test's, so the vector has its own
    // lock.
    std::mutex tm;
    encoder->setOnTurnaround([&](double t) { std::lock_guard l(tm); turnarounds.push_back(t); });
    const int frames = 12;
    std::vector<std::shared_ptr<PixelBuffer>> sources;
    for (int i = 0; i < frames; ++i) sources.push_back(makeDesktopFrame(320, 240, i));
    encoder->requestKeyframe(); // nothing submitted yet: only sets the flag
    for (int i = 0; i < frames; ++i) {
        // Requested just before picture 6 is submitted, so that picture itself must become the key
        // frame.
        if (i == 6) encoder->requestKeyframe();
        encoder->submit(sources[i], MediaTime::make(i, 30));
        // Wait for each output so that no picture is replaced and the comparison is exact.
        ASSERT_TRUE(waitUntil([&] { return sink.count() >= std::size_t(i + 1); })) << i;
    }
    auto out = sink.waitFor(frames);
    ASSERT_EQ(out.size(), std::size_t(frames));
    HEVCDecoder decoder;
    ASSERT_TRUE(decoder.isOpen());
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].key, i == 0 || i == 6);
        // Parameter sets come with key frames and with no other output, so a decoder can start at
        // a key frame.
        EXPECT_EQ(out[i].sets.has_value(), out[i].key);
        if (out[i].sets) {
            EXPECT_EQ(out[i].sets->nalUnitHeaderLength, 4);
            // HEVC needs three: the video, sequence and picture parameter sets.
            EXPECT_EQ(out[i].sets->sets.size(), 3u);
            EXPECT_EQ(Chroma::fromParameterSets(out[i].sets->sets), VideoChroma::yuv420);
        }
        // One decoder takes the whole sequence in order, because a delta picture builds on those
        // decoded before it. Deltas pass an empty list of sets.
        auto picture = decoder.decode(out[i].sets ? out[i].sets->sets : std::vector<Platform::Bytes>{}, out[i].bytes);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->keyFrame, out[i].key);
        auto reference = PixelBuffer::create(PixelFormat::i420, 320, 240);
        ASSERT_TRUE(convertPixels(*sources[i], *reference));
        // The codec is lossy, so the decoded picture is held against its own source by mean luma
        // difference, not for equality.
        EXPECT_LT(meanLumaDifference(*reference, *picture->picture), 6.0) << "frame out of order or damaged";
    }
    std::lock_guard l(tm);
    EXPECT_EQ(turnarounds.size(), std::size_t(frames));
    // The result tells whether a picture was still inside the session; here each one has come out.
    EXPECT_FALSE(encoder->invalidate()) << "nothing inside";
}

// The encode queue is user-interactive: the session's own thread, which starts from it and hands out the
// encoded frames, runs at nice -10 where the system allows it, ahead of the default work around it.
TEST(HEVCEncoder, EncodesAtUserInteractivePriority) {
    bool allowed = false;
    // Tries the priority on a throwaway thread. On Linux the nice value belongs to the thread, so
    // the test thread keeps its own, and join makes the result visible before it is read.
    std::thread([&] { allowed = ::setpriority(PRIO_PROCESS, 0, -10) == 0; }).join();
    auto encoder = Encoder::create(softwareConfiguration());
    std::promise<int> niceOfOutput;
    std::once_flag once;
    encoder->setOnEncoded([&](Platform::Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) {
        // A promise accepts one value and throws on a second, so further outputs must not set it
        // again.
        std::call_once(once, [&] {
            // -1 is a valid nice value as well as the error return, so errno is cleared first and
            // decides. The 100 lies outside the nice range and cannot be taken for a real result.
            errno = 0;
            const int n = ::getpriority(PRIO_PROCESS, 0);
            niceOfOutput.set_value(errno == 0 ? n : 100);
        });
        done();
    });
    auto future = niceOfOutput.get_future();
    encoder->submit(makeDesktopFrame(320, 240, 1), MediaTime::make(1, 30));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const int nice = future.get();
    encoder->invalidate();
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, 0);
    if (!allowed) {
        EXPECT_EQ(nice, base) << "refused: the encoder keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    // A process already running at, say, -15 stays there, because min(-15, -10) is -15; from the
    // usual 0 the expected value is -10.
    EXPECT_EQ(nice, std::min(base, -10));
}

TEST(HEVCEncoder, FullChromaIsRefusedWhereNoEncoderCanMakeIt) {
    // No factory is installed, so both refusals come from the real lookup, first for software and
    // then for hardware.
    auto c = softwareConfiguration();
    c.chroma = VideoChroma::yuv444;
    EXPECT_THROW(Encoder::create(c), Encoder::EncoderError);
    c.software = false;
    EXPECT_THROW(Encoder::create(c), Encoder::EncoderError);
}

TEST(HEVCEncoder, DeliveryLimitStopsAdmissionUntilACompletion) {
    auto encoder = Encoder::create(softwareConfiguration());
    // Keeps the completions back, so both delivery slots stay taken.
    Sink sink(false);
    encoder->setOnEncoded(sink.callback());
    encoder->setDeliveryLimit(2);
    auto frame = makeDesktopFrame(320, 240, 0);
    for (int i = 0; i < 3; ++i) {
        encoder->submit(frame, MediaTime::make(i, 30));
        // The first two outputs are awaited one by one, so neither picture can be replaced by the
        // next while it waits to go in. The third is not awaited, since it must not come out yet.
        if (i < 2) {
            ASSERT_TRUE(waitUntil([&] { return sink.count() >= std::size_t(i + 1); }));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.count(), 2u) << "third picture waits for a free delivery slot";
    // Two outputs have been delivered and neither is completed, so the count stands at the limit.
    EXPECT_EQ(encoder->pipelineStatistics(Encoder::mediaNow()).at("송신 예약 프레임"), 2);
    // waitFor returns copies, but a copied completion still frees the slot, which lets the waiting
    // third picture in.
    sink.waitFor(2)[0].completion();
    EXPECT_EQ(sink.waitFor(3).size(), 3u);
    // The second and third deliveries are still open, which would fill the old limit of 2. The
    // fourth picture can come out only if the negative value has lifted it.
    encoder->setDeliveryLimit(-5); // counts as no limit
    encoder->submit(frame, MediaTime::make(5, 30));
    EXPECT_EQ(sink.waitFor(4).size(), 4u);
    for (auto& r : sink.waitFor(4)) if (r.completion) r.completion();
}

// --- The encoder with a session double ------------------------------------------------------

class EncoderWithFake : public ::testing::Test {
protected:
    // Time moves only when a test advances it, so ages and turnarounds are exact however slow the
    // machine is.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<FakeCompressionSession> fake = std::make_shared<FakeCompressionSession>();
    // Created in make() and kept by the fixture, so the fake stays installed for the rest of the
    // test.
    std::unique_ptr<ScopedSessionFactory> factory;
    std::shared_ptr<PixelBuffer> frame = makeDesktopFrame(64, 48, 0);

    std::shared_ptr<Encoder> make(bool hardware, ZorvikStreamStutterTest test = ZorvikStreamStutterTest::off) {
        // Set before the encoder is created, because the session is made during creation.
        fake->hardware = hardware;
        factory = std::make_unique<ScopedSessionFactory>(fake);
        Encoder::Configuration c;
        c.width = 64;
        c.height = 48;
        c.fps = 60;
        c.bitrate = 5'000'000;
        c.software = !hardware;
        c.stutterTest = test;
        return Encoder::create(c);
    }
    // Counts the encode calls that reached the session, answered ones included, so n is a running
    // total: after calls 0 to 2 have been answered, the next encode is awaited with waitCalls(4).
    bool waitCalls(std::size_t n) { return waitUntil([&] { return fake->pending() >= n; }, 5); }
};

TEST_F(EncoderWithFake, HardwareAdmitsTwoParksOneAndDeliversInCaptureOrder) {
    auto encoder = make(true);
    EXPECT_TRUE(encoder->actualHardware());
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    // Pictures 0 and 1 enter the session and 2 is parked. Picture 3 then takes its place, which is
    // the one replacement counted below.
    for (int i = 0; i < 4; ++i) {
        encoder->submit(frame, MediaTime::make(i, 60));
        clock->advance(Platform::milliseconds(5));
    }
    ASSERT_TRUE(waitCalls(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fake->pending(), 2u) << "third waits, fourth replaced it";
    EXPECT_EQ(encoder->pipelineStatistics(Encoder::mediaNow()).at("압축 전 원본 교체"), 1);
    // Answered in reverse on purpose: the encoder must hold this output until the earlier one has
    // come back.
    fake->answer(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sink.count(), 0u) << "id 2 waits for id 1";
    fake->answer(0);
    auto out = sink.waitFor(2);
    ASSERT_EQ(out.size(), 2u);
    // The last byte tells which call produced the output.
    EXPECT_EQ(out[0].bytes.back(), 0);
    EXPECT_EQ(out[1].bytes.back(), 1);
    ASSERT_TRUE(waitCalls(3)) << "the parked picture went in";
    fake->answer(2);
    EXPECT_EQ(sink.waitFor(3).size(), 3u);
}

// One encode call is set to fail. Outputs are delivered in the order of their ids, so an id that
// will never be answered has to be skipped; waiting for it would hold back the other picture for
// good.
TEST_F(EncoderWithFake, FailedEncodeCallIsSkippedInTheOrder) {
    fake->failEncodeCalls = {1};
    auto encoder = make(false);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    encoder->submit(frame, MediaTime::make(0, 60));
    clock->advance(Platform::milliseconds(100));
    encoder->submit(frame, MediaTime::make(1, 60));
    ASSERT_TRUE(waitCalls(1));
    fake->answer(0);
    auto out = sink.waitFor(1);
    ASSERT_EQ(out.size(), 1u);
}

TEST_F(EncoderWithFake, S2FramesCarryTheFrameClock) {
    auto encoder = make(false, ZorvikStreamStutterTest::s2);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    for (int i = 0; i < 3; ++i) {
        // The source times 1000, 1037 and 1074 ms are uneven, yet the session must see 0/60, 1/60
        // and 2/60. The s2 mode numbers the pictures at the frame rate, and the re-encode simply
        // takes the next number, 3/60.
        encoder->submit(frame, MediaTime::make(1000 + 37 * i, 1000));
        ASSERT_TRUE(waitCalls(std::size_t(i + 1)));
        fake->answer(std::size_t(i));
        clock->advance(Platform::milliseconds(200));
    }
    encoder->requestKeyframe(); // 200 ms after the last picture: re-encoded at once
    ASSERT_TRUE(waitCalls(4));
    // The encoder's threads write the call list too, so it is read under the fake's lock.
    std::lock_guard lock(fake->mutex);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fake->calls[i].pts, MediaTime::make(i, 60)) << i;
    EXPECT_TRUE(fake->calls[3].force);
}

TEST_F(EncoderWithFake, KeyFrameRequestSoonAfterAPictureWaitsThenReencodes) {
    auto encoder = make(false);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    encoder->submit(frame, MediaTime::make(5000, 1000));
    ASSERT_TRUE(waitCalls(1));
    fake->answer(0);
    ASSERT_TRUE(waitUntil([&] { return sink.count() == 1; }));
    clock->advance(Platform::milliseconds(20));
    encoder->requestKeyframe();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake->pending(), 1u) << "nothing re-encoded 20 ms after the picture";
    // Now 60 ms after the picture. At 20 ms the request was put off; by this point the retry has
    // to re-encode without a second request.
    clock->advance(Platform::milliseconds(40));
    ASSERT_TRUE(waitCalls(2)) << "re-encoded by the deferred retry";
    std::lock_guard lock(fake->mutex);
    EXPECT_TRUE(fake->calls[1].force);
    // The re-encode reuses the last picture but moves its time on by one tick, from 5000 to 5001,
    // so timestamps keep rising.
    EXPECT_EQ(fake->calls[1].pts, MediaTime::make(5001, 1000));
}

// A deferred key-frame retry that finds a picture parked or not yet handed to the session
// must not lose the request: the TCP carrier drops every delta until a key frame comes.
TEST_F(EncoderWithFake, DeferredKeyFrameRetryThatFindsAPictureParkedStillGetsAKeyFrame) {
    auto encoder = make(false);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    encoder->submit(frame, MediaTime::make(0, 60));
    ASSERT_TRUE(waitCalls(1));
    clock->advance(Platform::milliseconds(5));
    encoder->submit(frame, MediaTime::make(1, 60)); // parked behind the first
    clock->advance(Platform::milliseconds(5));
    encoder->requestKeyframe(); // 5 ms after a picture: deferred
    clock->advance(Platform::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One picture inside is the limit for a software session, against two for hardware, so the
    // second has not gone in.
    EXPECT_EQ(fake->pending(), 1u) << "the retry ran while the second picture was parked";
    fake->answer(0);
    ASSERT_TRUE(waitCalls(2));
    fake->answer(1, true);
    ASSERT_EQ(sink.waitFor(2).size(), 2u);
    // Pictures stop: the request must still be answered, by the parked picture or a re-encode.
    clock->advance(Platform::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(fake->mutex);
    bool forced = false;
    // Starts at 1 because call 0 was handed over before the request and cannot answer it.
    for (std::size_t i = 1; i < fake->calls.size(); ++i) forced = forced || fake->calls[i].force;
    EXPECT_TRUE(forced) << "no encode after the request was forced to a key frame";
}

TEST_F(EncoderWithFake, KeyFrameRequestWhileTheOnlyPictureIsInsideIsAnsweredWhenItReturns) {
    auto encoder = make(false);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    encoder->submit(frame, MediaTime::make(0, 60));
    ASSERT_TRUE(waitCalls(1));
    clock->advance(Platform::milliseconds(5));
    encoder->requestKeyframe(); // the picture is inside, handed before the request
    clock->advance(Platform::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake->answer(0); // a delta: it was handed before the request
    ASSERT_EQ(sink.waitFor(1).size(), 1u);
    clock->advance(Platform::milliseconds(200));
    // Nothing is parked here, unlike in the test above, so the request can be met only by encoding
    // the same picture again once it has come back.
    ASSERT_TRUE(waitCalls(2)) << "the request was lost: no re-encode after the picture came back";
    std::lock_guard lock(fake->mutex);
    EXPECT_TRUE(fake->calls[1].force);
}

TEST_F(EncoderWithFake, HungSessionIsReportedOnceWithTheExactMessage) {
    auto encoder = make(true);
    int hung = 0;
    encoder->setOnHung([&] { ++hung; });
    encoder->submit(frame, MediaTime::make(0, 60));
    ASSERT_TRUE(waitCalls(1));
    // 1.4 s is below the 1500 ms limit, so this tick must stay silent; the further 0.2 s makes 1.6
    // s and crosses it.
    clock->advance(Platform::seconds(1.4));
    encoder->watchdogTick();
    EXPECT_EQ(hung, 0);
    clock->advance(Platform::seconds(0.2));
    ::testing::internal::CaptureStdout();
    encoder->watchdogTick();
    // The second tick sees the same hung session and must neither call back nor print again.
    encoder->watchdogTick();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(hung, 1);
    EXPECT_EQ(printed, "Encoder (hardware HEVC 64×48) returned nothing for 1500 ms: giving up on this session\n");
    encoder->submit(frame, MediaTime::make(1, 60)); // closed: dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake->pending(), 1u);
    EXPECT_TRUE(encoder->invalidate()) << "a frame is still inside the session";
}

TEST_F(EncoderWithFake, InvalidateWithoutAFrameInsideAnswersFalse) {
    auto encoder = make(false);
    EXPECT_FALSE(encoder->invalidate());
    encoder->submit(frame, MediaTime::make(0, 60));
    // The picture was submitted after invalidate; the pause gives a wrongly accepted one time to
    // reach the fake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake->pending(), 0u);
}

TEST_F(EncoderWithFake, PipelineStatisticsPruneToOneSecond) {
    auto encoder = make(false);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    std::vector<double> turnarounds{0.010, 0.012, 0.015, 0.040};
    for (std::size_t i = 0; i < turnarounds.size(); ++i) {
        encoder->submit(frame, MediaTime::make(std::int64_t(i), 60));
        ASSERT_TRUE(waitCalls(i + 1));
        // Advancing between the hand-over and the answer makes the turnaround exactly this long.
        clock->advance(Platform::seconds(turnarounds[i]));
        fake->answer(i);
        ASSERT_TRUE(waitUntil([&] { return sink.count() == i + 1; }));
    }
    auto stats = encoder->pipelineStatistics(Encoder::mediaNow());
    // The upper of the two middle values of 10, 12, 15 and 40, not the mean of 19.25. The 95th
    // percentile of so few samples is the largest, 40.
    EXPECT_NEAR(stats.at("인코딩"), 15, 1e-6);
    EXPECT_NEAR(stats.at("인코딩 구간 P95"), 40, 1e-6);
    EXPECT_EQ(stats.at("호스트 인코딩 FPS"), 4);
    // While admission is paused, submitted pictures still count as captures but are not encoded.
    encoder->setAdmissionPaused(true);
    clock->advance(Platform::seconds(2));
    for (int i = 0; i < 3; ++i) encoder->submit(frame, MediaTime::make(10 + i, 60));
    clock->advance(Platform::seconds(1.5));
    // Sixty captures 10 ms apart span 600 ms and fit in the one-second window. The three submitted
    // 1.5 s before them have dropped out, so the rate is 60 and not 63.
    for (int i = 0; i < 60; ++i) {
        encoder->submit(frame, MediaTime::make(20 + i, 60));
        clock->advance(Platform::milliseconds(10));
    }
    stats = encoder->pipelineStatistics(Encoder::mediaNow());
    EXPECT_EQ(stats.at("호스트 캡처 FPS"), 60);
    // With no samples left in the window these entries are absent, not zero, so a reader must look
    // before using them; the delivery count stays present at 0.
    EXPECT_EQ(stats.count("인코딩"), 0u);
    EXPECT_EQ(stats.count("인코딩 구간 P95"), 0u);
    EXPECT_EQ(stats.at("송신 예약 프레임"), 0);
}

TEST_F(EncoderWithFake, TimingLogsAtMostEveryFiveSeconds) {
    auto encoder = make(false);
    Sink sink;
    encoder->setOnEncoded(sink.callback());
    Platform::LogCapture capture;
    auto encodeOne = [&](std::size_t i) {
        encoder->submit(frame, MediaTime::make(std::int64_t(i), 60));
        ASSERT_TRUE(waitCalls(i + 1));
        fake->answer(i);
        ASSERT_TRUE(waitUntil([&] { return sink.count() == i + 1; }));
    };
    clock->advance(Platform::seconds(4));
    encodeOne(0);
    EXPECT_FALSE(capture.contains("encoder_timing"));
    // 5.5 s in total, past the five-second interval; at 4 s the first picture logged nothing.
    clock->advance(Platform::seconds(1.5));
    encodeOne(1);
    EXPECT_TRUE(capture.contains("encoder_timing serial="));
    // The wait is exactly zero because virtual time stands still between submit and hand-over.
    EXPECT_TRUE(capture.contains("requested_software=true queue_wait_max_ms=0.000000 queue_samples=2"));
    EXPECT_TRUE(capture.contains("encoder_outcomes serial="));
    // One output against two queue samples: the entry is written before the second picture's
    // output is counted.
    EXPECT_TRUE(capture.contains("output=1 dropped=0 errors=0 forced_dropped=0 bins20,25,34,50,over="));
    const auto before = capture.lines().size();
    encodeOne(2);
    EXPECT_EQ(capture.lines().size(), before) << "counts restarted, next log 5 s later";
}

TEST(HEVCSession, EngineRatesReadBackAtTheEncodersPrecision) {
    // The stream policy's own rates are not whole kbit/s; x265 holds them rounded.
    for (std::int64_t rate : {10'666'666, 5'333'333, 20'000'000}) {
        SCOPED_TRACE(rate);
        auto strict = Encoder::makeSession(320, 240, 60, rate, false, true, false, ZorvikStreamStutterTest::off, true, 1,
                                           false, true, VideoChroma::yuv420);
        ASSERT_TRUE(strict);
        strict->invalidate();
        auto s2 = Encoder::makeSession(320, 240, 60, rate, false, true, false, ZorvikStreamStutterTest::s2, true, 1,
                                       false, true, VideoChroma::yuv420);
        ASSERT_TRUE(s2);
        EXPECT_EQ(Encoder::setShortRateWindow(rate, *s2), 0);
        EXPECT_TRUE(Encoder::applyShortWindowBitrate(rate, *s2));
        s2->invalidate();
    }
    // A rate the encoder really holds otherwise (a whole kbit/s off) is still refused.
    auto fake = std::make_shared<FakeCompressionSession>();
    // 10,666,666 rounds to 10,667 kbit/s but the session answers 10,665, a difference that
    // rounding does not hide.
    fake->averageBitRateReadsBack = 10'665'000;
    ScopedSessionFactory factory(fake);
    EXPECT_THROW(Encoder::makeSession(320, 240, 60, 10'666'666, false, false, false, ZorvikStreamStutterTest::off, true,
                                      1, false, true, VideoChroma::yuv420),
                 Encoder::EncoderError);
    EXPECT_FALSE(Encoder::applyShortWindowBitrate(10'666'666, *fake));
}

TEST(HEVCEncoderTeardown, AStuckSessionHoldsUpNoOtherEncodersCleanup) {
    auto stuck = std::make_shared<FakeCompressionSession>();
    std::promise<void> release;
    // Shared because the hook is stored as a copyable function, and a plain future cannot be
    // copied into it.
    auto released = release.get_future().share();
    // The wait has a limit, so the stuck session ends by itself even if the test fails before
    // releasing it.
    stuck->duringInvalidate = [released] { released.wait_for(std::chrono::seconds(20)); };
    auto other = std::make_shared<FakeCompressionSession>();
    Encoder::Configuration c;
    c.width = 64;
    c.height = 48;
    c.software = true;
    {
        ScopedSessionFactory factory(stuck);
        auto encoder = Encoder::create(c);
    } // its teardown now waits inside the stuck session
    // Makes sure the first teardown is really inside its session before the second encoder is
    // made; otherwise the second could finish first and prove nothing.
    ASSERT_TRUE(waitUntil([&] { return stuck->invalidating.load(); }, 5));
    {
        ScopedSessionFactory factory(other);
        auto encoder = Encoder::create(c);
    }
    // The 5 s limit is well below the 20 s the stuck session may wait, so success cannot come from
    // that wait running out.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(other->mutex);
        return other->invalidated;
    }, 5));
    release.set_value();
    // Once released, the stuck session must finish too: its cleanup was delayed, not dropped.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(stuck->mutex);
        return stuck->invalidated;
    }, 5));
}
