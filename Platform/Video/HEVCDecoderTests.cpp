#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/HEVCDecoder.h"
#include "Platform/Video/SyntheticFrames.h"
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
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const SC::PixelBuffer> picture;
    void didOutputSampleBuffer(SC::Stream&, const SC::SampleBuffer& s, SC::OutputType) override {
        if (!s.imageBuffer) return;
        std::lock_guard lock(mutex);
        if (!picture) picture = s.imageBuffer;
        arrived.notify_all();
    }
};

constexpr int kWidth = 320, kHeight = 240, kBands = 16;

int bandLevel(int band) { return band * 255 / (kBands - 1); }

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
        picture->setRange(row.range);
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

        HEVCDecoder decoder;
        auto decoded = decoder.decode(sample->format->parameterSets, sample->data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->picture->range(), row.range);
        auto bgra = PixelBuffer::create(PixelFormat::bgra, kWidth, kHeight);
        ASSERT_TRUE(convertPixels(*decoded->picture, *bgra));
        for (int b = 0; b < kBands; ++b) {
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
    for (const auto& r : {Row{320, 240, 1}, Row{1280, 720, 1}, Row{1920, 1080, 1}, Row{2560, 1440, 2},
                          Row{3840, 2160, 4}, Row{7680, 4320, 4}})
        EXPECT_EQ(HEVCDecoder::threadsFor(r.w, r.h), r.threads) << r.w << "x" << r.h;
}

TEST(HEVCDecoderThreads, ALargerStreamGetsMoreThreadsAndStillDecodes) {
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
    EXPECT_EQ(decoder.threadCount(), 1);
    auto decoded = decoder.decode(sample->format->parameterSets, sample->data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoder.threadCount(), 2);
    EXPECT_EQ(decoded->picture->width(), w);
    EXPECT_EQ(decoded->picture->height(), h);
    auto reference = PixelBuffer::create(PixelFormat::i420, w, h);
    ASSERT_TRUE(convertPixels(*frame, *reference));
    EXPECT_LT(meanLumaDifference(*reference, *decoded->picture), 6.0);
}
