#include "Kaldrevian/Capture/SystemAudioCapture.h"
#include "Platform/Core/RunLoop.h"
#include "testing/PulseServer.h"
#include "testing/ThreadNice.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <vector>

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
    // A delivery already on the audio queue may run after the body: the peak lives with the handler.
    auto peak = std::make_shared<double>(0);
    auto inner = capture->onAudio;
    capture->onAudio = [this, inner, peak](std::shared_ptr<const Platform::Audio::SampleBuffer> b) {
        inner(b);
        std::lock_guard<std::mutex> l(m);
        auto* s = reinterpret_cast<const std::int16_t*>(b->data.data());
        for (int i = 0; i < b->frames * 2; ++i) *peak = std::max(*peak, std::fabs(double(s[i])));
    };
    runBlocking(capture->setAudioCapture(true));
    ASSERT_TRUE(capture->hasAudioStream());
    auto tone = playTone(server.address());
    auto heard = [&] { std::lock_guard<std::mutex> l(m); return *peak > 8000 && buffers > 20; };
    EXPECT_TRUE(Platform::MainActor::loop().runUntil(heard, Platform::seconds(5)));
    runBlocking(capture->setAudioCapture(false));
    EXPECT_FALSE(capture->hasAudioStream());
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(formatOk);
    EXPECT_LE(largest, 4800);
    EXPECT_GT(*peak, 8000); // about half scale
}

// Samples are delivered at user-interactive priority (nice -10) where the process may raise a thread.
TEST_F(AudioCaptureFixture, DeliversAtUserInteractivePriority) {
    const bool allowed = Testing::processMayRaiseThreads();
    const int base = Testing::niceOfThisThread();
    auto nice = std::make_shared<std::atomic<int>>(1000); // lives with the handler
    auto inner = capture->onAudio;
    capture->onAudio = [inner, nice](std::shared_ptr<const Platform::Audio::SampleBuffer> b) {
        inner(b);
        nice->store(Testing::niceOfThisThread());
    };
    runBlocking(capture->setAudioCapture(true));
    auto tone = playTone(server.address());
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return nice->load() != 1000; }, Platform::seconds(5)));
    runBlocking(capture->setAudioCapture(false));
    if (!allowed) {
        EXPECT_EQ(nice->load(), base) << "refused: the queue keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(nice->load(), std::min(base, -10));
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

// --- Switches that overlap, and teardown at any point ---------------------------------------------

namespace {
// The server's recording streams ("pactl list short source-outputs"); -1 when pactl cannot tell.
int recordingStreams(const std::string& address) {
    if (::access("/usr/bin/pactl", X_OK) != 0) return -1;
    const std::string command = "PULSE_SERVER='" + address + "' timeout 10 /usr/bin/pactl list short source-outputs 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n';
    return ::pclose(p) == 0 ? lines : -1;
}

// The server removes a stream a moment after its client let go: waits (bounded) for `expected`.
int recordingStreamsSettleAt(const std::string& address, int expected) {
    int n = recordingStreams(address);
    for (int i = 0; i < 50 && n >= 0 && n != expected; ++i) {
        ::usleep(100000);
        n = recordingStreams(address);
    }
    return n;
}

// Switches on, or off, and reports how it ended: 1 done, 2 cancelled, 3 an audio error.
Platform::Task<void> switchAudio(std::shared_ptr<SystemAudioCapture> c, bool on, std::atomic<int>* outcome) {
    try {
        co_await c->setAudioCapture(on);
        *outcome = 1;
    } catch (const Platform::CancellationError&) {
        *outcome = 2;
    } catch (const Platform::Audio::AudioError&) {
        *outcome = 3;
    }
}

bool settled(const std::vector<std::unique_ptr<std::atomic<int>>>& outcomes, double seconds = 20) {
    return Platform::MainActor::loop().runUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o->load() != 0; });
    }, Platform::seconds(seconds));
}
} // namespace

// Without a server every switch-on fails with the server's error, and the
// capture is torn down (by its last switch or its owner) without hanging.
TEST(SystemAudioCaptureWithoutServer, SwitchesFailAndTheCaptureGoes) {
    for (int round = 0; round < 10; ++round) {
        auto capture = SystemAudioCapture::create({"unix:/nonexistent/zorvik-socket"}, [] { return true; });
        std::weak_ptr<SystemAudioCapture> weak = capture;
        EXPECT_THROW(runBlocking(capture->setAudioCapture(true)), Platform::Audio::AudioError);
        EXPECT_FALSE(capture->hasAudioStream());
        runBlocking(capture->setAudioCapture(false));
        // Overlapping switches, the capture's owner gone at once.
        std::vector<std::unique_ptr<std::atomic<int>>> outcomes;
        for (int i = 0; i < 6; ++i) {
            outcomes.push_back(std::make_unique<std::atomic<int>>(0));
            Platform::spawn(switchAudio(capture, i % 2 == 0, outcomes.back().get()));
        }
        capture.reset();
        ASSERT_TRUE(settled(outcomes)) << "round " << round;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (i % 2) {
                EXPECT_EQ(outcomes[i]->load(), 1) << "switch-off " << i;
            } else {
                EXPECT_NE(outcomes[i]->load(), 1) << "switch-on " << i;
            }
        }
        EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return weak.expired(); }, Platform::seconds(5)));
    }
}

// Switch-ons and switch-offs started together, many times over: the last
// switch decides, and no recording stream is left behind on the server.
TEST_F(AudioCaptureFixture, OverlappingSwitchesEndWithTheLastOne) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<std::atomic<int>>> outcomes;
        for (int i = 0; i < 10; ++i) {
            outcomes.push_back(std::make_unique<std::atomic<int>>(0));
            Platform::spawn(switchAudio(capture, (i + round) % 2 == 0, outcomes.back().get()));
        }
        ASSERT_TRUE(settled(outcomes)) << "round " << round;
        for (auto& o : outcomes) EXPECT_NE(o->load(), 3) << "round " << round;
        const bool lastOn = (9 + round) % 2 == 0;
        EXPECT_EQ(capture->hasAudioStream(), lastOn) << "round " << round;
        const int streams = recordingStreamsSettleAt(server.address(), lastOn ? 1 : 0);
        if (streams >= 0) {
            EXPECT_EQ(streams, lastOn ? 1 : 0) << "round " << round;
        }
    }
    runBlocking(capture->setAudioCapture(false));
    const int streams = recordingStreamsSettleAt(server.address(), 0);
    if (streams >= 0) {
        EXPECT_EQ(streams, 0);
    }
}

// The capture's owner lets go while a switch-on is still starting, or right
// after it started: the capture goes once its switches are done, and takes
// its recording stream with it.
TEST_F(AudioCaptureFixture, OwnerGoneWhileStartingOrRunning) {
    for (int round = 0; round < 6; ++round) {
        auto c = SystemAudioCapture::create({server.address()}, [] { return true; });
        std::weak_ptr<SystemAudioCapture> weak = c;
        std::vector<std::unique_ptr<std::atomic<int>>> outcomes;
        outcomes.push_back(std::make_unique<std::atomic<int>>(0));
        Platform::spawn(switchAudio(c, true, outcomes.back().get()));
        if (round % 3 == 1) {
            outcomes.push_back(std::make_unique<std::atomic<int>>(0));
            Platform::spawn(switchAudio(c, false, outcomes.back().get()));
        }
        if (round % 3 == 2) {
            ASSERT_TRUE(settled(outcomes)); // running when its owner goes
        }
        c.reset();
        ASSERT_TRUE(settled(outcomes)) << "round " << round;
        EXPECT_EQ(outcomes[0]->load(), round % 3 == 1 ? 2 : 1) << "round " << round;
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return weak.expired(); }, Platform::seconds(5))) << "round " << round;
        const int streams = recordingStreamsSettleAt(server.address(), 0);
        if (streams >= 0) {
            EXPECT_EQ(streams, 0) << "round " << round;
        }
    }
}
