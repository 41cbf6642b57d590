/*
 * Checks the renderer, the timing calculation and the whole playback device. The renderer tests
 * need no sound server: a scripted pull feeds known samples and records what it was asked for. The
 * device tests join a fake delegate, which has its own audio queue and a tone source, to a test
 * PulseAudio server or to an address that can't be reached. Sound is judged by recording a sink's
 * monitor. Engine identities show whether a stream was kept or rebuilt, and the delegate's
 * counters show which notifications it got.
 */
#include "Kaldrevian/Peer/MacRemotePlaybackAudioDevice.h"
#include "Platform/Core/DispatchQueue.h"
#include "testing/PulseServer.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace Kaldrevian;

namespace {
// What one pull asked for, kept so that chunk sizes and moved time stamps can be checked
// afterwards.
struct Pull {
    std::uint32_t frames;
    AudioTimeStamp time;
};

// The pull side of the renderer, scripted per call: a status and a sample
// value per chunk (every frame left = value, right = -value).
struct ScriptedPull {
    std::vector<Pull> calls;
    std::vector<int> statuses;      // per call; 0 when missing
    std::vector<std::uint32_t> flags;
    std::int16_t value = 16384;      // 0.5
    bool breakList = false;          // answers with a list of another shape
    // The block captures this, so the script has to outlive the renderer that uses it and stay
    // where it is; the tests declare it first.
    AudioRenderBlock block() {
        return [this](std::uint32_t& f, const AudioTimeStamp& t, int bus, std::uint32_t frames, AudioBufferList& list) {
            EXPECT_EQ(bus, 0);
            EXPECT_EQ(f, 0u);
            // Taken before the push, so it is the index of this call in statuses and flags.
            size_t n = calls.size();
            calls.push_back({frames, t});
            // Samples are written even when the call will report failure, so silence in the output
            // shows that the renderer ignored them.
            auto* s = static_cast<std::int16_t*>(list.buffers[0].data);
            for (std::uint32_t i = 0; i < frames; ++i) {
                s[i * 2] = value;
                s[i * 2 + 1] = std::int16_t(-value);
            }
            if (n < flags.size()) f = flags[n];
            // One stereo frame short while the status stays 0, so the size is the one sign that
            // the list was changed.
            if (breakList) list.buffers[0].dataByteSize -= 4;
            return n < statuses.size() ? statuses[n] : 0;
        };
    }
};

struct Planar {
    std::vector<float> left, right;
    AudioBufferList list;
    // Filled with 7, a value outside the audio range, so a frame the renderer left alone would
    // show. The list points into this object's vectors, and a copy's list would still refer to the
    // original.
    explicit Planar(std::uint32_t frames) : left(frames, 7.f), right(frames, 7.f) {
        list.numberBuffers = 2;
        list.buffers[0] = {1, frames * 4, left.data()};
        list.buffers[1] = {1, frames * 4, right.data()};
    }
};
} // namespace

// 5000 frames don't fit one chunk of 4096, so the second pull must ask for the remaining 904 with
// its stamp moved on by 4096 frames.
TEST(MacRemoteAudioPCMRenderer, PullsInChunksWithMovedTimeStamps) {
    ScriptedPull pull;
    MacRemoteAudioPCMRenderer renderer(pull.block());
    Planar out(5000);
    AudioTimeStamp t{1000, 5'000'000'000ull, AudioTimeStamp::sampleTimeValid | AudioTimeStamp::hostTimeValid};
    bool silence = true;
    ASSERT_EQ(renderer.render(silence, t, 5000, out.list), 0);
    ASSERT_EQ(pull.calls.size(), 2u);
    EXPECT_EQ(pull.calls[0].frames, 4096u);
    EXPECT_EQ(pull.calls[1].frames, 904u);
    EXPECT_EQ(pull.calls[0].time.sampleTime, 1000);
    EXPECT_EQ(pull.calls[1].time.sampleTime, 1000 + 4096);
    EXPECT_EQ(pull.calls[1].time.hostTime, 5'000'000'000ull + 85'333'333ull); // 4096 frames at 48 kHz
    EXPECT_FALSE(silence);
    EXPECT_FLOAT_EQ(out.left[0], 0.5f);
    // The last frame comes from the second chunk, so this also shows that the chunk was written at
    // its offset.
    EXPECT_FLOAT_EQ(out.right[4999], -0.5f);

    // Only the valid parts of a time stamp move.
    pull.calls.clear();
    // The host time is set but not marked valid, so it has to reach the second pull as 77.
    AudioTimeStamp sampleOnly{10, 77, AudioTimeStamp::sampleTimeValid};
    renderer.render(silence, sampleOnly, 5000, out.list);
    EXPECT_EQ(pull.calls[1].time.sampleTime, 10 + 4096);
    EXPECT_EQ(pull.calls[1].time.hostTime, 77u);
}

// Each layout breaks one rule of render(): the number of buffers, the channels per buffer, the
// byte size or the data pointer. All must be refused before anything is pulled.
TEST(MacRemoteAudioPCMRenderer, RefusesOtherOutputLayoutsWithSilence) {
    ScriptedPull pull;
    MacRemoteAudioPCMRenderer renderer(pull.block());
    // 960 floats serve as one interleaved buffer of 480 frames or as two separate halves of 480
    // values.
    std::vector<float> interleaved(960, 3.f), small(100, 3.f);
    struct Case { const char* name; AudioBufferList list; };
    AudioBufferList one;
    one.numberBuffers = 1;
    one.buffers[0] = {2, 960 * 4, interleaved.data()};
    AudioBufferList stereoBuffers;
    stereoBuffers.numberBuffers = 2;
    stereoBuffers.buffers[0] = {2, 480 * 4, interleaved.data()};
    stereoBuffers.buffers[1] = {2, 480 * 4, interleaved.data() + 480};
    AudioBufferList shortBuffer;
    shortBuffer.numberBuffers = 2;
    // Room for 100 floats where the call asks for 480, so 400 bytes stand against the 1920 needed.
    shortBuffer.buffers[0] = {1, 100 * 4, small.data()};
    shortBuffer.buffers[1] = {1, 480 * 4, interleaved.data()};
    AudioBufferList noData;
    noData.numberBuffers = 2;
    // The null buffer comes first, so the test also shows that the one after it is still cleared.
    noData.buffers[0] = {1, 480 * 4, nullptr};
    noData.buffers[1] = {1, 480 * 4, interleaved.data()};
    for (Case c : {Case{"one interleaved buffer", one}, Case{"two-channel buffers", stereoBuffers}, Case{"short buffer", shortBuffer},
                   Case{"no data", noData}}) {
        // The cases share this memory and the previous call has zeroed it, so it is filled again
        // to make the clearing visible.
        std::fill(interleaved.begin(), interleaved.end(), 3.f);
        std::fill(small.begin(), small.end(), 3.f);
        bool silence = false;
        EXPECT_EQ(renderer.render(silence, {}, 480, c.list), audioParameterError) << c.name;
        EXPECT_TRUE(silence) << c.name;
        for (std::uint32_t b = 0; b < c.list.numberBuffers; ++b) { // every given buffer left as silence
            // Null for the missing buffer, which the loop condition then skips.
            auto* v = static_cast<const float*>(c.list.buffers[b].data);
            for (std::uint32_t i = 0; v && i < c.list.buffers[b].dataByteSize / 4; ++i) ASSERT_EQ(v[i], 0.f) << c.name;
        }
    }
    // No case got as far as the pull, so a refused call takes no audio from the source.
    EXPECT_TRUE(pull.calls.empty());
}

TEST(MacRemoteAudioPCMRenderer, FailedOrSilentChunksFadeOutAndBackIn) {
    // Each case: the second of three 480-frame chunks is not real audio.
    struct Case { const char* name; int status; std::uint32_t flags; bool breakList; };
    for (Case c : {Case{"error status", -1, 0, false}, Case{"silence flag", 0, audioRenderOutputIsSilence, false},
                   Case{"list changed", 0, 0, true}}) {
        ScriptedPull pull;
        // A 480-frame render needs a single pull, so the entries line up with the first, second
        // and third render.
        pull.statuses = {0, c.status, 0};
        pull.flags = {0, c.flags, 0};
        MacRemoteAudioPCMRenderer renderer(pull.block());
        bool silence = true;
        Planar first(480), second(480), third(480);
        renderer.render(silence, {}, 480, first.list);
        // The list can't be scripted per call, so the switch is set around the second render
        // alone.
        pull.breakList = c.breakList;
        renderer.render(silence, {}, 480, second.list);
        EXPECT_FALSE(silence) << c.name; // the fade itself is sound
        pull.breakList = false;
        renderer.render(silence, {}, 480, third.list);
        // Out: from the last sample (0.5) to zero over 96 frames, then zero.
        EXPECT_NEAR(second.left[0], 0.5f, 1e-6) << c.name;
        // Halfway through the fade: 48 of 96 frames leave half of 0.5, which is 0.25, and the
        // right channel mirrors it.
        EXPECT_NEAR(second.left[48], 0.25f, 0.01) << c.name;
        EXPECT_NEAR(second.right[48], -0.25f, 0.01) << c.name;
        EXPECT_GT(second.left[95], 0.f) << c.name;
        // From here on the output must be exactly zero, although the script still wrote 16384 into
        // the refused chunk.
        EXPECT_EQ(second.left[96], 0.f) << c.name;
        EXPECT_EQ(second.left[479], 0.f) << c.name;
        // Back in: from zero to the signal over 96 frames.
        EXPECT_EQ(third.left[0], 0.f) << c.name;
        EXPECT_NEAR(third.left[48], 0.25f, 0.01) << c.name;
        EXPECT_FLOAT_EQ(third.left[96], 0.5f) << c.name;
        // The fade-in may never step down, which would be heard as a disturbance even if the
        // points checked above were right.
        for (int i = 1; i < 96; ++i) ASSERT_GE(third.left[size_t(i)], third.left[size_t(i - 1)]) << c.name;
    }
}

TEST(MacRemoteAudioPCMRenderer, SilenceFlagAndScale) {
    ScriptedPull pull;
    pull.value = 0;
    MacRemoteAudioPCMRenderer renderer(pull.block());
    Planar out(480);
    bool silence = false;
    renderer.render(silence, {}, 480, out.list);
    // The pull succeeded, so this result comes from the sample values and not from a status or
    // flag.
    EXPECT_TRUE(silence); // real audio of zeros is still silence
    pull.value = 32767;
    renderer.render(silence, {}, 480, out.list);
    EXPECT_FALSE(silence);
    // The full value is expected from the very first frame: the zeros before it were real audio,
    // so no fade is under way.
    EXPECT_FLOAT_EQ(out.left[0], 32767.f / 32768.f);
    // The right sample is -32767, not the lowest 16-bit value, so both channels have the same
    // size.
    EXPECT_FLOAT_EQ(out.right[0], -32767.f / 32768.f);
}

// Runs the calculation over normal, extreme and missing inputs. The expected values are given in
// seconds.
TEST(MacRemoteOutputTiming, Measurement) {
    struct Case {
        const char* name;
        double rate;
        std::optional<MacRemoteOutputDeviceProperties> device;
        double presentation;
        double io, total;
    };
    using P = MacRemoteOutputDeviceProperties;
    double nan = std::nan("");
    for (const Case& c : {
             // Without a device the buffer defaults to 10 ms, and that default is also the whole
             // total. In the tiny buffer case, 10 frames are about 0.2 ms, so the reported buffer
             // falls back to 10 ms while the total is raised to its 1 ms floor. A bad rate ignores
             // the device's frame counts altogether.
             Case{"no device", 48000, std::nullopt, 0, 0.01, 0.01},
             Case{"512/40/100 frames", 48000, P{512, 40, 100}, 0.002, 512 / 48000.0, 652 / 48000.0},
             Case{"presentation latency larger", 48000, P{512, 40, 100}, 0.05, 512 / 48000.0, 0.05},
             Case{"0.5 s buffer", 48000, P{24000, 0, 0}, 0, 0.01, 0.5},
             Case{"unreadable properties", 48000, P{}, 0, 0.01, 0.01},
             Case{"tiny buffer", 48000, P{10, std::nullopt, std::nullopt}, 0, 0.01, 0.001},
             Case{"bad rate", 0, P{512, 40, 100}, 0, 0.01, 0.01},
             Case{"not finite rate", nan, P{512, 40, 100}, 0, 0.01, 0.01},
         }) {
        auto t = measureOutputTiming(c.rate, c.device, c.presentation);
        EXPECT_NEAR(t.ioBufferDuration, c.io, 1e-9) << c.name;
        EXPECT_NEAR(t.totalLatency, c.total, 1e-9) << c.name;
        EXPECT_DOUBLE_EQ(t.presentationLatency, c.presentation) << c.name;
        EXPECT_DOUBLE_EQ(t.minimumLatency, 0.001) << c.name;
    }
    // The same figures in milliseconds: 512 / 48 is 10.67 and 652 / 48 is 13.58.
    auto t = measureOutputTiming(48000, P{512, 40, 100}, 0);
    EXPECT_NEAR(t.ioBufferDuration * 1000, 10.67, 0.01);
    EXPECT_NEAR(t.totalLatency * 1000, 13.58, 0.01);
}

namespace {
// Stands in for the WebRTC stack's playout side (webrtcbin has no pluggable
// audio device): an audio thread and a tone source, left at half scale and
// right at a quarter, so a swapped or mixed channel shows.
struct PlayoutStack : AudioDeviceDelegate {
    // Jobs the device queues run here, apart from the test's own thread, so the tests have to wait
    // for their effect.
    Platform::DispatchQueue audioThread{"test.playout"};
    // Atomic because the device's threads count while the test reads.
    std::atomic<int> interruptions{0}, parameterChanges{0}, pulls{0};
    double phase = 0; // render thread only
    int deliverRecordedData(std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t, const AudioBufferList*, void*,
                            const AudioRenderBlock&) override {
        // The device under test doesn't record, so this side just reports failure.
        return -1;
    }
    int getPlayoutData(std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t frames, AudioBufferList& list) override {
        ++pulls;
        auto* s = static_cast<std::int16_t*>(list.buffers[0].data);
        for (std::uint32_t i = 0; i < frames; ++i) {
            double v = std::sin(phase);
            // A 1 kHz tone at 48 kHz has 48 samples in a period. The phase carries over between
            // pulls, so chunk borders don't break the wave.
            phase += 2 * M_PI * 1000 / 48000;
            s[i * 2] = std::int16_t(v * 16384);
            s[i * 2 + 1] = std::int16_t(v * 8192);
        }
        return 0;
    }
    void dispatchAsync(std::function<void()> work) override { audioThread.async(std::move(work)); }
    void dispatchSync(const std::function<void()>& work) override { audioThread.sync(work); }
    void notifyAudioOutputParametersChange() override { ++parameterChanges; }
    void notifyAudioOutputInterrupted() override { ++interruptions; }
};

template <class P> bool waitFor(P pred, int ms = 5000) {
    // Polls every 10 ms and asks once more after the last sleep, so a condition met at the very
    // end still counts.
    for (int i = 0; i < ms / 10 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

// Records a sink's monitor: the peaks of each channel.
struct MonitorRecorder {
    std::mutex m;
    double peakLeft = 0, peakRight = 0;
    int frames = 0;
    // Declared last, so it is built after the mutex and counters its callback uses and destroyed
    // before them.
    Platform::Audio::CaptureStream stream;
    MonitorRecorder(const std::string& address, const std::string& monitor)
        : stream({{address}, monitor, 480}, [this](const std::int16_t* s, int n, double) {
              std::lock_guard<std::mutex> l(m);
              for (int i = 0; i < n; ++i) {
                  peakLeft = std::max(peakLeft, std::fabs(double(s[i * 2])));
                  peakRight = std::max(peakRight, std::fabs(double(s[i * 2 + 1])));
              }
              frames += n;
          }, {}) {
        stream.start();
    }
    // Forgets earlier sound, so that the next heard() needs new frames and new peaks.
    void clear() {
        std::lock_guard<std::mutex> l(m);
        peakLeft = peakRight = 0;
        frames = 0;
    }
    bool heard() {
        std::lock_guard<std::mutex> l(m);
        // The limits lie a little below the tone's peaks of 16384 and 8192. Swapped channels would
        // fail, since the left would reach just 8192.
        return frames > 4800 && peakLeft > 14000 && peakRight > 6000;
    }
};
} // namespace

// Covers the whole sequence when no server can be reached: setting up succeeds, starting fails and
// terminating still works.
TEST(MacRemotePlaybackAudioDevice, LifeCycleWithoutAServer) {
    Platform::LogCapture logs;
    auto device = MacRemotePlaybackAudioDevice::create({{"unix:/nonexistent/zorvik-socket"}, 0.02});
    EXPECT_EQ(device->deviceOutputSampleRate(), 48000);
    EXPECT_EQ(device->outputNumberOfChannels(), 2);
    // These are the defaults from before any start; a successful start replaces them with measured
    // values.
    EXPECT_DOUBLE_EQ(device->outputLatency(), 0.001);
    EXPECT_DOUBLE_EQ(device->outputIOBufferDuration(), 0.01);
    EXPECT_FALSE(device->startPlayout()); // no delegate yet
    EXPECT_FALSE(device->initializeRecording());
    EXPECT_FALSE(device->startRecording());
    EXPECT_TRUE(device->stopRecording());
    EXPECT_FALSE(device->isRecording());

    auto stack = std::make_shared<PlayoutStack>();
    EXPECT_TRUE(device->initializeWithDelegate(stack));
    EXPECT_TRUE(device->isInitialized());
    EXPECT_TRUE(device->initializePlayout());
    // Now there is a delegate, so this attempt gets as far as opening the stream and fails there.
    EXPECT_FALSE(device->startPlayout());
    EXPECT_FALSE(device->isPlaying());
    EXPECT_EQ(device->engineIdentity(), 0u);
    EXPECT_GE(stack->interruptions.load(), 2); // before the start and for the failure
    EXPECT_TRUE(logs.contains("output_start_failed"));
    EXPECT_TRUE(device->terminateDevice());
    EXPECT_FALSE(device->isInitialized());
    EXPECT_FALSE(device->isPlayoutInitialized());
}

TEST(MacRemotePlaybackAudioDevice, PlaysTheStacksAudioToTheSinkAndReportsItsTiming) {
    Testing::PulseServer server;
    ZORVIK_REQUIRE_PULSE(server);
    Platform::LogCapture logs;
    auto device = MacRemotePlaybackAudioDevice::create({{server.address()}, 0.02});
    auto stack = std::make_shared<PlayoutStack>();
    device->initializeWithDelegate(stack);
    device->initializePlayout();
    MonitorRecorder monitor(server.address(), "zorvik_test.monitor");
    ASSERT_TRUE(device->startPlayout());
    EXPECT_TRUE(device->isPlaying());
    EXPECT_EQ(device->outputName(), "zorvik_test");
    // This one comes from startPlayout(), which calls stopEngine() before it starts the engine,
    // even with nothing to stop.
    EXPECT_EQ(stack->interruptions.load(), 1);
    EXPECT_EQ(stack->parameterChanges.load(), 1);
    EXPECT_GE(device->outputLatency(), 0.001);
    EXPECT_GE(device->outputIOBufferDuration(), 0.001);
    EXPECT_LE(device->outputIOBufferDuration(), 0.2);
    EXPECT_TRUE(logs.contains("output_started"));

    auto engine = device->engineIdentity();
    EXPECT_TRUE(device->startPlayout()); // idempotent while running
    // The same identity shows that the second start returned early and didn't rebuild the stream.
    EXPECT_EQ(device->engineIdentity(), engine);

    EXPECT_TRUE(waitFor([&] { return monitor.heard(); }));
    {
        std::lock_guard<std::mutex> l(monitor.m);
        // Checks the level as well as the presence of sound, so a wrong scale or a mix of both
        // channels would show.
        EXPECT_NEAR(monitor.peakLeft, 16384, 1500);
        EXPECT_NEAR(monitor.peakRight, 8192, 1000);
    }
    EXPECT_TRUE(device->stopPlayout());
    EXPECT_FALSE(device->isPlaying());
    EXPECT_EQ(device->engineIdentity(), 0u);
    // Checked before terminateDevice(), which calls stopEngine() again and would add another.
    EXPECT_EQ(stack->interruptions.load(), 2);
    device->terminateDevice();
}

// Follows a change of default sink through the observer, the queued check and the rebuild, and
// then reports changes by hand for an old and a current engine.
TEST(MacRemotePlaybackAudioDevice, RestartsWhenTheDefaultSinkChanges) {
    Testing::PulseServer server({{"speakers", {}}, {"headphones", {}}});
    ZORVIK_REQUIRE_PULSE(server);
    auto control = Platform::Audio::Connection::open({server.address()});
    // Set before the device starts, so the first engine is known to play to the speakers.
    ASSERT_TRUE(control->setDefaultSink("speakers"));
    auto device = MacRemotePlaybackAudioDevice::create({{server.address()}, 0.02});
    auto stack = std::make_shared<PlayoutStack>();
    device->initializeWithDelegate(stack);
    device->initializePlayout();
    ASSERT_TRUE(device->startPlayout());
    ASSERT_EQ(device->outputName(), "speakers");
    auto first = device->engineIdentity();

    // Records the sink that isn't in use yet, so sound there can come just from the rebuilt
    // engine.
    MonitorRecorder monitor(server.address(), "headphones.monitor");
    ASSERT_TRUE(control->setDefaultSink("headphones"));
    EXPECT_TRUE(waitFor([&] { return device->outputName() == std::optional<std::string>("headphones"); }));
    EXPECT_NE(device->engineIdentity(), first);
    EXPECT_TRUE(device->isPlaying());
    // One interruption belongs to the first start and one to the rebuild; the parameter changes
    // below add up the same way.
    EXPECT_GE(stack->interruptions.load(), 2);
    EXPECT_GE(stack->parameterChanges.load(), 2);
    // Drops what was captured around the switch, so the wait that follows needs sound from the
    // engine now running.
    monitor.clear();
    EXPECT_TRUE(waitFor([&] { return monitor.heard(); }));

    // A change reported for an engine that is gone is ignored.
    auto current = device->engineIdentity();
    device->engineConfigurationChanged(first);
    stack->dispatchSync([] {}); // the job has run
    EXPECT_EQ(device->engineIdentity(), current);
    // One reported for the current engine rebuilds it.
    device->engineConfigurationChanged(current);
    // The rebuild happens inside the queued job, so the new identity is in place once this
    // returns.
    stack->dispatchSync([] {});
    EXPECT_NE(device->engineIdentity(), current);
    EXPECT_TRUE(device->isPlaying());
    device->terminateDevice();
}

// The ended stream leads through outputMayHaveChanged() and checkOutput() to restartIfCurrent(),
// whose new start fails because the server is gone.
TEST(MacRemotePlaybackAudioDevice, ServerLossStopsPlayingAfterAFailedRestart) {
    auto server = std::make_unique<Testing::PulseServer>();
    ZORVIK_REQUIRE_PULSE(*server);
    Platform::LogCapture logs;
    auto device = MacRemotePlaybackAudioDevice::create({{server->address()}, 0.02});
    auto stack = std::make_shared<PlayoutStack>();
    device->initializeWithDelegate(stack);
    ASSERT_TRUE(device->startPlayout());
    server->stop();
    EXPECT_TRUE(waitFor([&] { return !device->isPlaying(); }));
    // No further wait is needed: the failed restart has already dropped the engine and written its
    // log entry before isPlaying_ turns false.
    EXPECT_EQ(device->engineIdentity(), 0u);
    EXPECT_TRUE(logs.contains("output_start_failed"));
    device->terminateDevice();
}
