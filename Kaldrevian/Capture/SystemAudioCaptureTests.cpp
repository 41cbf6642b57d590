#include "Kaldrevian/Capture/SystemAudioCapture.h"
#include "Platform/Core/RunLoop.h"
#include "testing/PulseServer.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cmath>

using namespace Kaldrevian;
using Platform::runBlocking;

namespace {
struct AudioCaptureFixture : ::testing::Test {
    Testing::PulseServer server;
    std::atomic<bool> video{true};
    std::shared_ptr<SystemAudioCapture> capture;
    std::mutex m;
    int buffers = 0, largest = 0;
    bool formatOk = true;
    void SetUp() override {
        ZORVIK_REQUIRE_PULSE(server);
        capture = SystemAudioCapture::create({server.address()}, [this] { return video.load(); });
        capture->onAudio = [this](std::shared_ptr<const Platform::Audio::SampleBuffer> b) {
            std::lock_guard<std::mutex> l(m);
            ++buffers;
            largest = std::max(largest, b->frames);
            formatOk = formatOk && b->format == Platform::Audio::Format{48000, 2, Platform::Audio::SampleType::int16, true} &&
                       std::isfinite(b->presentationTime);
        };
    }
    int bufferCount() { std::lock_guard<std::mutex> l(m); return buffers; }
};
} // namespace

TEST_F(AudioCaptureFixture, OnWithoutVideoIsCancelled) {
    video = false;
    EXPECT_THROW(runBlocking(capture->setAudioCapture(true)), Platform::CancellationError);
    EXPECT_FALSE(capture->hasAudioStream());
}

TEST_F(AudioCaptureFixture, OffDuringOnLeavesNoStream) {
    std::atomic<int> outcome{0}; // 1 done, 2 cancelled
    auto on = [](std::shared_ptr<SystemAudioCapture> c, std::atomic<int>* out) -> Platform::Task<void> {
        try {
            co_await c->setAudioCapture(true);
            *out = 1;
        } catch (const Platform::CancellationError&) {
            *out = 2;
        }
    };
    Platform::spawn(on(capture, &outcome)); // runs to its first suspension
    runBlocking(capture->setAudioCapture(false));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return outcome.load() != 0; }, Platform::seconds(5)));
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_FALSE(capture->hasAudioStream());
}


namespace {
// Plays a 1 kHz half-scale tone into the server's default sink.
std::unique_ptr<Platform::Audio::PlaybackStream> playTone(const std::string& address) {
    Platform::Audio::PlaybackStream::Options o;
    o.server = {address};
    auto phase = std::make_shared<double>(0);
    auto tone = std::make_unique<Platform::Audio::PlaybackStream>(o, [phase](float* out, int n) {
        for (int i = 0; i < n; ++i) {
            float v = 0.5f * float(std::sin(*phase));
            *phase += 2 * M_PI * 1000 / 48000;
            out[i * 2] = out[i * 2 + 1] = v;
        }
    });
    tone->start();
    return tone;
}
} // namespace

TEST_F(AudioCaptureFixture, ToneIntoTheSinkArrivesAt48kHzStereo) {
    double peak = 0;
    auto inner = capture->onAudio;
    capture->onAudio = [&, inner](std::shared_ptr<const Platform::Audio::SampleBuffer> b) {
        inner(b);
        std::lock_guard<std::mutex> l(m);
        auto* s = reinterpret_cast<const std::int16_t*>(b->data.data());
        for (int i = 0; i < b->frames * 2; ++i) peak = std::max(peak, std::fabs(double(s[i])));
    };
    runBlocking(capture->setAudioCapture(true));
    ASSERT_TRUE(capture->hasAudioStream());
    auto tone = playTone(server.address());
    auto heard = [&] { std::lock_guard<std::mutex> l(m); return peak > 8000 && buffers > 20; };
    EXPECT_TRUE(Platform::MainActor::loop().runUntil(heard, Platform::seconds(5)));
    runBlocking(capture->setAudioCapture(false));
    EXPECT_FALSE(capture->hasAudioStream());
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(formatOk);
    EXPECT_LE(largest, 4800);
    EXPECT_GT(peak, 8000); // about half scale
}

TEST_F(AudioCaptureFixture, TwiceOnStartsOneStream) {
    runBlocking(capture->setAudioCapture(true));
    auto g = capture->audioGeneration();
    runBlocking(capture->setAudioCapture(true));
    EXPECT_EQ(capture->audioGeneration(), g);
    EXPECT_TRUE(capture->hasAudioStream());
    runBlocking(capture->setAudioCapture(false));
    EXPECT_NE(capture->audioGeneration(), g);
}

TEST_F(AudioCaptureFixture, ServerLossReportsTheStreamsGenerationOnce) {
    std::atomic<int> reports{0};
    std::mutex rm;
    std::string reason;
    Platform::UUID reported;
    capture->onAudioStopped = [&](const std::string& error, const Platform::UUID& generation) {
        std::lock_guard<std::mutex> l(rm);
        reason = error;
        reported = generation;
        ++reports;
    };
    runBlocking(capture->setAudioCapture(true));
    auto g = capture->audioGeneration();
    server.stop();
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return reports.load() > 0; }, Platform::seconds(5)));
    // A later report would arrive on the same queue within this bounded wait.
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(capture->hasAudioStream());
    std::lock_guard<std::mutex> l(rm);
    EXPECT_EQ(reported, g);
    EXPECT_FALSE(reason.empty());
    // Switching off after the loss changes the generation and stops nothing.
    runBlocking(capture->setAudioCapture(false));
    EXPECT_NE(capture->audioGeneration(), g);
}

TEST_F(AudioCaptureFixture, StreamSwitchedOffIsNotReportedWhenTheServerGoes) {
    std::atomic<int> reports{0};
    capture->onAudioStopped = [&](const std::string&, const Platform::UUID&) { ++reports; };
    runBlocking(capture->setAudioCapture(true));
    runBlocking(capture->setAudioCapture(false));
    server.stop();
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(reports.load(), 0);
    EXPECT_FALSE(capture->hasAudioStream());
}
