// The host-role device and its ring under the Windows client's names: the
// figures of the Windows client's contract, checked on the real device.
#include "WindowsRemoteClient/Session/ScreenAudioDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Stands in for the WebRTC stack's side of the device seam (webrtcbin has no
// pluggable audio device): an audio thread that takes every recorded block.
struct BlockCounter : Kaldrevian::AudioDeviceDelegate {
    Platform::DispatchQueue audioThread{"test.windows.audio"};
    std::mutex m;
    std::vector<std::uint32_t> frames;

    int deliverRecordedData(std::uint32_t& flags, const Kaldrevian::AudioTimeStamp& time, int bus, std::uint32_t n,
                            const Kaldrevian::AudioBufferList*, void*, const Kaldrevian::AudioRenderBlock& render) override {
        std::vector<std::int16_t> out(std::size_t(n) * 2);
        Kaldrevian::AudioBufferList list;
        list.numberBuffers = 1;
        list.buffers[0] = {2, n * 4, out.data()};
        render(flags, time, bus, n, list);
        std::lock_guard<std::mutex> l(m);
        frames.push_back(n);
        return 0;
    }
    int getPlayoutData(std::uint32_t&, const Kaldrevian::AudioTimeStamp&, int, std::uint32_t, Kaldrevian::AudioBufferList&) override {
        return 0;
    }
    void dispatchAsync(std::function<void()> work) override { audioThread.async(std::move(work)); }
    void dispatchSync(const std::function<void()>& work) override { audioThread.sync(work); }
    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return frames.size();
    }
};

bool pollUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

TEST(WindowsScreenAudioDevice, TheContractsFigures) {
    WindowsRemoteClient::ScreenAudioPCMQueue queue;
    EXPECT_EQ(queue.capacity, 5'760);
    EXPECT_EQ(queue.prefill, 1'920);
    EXPECT_TRUE(queue.priming);
    EXPECT_FALSE(queue.usesCaptureClock);
    EXPECT_EQ(WindowsRemoteClient::ScreenAudioDevice::blockFrames, 480);
    auto device = WindowsRemoteClient::ScreenAudioDevice::create();
    EXPECT_EQ(device->deviceInputSampleRate(), 48'000);
    EXPECT_EQ(device->deviceOutputSampleRate(), 48'000);
    EXPECT_EQ(device->inputIOBufferDuration(), 0.01);
    EXPECT_EQ(device->outputIOBufferDuration(), 0.01);
    EXPECT_EQ(device->inputNumberOfChannels(), 2);
    EXPECT_EQ(device->outputNumberOfChannels(), 2);
    EXPECT_EQ(device->outputLatency(), 0);
}

TEST(WindowsScreenAudioDevice, PrimesUntilThePrefill) {
    WindowsRemoteClient::ScreenAudioPCMQueue queue;
    std::vector<std::int16_t> in(1'920 * 2, 1000), out(480 * 2);
    queue.append(in.data(), 1'919, 0, true);
    EXPECT_FALSE(queue.read(out.data(), 480, 0));
    queue.append(in.data(), 1, 0, true);
    EXPECT_TRUE(queue.read(out.data(), 480, 0));
    EXPECT_EQ(out[0], 1000);
}

TEST(WindowsScreenAudioDevice, RecordsIn480FrameTicksAndAStopEndsThem) {
    auto device = WindowsRemoteClient::ScreenAudioDevice::create();
    auto stack = std::make_shared<BlockCounter>();
    ASSERT_TRUE(device->initializeWithDelegate(stack));
    ASSERT_TRUE(device->initializeRecording());
    ASSERT_TRUE(device->startRecording());
    ASSERT_TRUE(pollUntil([&] { return stack->count() >= 3; }));
    ASSERT_TRUE(device->stopRecording());
    // A block already past the generation check when the stop came may still
    // be on the audio thread: wait for that thread to run dry (the stop joined
    // the clock, so nothing new is queued), then nothing more may come.
    stack->dispatchSync([] {});
    const std::size_t stopped = stack->count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stack->count(), stopped);
    std::lock_guard<std::mutex> l(stack->m);
    for (auto n : stack->frames) EXPECT_EQ(n, 480u);
    device->terminateDevice();
}

} // namespace
