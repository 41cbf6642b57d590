/*
 * Checks the HEVC decoders against streams made on the spot by CompressionSession, and against
 * damaged input. The colour test takes the longest path: it draws grey bands on an Xvfb screen,
 * captures, encodes, decodes and converts them to BGRA, then compares levels. The other tests use
 * generated desktop frames or plain sizes. Capture and encoding answer through callbacks, so the
 * helpers collect results under a lock or through a promise, and the tests assert on what comes
 * back.
 */
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/HEVCDecoder.h"
#include "Platform/Video/tests/SyntheticFrames.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

using namespace Platform::Video;
namespace SC = Platform::ScreenCapture;

namespace {

// The first complete frame a stream delivers.
struct FirstFrame : SC::StreamOutput {
    // Guards picture, which the capture callback writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const SC::PixelBuffer> picture;
    void didOutputSampleBuffer(SC::Stream&, const SC::SampleBuffer& s, SC::OutputType) override {
        // Samples without an image are skipped. Only the first image is kept, so a later frame
        // cannot replace the one being waited for.
        if (!s.imageBuffer) return;
        std::lock_guard lock(mutex);
        if (!picture) picture = s.imageBuffer;
        arrived.notify_all();
    }
};

constexpr int kWidth = 320, kHeight = 240, kBands = 16;

// 255 / 15 is 17, so the levels are exact: 0, 17, 34 and so on up to 255.
int bandLevel(int band) { return band * 255 / (kBands - 1); }

// Captures one frame from the given X server, or returns null if none arrives within 10 seconds.
// The server name is set before the content is listed and cleared again at the end.
std::shared_ptr<const SC::PixelBuffer> capture(const std::string& display, SC::PixelFormat format) {
    SC::setServerName(display);
    auto content = SC::getShareableContent(false, true);
    SC::StreamConfiguration cfg;
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.pixelFormat = format;
    cfg.showsCursor = false;
    auto stream = SC::Stream::create(SC::ContentFilter{content.displays.at(0), {}}, cfg, {});
    auto output = std::make_shared<FirstFrame>();
    auto queue = std::make_shared<Platform::DispatchQueue>("test.capture");
    stream->addStreamOutput(output, SC::OutputType::screen, queue);
    std::promise<void> started, stopped;
    stream->startCapture([&](std::exception_ptr) { started.set_value(); });
    started.get_future().wait_for(std::chrono::seconds(10));
    std::shared_ptr<const SC::PixelBuffer> picture;
    {
        std::unique_lock lock(output->mutex);
        // The predicate covers a frame that arrived before the wait began, as well as spurious
        // wake-ups.
        output->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return bool(output->picture); });
        picture = output->picture;
    }
    stream->stopCapture([&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait_for(std::chrono::seconds(10));
    SC::setServerName(std::nullopt);
    return picture;
}

// Encodes one picture as a key frame and waits for it (bounded).
std::shared_ptr<const EncodedSample> encodeOne(CompressionSession& session, std::shared_ptr<const PixelBuffer> picture) {
    std::promise<std::shared_ptr<const EncodedSample>> encoded;
    // The true asks for a key frame, which a fresh decoder needs to start from. A refused frame
    // gives null, and so does no answer within 30 seconds, so callers need only check the sample.
    if (session.encodeFrame(std::move(picture), MediaTime::make(0, 30), MediaTime::make(1, 30), true,
                            [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                                encoded.set_value(std::move(s));
                            }) != 0)
        return nullptr;
    auto future = encoded.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    return future.get();
}

} // namespace

// A grey ramp on the screen comes out of capture, encode and decode within two
// levels, whichever range the capture gives: the stream signals the range its
// samples are in, and the decoder's picture carries it to the conversion.
TEST(ColorRange, GreyRampSurvivesCaptureEncodeAndDecode) {
    std::string why;
    auto xvfb = Testing::Xvfb::start(kWidth, kHeight, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
    {
        Testing::XDrawing drawing(xvfb->displayName());
        for (int b = 0; b < kBands; ++b) {
            const std::uint32_t g = std::uint32_t(bandLevel(b));
            // The same level in all three colour bytes gives grey: band 1 is 17, so 0x111111.
            drawing.fillRoot(b * kWidth / kBands, 0, kWidth / kBands, kHeight, (g << 16) | (g << 8) | g);
        }
        drawing.sync();
    }
    struct Row {
        SC::PixelFormat capture;
        ColorRange range;
    };
    for (const auto& row : {Row{SC::PixelFormat::yuv420FullRange, ColorRange::full},
                            Row{SC::PixelFormat::yuv420VideoRange, ColorRange::video}}) {
        SCOPED_TRACE(row.range == ColorRange::full ? "full range" : "video range");
        auto captured = capture(xvfb->displayName(), row.capture);
        ASSERT_TRUE(captured);
        ASSERT_EQ(captured->planes.size(), 2u);
        // The capture's NV12 as the encoder's picture, in the range the capture says.
        auto picture = PixelBuffer::create(PixelFormat::nv12, kWidth, kHeight);
        ASSERT_TRUE(picture);
        // Must agree with the captured samples. Video range stores black as luma 16, which read as
        // full range would come out near 16, far beyond the tolerance of 2.
        picture->setRange(row.range);
        // kWidth bytes suit both planes: 320 luma samples, or 160 chroma pairs of 2 bytes. The
        // copy goes row by row as the two strides may differ.
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < picture->planeHeight(p); ++y)
                std::memcpy(picture->plane(p) + size_t(y) * picture->stride(p),
                            captured->planes[p].data + size_t(y) * captured->planes[p].stride, kWidth);

        auto [status, session] = CompressionSession::create(kWidth, kHeight, std::nullopt);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{4'000'000})), 0);
        ASSERT_EQ(session->prepareToEncodeFrames(), 0);
        auto sample = encodeOne(*session, picture);
        session->invalidate();
        ASSERT_TRUE(sample && sample->format);

        // A new decoder for each row, so nothing carries over from the other range. It knows no
        // parameter sets yet, hence they are passed with the data.
        HEVCDecoder decoder;
        auto decoded = decoder.decode(sample->format->parameterSets, sample->data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->picture->range(), row.range);
        auto bgra = PixelBuffer::create(PixelFormat::bgra, kWidth, kHeight);
        ASSERT_TRUE(convertPixels(*decoded->picture, *bgra));
        for (int b = 0; b < kBands; ++b) {
            // Samples the middle of the band, away from edges where lossy coding mixes neighbours:
            // band 1 gives x = 20 + 10 = 30, at y = 120.
            const int x = b * kWidth / kBands + kWidth / kBands / 2, y = kHeight / 2;
            const std::uint8_t* px = bgra->plane(0) + size_t(y) * bgra->stride(0) + size_t(x) * 4;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(int(px[c]), bandLevel(b), 2) << "band " << b << " channel " << c;
        }
    }
}

TEST(HEVCDecoderThreads, OneSliceThreadUpTo1080pMoreAbove) {
    struct Row {
        int w, h, threads;
    };
    // 1920x1080 sits exactly on the one-thread limit, 2560x1440 is about 1.78 times that area and
    // rounds up, and 7680x4320 tests the upper limit.
    for (const auto& r : {Row{320, 240, 1}, Row{1280, 720, 1}, Row{1920, 1080, 1}, Row{2560, 1440, 2},
                          Row{3840, 2160, 4}, Row{7680, 4320, 4}})
        EXPECT_EQ(HEVCDecoder::threadsFor(r.w, r.h), r.threads) << r.w << "x" << r.h;
}

TEST(HEVCDecoderThreads, ALargerStreamGetsMoreThreadsAndStillDecodes) {
    // Large enough to want a second thread, so decode has to replace the context it started with.
    const int w = 2560, h = 1440;
    auto [status, session] = CompressionSession::create(w, h, std::nullopt);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(session->setProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, PropertyValue(true)), 0);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    auto frame = makeDesktopFrame(w, h, 3);
    auto sample = encodeOne(*session, frame);
    session->invalidate();
    ASSERT_TRUE(sample && sample->format);
    HEVCDecoder decoder;
    // The counts before and after the call show that the change happens inside decode, on the
    // first key frame.
    EXPECT_EQ(decoder.threadCount(), 1);
    auto decoded = decoder.decode(sample->format->parameterSets, sample->data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoder.threadCount(), 2);
    EXPECT_EQ(decoded->picture->width(), w);
    EXPECT_EQ(decoded->picture->height(), h);
    // The source is brought to i420 too, so luma is compared with luma. Coding is lossy, hence a
    // limit on the mean difference instead of equality.
    auto reference = PixelBuffer::create(PixelFormat::i420, w, h);
    ASSERT_TRUE(convertPixels(*frame, *reference));
    EXPECT_LT(meanLumaDifference(*reference, *decoded->picture), 6.0);
}

namespace {

// Frames of the test desktop encoded in order (the first a key frame), bounded.
std::vector<std::shared_ptr<const EncodedSample>> encodeStream(int width, int height, int count, bool full) {
    // A failed setup gives an empty list and null samples are left out, so callers notice trouble
    // from the number of samples.
    auto [status, session] = CompressionSession::create(width, height, std::nullopt);
    if (status != 0 || !session) return {};
    if (full) session->setProperty(PropertyKey::profileLevel, PropertyValue(ProfileLevel::hevcMain444AutoLevel));
    session->setProperty(PropertyKey::realTime, PropertyValue(true));
    // Without reordering, samples come out in the order the frames went in, which decoding them
    // one by one with rising serials depends on.
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(false));
    if (session->prepareToEncodeFrames() != 0) return {};
    std::mutex m;
    std::vector<std::shared_ptr<const EncodedSample>> out;
    for (int i = 0; i < count; ++i)
        session->encodeFrame(makeDesktopFrame(width, height, i), MediaTime::make(i, 30), MediaTime::make(1, 30), i == 0,
                             [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                                 std::lock_guard l(m);
                                 if (s) out.push_back(std::move(s));
                             });
    // The callbacks hold m and out by reference, so the session is completed and closed before the
    // list is returned.
    session->completeFrames();
    session->invalidate();
    std::lock_guard l(m);
    return out;
}

} // namespace

// The display's session: each access unit gives its picture with its serial,
// in software here (no VAAPI device on this machine: the branch is probed,
// not run); 4:4:4 comes out as BGRA when asked.
TEST(HEVCDecoderSession, DecodesAStreamFrameByFrameWithItsSerials) {
    struct Case {
        bool full, bgra;
        // These are the formats of software decoding; a picture downloaded from a device would be
        // NV12 unless converted.
        PixelFormat expected;
    } cases[] = {{false, false, PixelFormat::i420}, {true, true, PixelFormat::bgra}, {true, false, PixelFormat::i444}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "4:4:4 " << c.full << " bgra " << c.bgra);
        auto samples = encodeStream(320, 180, 6, c.full);
        ASSERT_EQ(samples.size(), 6u);
        ASSERT_TRUE(samples[0]->format);
        FormatDescription format = *samples[0]->format;
        // create checks these sides and derives the thread count from them.
        format.width = 320, format.height = 180;
        // Starts at a value other than success, so the 0 checked below must have been written by
        // create.
        int status = -1;
        auto session = HEVCDecoderSession::create(format, {c.bgra, true}, &status);
        ASSERT_TRUE(session) << status;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(session->hardware(), HEVCDecoderSession::hardwareAvailable());
        // The six serials run from 41 to 46. Starting away from 0 tells a returned serial from the
        // field's default.
        std::uint64_t serial = 40;
        for (const auto& s : samples) {
            auto r = session->decode(Platform::ByteView(s->data.data(), s->data.size()), ++serial);
            ASSERT_EQ(r.kind, HEVCDecoderSession::Result::Kind::picture) << r.status;
            EXPECT_EQ(r.serial, serial);
            ASSERT_TRUE(r.picture) << r.pixelFormat;
            EXPECT_EQ(r.picture->format(), c.expected);
            EXPECT_EQ(r.picture->width(), 320);
            EXPECT_EQ(r.picture->height(), 180);
        }
    }
}

TEST(HEVCDecoderSession, RefusesOversizedFormatsAndReportsBrokenUnits) {
    auto samples = encodeStream(320, 180, 1, false);
    ASSERT_EQ(samples.size(), 1u);
    FormatDescription format = *samples[0]->format;
    // One past the limit for each side in turn, then a zero width.
    for (auto [w, h] : {std::pair{16385, 100}, {100, 16385}, {0, 100}}) {
        format.width = w, format.height = h;
        int status = 0;
        EXPECT_FALSE(HEVCDecoderSession::create(format, {}, &status)) << w << "x" << h;
        EXPECT_LT(status, 0);
    }
    format.width = 320, format.height = 180;
    auto session = HEVCDecoderSession::create(format, {});
    ASSERT_TRUE(session);
    // A length prefix that runs past the end is the caller's error, not a picture.
    const std::uint8_t broken[] = {0, 0, 0, 9, 0x26, 0x01};
    // The prefix says 9 bytes and only 2 follow, so fillAnnexB refuses the unit before libavcodec
    // sees it.
    auto r = session->decode(Platform::ByteView(broken, sizeof broken), 7);
    EXPECT_EQ(r.kind, HEVCDecoderSession::Result::Kind::error);
    EXPECT_LT(r.status, 0);
    // decode stores the serial before it parses the unit, so an error carries it too.
    EXPECT_EQ(r.serial, 7u);
    // The stream still decodes after it.
    auto good = session->decode(Platform::ByteView(samples[0]->data.data(), samples[0]->data.size()), 8);
    // This works because the refused unit did not mark the parameter sets as sent, so they go in
    // front of this one.
    EXPECT_EQ(good.kind, HEVCDecoderSession::Result::Kind::picture);
}
