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
        if (!server.running()) GTEST_SKIP() << "PulseAudio test server unavailable: " << server.reason();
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

