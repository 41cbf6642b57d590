#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include "Platform/Core/Clock.h"
#include "testing/ThreadNice.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace Kaldrevian;
using Platform::Audio::Format;
using Platform::Audio::SampleBuffer;
using Platform::Audio::SampleType;

namespace {
// Stands in for the WebRTC stack's side of the audio-device seam (webrtcbin
// has no pluggable device): an audio thread that fetches every block.
struct RecordingStack : AudioDeviceDelegate {
    Platform::DispatchQueue audioThread{"test.audio"};
    std::mutex m;
    std::vector<std::vector<std::int16_t>> blocks;
    std::vector<AudioTimeStamp> stamps;
    std::vector<int> renderResults;
    int parameterChanges = 0, interruptions = 0, pulls = 0;

    int deliverRecordedData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, const AudioBufferList*, void*,
                            const AudioRenderBlock& render) override {
        std::vector<std::int16_t> out(frames * 2);
        AudioBufferList list;
        list.numberBuffers = 1;
        list.buffers[0] = {2, frames * 4, out.data()};
        int r = render(flags, time, bus, frames, list);
        std::lock_guard<std::mutex> l(m);
        blocks.push_back(out);
        stamps.push_back(time);
        renderResults.push_back(r);
        return 0;
    }
    int getPlayoutData(std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t, AudioBufferList&) override {
        std::lock_guard<std::mutex> l(m);
        ++pulls;
        return 0;
    }
    std::atomic<int> clockNice{1000}; // of the thread that hands the stack its blocks
    void dispatchAsync(std::function<void()> work) override {
        clockNice = ::Testing::niceOfThisThread();
        audioThread.async(std::move(work));
    }
    void dispatchSync(const std::function<void()>& work) override { audioThread.sync(work); }
    void notifyAudioInputParametersChange() override { ++parameterChanges; }
    void notifyAudioInputInterrupted() override { ++interruptions; }
    size_t blockCount() { std::lock_guard<std::mutex> l(m); return blocks.size(); }
};

template <class P> bool waitFor(P pred, int ms = 5000) {
    for (int i = 0; i < ms / 5 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

std::shared_ptr<SampleBuffer> tone(Format f, int frames, double time, double& phase, double hz = 1000) {
    auto b = std::make_shared<SampleBuffer>();
    b->format = f;
    b->frames = frames;
    b->presentationTime = time;
    b->data.resize(size_t(frames) * size_t(f.bytesPerFrame()));
    for (int i = 0; i < frames; ++i) {
        float v = 0.5f * float(std::sin(phase));
        phase += 2 * M_PI * hz / f.sampleRate;
        for (int c = 0; c < f.channels; ++c) {
            size_t idx = f.interleaved ? size_t(i) * size_t(f.channels) + size_t(c) : size_t(c) * size_t(frames) + size_t(i);
            if (f.type == SampleType::float32) std::memcpy(b->data.data() + idx * 4, &v, 4);
            else { auto s = std::int16_t(v * 32767); std::memcpy(b->data.data() + idx * 2, &s, 2); }
        }
    }
    return b;
}

struct DeviceFixture : ::testing::Test {
    std::shared_ptr<ScreenAudioDevice> device = ScreenAudioDevice::create();
    std::shared_ptr<RecordingStack> stack = std::make_shared<RecordingStack>();
    void SetUp() override {
        device->initializeWithDelegate(stack);
        device->initializeRecording();
        ASSERT_TRUE(device->startRecording());
    }
    void TearDown() override { device->terminateDevice(); }
};
} // namespace

TEST(ScreenAudioSendClock, KeepsAbsoluteDeadlinesAndRestartsWhenLate) {
    constexpr std::uint64_t ms = 1'000'000;
    struct Case { std::uint64_t next, tick, fire, stored; };
    for (Case c : {Case{100 * ms, 100 * ms, 110 * ms, 110 * ms},   // on time
                   Case{100 * ms, 103 * ms, 111 * ms, 110 * ms},   // a little late: at least 8 ms apart
                   Case{100 * ms, 139 * ms, 147 * ms, 110 * ms},   // 39 ms behind: catches up by 2 ms a tick
                   Case{100 * ms, 200 * ms, 210 * ms, 210 * ms}}) { // 100 ms late: restarts, no burst
        ScreenAudioSendClock clock{c.next};
        EXPECT_EQ(clock.advance(c.tick), c.fire) << c.tick / ms;
        EXPECT_EQ(clock.nextSampleTime, c.stored) << c.tick / ms;
    }
}

TEST_F(DeviceFixture, StartReportsParametersAndStalledCaptureStillDelivers) {
    EXPECT_EQ(stack->interruptions, 1);
    EXPECT_GE(stack->parameterChanges, 1);
    EXPECT_DOUBLE_EQ(device->inputLatency(), 0.1);
    ASSERT_TRUE(waitFor([&] { return stack->blockCount() >= 5; }));
    std::lock_guard<std::mutex> l(stack->m);
    for (size_t i = 0; i < stack->blocks.size(); ++i) {
        EXPECT_EQ(stack->renderResults[i], 0);
        EXPECT_EQ(stack->stamps[i].sampleTime, double(i * 480));
        EXPECT_EQ(stack->stamps[i].flags, AudioTimeStamp::sampleTimeValid);
        for (auto s : stack->blocks[i]) ASSERT_EQ(s, 0);
    }
    EXPECT_GE(device->counters().underruns, 5);
}

// The recording clock ticks at user-interactive priority (nice -10) where the process may raise a thread.
TEST_F(DeviceFixture, TheRecordingClockIsUserInteractive) {
    const bool allowed = ::Testing::processMayRaiseThreads();
    const int base = ::Testing::niceOfThisThread();
    ASSERT_TRUE(waitFor([&] { return stack->blockCount() >= 2; }));
    if (!allowed) {
        EXPECT_EQ(stack->clockNice.load(), base) << "refused: the clock keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(stack->clockNice.load(), std::min(base, -10));
}

TEST_F(DeviceFixture, AdmissionLimits) {
    auto resume = device->pauseConversions();
    double phase = 0;
    Format f{48000, 2, SampleType::int16, true};
    double now = Platform::uptimeSeconds();
    device->appendCapturedAudio(tone(f, 4801, now, phase)); // ignored, not counted
    device->appendCapturedAudio(tone(f, 0, now, phase));
    EXPECT_EQ(device->counters().queuedConversions, 0);
    EXPECT_EQ(device->counters().rejectedFrames, 0);
    device->appendCapturedAudio(tone(f, 4800, now, phase));
    device->appendCapturedAudio(tone(f, 10, now, phase)); // over 4800 frames in flight
    EXPECT_EQ(device->counters().rejectedFrames, 10);
    resume();
    device->drainConversions();
    EXPECT_EQ(device->counters().convertedFrames, 4800);

    resume = device->pauseConversions();
    for (int i = 0; i < 4; ++i) device->appendCapturedAudio(tone(f, 10, now, phase));
    device->appendCapturedAudio(tone(f, 10, now, phase)); // a fifth buffer
    EXPECT_EQ(device->counters().queuedConversions, 4);
    EXPECT_EQ(device->counters().rejectedFrames, 20);
    resume();
    device->drainConversions();
    EXPECT_EQ(device->counters().queuedConversions, 0);
}

TEST_F(DeviceFixture, ConvertsOtherFormatsAndDropsUnsupportedOnes) {
    struct Case { Format format; bool converted; };
    for (Case c : {Case{{44100, 2, SampleType::float32, true}, true}, Case{{48000, 1, SampleType::int16, true}, true},
                   Case{{96000, 2, SampleType::float32, false}, true}, Case{{7000, 2, SampleType::float32, true}, false},
                   Case{{48000, 9, SampleType::int16, true}, false}}) {
        device->stopRecording();
        device->startRecording();
        double phase = 0;
        int n = int(c.format.sampleRate / 100);
        device->appendCapturedAudio(tone(c.format, std::min(n, 4800), Platform::uptimeSeconds(), phase));
        device->drainConversions();
        int converted = device->counters().convertedFrames;
        if (c.converted) EXPECT_NEAR(converted, 480, 2) << c.format.sampleRate << "/" << c.format.channels;
        else EXPECT_EQ(converted, 0) << c.format.sampleRate << "/" << c.format.channels;
    }
}

TEST_F(DeviceFixture, CapturedToneReachesTheStackWithCaptureTimes) {
    Format f{44100, 2, SampleType::float32, true};
    double phase = 0;
    double t = Platform::uptimeSeconds();
    // 150 ms of audio in 10 ms buffers, then let the clock read it.
    for (int i = 0; i < 15; ++i) {
        device->appendCapturedAudio(tone(f, 441, t, phase));
        device->drainConversions();
        t += 0.01;
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(stack->m);
        for (auto& b : stack->blocks)
            for (auto s : b) if (std::abs(s) > 10000) return true;
        return false;
    }));
    std::lock_guard<std::mutex> l(stack->m);
    bool timed = false;
    for (auto& s : stack->stamps) timed = timed || (s.flags & AudioTimeStamp::hostTimeValid);
    EXPECT_TRUE(timed);
    EXPECT_GE(stack->parameterChanges, 2); // the anchor reported a new input latency
    EXPECT_LE(device->inputLatency(), 0.2);
}

// A capture time two minutes from the host clock is not trusted: the audio
// plays at once as untimed, and no block claims a capture time.
TEST_F(DeviceFixture, FarPresentationTimeIsQueuedUntimed) {
    Format f{48000, 2, SampleType::int16, true};
    double phase = 0;
    for (int i = 0; i < 10; ++i) {
        device->appendCapturedAudio(tone(f, 480, Platform::uptimeSeconds() + 120, phase));
        device->drainConversions();
    }
    EXPECT_EQ(device->counters().convertedFrames, 4800);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(stack->m);
        for (auto& b : stack->blocks)
            for (auto s : b) if (std::abs(s) > 10000) return true;
        return false;
    })) << "timed 120 s ahead it would still be waiting";
    std::lock_guard<std::mutex> l(stack->m);
    for (auto& s : stack->stamps) EXPECT_FALSE(s.flags & AudioTimeStamp::hostTimeValid);
}

TEST_F(DeviceFixture, StopThenStartDiscardsConversionsInFlight) {
    Format f{48000, 2, SampleType::int16, true};
    double phase = 0;
    auto resume = device->pauseConversions();
    device->appendCapturedAudio(tone(f, 480, Platform::uptimeSeconds(), phase));
    device->stopRecording();
    device->startRecording();
    resume();
    device->drainConversions();
    auto c = device->counters();
    EXPECT_EQ(c.convertedFrames, 0);
    EXPECT_EQ(c.queuedFrames, 0);
    EXPECT_EQ(c.queuedConversions, 0);
}

TEST_F(DeviceFixture, RenderRefusesOtherSizesAndPlayoutOnlyDrains) {
    struct OddStack : RecordingStack {
        int deliverRecordedData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t, const AudioBufferList* in, void* ctx,
                                const AudioRenderBlock& render) override {
            return RecordingStack::deliverRecordedData(flags, time, bus, 441, in, ctx, render);
        }
    };
    auto odd = std::make_shared<OddStack>();
    device->terminateDevice();
    device->initializeWithDelegate(odd);
    device->startRecording();
    ASSERT_TRUE(waitFor([&] { return odd->blockCount() >= 2; }));
    {
        std::lock_guard<std::mutex> l(odd->m);
        EXPECT_EQ(odd->renderResults[0], audioParameterError);
    }
    device->initializePlayout();
    ASSERT_TRUE(device->startPlayout());
    EXPECT_TRUE(device->isPlaying());
    EXPECT_TRUE(waitFor([&] { std::lock_guard<std::mutex> l(odd->m); return odd->pulls >= 3; }));
    device->stopPlayout();
    EXPECT_FALSE(device->isPlaying());
}

TEST(ScreenAudioDevice, IgnoresAudioWhileNotRecording) {
    auto device = ScreenAudioDevice::create();
    double phase = 0;
    device->appendCapturedAudio(tone({48000, 2, SampleType::int16, true}, 480, 1, phase));
    device->drainConversions();
    EXPECT_EQ(device->counters().rejectedFrames, 0);
    EXPECT_EQ(device->counters().convertedFrames, 0);
    EXPECT_EQ(ScreenAudioDevice::shared(), ScreenAudioDevice::shared());
}
