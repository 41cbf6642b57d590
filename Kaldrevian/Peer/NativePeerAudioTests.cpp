#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Peer/PeerAudio.h"
#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Core/Clock.h"
#include "testing/PulseServer.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

// The strength of one frequency in a sink's monitor, per 100 ms window
// (Goertzel over the left channel), as a fraction of full scale.
struct ToneMeter {
    double frequency;
    std::mutex m;
    double strongest = 0;
    int windows = 0;
    std::vector<double> window;
    Platform::Audio::CaptureStream stream;
    ToneMeter(const std::string& address, const std::string& monitor, double hz)
        : frequency(hz), stream({{address}, monitor, 480}, [this](const std::int16_t* s, int n, double) { take(s, n); }, {}) {
        stream.start();
    }
    void take(const std::int16_t* s, int n) {
        std::lock_guard l(m);
        for (int i = 0; i < n; ++i) {
            window.push_back(s[i * 2] / 32768.0);
            if (window.size() < 4800) continue;
            double k = 2 * std::cos(2 * M_PI * frequency / 48000), q1 = 0, q2 = 0;
            for (double x : window) {
                double q0 = k * q1 - q2 + x;
                q2 = q1;
                q1 = q0;
            }
            double power = q1 * q1 + q2 * q2 - k * q1 * q2;
            strongest = std::max(strongest, 2 * std::sqrt(std::max(power, 0.0)) / double(window.size()));
            ++windows;
            window.clear();
        }
    }
    void reset() {
        std::lock_guard l(m);
        strongest = 0;
        windows = 0;
    }
    double level() {
        std::lock_guard l(m);
        return strongest;
    }
    int count() {
        std::lock_guard l(m);
        return windows;
    }
};

// A tone played into the host's sink reaches the viewer's sink through the
// whole path: the sink's monitor, the host audio device, Opus on the
// "system-audio" track, the viewer's decoder and its playout device.
TEST(NativePeerAudio, AToneOnTheHostIsHeardAtTheViewerAndTheSwitchTurnsItOffAndOn) {
    Testing::PulseServer server({{"host_out", {}}, {"viewer_out", {}}});
    ZORVIK_REQUIRE_PULSE(server);
    // The viewer's playout device plays to the server's default sink.
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    ASSERT_TRUE(Platform::Audio::Connection::open({server.address()})->setDefaultSink("viewer_out"));
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);

    SessionPeerConfiguration h, v;
    h.host = true;
    auto host = NativePeer::create(h);
    auto viewer = NativePeer::create(v);
    pairInProcess(host, viewer);
    std::vector<std::string> audioTracks;
    std::shared_ptr<Platform::WebRTC::RemoteAudioTrack> received;
    viewer->onAudioTrack = [&](std::shared_ptr<Platform::WebRTC::RemoteAudioTrack> t) {
        audioTracks.push_back(t->trackID());
        received = t;
    };
    ASSERT_TRUE(host->audioTrack());
    EXPECT_EQ(host->audioTrack()->trackID(), "system-audio");
    EXPECT_FALSE(host->audioTrack()->trackEnabled()) << "off until the viewer asks";
    host->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, seconds(15)));

    // The host's capture: the monitor of its own sink into the audio device.
    auto device = ScreenAudioDevice::shared();
    Platform::Audio::CaptureStream capture({{server.address()}, std::string("host_out.monitor"), 480},
                                           [device](const std::int16_t* s, int n, double time) {
                                               auto b = std::make_shared<Platform::Audio::SampleBuffer>();
                                               b->format = {48000, 2, Platform::Audio::SampleType::int16, true};
                                               b->frames = n;
                                               b->data.assign(reinterpret_cast<const std::uint8_t*>(s),
                                                              reinterpret_cast<const std::uint8_t*>(s) + std::size_t(n) * 4);
                                               b->presentationTime = time;
                                               device->appendCapturedAudio(b);
                                           },
                                           {});
    capture.start();
    double phase = 0;
    Platform::Audio::PlaybackStream tone({{server.address()}, std::string("host_out"), 0.02}, [&phase](float* out, int n) {
        for (int i = 0; i < n; ++i) {
            float v = float(0.5 * std::sin(phase));
            phase += 2 * M_PI * 440 / 48000;
            out[i * 2] = out[i * 2 + 1] = v;
        }
    });
    tone.start();
    ToneMeter heard(server.address(), "viewer_out.monitor", 440);
    ToneMeter other(server.address(), "viewer_out.monitor", 1500);
    // Where the tone stopped, should it not arrive: each stage's count.
    auto path = [&] {
        auto c = device->counters();
        return fmt::format("level {:.3f}; host: converted {} rejected {} underruns {} blocks {}; viewer: frames {} meter windows {}",
                           heard.level(), c.convertedFrames, c.rejectedFrames, c.underruns, HostAudioStack::shared()->blocksDelivered(),
                           received ? received->framesReceived() : 0, heard.count());
    };

    host->setAudioRequested(true);
    EXPECT_TRUE(host->audioTrack()->trackEnabled());
    ASSERT_TRUE(loop().runUntil([&] { return heard.level() > 0.15; }, seconds(15))) << path();
    EXPECT_EQ(audioTracks, std::vector<std::string>{"system-audio"});
    EXPECT_LT(other.level(), 0.05) << "a tone, not noise";

    host->setAudioRequested(false);
    EXPECT_FALSE(host->audioTrack()->trackEnabled());
    // What was already queued still plays out, for longer on a loaded machine:
    // silence is a whole second of quiet windows, which must come within 10 s.
    auto silentFor = [&] {
        heard.reset();
        return loop().runUntil([&] { return heard.count() >= 10; }, seconds(5)) && heard.level() < 0.02;
    };
    auto offSince = std::chrono::steady_clock::now();
    bool silent = false;
    while (!silent && std::chrono::steady_clock::now() - offSince < seconds(10)) silent = silentFor();
    EXPECT_TRUE(silent) << "silent while switched off: " << path();

    host->setAudioRequested(true);
    heard.reset();
    // Resuming takes well under a second here; the bound is the first one's.
    EXPECT_TRUE(loop().runUntil([&] { return heard.level() > 0.15; }, seconds(15))) << path();

    tone.stop();
    capture.stop();
    host->close();
    viewer->close();
    EXPECT_FALSE(ViewerAudioStack::shared(ReceiveLatencyPolicy::standard)->playing()) << "playout ends with the last track";
    loop().drain();
    ::unsetenv("PULSE_SERVER");
}

} // namespace
