// The PC's sound through the Windows peer: an Opus track from the PC's side
// plays through the process's one playback device into a PulseAudio sink.
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "Platform/Audio/Pulse.h"
#include "Platform/Core/RunLoop.h"
#include "testing/PulseServer.h"
#include "testing/WindowsPCPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

// The strength of one frequency in a sink's monitor, per 100 ms window
// (Goertzel over the left channel), as a fraction of full scale.
struct ToneMeter {
    // Both meters in the test listen to the same monitor, one at the frequency sent and one away
    // from it, so that noise or distortion at a similar level would show in the second.
    double frequency;
    std::mutex m;
    // Highest level of the windows measured so far. It does not fall again, so a poll that comes
    // late still sees a tone that was heard earlier.
    double strongest = 0;
    std::vector<double> window;
    Platform::Audio::CaptureStream stream;
    ToneMeter(const std::string& address, const std::string& monitor, double hz)
        : frequency(hz), stream({{address}, monitor, 480}, [this](const std::int16_t* s, int n, double) { take(s, n); }, {}) {
        stream.start();
    }
    void take(const std::int16_t* s, int n) {
        // level() reads the peak while blocks are still arriving, so both sides take this lock.
        std::lock_guard l(m);
        for (int i = 0; i < n; ++i) {
            // The samples are interleaved stereo, and index i * 2 picks the left one. Division by
            // 32768 brings it into the range from -1 up to just below 1.
            window.push_back(s[i * 2] / 32768.0);
            // 4800 samples at 48,000 a second make bins 10 Hz apart. Both 440 Hz and 1500 Hz fit a
            // whole number of cycles into a window (44 and 150), so a steady 440 Hz tone leaks
            // next to nothing into the 1500 Hz meter.
            if (window.size() < 4800) continue;
            double k = 2 * std::cos(2 * M_PI * frequency / 48000), q1 = 0, q2 = 0;
            for (double x : window) {
                double q0 = k * q1 - q2 + x;
                q2 = q1;
                q1 = q0;
            }
            double power = q1 * q1 + q2 * q2 - k * q1 * q2;
            // Rounding can leave the power of a silent window slightly below zero, and the square
            // root would then be NaN. A sine of amplitude 0.5 gives a magnitude of 0.5 * 4800 / 2
            // = 1200, and 2 * 1200 / 4800 gives 0.5 back.
            strongest = std::max(strongest, 2 * std::sqrt(std::max(power, 0.0)) / double(window.size()));
            window.clear();
        }
    }
    double level() {
        std::lock_guard l(m);
        return strongest;
    }
};

} // namespace

TEST(WindowsNativePeerAudio, ThePCsToneIsHeardThroughTheSharedPlaybackDevice) {
    Testing::PulseServer server(std::vector<Testing::PulseServer::NullSink>{{"viewer_out", {}}});
    ZORVIK_REQUIRE_PULSE(server);
    // The playback device plays to the server's default sink.
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    ASSERT_TRUE(Platform::Audio::Connection::open({server.address()})->setDefaultSink("viewer_out"));
    NativePeer::setLocalAddresses({"127.0.0.1"});
    auto peer = NativePeer::make({}, false);
    auto pc = Testing::WindowsPCPeer::make();
    std::weak_ptr<NativePeer> weakPeer = peer;
    std::weak_ptr<Testing::WindowsPCPeer> weakPC = pc;
    peer->onSignal = [weakPC](const std::string& k, const Bytes& b) {
        Platform::MainActor::post([weakPC, k, b] {
            if (auto p = weakPC.lock()) p->receiveSignal(k, b);
        });
    };
    pc->onSignal = [weakPeer](const std::string& k, const Bytes& b) {
        Platform::MainActor::post([weakPeer, k, b] {
            if (auto p = weakPeer.lock()) p->handleSignal(k, b);
        });
    };
    auto sender = pc->connection().addAudioTrack("pc-audio", {"desktop"});
    ASSERT_TRUE(sender);
    pc->start(Testing::WindowsPCPeer::channelsFor("standard"));
    ASSERT_TRUE(loop().runUntil([&] { return peer->isControlChannelOpen(); }, seconds(20)));

    ToneMeter heard(server.address(), "viewer_out.monitor", 440);
    ToneMeter other(server.address(), "viewer_out.monitor", 1500);
    // The viewer switches the device on once it wants the PC's sound.
    auto device = NativePeerFactory::shared().playbackDevice();
    device->setEnabled(true, false, {});
    double phase = 0;
    std::vector<std::int16_t> block(480 * 2);
    auto tone = Platform::MainActor::every(Platform::milliseconds(10), [&] {
        for (int i = 0; i < 480; ++i) {
            auto v = std::int16_t(0.5 * 32767 * std::sin(phase));
            // The phase runs on from block to block, because restarting it every 10 ms would put a
            // click at the joins and spread energy to other frequencies.
            phase += 2 * M_PI * 440 / 48000;
            block[std::size_t(i) * 2] = block[std::size_t(i) * 2 + 1] = v;
        }
        sender->pushBlock(block.data(), 480);
    });
    // The tone is sent at half of full scale, so 0.15 leaves room for loss on the way.
    EXPECT_TRUE(loop().runUntil([&] { return heard.level() > 0.15; }, seconds(20))) << "level " << heard.level();
    EXPECT_LT(other.level(), 0.05) << "a tone, not noise";
    EXPECT_TRUE(device->flags().enabled);
    EXPECT_TRUE(device->flags().playbackReady);
    // The timer's callback uses locals of this body by reference, so it is stopped before they go.
    tone.cancel();
    bool off = false;
    device->setEnabled(false, false, [&](const std::optional<std::string>&) { off = true; });
    // Readiness has to drop as soon as the call returns. The completion is awaited separately on
    // the loop.
    EXPECT_FALSE(device->flags().playbackReady);
    EXPECT_TRUE(loop().runUntil([&] { return off; }, seconds(5)));
    peer->close();
    pc->close();
    loop().drain();
    ::unsetenv("PULSE_SERVER");
}
