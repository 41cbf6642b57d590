#include "WindowsRemoteClient/Session/MacRemotePlaybackAudioDevice.h"

#include "Platform/Core/RunLoop.h"
#include "testing/PulseServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

using namespace WindowsRemoteClient;
using Kaldrevian::AudioRenderBlock;

namespace {

template <class P> bool waitFor(P pred, int ms = 5000) {
    for (int i = 0; i < ms / 10 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

// Goertzel energy of one frequency in the left channel, per sample.
double goertzel(const std::vector<std::int16_t>& interleaved, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / 48000);
    double s1 = 0, s2 = 0;
    const std::size_t n = interleaved.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = double(interleaved[i * 2]) / 32768 + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return n ? (s1 * s1 + s2 * s2 - k * s1 * s2) / double(n) : 0;
}

// Records a sink's monitor.
struct Monitor {
    std::mutex m;
    std::vector<std::int16_t> samples;
    Platform::Audio::CaptureStream stream;
    Monitor(const std::string& address, const std::string& monitor)
        : stream({{address}, monitor, 480}, [this](const std::int16_t* s, int n, double) {
              std::lock_guard l(m);
              samples.insert(samples.end(), s, s + std::size_t(n) * 2);
          }, {}) {
        stream.start();
    }
    void clear() {
        std::lock_guard l(m);
        samples.clear();
    }
    // 440 Hz stands well above a neighbour frequency over at least 0.2 s.
    bool hearsTone() {
        std::lock_guard l(m);
        if (samples.size() < 9600 * 2) return false;
        std::vector<std::int16_t> tail(samples.end() - 9600 * 2, samples.end());
        return goertzel(tail, 440) > 100 * (goertzel(tail, 1250) + 1e-9);
    }
};

// What a PC's received track does: 10 ms blocks of a 440 Hz tone into the ring.
struct ToneFeeder {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit ToneFeeder(RemotePlaybackRing& ring)
        : thread([this, &ring] {
              double phase = 0;
              std::int16_t block[480 * 2];
              // Bounded: 30 s at most.
              for (int b = 0; b < 3000 && !stop; ++b) {
                  for (int i = 0; i < 480; ++i) {
                      block[i * 2] = block[i * 2 + 1] = std::int16_t(std::sin(phase) * 12000);
                      phase += 2 * M_PI * 440 / 48000;
                  }
                  ring.push(block, 480);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~ToneFeeder() {
        stop = true;
        thread.join();
    }
};

struct Pulled {
    std::uint32_t frames;
    double sampleTime;
};

struct Planar {
    std::vector<float> left, right;
    AudioBufferList list;
    explicit Planar(std::uint32_t frames) : left(frames, 7.f), right(frames, 7.f) {
        list.numberBuffers = 2;
        list.buffers[0] = {1, frames * 4, left.data()};
        list.buffers[1] = {1, frames * 4, right.data()};
    }
};

} // namespace

TEST(WindowsMacPlaybackDevice, TheRenderContract) {
    // 10,000 frames: three pulls of 4,096, 4,096 and 1,808, stamps moved by 0, 4,096, 8,192.
    std::vector<Pulled> calls;
    std::vector<std::uint32_t> flags;
    AudioRenderBlock pull = [&](std::uint32_t& f, const AudioTimeStamp& t, int bus, std::uint32_t frames, AudioBufferList& l) {
        EXPECT_EQ(bus, 0);
        EXPECT_EQ(f, 0u);
        const std::size_t n = calls.size();
        calls.push_back({frames, t.sampleTime});
        auto* s = static_cast<std::int16_t*>(l.buffers[0].data);
        for (std::uint32_t i = 0; i < frames; ++i) s[i * 2] = s[i * 2 + 1] = 16384; // 0.5
        if (n < flags.size()) f = flags[n];
        return 0;
    };
    MacRemoteAudioPCMRenderer renderer(pull);
    {
        Planar out(10000);
        AudioTimeStamp t{100, 0, AudioTimeStamp::sampleTimeValid};
        bool silence = true;
        ASSERT_EQ(renderer.render(silence, t, 10000, out.list), 0);
        ASSERT_EQ(calls.size(), 3u);
        const Pulled want[] = {{4096, 100}, {4096, 4196}, {1808, 8292}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[std::size_t(i)].frames, want[i].frames) << i;
            EXPECT_DOUBLE_EQ(calls[std::size_t(i)].sampleTime, want[i].sampleTime) << i;
        }
        EXPECT_FALSE(silence);
        EXPECT_FLOAT_EQ(out.left[9999], 0.5f);
    }
    {
        // The pull says silence (flag 16): from the last sample 0.5 down to 0 over 96 frames.
        calls.clear();
        flags = {16};
        Planar out(200);
        bool silence = true;
        ASSERT_EQ(renderer.render(silence, {}, 200, out.list), 0);
        EXPECT_FLOAT_EQ(out.left[0], 0.5f);
        EXPECT_FLOAT_EQ(out.left[48], 0.5f * 48 / 96);
        EXPECT_GT(out.right[95], 0.f);
        EXPECT_FLOAT_EQ(out.left[96], 0.f);
        EXPECT_FLOAT_EQ(out.right[199], 0.f);
        EXPECT_FALSE(silence); // the fade itself is sound
    }
    // Other layouts: -50 and silence.
    std::vector<float> a(64, 7.f), b(64, 7.f);
    struct Layout {
        const char* name;
        AudioBufferList list;
    };
    AudioBufferList one;
    one.numberBuffers = 1;
    one.buffers[0] = {1, 256, a.data()};
    AudioBufferList twoByTwo;
    twoByTwo.numberBuffers = 2;
    twoByTwo.buffers[0] = {2, 256, a.data()};
    twoByTwo.buffers[1] = {2, 256, b.data()};
    AudioBufferList small;
    small.numberBuffers = 2;
    small.buffers[0] = {1, 252, a.data()};
    small.buffers[1] = {1, 256, b.data()};
    for (auto& layout : {Layout{"one buffer", one}, Layout{"two buffers of two channels", twoByTwo},
                         Layout{"less than frames x 4 bytes", small}}) {
        std::fill(a.begin(), a.end(), 7.f);
        auto list = layout.list;
        bool silence = false;
        EXPECT_EQ(renderer.render(silence, {}, 64, list), -50) << layout.name;
        EXPECT_TRUE(silence) << layout.name;
        EXPECT_FLOAT_EQ(a[0], 0.f) << layout.name;
    }
}

TEST(WindowsMacPlaybackDevice, TheRingAndThePull) {
    WindowsPlayoutStack stack;
    std::vector<std::int16_t> out(100 * 2, 5);
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = {2, 400, out.data()};
    std::uint32_t flags = 0;
    EXPECT_EQ(stack.getPlayoutData(flags, {}, 0, 100, list), 0);
    EXPECT_EQ(flags, 16u) << "nothing queued is silence";
    EXPECT_EQ(out[0], 0);

    std::vector<std::int16_t> in(60 * 2);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::int16_t(i + 1);
    stack.ring.push(in.data(), 60);
    flags = 0;
    EXPECT_EQ(stack.getPlayoutData(flags, {}, 0, 100, list), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[119], 120);
    EXPECT_EQ(out[120], 0) << "the rest of a short pull is zero";

    // More than 120 ms queued: only the newest 60 ms stay.
    std::vector<std::int16_t> second(48000 * 2, 3);
    stack.ring.push(second.data(), 48000);
    EXPECT_EQ(stack.ring.queuedFrames(), 24000u) << "500 ms at most";
    EXPECT_EQ(stack.getPlayoutData(flags, {}, 0, 100, list), 0);
    EXPECT_EQ(stack.ring.queuedFrames(), 2880u - 100u);
    stack.ring.clear();
    EXPECT_EQ(stack.ring.queuedFrames(), 0u);

    list.buffers[0].numberChannels = 1;
    EXPECT_EQ(stack.getPlayoutData(flags, {}, 0, 100, list), -50);
}

TEST(WindowsMacPlaybackDevice, DisabledPlayoutStartsNothingUntilEnabledAndDisablingNeverWaits) {
    Testing::PulseServer server;
    ZORVIK_REQUIRE_PULSE(server);
    Platform::LogCapture logs;
    auto device = MacRemotePlaybackAudioDevice::create({{server.address()}, 0.02, true});
    auto stack = std::make_shared<WindowsPlayoutStack>();
    ASSERT_TRUE(device->initializeWithDelegate(stack));
    ASSERT_TRUE(device->initializePlayout());
    Monitor monitor(server.address(), "zorvik_test.monitor");
    ToneFeeder feeder(stack->ring);

    EXPECT_TRUE(device->startPlayout());
    EXPECT_TRUE(device->isPlaying());
    EXPECT_EQ(device->engineIdentity(), 0u) << "disabled: nothing started";
    EXPECT_FALSE(device->playbackReady());

    int completions = 0;
    device->setEnabled(true, false, [&](const std::optional<std::string>&) { ++completions; });
    EXPECT_TRUE(device->enabled());
    ASSERT_TRUE(waitFor([&] { return device->playbackReady(); }));
    EXPECT_NE(device->engineIdentity(), 0u);
    EXPECT_TRUE(logs.contains("output_started"));
    monitor.clear();
    EXPECT_TRUE(waitFor([&] { return monitor.hearsTone(); })) << "the 440 Hz tone reaches the sink";

    // Hold the audio thread: disabling must return all the same.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    stack->dispatchAsync([&] {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    });
    bool completedOnMain = false;
    device->setEnabled(false, false, [&](const std::optional<std::string>& error) {
        EXPECT_FALSE(error);
        completedOnMain = Platform::MainActor::isCurrent();
        ++completions;
    });
    const auto flags = device->flags();
    EXPECT_FALSE(flags.enabled);
    EXPECT_FALSE(flags.playbackReady) << "false before the call returns";
    EXPECT_NE(device->engineIdentity(), 0u) << "the stream is still up";
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return completions == 1; }, Platform::seconds(5)));
    EXPECT_TRUE(completedOnMain);
    EXPECT_EQ(device->engineIdentity(), 0u);
    EXPECT_TRUE(device->isPlaying()) << "the stack still plays; only the device is off";

    // Stopping playout and playing again while enabled starts at once.
    device->setEnabled(true, false, {});
    ASSERT_TRUE(waitFor([&] { return device->playbackReady(); }));
    EXPECT_TRUE(device->stopPlayout());
    EXPECT_FALSE(device->playbackReady());
    EXPECT_TRUE(device->startPlayout());
    EXPECT_TRUE(device->playbackReady());
    device->terminateDevice();
    EXPECT_FALSE(device->playbackReady());
}

TEST(WindowsMacPlaybackDevice, BeforeADelegateAndAFailedStart) {
    Platform::LogCapture logs;
    auto device = MacRemotePlaybackAudioDevice::create({{"unix:/nonexistent/zorvik-socket"}, 0.02, true});
    EXPECT_FALSE(device->enabled());
    EXPECT_EQ(device->deviceOutputSampleRate(), 48000);
    EXPECT_EQ(device->outputNumberOfChannels(), 2);
    EXPECT_DOUBLE_EQ(device->inputIOBufferDuration(), 0.01);
    EXPECT_DOUBLE_EQ(device->outputLatency(), 0.001);
    EXPECT_FALSE(device->initializeRecording());
    EXPECT_TRUE(device->stopRecording());

    bool called = false;
    device->setEnabled(true, false, [&](const std::optional<std::string>&) { called = true; });
    EXPECT_TRUE(device->enabled()) << "recorded";
    auto stack = std::make_shared<WindowsPlayoutStack>();
    device->initializeWithDelegate(stack);
    stack->dispatchSync([] {});
    EXPECT_FALSE(called) << "without a delegate the completion is never called";

    // Enabled: startPlayout tries the engine, which cannot start.
    device->initializePlayout();
    EXPECT_FALSE(device->startPlayout());
    EXPECT_FALSE(device->isPlaying());
    EXPECT_TRUE(logs.contains("output_start_failed"));

    // Disabled, playout answers true; enabling then fails through the completion.
    device->setEnabled(false, false, {});
    stack->dispatchSync([] {});
    EXPECT_TRUE(device->startPlayout());
    std::optional<std::string> error;
    std::atomic<bool> done{false};
    device->setEnabled(true, false, [&](const std::optional<std::string>& e) {
        error = e;
        done = true;
    });
    stack->dispatchSync([] {});
    ASSERT_TRUE(done);
    EXPECT_EQ(error, std::optional<std::string>("Mac 소리 출력을 시작하지 못했어요."));
    EXPECT_FALSE(device->playbackReady());
    device->terminateDevice();
}

TEST(WindowsMacPlaybackDevice, OnlyTheCurrentStreamsOutputChangeRestartsIt) {
    Testing::PulseServer server({{"speakers", {}}, {"headphones", {}}});
    ZORVIK_REQUIRE_PULSE(server);
    auto control = Platform::Audio::Connection::open({server.address()});
    ASSERT_TRUE(control->setDefaultSink("speakers"));
    auto device = MacRemotePlaybackAudioDevice::create({{server.address()}, 0.02, true});
    auto stack = std::make_shared<WindowsPlayoutStack>();
    device->initializeWithDelegate(stack);
    device->initializePlayout();
    device->setEnabled(true, false, {});
    ASSERT_TRUE(device->startPlayout());
    const auto first = device->engineIdentity();
    ASSERT_NE(first, 0u);

    // A sink event of the other output: the stream stays.
    ASSERT_TRUE(control->setSinkMute("headphones", true));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the event's delivery
    stack->dispatchSync([] {});
    stack->dispatchSync([] {}); // and any restart it queued
    EXPECT_EQ(device->engineIdentity(), first);
    // A change reported for an engine that is gone is ignored.
    device->engineConfigurationChanged(first + 100);
    stack->dispatchSync([] {});
    EXPECT_EQ(device->engineIdentity(), first);

    // This stream's output moves: a new stream on the new default.
    ASSERT_TRUE(control->setDefaultSink("headphones"));
    EXPECT_TRUE(waitFor([&] { return device->engineIdentity() != first && device->playbackReady(); }));
    EXPECT_TRUE(device->isPlaying());

    // Disabled, a change of the current stream starts nothing.
    device->setEnabled(false, false, {});
    stack->dispatchSync([] {});
    device->engineConfigurationChanged(device->engineIdentity());
    stack->dispatchSync([] {});
    EXPECT_EQ(device->engineIdentity(), 0u);
    device->terminateDevice();
}
